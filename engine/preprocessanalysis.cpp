// SPDX-License-Identifier: BSD-3-Clause
#include "engine/preprocessanalysis.h"

#include "engine/csv.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/stagedoutputs.h"
#include "figures/spectrafigures.h"

#include <QDir>
#include <QFileInfo>

namespace Engine {

void PreprocessOptions::check() const
{
    checkChain(chain, QStringLiteral("chain"));
    if (!out.endsWith(QLatin1String(".qvi")) && !out.endsWith(QLatin1String(".csv")))
        throw OptionError(QStringLiteral("--out names a .csv or a .qvi file"));
}

QString PreprocessOptions::picture() const
{
    return QFileInfo(out).absoluteDir().filePath(QFileInfo(out).completeBaseName() + ".png");
}

PreprocessAnalysis::PreprocessAnalysis(const PreprocessOptions &options) : m_options(options)
{
    m_options.check();
}

QStringList PreprocessAnalysis::files() const
{
    QStringList written{m_options.out};
    if (m_options.figures.plots)
        written << m_options.picture() << OutputFolder::svgFor(m_options.picture());
    return written;
}

PreprocessResult PreprocessAnalysis::run(Session &session) const
{
    const Matrix input = Inputs::open(m_options.input, session);
    InputNode *source = session.createInput("input");
    libsgraph::Node *preprocess = session.createNode("PreprocessNode", "Preprocess");
    preprocess->valueChanged("chain", m_options.chain);
    session.connectPorts(source, "outputData", preprocess, "input");
    OutputCatcher *treated = session.catchOutput(preprocess, "outputData");
    const Session::Outcome outcome = session.run({{source, input}});
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    if (!treated->received)
        throw std::runtime_error("Preprocess published no results");
    PreprocessResult result;
    result.servedFromCache = session.servedFromCache();
    result.inputName = QFileInfo(m_options.input.path).fileName();
    result.chain = m_options.chain;
    result.out = m_options.out;
    result.picture = m_options.picture();
    result.treated = treated->value;
    result.figureOptions = m_options.figures;
    result.idColumn = m_options.input.idColumn;
    return result;
}

QString PreprocessResult::text() const
{
    // Of a node in a window, which writes nothing itself.
    if (this->out.isEmpty())
        return QStringLiteral("%1 spectra of %2 wavelengths after %3\n")
            .arg(treated ? treated->samples() : 0)
            .arg(treated ? treated->wavelengths() : 0)
            .arg(chain);
    QString out = QStringLiteral("Wrote %1\n").arg(QFileInfo(this->out).absoluteFilePath());
    if (figureOptions.plots)
        out += QStringLiteral("Wrote %1 and %2\n").arg(picture, OutputFolder::svgFor(picture));
    return out;
}

QVector<FigureItem> PreprocessResult::figures() const
{
    const Figures::Marking marking{figureOptions.colorBy, figureOptions.label, {}, idColumn};
    const QString title = before ? QStringLiteral("%1: before and after %2").arg(inputName, chain)
                                 : QStringLiteral("%1, %2").arg(inputName, chain);
    const Matrix spectra = treated, raw = before;
    const QString steps = chain;
    return {{QFileInfo(picture).fileName(),
             QStringLiteral("Spectra"),
             {treated},
             title,
             [spectra, raw, title, steps, marking] {
                 return raw ? Figures::spectraBeforeAfter(raw, spectra, title, steps, marking)
                            : Figures::spectra(spectra, title, marking);
             }}};
}

void PreprocessResult::write(StagedOutputs &staged, const Figures::Style &style) const
{
    if (out.endsWith(QLatin1String(".qvi")))
        Csv::copyDataset(treated, staged.stage(out), out);
    else
        Csv::exportFile(treated, staged.stage(out), out);
    if (figureOptions.plots) {
        const QString svg = OutputFolder::svgFor(picture);
        const Figures::Figure drawn = figures().constFirst().make();
        OutputFolder::writeFigureFiles(drawn, style, staged.stage(picture), picture,
                                       staged.stage(svg), svg);
    }
}

} // namespace Engine
