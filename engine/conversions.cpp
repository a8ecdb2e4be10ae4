// SPDX-License-Identifier: BSD-3-Clause
#include "engine/conversions.h"

#include "engine/csv.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/instrumentfiles.h"
#include "engine/outputfolder.h"
#include "engine/stagedoutputs.h"
#include "figures/spectrafigures.h"

#include <QFileInfo>

namespace Engine::Conversions {

void importSpectra(const QStringList &sources, const QString &target, const Csv::ReadOptions &reading)
{
    StagedOutputs outputs;
    QStringList files;
    for (const QString &source : sources) {
        if (sources.size() > 1 && !InstrumentFiles::names(source))
            throw InputError(QStringLiteral("%1: several inputs are read as JCAMP-DX or SPC files (.jdx, .dx, .jcm, "
                                            ".spc) or folders of them; a CSV is imported alone")
                                 .arg(source)
                                 .toStdString());
        files += InstrumentFiles::names(source) ? InstrumentFiles::expand(source) : QStringList{source};
    }
    for (const QString &file : qAsConst(files))
        outputs.addInput(file);
    if (InstrumentFiles::names(sources.first())) {
        if (!target.endsWith(QLatin1String(".qvi")))
            throw InputError(QStringLiteral("%1: a dataset name ends with .qvi").arg(target).toStdString());
        InstrumentFiles::import(files, outputs.stage(target), target, reading);
    } else {
        Csv::importFile(sources.first(), outputs.stage(target), target, reading);
    }
    outputs.commit();
}

void exportCsv(const InputOptions &input, const QString &target, Session &session)
{
    StagedOutputs outputs;
    outputs.addInput(input.path);
    outputs.check(target);
    const Matrix dataset = Inputs::open(input, session);
    Csv::exportFile(dataset, outputs.stage(target), target);
    outputs.commit();
}

void PlotOptions::check() const
{
    if (!out.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        throw OptionError(
            QStringLiteral("--out names a .png file (the .svg is written beside it)"));
    WriteOptions{QString(), QString(), style, false}.check();
    if (maxSpectra < 1)
        throw OptionError(QStringLiteral("--max-spectra takes a number of spectra, 1 or more"));
}

QStringList plotSpectra(const PlotOptions &options, Session &session)
{
    options.check();
    const QString svg = OutputFolder::svgFor(options.out);
    StagedOutputs outputs;
    outputs.addInput(options.input.path);
    outputs.check(options.out);
    outputs.check(svg);
    const Matrix dataset = Inputs::open(options.input, session);
    const Figures::Figure figure = Figures::spectra(
        dataset, QStringLiteral("Spectra of %1").arg(QFileInfo(options.input.path).fileName()),
        Figures::Marking{options.colorBy, QString(), {}, options.input.idColumn},
        options.maxSpectra);
    OutputFolder::writeFigureFiles(figure, options.style, outputs.stage(options.out), options.out,
                                   outputs.stage(svg), svg);
    outputs.commit();
    const QString png = QFileInfo(options.out).absoluteFilePath();
    return {png, OutputFolder::svgFor(png)};
}

} // namespace Engine::Conversions
