// SPDX-License-Identifier: BSD-3-Clause
#include "engine/predictanalysis.h"
#include "diagnostics/modeleigenvalues.h"
#include "engine/report.h"


#include "engine/diagnosticsreport.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/pcaanalysis.h"
#include "engine/pcaoutputs.h"
#include "engine/plans.h"
#include "engine/simcaanalysis.h"
#include "figures/pcafigures.h"
#include "figures/plsfigures.h"
#include "figures/spectrafigures.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"

#include <QFileInfo>
#include <QJsonArray>

#include <cmath>

namespace Engine {

namespace {

// The four picture files a PCA projection can write. files() lists them all when plots are on, and
// write() removes those it does not draw so pictures from an earlier run do not stay behind.
const QStringList PcaPictures{"scores.png", "scores.svg", "influence.png", "influence.svg"};

// What predict reads of a model besides its records: the "mean" of each
// component it projects, and its wavelength axis, all finite numbers.
std::vector<double> eigenvaluesOf(const Matrix &model);

// Refuses a damaged PCA model before any spectrum is projected. For the first min(components,
// rows) components it checks that each "mean" is a finite number, that every wavelength of the
// axis is finite, that the eigenvalues are variances in decreasing order, and that the loadings
// pass loadingsFault. For example, with components 5 and a model of 3 rows, it checks 3 means and
// 3 loading rows. Each failure throws InputError naming the model and the 1-based component.
void requireSoundModel(const Matrix &model, const QString &modelPath, quint64 components)
{
    // runPca checks that the "mean" column exists before calling, so this index is found.
    const int meanColumn = model->metadata().keys().indexOf(QStringLiteral("mean"));
    for (quint64 c = 0; c < std::min(components, model->samples()); ++c) {
        const QVariant mean = model->metadata().cell(int(c), meanColumn);
        bool ok = false;
        const double value = mean.toDouble(&ok);
        // A mean stored as text is refused even when it parses, so "1.5" held as a string fails
        // just as "abc" does.
        if (!ok || !std::isfinite(value) || mean.type() == QVariant::String)
            throw InputError(
                QStringLiteral("%1: the \"mean\" of its component %2 is not a number (\"%3\"); the "
                               "model is damaged")
                    .arg(modelPath)
                    .arg(c + 1)
                    .arg(MetadataTable::displayText(mean))
                    .toStdString());
    }
    // A model without a calibration axis gives a null pointer, and the loop condition then skips
    // this check.
    const float *axis = model->calibration();
    for (quint64 i = 0; axis && i < model->wavelengths(); ++i) {
        if (!std::isfinite(axis[i]))
            throw InputError(
                QStringLiteral("%1: its wavelength %2 is not a number; the model is damaged")
                    .arg(modelPath)
                    .arg(i + 1)
                    .toStdString());
    }
    // Builds the shared "the model is damaged" error used by the eigenvalue and loading checks
    // below.
    auto damaged = [&](const QString &what) {
        return InputError(QStringLiteral("%1: %2; the model is damaged").arg(modelPath, what).toStdString());
    };
    // Variances of the scores, largest first: what PCA gives.
    const std::vector<double> eigenvalues = eigenvaluesOf(model);
    for (size_t c = 0; c < eigenvalues.size(); ++c) {
        // The tolerance is relative to the largest eigenvalue, with a floor of 1e-9. With a
        // largest eigenvalue of 2500 it is 2.5e-6, so -1e-7 passes as rounding noise while -1e-5
        // throws.
        const double tolerance = 1e-9 * std::max(1.0, std::abs(eigenvalues.front()));
        if (!std::isfinite(eigenvalues[c]) || eigenvalues[c] < -tolerance)
            throw damaged(QStringLiteral("the \"eigenvalue\" of its component %1 is %2, not a variance")
                              .arg(c + 1)
                              .arg(eigenvalues[c]));
        // A rise larger than the tolerance means the components are not in PCA order. The message
        // names both components 1-based, as component c and component c + 1.
        if (c > 0 && eigenvalues[c] > eigenvalues[c - 1] + tolerance)
            throw damaged(QStringLiteral("its eigenvalues do not decrease (component %1 has %2, component %3 %4)")
                              .arg(c)
                              .arg(eigenvalues[c - 1])
                              .arg(c + 1)
                              .arg(eigenvalues[c]));
    }
    // The directions it projects on: orthonormal, as PCA gives them.
    const quint64 used = std::min(components, model->samples()), d = model->wavelengths();
    // The loadings are the model's first `used` rows of d values each, so the mapping covers used
    // * d values from the start.
    if (used > 0 && d > 0) {
        const ScopedMapping rows(model, 0, 0, used * d);
        // An empty text means orthonormal; otherwise the fault is reported after "its".
        const QString fault = PcaDiagnostics::loadingsFault(rows.data(), int(used), d);
        if (!fault.isEmpty())
            throw damaged(QStringLiteral("its %1").arg(fault));
    }
}

// Delegates to ModelEigenvalues, so requireSoundModel and modelLimits read the same eigenvalues.
std::vector<double> eigenvaluesOf(const Matrix &model)
{
    return ModelEigenvalues::of(model);
}

// Reads the outlier limits stored in the header's "diagnostics" member. It gives none when
// fromVariant finds none, and otherwise checks that they fit the model's size and its eigenvalues.
// Any DamagedLimits is turned into an InputError that names the model.
std::optional<PcaDiagnostics::Limits> modelLimits(const Matrix &model, const QString &modelPath)
{
    try {
        std::optional<PcaDiagnostics::Limits> limits =
            PcaDiagnostics::Limits::fromVariant(model->header().value("diagnostics"));
        // A model without limits is not an error here; runPca decides what then cannot be
        // computed.
        if (!limits)
            return limits;
        limits->requireFits(model->samples(), model->wavelengths());
        // The variances T2 divides by are the model's eigenvalues, over n - 1.
        const std::vector<double> eigenvalues = eigenvaluesOf(model);
        // For example, an eigenvalue of 4 with samples 11 expects a score variance of 4 * 11 / 10
        // = 4.4.
        const double n = limits->samples;
        // Only components present in both the limits and the eigenvalues are compared.
        for (size_t a = 0; a < limits->variances.size() && a < eigenvalues.size(); ++a) {
            const double expected = eigenvalues[a] * n / (n - 1);
            // Written as a negated <= so that a NaN variance fails too.
            if (!(std::abs(limits->variances[a] - expected) <= 1e-6 * std::abs(expected)))
                throw PcaDiagnostics::DamagedLimits(
                    QStringLiteral("member \"score_variances\" holds %1 for component %2, where its eigenvalue gives "
                                   "%3")
                        .arg(limits->variances[a])
                        .arg(a + 1)
                        .arg(expected)
                        .toStdString());
        }
        return limits;
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        throw InputError(QStringLiteral("%1: its outlier limits are damaged (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
}

// Each component's "mean" is the projection of the training spectra's mean
// on its loading; the limits keep that mean spectrum.
void requireConsistentMeans(const Matrix &model, const PcaDiagnostics::Limits &limits, quint64 components,
                            const QString &modelPath)
{
    // The check is skipped when nothing is projected, the axis is empty, or the limits' mean
    // spectrum has a different length from the axis, since then the projection cannot be formed.
    const quint64 d = model->wavelengths(), used = std::min(components, model->samples());
    if (used == 0 || d == 0 || limits.mean.size() != d)
        return;
    const int meanColumn = model->metadata().keys().indexOf(QStringLiteral("mean"));
    const ScopedMapping rows(model, 0, 0, used * d);
    // The tolerance adds the norm of the mean spectrum, so a mean near zero is not judged by a
    // vanishing bound. With a norm of 10 and a projection of 2, it is 1e-4 * 12 = 1.2e-3.
    double scale = 0;
    for (double value : limits.mean)
        scale += value * value;
    scale = std::sqrt(scale);
    for (quint64 c = 0; c < used; ++c) {
        double projected = 0;
        for (quint64 j = 0; j < d; ++j)
            projected += double(rows[c * d + j]) * limits.mean[j];
        const double recorded = model->metadata().cell(int(c), meanColumn).toDouble();
        if (!(std::abs(recorded - projected) <= 1e-4 * (std::abs(projected) + scale)))
            throw InputError(QStringLiteral("%1: the \"mean\" of its component %2 is %3, where its loading and the "
                                            "mean spectrum of its limits give %4; the model is damaged")
                                 .arg(modelPath)
                                 .arg(c + 1)
                                 .arg(recorded)
                                 .arg(projected)
                                 .toStdString());
    }
}

// Turns the chain into its text for results and summaries, or none when the model has no chain.
std::optional<QString> chainText(const std::optional<PreprocessingChain> &chain)
{
    return chain ? std::optional<QString>(chain->text()) : std::nullopt;
}

} // namespace

// Checks the options before a run: the component count, the figure options, and a --contributions
// value that must be empty, flagged or all.
void PredictOptions::check() const
{
    checkComponents(components);
    figures.check();
    if (!contributions.isEmpty() && contributions != QLatin1String("flagged") &&
        contributions != QLatin1String("all"))
        throw OptionError(QStringLiteral("--contributions takes flagged (the default) or all"));
}

// Checking in the constructor makes bad options throw OptionError before any input is read.
PredictAnalysis::PredictAnalysis(const PredictOptions &options) : m_options(options)
{
    m_options.check();
}

QStringList PredictAnalysis::inputs() const
{
    return {m_options.model, m_options.data.path};
}

// Lists the files a PCA projection writes, in order: scored.csv, the pictures when plots are on,
// the contributions (the full set with plots, the CSV alone without), then summary.json.
QStringList PredictAnalysis::files() const
{
    QStringList written{QStringLiteral("scored.csv")};
    if (m_options.figures.plots)
        written += PcaPictures;
    if (!m_options.contributions.isEmpty())
        written +=
            m_options.figures.plots ? PcaFiles::contributions() : QStringList{"contributions.csv"};
    written << QStringLiteral("summary.json");
    return written;
}

// Chooses the analysis from the model's header. A "simca" model is handed whole to
// SimcaClassifyAnalysis before the data are opened here; otherwise a "pls" model goes to runPls
// and any other model to runPca.
std::unique_ptr<FolderResult> PredictAnalysis::run(Session &session) const
{
    // The model is opened whole, with the data's reading options, because its header and metadata
    // are read as well as its rows.
    const Matrix model = Inputs::openWhole(m_options.model, m_options.data.reading, session, QStringLiteral("model"));
    if (model->header().contains(QStringLiteral("simca"))) {
        // Class models judge the spectra as simca predict does, without
        // their own classes.
        SimcaClassifyOptions classify;
        classify.model = m_options.model;
        classify.data = m_options.data;
        classify.figures = m_options.figures;
        return std::make_unique<SimcaResult>(SimcaClassifyAnalysis(classify).run(session));
    }
    const Matrix data = Inputs::open(m_options.data, session);
    if (model->header().contains(QStringLiteral("pls")))
        return runPls(session, model, data);
    return runPca(session, model, data);
}

// Predicts the responses of the spectra with the PLS model in the header. It runs the PLS predict
// plan and rejects non-finite results.
std::unique_ptr<FolderResult> PredictAnalysis::runPls(Session &session, const Matrix &model,
                                                      Matrix data) const
{
    const QString &modelPath = m_options.model, &dataPath = m_options.data.path;
    auto result = std::make_unique<PlsPredictionResult>();
    try {
        // A header that does not parse as a PLS model becomes an InputError naming the model.
        result->pls = Pls::Model::fromVariant(model->header().value("pls"));
    } catch (const Pls::DamagedModel &e) {
        throw InputError(QStringLiteral("%1: its PLS model is damaged (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    const std::optional<PreprocessingChain> chain = Inputs::modelChain(model, modelPath);
    // Puts the spectra on the model's wavelengths, resampling only when the options allow it; with
    // a chain, they start from the wavelengths the chain was fitted on.
    data = Inputs::onModelAxis(data, dataPath, model, modelPath, chain, session, m_options.resample);
    // The plan has a preprocessing input only when the model carries a chain, and the whole model
    // feeds it.
    const Plans::Applied graph = Plans::apply(Plans::plsPredict(bool(chain)), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("model"), model},
                                             {graph.input("data"), data}};
    if (chain)
        inputs.append({graph.input("preprocessing"), model});
    // Any outcome other than Finished, such as a stopped run, is thrown as Unfinished for the
    // caller to handle.
    const Session::Outcome outcome = session.run(inputs);
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    OutputCatcher *predicted = graph.output("predicted");
    if (!predicted->received)
        throw std::runtime_error("PLS Predict published no result");
    // Pairs each computed column with the parts of the model it comes from, so a non-finite value
    // can be traced back to them. Responses fat and protein give fat_predicted, protein_predicted,
    // T2 and Q.
    QVector<QPair<QString, QString>> computed;
    for (const QString &response : qAsConst(result->pls.responses))
        computed.append(
            {response + QStringLiteral("_predicted"), QStringLiteral("coefficients, x_mean, y_mean and y_scale")});
    computed.append({QStringLiteral("T2"), QStringLiteral("weights and score variances")});
    computed.append({QStringLiteral("Q"), QStringLiteral("weights and x_loadings")});
    Inputs::requireFiniteResults(predicted->value, computed, modelPath, m_options.data.idColumn);
    // Read after session.run, since it tells whether that run's results came from the cache.
    result->servedFromCache = session.servedFromCache();
    result->modelPath = modelPath;
    result->dataPath = dataPath;
    result->chain = chainText(chain);
    result->predicted = predicted->value;
    result->idColumn = m_options.data.idColumn;
    result->figureOptions = m_options.figures;
    return result;
}

// Projects the spectra on the first components of a PCA model. With stored limits it also judges
// them by T2 and Q, and it can add contributions. The model is checked first, then the spectra are
// brought onto its axis, then the plan runs and its results are checked to be finite.
std::unique_ptr<FolderResult> PredictAnalysis::runPca(Session &session, const Matrix &model,
                                                      Matrix data) const
{
    const PredictOptions &o = m_options;
    const QString &modelPath = o.model, &dataPath = o.data.path;
    // The components asked for the plots must exist in the model before any work is done.
    if (o.figures.plots)
        PcaOutputs::requireComponents(o.figures.pcs, model, modelPath);
    if (!model->metadata().hasColumn("mean"))
        throw InputError(
            QStringLiteral(
                "%1: not a PCA model: it has no \"mean\" metadata column (use the loadings of "
                "chemtk pca)")
                .arg(modelPath)
                .toStdString());
    // The model is checked before the data, so a damaged model is reported even when the data file
    // is empty.
    requireSoundModel(model, modelPath, quint64(o.components));
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // A model made with preprocessing starts from the wavelengths its chain
    // was fitted on; the spectra are treated with it before the projection.
    const std::optional<PreprocessingChain> chain = Inputs::modelChain(model, modelPath);
    data = Inputs::onModelAxis(data, dataPath, model, modelPath, chain, session, m_options.resample);
    // Asking for more components than the model holds is only a note. With 3 held and 5 asked, the
    // scores of 3 are written.
    if (quint64(o.components) > model->samples())
        session.note(QStringLiteral("%1 holds %2 components (chemtk pca keeps those of its --components and --pcs; "
                                    "--all-components keeps every one): the scores of %2 are written, not %3.")
                         .arg(modelPath)
                         .arg(model->samples())
                         .arg(o.components));
    // Only the components asked for are projected: the rest of the model
    // would cost a product as large again for each of them.
    const Matrix projected = Csv::firstRows(model, quint64(o.components), session.cacheDirectory());
    const std::optional<PcaDiagnostics::Limits> limits = modelLimits(model, modelPath);
    if (limits)
        requireConsistentMeans(model, *limits, quint64(o.components), modelPath);
    if (!o.contributions.isEmpty() && !limits)
        throw InputError(
            QStringLiteral("%1: --contributions: the model carries no outlier limits, which "
                           "contributions are read against (make it again with chemtk pca, without "
                           "--limits none)")
                .arg(modelPath)
                .toStdString());

    // The plan's shape follows the options and the model: with no chain there is no preprocessing
    // step, and with no limits nothing is judged.
    Plans::PredictGraph plan;
    plan.components = o.components;
    plan.preprocessed = bool(chain);
    plan.limits = bool(limits);
    plan.contributions = o.contributions;
    const Plans::Applied graph = Plans::apply(Plans::predict(plan), session);
    // The model's first rows project; the whole model carries the chain and
    // judges with its limits.
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("model"), projected},
                                             {graph.input("data"), data}};
    if (chain)
        inputs.append({graph.input("preprocessing"), model});
    if (limits)
        inputs.append({graph.input("model with limits"), model});
    // judged and contributed are tested for null below, so the plan may lack those outputs when it
    // does not judge or contribute.
    OutputCatcher *scored = graph.output("scored"), *judged = graph.output("judged");
    OutputCatcher *contributed = graph.output("contributions");
    const Session::Outcome outcome = session.run(inputs);
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    // A run that finished without publishing an expected output is an internal failure, not an
    // input error.
    if (!scored->received || (judged && !judged->received))
        throw std::runtime_error("Predict PCA published no result");
    if (contributed && !contributed->received)
        throw std::runtime_error("PCA Contributions published no results");

    // A model whose numbers are finite but out of range gives numbers that
    // are not: those are no result.
    QVector<QPair<QString, QString>> computed;
    // Components 2 give the columns PC1_score, PC2_score, T2 and Q, each tied to the model parts
    // it is computed from.
    for (int c = 1; c <= o.components; ++c)
        computed.append({QStringLiteral("PC%1_score").arg(c), QStringLiteral("loading %1 and its \"mean\"").arg(c)});
    computed.append({QStringLiteral("T2"), QStringLiteral("scores and their variances")});
    computed.append({QStringLiteral("Q"), QStringLiteral("loadings and mean spectrum")});
    // When the spectra were judged, that matrix is checked, since it holds the scores as well as
    // T2 and Q.
    Inputs::requireFiniteResults(judged ? judged->value : scored->value, computed, modelPath, o.data.idColumn);

    auto result = std::make_unique<PcaPredictionResult>();
    result->servedFromCache = session.servedFromCache();
    result->modelPath = modelPath;
    result->dataPath = dataPath;
    result->unit = Figures::unitOf(data);
    result->components = o.components;
    result->model = model;
    result->chain = chainText(chain);
    result->scored = scored->value;
    if (judged)
        result->judged = judged->value;
    result->limits = limits;
    if (contributed)
        result->contributions = contributed->value;
    result->contributionsMode = o.contributions;
    result->figureOptions = o.figures;
    result->idColumn = o.data.idColumn;
    return result;
}

// Builds the summary from the judged result, or from an empty matrix when nothing was judged, and
// records the chain's text, or null when there is none.
QJsonObject PcaPredictionResult::summary() const
{
    QJsonObject summary =
        DiagnosticsReport::summary(Matrix(), judged ? result() : Matrix(), limits, true, idColumn);
    summary.insert("preprocessing", chain ? QJsonValue(*chain) : QJsonValue());
    return summary;
}

// The T2 and Q text appears only with limits; without them it says why they are missing.
QString PcaPredictionResult::text() const
{
    QString out;
    if (chain)
        out += QStringLiteral("Preprocessed with %1, the model's chain and fitted values.\n")
                   .arg(*chain);
    if (limits)
        out += DiagnosticsReport::text(result(), *limits, true, idColumn);
    else
        out += QStringLiteral("%1: the model carries no outlier limits (it was made before chemtk "
                              "fitted them): T2 "
                              "and Q are not computed.\n")
                   .arg(modelPath);
    return out;
}

// Reports the largest contributions, keyed by the ID column.
QJsonObject PcaPredictionResult::reportExtras() const
{
    return PcaOutputs::largestContributions(contributions, idColumn);
}

// Each item carries the picture's sources, a description built from the component count, the
// figure options and the title, and a lambda that draws it. The lambdas capture a copy of this
// result, so they can be drawn later.
QVector<FigureItem> PcaPredictionResult::figures() const
{
    const QString how =
        QStringLiteral("components=%1;%2").arg(components).arg(figureOptions.text());
    const QString dataName = QFileInfo(dataPath).fileName(),
                  modelName = QFileInfo(modelPath).fileName();
    const Matrix judgedOrScored = result();
    const PcaPredictionResult &self = *this;
    QVector<FigureItem> items;
    const QString scoresTitle =
        QStringLiteral("Scores of %1 on the model %2").arg(dataName, modelName);
    items.append({QStringLiteral("scores.png"),
                  QStringLiteral("Score plot"),
                  {judgedOrScored, model},
                  how + scoresTitle,
                  [self, scoresTitle] {
                      const Figures::Marking marking{
                          self.figureOptions.colorBy, self.figureOptions.label,
                          self.model->header().value("class_colours").toMap(), self.idColumn};
                      return Figures::scores(self.result(), self.model, scoresTitle,
                                             self.figureOptions.pcs, marking,
                                             self.limits ? &*self.limits : nullptr, true,
                                             self.model->header().value("training_scores").toMap());
                  }});
    // The influence plot needs both the limits and the judged values of T2 and Q.
    if (limits && judged) {
        items.append({QStringLiteral("influence.png"),
                      QStringLiteral("Influence"),
                      {judgedOrScored, model},
                      how + QStringLiteral("influence"),
                      [self, dataName] {
                          return Figures::influence(
                              self.result(), *self.limits, true,
                              PcaOutputs::influenceTitle(*self.limits, dataName), self.idColumn);
                      }});
    }
    if (contributions && limits) {
        // contributionsFigure can give no item; then no contributions picture is listed.
        if (std::optional<FigureItem> item = PcaOutputs::contributionsFigure(
                contributions, judgedOrScored, contributionsMode, *limits, true,
                QStringLiteral("Contributions of the flagged spectra of %1 on the model %2")
                    .arg(dataName, modelName),
                unit, how, idColumn))
            items.append(*item);
    }
    return items;
}

// Writes scored.csv (with the spectra when the folder asks for them), the drawn pictures, the
// contributions and the summary.
void PcaPredictionResult::write(OutputFolder &folder) const
{
    const bool withSpectra = folder.options().withSpectra, plots = figureOptions.plots;
    const Matrix judgedOrScored = result();
    folder.write(QStringLiteral("scored.csv"), {judgedOrScored}, withSpectra ? "+spectra" : "",
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(judgedOrScored, file, shown, withSpectra);
                 });
    const QVector<FigureItem> drawn = figures();
    // Only scores and influence are drawn here; the contributions picture is written with its CSV
    // below.
    for (const char *name : {"scores.png", "influence.png"}) {
        const FigureItem *item = plots ? PcaOutputs::find(drawn, name) : nullptr;
        if (item)
            folder.writeFigure(item->file, item->from, item->how, item->make);
    }
    // An earlier run's pictures would show other data beside these results.
    for (const QString &name : PcaPictures) {
        // The scores pictures are kept when plots are on, and the influence pictures only when
        // they were drawn too. Without plots, all four are removed.
        if (plots && (name.startsWith("scores") || (limits && judged)))
            continue;
        folder.remove({name});
    }
    // Without contributions, the contribution files of an earlier run are removed.
    if (contributions)
        PcaOutputs::writeContributions(folder, contributions, plots,
                                       PcaOutputs::find(drawn, "contributions.png"));
    else
        folder.remove(PcaFiles::contributions());
    folder.writeSummary(summary(), {judgedOrScored});
}

// For each response that the predicted table also measures, compares the measured values with the
// predictions. Rows whose measured value is blank or not finite are left out, so 10 rows with 3
// blanks give "spectra" 7.
QJsonObject PlsPredictionResult::statistics() const
{
    QJsonObject statistics;
    const MetadataTable &table = predicted->metadata();
    for (const QString &name : qAsConst(pls.responses)) {
        if (!table.hasColumn(name))
            continue;
        std::vector<double> measured, values;
        for (quint64 r = 0; r < predicted->samples(); ++r) {
            bool ok = false;
            const double value = table.cell(int(r), table.keys().indexOf(name)).toDouble(&ok);
            if (!ok || !std::isfinite(value))
                continue;
            measured.push_back(value);
            values.push_back(
                table.cell(int(r), table.keys().indexOf(name + "_predicted")).toDouble());
        }
        const Pls::Fit fit = Pls::fitOf(measured, values);
        statistics.insert(name, QJsonObject{{"rmsep", fit.rmse},
                                            {"sep", fit.sep},
                                            {"bias", fit.bias},
                                            {"r2", fit.r2},
                                            {"spectra", double(measured.size())}});
    }
    return statistics;
}

// Counts the rows whose "extrapolated" cell reads exactly "yes".
int PlsPredictionResult::extrapolated() const
{
    const MetadataTable &table = predicted->metadata();
    int count = 0;
    for (quint64 r = 0; r < predicted->samples(); ++r)
        count += table.cell(int(r), table.keys().indexOf("extrapolated")).toString() ==
                 QLatin1String("yes");
    return count;
}

// Only the limits, flag_counts and flagged members are taken from the diagnostics summary.
// "statistics" appears only when some response was measured.
QJsonObject PlsPredictionResult::summary() const
{
    QJsonObject summary{{"responses", QJsonArray::fromStringList(pls.responses)},
                        {"components", pls.components},
                        {"spectra", double(predicted->samples())},
                        {"preprocessing", chain ? QJsonValue(*chain) : QJsonValue()}};
    summary.insert("extrapolated", extrapolated());
    const QJsonObject measured = statistics();
    if (!measured.isEmpty())
        summary.insert("statistics", measured);
    const QJsonObject diagnostics =
        DiagnosticsReport::summary(Matrix(), predicted, pls.limits, true, idColumn);
    for (const char *member : {"limits", "flag_counts", "flagged"})
        summary.insert(member, diagnostics.value(member));
    return summary;
}

// Prints the overall line, then one line per measured response with its RMSEP, SEP, bias and R2.
QString PlsPredictionResult::text() const
{
    QString out = printed(
        "Predicted %s of %llu spectra with the PLS model %s (%d components); %d extrapolated "
        "(beyond the limits).\n",
        qUtf8Printable(pls.responses.join(", ")),
        static_cast<unsigned long long>(predicted->samples()), qUtf8Printable(modelPath),
        pls.components, extrapolated());
    const QJsonObject measured = statistics();
    for (auto it = measured.begin(); it != measured.end(); ++it) {
        const QJsonObject s = it.value().toObject();
        out += printed("  %s: RMSEP %.4g, SEP %.4g, bias %.4g, R2 %.4f\n", qUtf8Printable(it.key()),
                       s.value("rmsep").toDouble(), s.value("sep").toDouble(),
                       s.value("bias").toDouble(), s.value("r2").toDouble());
    }
    return out;
}

// Shows each response beside its prediction, then T2, Q, the flag and the extrapolation, from
// predicted.csv.
QJsonObject PlsPredictionResult::reportExtras() const
{
    QStringList columns;
    for (const QString &response : pls.responses)
        columns << response << response + QStringLiteral("_predicted");
    columns << QStringLiteral("T2") << QStringLiteral("Q") << QStringLiteral("flag") << QStringLiteral("extrapolated");
    return reportRows(predicted, columns, idColumn, QStringLiteral("predictions"), QStringLiteral("predicted.csv"));
}

// Draws only the first response; a model without responses gives no picture.
QVector<FigureItem> PlsPredictionResult::figures() const
{
    if (pls.responses.isEmpty())
        return {};
    const QString first = pls.responses.first();
    const PlsPredictionResult &self = *this;
    const QString name = QFileInfo(dataPath).fileName();
    return {{QStringLiteral("predicted.png"), QStringLiteral("Predicted"), {predicted}, figureOptions.text(),
             [self, first, name] {
                 return Figures::plsPredictions(
                     self.predicted, first,
                     QStringLiteral("%1 of %2 (%3 components)").arg(first, name).arg(self.pls.components),
                     self.idColumn);
             }}};
}

// predicted.csv never carries the spectra. Without plots, the pictures of an earlier run are
// removed.
void PlsPredictionResult::write(OutputFolder &folder) const
{
    folder.write(QStringLiteral("predicted.csv"), {predicted}, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(predicted, file, shown, false);
                 });
    if (figureOptions.plots) {
        for (const FigureItem &item : figures())
            folder.writeFigure(item.file, item.from, item.how, item.make);
    } else {
        folder.remove({QStringLiteral("predicted.png"), QStringLiteral("predicted.svg")});
    }
    folder.writeSummary(summary(), {predicted});
}

} // namespace Engine
