// SPDX-License-Identifier: BSD-3-Clause
#include "engine/pcaanalysis.h"
#include "diagnostics/modeleigenvalues.h"

#include "engine/diagnosticsreport.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/modelfile.h"
#include "engine/outputfolder.h"
#include "engine/pcaoutputs.h"
#include "engine/plans.h"
#include "figures/colours.h"
#include "figures/pcafigures.h"
#include "figures/spectrafigures.h"

#include "diagnostics/varianceshares.h"

#include <QFileInfo>
#include <QJsonArray>

#include <cmath>

namespace Engine {

namespace PcaFiles {

// The four figures, each as a PNG and an SVG. When plots are off, all of them are removed from the
// folder.
const QStringList &pictures()
{
    static const QStringList files{
        QStringLiteral("scores.png"),    QStringLiteral("scores.svg"),
        QStringLiteral("loadings.png"),  QStringLiteral("loadings.svg"),
        QStringLiteral("scree.png"),     QStringLiteral("scree.svg"),
        QStringLiteral("influence.png"), QStringLiteral("influence.svg")};
    return files;
}

const QStringList &contributions()
{
    // The contributions table with its figure. Without plots only the CSV is listed.
    static const QStringList files{QStringLiteral("contributions.csv"),
                                   QStringLiteral("contributions.png"),
                                   QStringLiteral("contributions.svg")};
    return files;
}

const QStringList &validation()
{
    // The validation table with its figure. Without plots only the CSV is listed.
    static const QStringList files{QStringLiteral("validation.csv"),
                                   QStringLiteral("validation.png"),
                                   QStringLiteral("validation.svg")};
    return files;
}

} // namespace PcaFiles

// Each option group runs its own check first. The checks that follow reject combinations that are
// each valid alone.
void PcaOptions::check() const
{
    checkComponents(components);
    limits.check();
    if (chain)
        checkChain(*chain, QStringLiteral("preprocess"));
    figures.check();
    // An empty value means contributions were not asked for. Any other value must be flagged or
    // all.
    if (!contributions.isEmpty() && contributions != QLatin1String("flagged") &&
        contributions != QLatin1String("all"))
        throw OptionError(QStringLiteral("--contributions takes flagged (the default) or all"));
    validation.check();
    // Contributions are judged against the limits, so they need limits to be fitted.
    if (!contributions.isEmpty() && !limits.wanted())
        throw OptionError(
            QStringLiteral("--contributions are read against the limits: leave out --limits none"));
    if (limitsForAll && !limits.wanted())
        throw OptionError(QStringLiteral("--limits-for all fits limits for every number of "
                                         "components: leave out --limits none"));
    // A robust model fits only the requested components, so there are no other component counts to
    // fit limits for.
    if (robust && limitsForAll)
        throw OptionError(QStringLiteral("--limits-for all and --robust do not go together: a robust model has "
                                         "only --components robust components"));
    // Robust estimation applies only to the data-driven limits method.
    if (limits.estimation == QLatin1String("robust") && limits.method != QLatin1String("data-driven"))
        throw OptionError(QStringLiteral("--estimation robust estimates the data-driven limits: give --limits "
                                         "data-driven"));
}

namespace {

// The analysis runs on data without variance, or whose variance overflows,
// and gives components that mean nothing; results of that are not written.
void requireVariance(const Matrix &loadings, const QString &inputPath)
{
    // Each sample of loadings is one component, carrying its eigenvalue and variance in metadata.
    // A zero eigenvalue may have a non-finite variance without counting as overflow.
    bool allZero = true;
    for (quint64 c = 0; c < loadings->samples(); ++c) {
        const double eigenvalue = loadings->metadataValue(int(c), "eigenvalue").toDouble();
        const double variance = loadings->metadataValue(int(c), "variance").toDouble();
        if (!std::isfinite(eigenvalue) || (eigenvalue != 0 && !std::isfinite(variance)))
            throw InputError(
                QStringLiteral("%1: its values are too large for single precision: the variance "
                               "overflows (scale the data down)")
                    .arg(inputPath)
                    .toStdString());
        // allZero stays true only while every eigenvalue so far is exactly zero. Any nonzero value
        // means there is variance to describe.
        allZero = allZero && eigenvalue == 0;
    }
    if (allZero)
        throw InputError(
            QStringLiteral("%1: the data has no variance: every spectrum is the same, so there are "
                           "no components to find")
                .arg(inputPath)
                .toStdString());
}

} // namespace

// Returns how many components to project. Zero is returned when all components or a robust model
// is asked for. Otherwise it is the largest of --components, the two plotted components and, under
// --limits-for all, the validation maximum. For example, components 3 with pcs (1,5) gives 5.
int PcaOptions::computedComponents() const
{
    // Only these are projected and written; the eigenvalues stay whole.
    if (allComponents || robust)
        return 0;
    return std::max({components, figures.pcs.first, figures.pcs.second, limitsForAll ? validation.maxComponents : 0});
}

PcaAnalysis::PcaAnalysis(const PcaOptions &options) : m_options(options)
{
    // Options are checked on construction, so an invalid combination throws before any input is
    // opened.
    m_options.check();
}

QStringList PcaAnalysis::inputs() const
{
    return m_options.validation.inputs(m_options.input.path);
}

// Lists every file this analysis may write into the folder. The summary, tables and model file are
// always listed; figures only with plots; contributions and validation only when asked for, and
// only as CSV without plots.
QStringList PcaAnalysis::files() const
{
    const bool plots = m_options.figures.plots;
    QStringList written{"loadings.csv", "scored.csv", "loadings.qvi", "summary.json"};
    if (plots)
        written += PcaFiles::pictures();
    if (!m_options.contributions.isEmpty())
        written += plots ? PcaFiles::contributions() : QStringList{"contributions.csv"};
    if (m_options.validation.asked())
        written += plots ? PcaFiles::validation() : QStringList{"validation.csv"};
    return written;
}

PcaResult PcaAnalysis::run(Session &session) const
{
    const PcaOptions &o = m_options;
    const QString &inputPath = o.input.path;
    const Matrix input = Inputs::open(o.input, session);
    // Each fold needs at least one spectrum. For example, 10 folds on 8 spectra are refused here,
    // before the graph runs.
    if (o.validation.folds && quint64(*o.validation.folds) > input->samples())
        throw InputError(
            QStringLiteral("%1: --validate %2: %2 folds need at least %2 spectra, it has %3")
                .arg(inputPath)
                .arg(*o.validation.folds)
                .arg(input->samples())
                .toStdString());
    Matrix testData;
    // The test set is opened against the training input and its options.
    if (!o.validation.test.isEmpty())
        testData = Inputs::openTestSet(o.validation.test, input, o.input, session);
    session.answerLargeInputs(input->samples(), input->wavelengths());

    Plans::PcaGraph plan;
    plan.components = o.components;
    plan.chain = o.chain.value_or(QString());
    plan.confidence = o.limits.confidence;
    plan.method = o.limits.methodFor(o.robust);
    plan.estimation = o.limits.estimation;
    plan.robust = o.robust;
    // Contributions go into the plan only when limits are fitted. Otherwise the contributions step
    // is left out.
    plan.contributions = o.limits.wanted() ? o.contributions : QString();
    plan.computed = o.computedComponents();
    if (o.validation.asked()) {
        plan.validation = o.validation.kind();
        // When validation is asked for without a fold count, 10 folds are used.
        plan.folds = o.validation.folds.value_or(10);
        plan.split = o.validation.split;
        plan.seed = o.validation.seed;
        plan.maxComponents = o.validation.maxComponents;
    }
    const Plans::Applied graph = Plans::apply(Plans::pca(plan), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("input"), input}};
    // The test input is fed only when a test set was opened.
    if (testData)
        inputs.append({graph.input("test"), testData});
    OutputCatcher *loadings = graph.output("loadings"), *scored = graph.output("scored");
    OutputCatcher *model = graph.output("model"), *judged = graph.output("judged");
    // The code treats these three outputs as possibly null: they are tested before use and exist
    // only when the plan includes the matching step.
    OutputCatcher *fittedChain = graph.output("chain"),
                  *contributed = graph.output("contributions");
    OutputCatcher *validated = graph.output("validation");
    const Session::Outcome outcome = session.run(inputs);
    // Data without variance, or whose variance overflows, fails what follows
    // the analysis; the cause is what the user needs to hear.
    if (loadings->received)
        requireVariance(loadings->value, inputPath);
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    // A run that finished must have published every output the plan produced. Each missing one is
    // reported under the step that should have sent it.
    if (!loadings->received || !scored->received)
        throw std::runtime_error("Calculate PCA published no results");
    if (!model->received || !judged->received)
        throw std::runtime_error("PCA Limits published no results");
    if (contributed && !contributed->received)
        throw std::runtime_error("PCA Contributions published no results");
    if (validated && !validated->received)
        throw std::runtime_error("PCA Validation published no results");
    if (fittedChain && !fittedChain->received)
        throw std::runtime_error("Preprocess published no results");

    PcaResult result;
    // The session is asked whether the results came from its cache rather than a new computation.
    result.servedFromCache = session.servedFromCache();
    result.inputPath = inputPath;
    result.inputName = QFileInfo(inputPath).fileName();
    result.unit = Figures::unitOf(input);
    result.components = o.components;
    result.chain = o.chain;
    result.loadings = loadings->value;
    result.scored = scored->value;
    result.model = model->value;
    result.judged = judged->value;
    if (fittedChain)
        result.fittedChain = fittedChain->value;
    if (contributed)
        result.contributions = contributed->value;
    result.contributionsMode = o.contributions;
    if (validated)
        result.validation = validated->value;
    // The fitted limits are read from the "diagnostics" entry of the model's header.
    result.limits =
        PcaDiagnostics::Limits::fromVariant(model->value->header().value("diagnostics"));
    result.limitsForAll = o.limitsForAll;
    result.maxComponents = o.validation.maxComponents;
    result.figureOptions = o.figures;
    result.idColumn = o.input.idColumn;
    return result;
}

// Builds the JSON summary from the diagnostics report. It adds the preprocessing chain (null when
// none), validation, limits for each component count, and the robust fit's header entries.
QJsonObject PcaResult::summary() const
{
    QJsonObject summary = DiagnosticsReport::summary(loadings, judged, limits, false, idColumn);
    summary.insert("preprocessing", chain ? QJsonValue(*chain) : QJsonValue());
    if (validation)
        summary.insert("validation", DiagnosticsReport::validationSummary(validation));
    if (limitsForAll && limits)
        summary.insert("limits_by_components", DiagnosticsReport::limitsByComponents(
                                                   judged, loadings, *limits, maxComponents));
    QVariantMap robust = loadings ? loadings->header().value("robust").toMap() : QVariantMap();
    if (!robust.isEmpty()) {
        // The robust center is left out of the summary; it stays in loadings.qvi.
        robust.remove(QStringLiteral("center")); // loadings.qvi keeps it
        summary.insert("robust", QJsonObject::fromVariantMap(robust));
    }
    return summary;
}

// The key lists every input of summary() that is not among the summarised matrices. Changing the
// id column, the chain, --limits-for or the validation maximum therefore rewrites summary.json.
// Without a chain, that field reads "chain=-".
QString PcaResult::summaryKey() const
{
    // Beside the results, summary() reads these only.
    return QStringLiteral("pca;id=%1;chain=%2;limits-for-all=%3;max=%4")
        .arg(idColumn, chain ? *chain : QStringLiteral("-"))
        .arg(limitsForAll)
        .arg(maxComponents);
}

QString PcaResult::text() const
{
    QString out;
    if (chain)
        out += printed("Preprocessed with %s; loadings.qvi carries the fitted chain for predict.\n",
                       qUtf8Printable(*chain));
    if (loadings) {
        // The table shows at least 10 components. When loadings holds fewer components than there
        // are eigenvalues, the table names summary.json as the place where all of them are found.
        const std::vector<double> eigenvalues = ModelEigenvalues::of(loadings);
        // loadings.csv holds the computed components; summary.json every one.
        out += VarianceShares::table(eigenvalues, std::max(components, 10),
                                     loadings->samples() < eigenvalues.size() ? QStringLiteral("summary.json")
                                                                              : QStringLiteral("loadings.csv"));
        const QVariantMap robust = loadings->header().value("robust").toMap();
        // The robust header is present only for a robust fit, and its entries supply the numbers
        // in this sentence.
        if (!robust.isEmpty())
            out += printed("Robust PCA (ROBPCA): components 1 to %d fitted on the %.0f least outlying of %llu spectra "
                           "(by %d directions) and the reweighted MCD of their scores; the rest describe those "
                           "spectra's residual.\n",
                           robust.value("components").toInt(), robust.value("h").toDouble(),
                           static_cast<unsigned long long>(scored ? scored->samples() : 0),
                           robust.value("directions").toInt());
    }
    if (limits && judged)
        out += DiagnosticsReport::text(judged, *limits, false, idColumn);
    if (validation)
        out += DiagnosticsReport::validationText(validation);
    return out;
}

QJsonObject PcaResult::reportExtras() const
{
    return PcaOutputs::largestContributions(contributions, idColumn);
}

// Each item holds a copy of this result and draws its figure only when called. The folder can then
// skip the drawing when the files are current. The how string combines component count, figure
// options and input name.
QVector<FigureItem> PcaResult::figures() const
{
    const QString how =
        QStringLiteral("components=%1;%2").arg(components).arg(figureOptions.text()) + inputName;
    const PcaResult &self = *this;
    QVector<FigureItem> items;
    // The score plot needs both scores and loadings. Its colours come from the classes of the
    // scored spectra.
    if (scored && loadings) {
        const Figures::Marking marking{figureOptions.colorBy, figureOptions.label,
                                       Figures::classColours(scored), idColumn};
        items.append({QStringLiteral("scores.png"),
                      QStringLiteral("Score plot"),
                      {scored, model},
                      how,
                      [self, marking] {
                          return Figures::scores(self.scored, self.loadings,
                                                 QStringLiteral("Scores of %1").arg(self.inputName),
                                                 self.figureOptions.pcs, marking,
                                                 self.limits ? &*self.limits : nullptr);
                      }});
    }
    if (loadings) {
        items.append(
            {QStringLiteral("loadings.png"), QStringLiteral("Loadings"), {loadings}, how, [self] {
                 return Figures::loadings(self.loadings, std::min(self.components, 5),
                                          QStringLiteral("Loadings of %1").arg(self.inputName),
                                          self.unit);
             }});
        items.append(
            {QStringLiteral("scree.png"), QStringLiteral("Scree"), {loadings}, how, [self] {
                 return Figures::scree(self.loadings,
                                       QStringLiteral("Explained variance, %1").arg(self.inputName),
                                       self.limits ? self.limits->components : 0);
             }});
    }
    // The influence plot needs the T2 column in the judged table in addition to the limits.
    if (limits && judged && judged->metadata().hasColumn(QStringLiteral("T2"))) {
        items.append({QStringLiteral("influence.png"),
                      QStringLiteral("Influence"),
                      {judged, model},
                      how,
                      [self] {
                          return Figures::influence(
                              self.judged, *self.limits, false,
                              PcaOutputs::influenceTitle(*self.limits, self.inputName) +
                                  QStringLiteral(" (%1 components)").arg(self.limits->components),
                              self.idColumn);
                      }});
    }
    if (contributions && limits) {
        // contributionsFigure may return no item, in which case no contributions figure is listed.
        if (std::optional<FigureItem> item = PcaOutputs::contributionsFigure(
                contributions, judged, contributionsMode, *limits, false,
                QStringLiteral("Contributions of the flagged spectra of %1").arg(inputName), unit,
                how, idColumn))
            items.append(*item);
    }
    if (validation) {
        items.append({QStringLiteral("validation.png"),
                      QStringLiteral("Validation"),
                      {validation},
                      how,
                      [self] {
                          return Figures::validation(
                              self.validation,
                              QStringLiteral("How many components: %1").arg(self.inputName));
                      }});
    }
    return items;
}

// Writes the tables, the model file, the figures, the contributions and validation outputs, then
// the summary. Every file that this run does not produce is removed, so files left by an earlier
// run cannot sit beside these results.
void PcaResult::write(OutputFolder &folder) const
{
    const WriteOptions &options = folder.options();
    const bool withSpectra = options.withSpectra;
    folder.write(
        QStringLiteral("loadings.csv"), {loadings}, QString(),
        [&](const QString &file, const QString &shown) { Csv::exportFile(loadings, file, shown); });
    // The "+spectra" suffix is part of the source, so switching --with-spectra rewrites
    // scored.csv.
    folder.write(QStringLiteral("scored.csv"), {judged}, withSpectra ? "+spectra" : "",
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(judged, file, shown, withSpectra);
                 });
    // The model file depends on the model, the scores and any fitted chain. A change in any of
    // them makes it stale.
    QVector<Matrix> modelParts{model, scored};
    if (fittedChain)
        modelParts.append(fittedChain);
    folder.write(QStringLiteral("loadings.qvi"), modelParts, QString(),
                 [&](const QString &file, const QString &shown) {
                     ModelFile::write(model, scored, fittedChain, file, shown);
                 });
    const bool plots = figureOptions.plots;
    // Only pictures asked for are drawn (a figure reads per-spectrum tables).
    const QVector<FigureItem> drawn = plots ? figures() : QVector<FigureItem>();
    if (plots) {
        // The requested components are checked before any figure is written.
        PcaOutputs::requireComponents(figureOptions.pcs, loadings, inputPath);
        // Each of the four fixed figures is either written, as PNG and SVG, or removed together
        // with its SVG, depending on whether figures() produced it.
        for (const char *name : {"scores.png", "loadings.png", "scree.png", "influence.png"}) {
            if (const FigureItem *item = PcaOutputs::find(drawn, name))
                folder.writeFigure(item->file, item->from, item->how, item->make);
            else
                folder.remove({name, OutputFolder::svgFor(name)});
        }
    } else {
        folder.remove(PcaFiles::pictures());
    }
    if (contributions && limits)
        PcaOutputs::writeContributions(folder, contributions, plots,
                                       PcaOutputs::find(drawn, "contributions.png"));
    else
        folder.remove(PcaFiles::contributions());
    if (validation)
        PcaOutputs::writeValidation(folder, validation, plots,
                                    PcaOutputs::find(drawn, "validation.png"));
    else
        folder.remove(PcaFiles::validation());
    // These matrices, together with summaryKey(), decide whether summary.json is current. The
    // summary itself is built only if it is not.
    QVector<Matrix> summarised{loadings, judged, model};
    if (validation)
        summarised.append(validation);
    folder.writeSummary([this] { return summary(); }, summarised, summaryKey());
}

} // namespace Engine
