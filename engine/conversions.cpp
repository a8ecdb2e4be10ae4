// SPDX-License-Identifier: BSD-3-Clause
#include "engine/conversions.h"

#include "engine/csv.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/instrumentfiles.h"
#include "engine/outputfolder.h"
#include "engine/stagedoutputs.h"
#include "instruments/jcamp.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "figures/spectrafigures.h"

#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <numeric>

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
        for (const QString &note : InstrumentFiles::import(files, outputs.stage(target), target, reading))
            std::fprintf(stderr, "chemtk: %s: %s\n", qPrintable(target), qPrintable(note));
    } else {
        Csv::importFile(sources.first(), outputs.stage(target), target, reading);
    }
    outputs.commit();
}

namespace {

bool isJcamp(const QString &target)
{
    return target.endsWith(QLatin1String(".jdx"), Qt::CaseInsensitive)
           || target.endsWith(QLatin1String(".dx"), Qt::CaseInsensitive);
}

// One JCAMP-DX block per spectrum: titled by its name, its metadata as
// labels, its units as JCAMP-DX says them.
void writeJcamp(const Matrix &dataset, const QString &file, const QString &shown, const QString &title,
                Instruments::Jcamp::Compression compression)
{
    const quint64 n = dataset->samples(), d = dataset->wavelengths();
    const float *axis = dataset->calibration();
    if (d == 0 || !axis)
        throw InputError(QStringLiteral("%1: the dataset has no wavelengths to write as spectra").arg(shown).toStdString());
    // Written in ascending x, whatever the columns' order.
    std::vector<quint64> order(d);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [axis](quint64 a, quint64 b) { return axis[a] < axis[b]; });
    for (quint64 i = 1; i < d; ++i) {
        if (axis[order[i]] == axis[order[i - 1]])
            throw InputError(QStringLiteral("%1: the wavelength %2 is there twice; JCAMP-DX has one axis")
                                 .arg(shown)
                                 .arg(double(axis[order[i]]))
                                 .toStdString());
    }
    const QString xUnit = dataset->header().value(QStringLiteral("wavelength_unit"),
                                                  dataset->header().value(QStringLiteral("x_unit"))).toString();
    const QString yUnit = dataset->header().value(QStringLiteral("intensity_unit")).toString();
    const MetadataTable &table = dataset->metadata();
    const QStringList columns = table.keys();
    const int id = SpectrumNames::column(table, QString());
    std::vector<Instruments::Jcamp::Block> blocks(static_cast<size_t>(n));
    for (quint64 r = 0; r < n; ++r) {
        Instruments::Jcamp::Block &block = blocks[size_t(r)];
        block.title = SpectrumNames::of(dataset, r, id);
        block.xUnits = Instruments::Jcamp::unitWord(xUnit);
        block.yUnits = yUnit.isEmpty() ? QStringLiteral("ARBITRARY UNITS") : yUnit;
        for (int c = 0; c < columns.size(); ++c) {
            const QString value = table.cell(int(r), c).toString();
            if (!value.isEmpty())
                block.labels.append({columns.at(c), value});
        }
        const ScopedMapping row(dataset, 0, r);
        block.x.reserve(d);
        block.y.reserve(d);
        for (quint64 i : order) {
            block.x.push_back(axis[i]);
            block.y.push_back(row.data()[i]);
        }
    }
    OutputFile out(file, shown);
    out.write(Instruments::Jcamp::write(blocks, title, compression));
    out.close();
}

} // namespace

void exportSpectra(const InputOptions &input, const QString &target, Session &session, const QString &compression)
{
    if (!compression.isEmpty() && compression != QLatin1String("affn") && compression != QLatin1String("difdup"))
        throw OptionError(QStringLiteral("--compression is affn or difdup"));
    if (!compression.isEmpty() && !isJcamp(target))
        throw OptionError(QStringLiteral("--compression is for a JCAMP-DX file (.jdx, .dx)"));
    StagedOutputs outputs;
    outputs.addInput(input.path);
    outputs.check(target);
    const Matrix dataset = Inputs::open(input, session);
    if (isJcamp(target))
        writeJcamp(dataset, outputs.stage(target), target, QFileInfo(input.path).fileName(),
                   compression == QLatin1String("difdup") ? Instruments::Jcamp::Compression::DifDup
                                                         : Instruments::Jcamp::Compression::Affn);
    else
        Csv::exportFile(dataset, outputs.stage(target), target);
    outputs.commit();
}

void PlotOptions::check() const
{
    if (!out.endsWith(QLatin1String(".png"), Qt::CaseInsensitive))
        throw OptionError(
            QStringLiteral("--out names a .png file (the .svg is written beside it)"));
    WriteOptions{QString(), QString(), style, false, QString()}.check();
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
