// SPDX-License-Identifier: BSD-3-Clause
#include "engine/plsanalysis.h"

#include "engine/diagnosticsreport.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/pcaoutputs.h"
#include "engine/plans.h"
#include "figures/pcafigures.h"
#include "figures/plsfigures.h"
#include "figures/spectrafigures.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "diagnostics/pcadiagnostics.h"
#include "preprocessing/preprocessingchain.h"

#include <QFileInfo>

#include <cmath>
#include <QJsonArray>

namespace Engine {

namespace {

// The five pictures of a PLS run, each as PNG and as SVG. files() lists all ten when plots are on.
// write() removes all ten when plots are off, so pictures of an earlier run are not left beside
// the new tables.
const QStringList PictureFiles{"predicted.png", "predicted.svg",    "rmse.png",
                               "rmse.svg",      "coefficients.png", "coefficients.svg",
                               "influence.png", "influence.svg",    "intervals.png",
                               "intervals.svg"};

} // namespace

void PlsOptions::check() const
{
    // The list is copied because removeDuplicates edits it and returns how many entries it
    // dropped. For "moisture,protein,moisture" it drops one, so any count above 0 rejects the
    // list.
    QStringList distinct = responses;
    if (responses.isEmpty() || distinct.removeDuplicates() > 0)
        throw OptionError(QStringLiteral(
            "--y takes the response columns, each once, e.g. octane or moisture,protein"));
    if (components)
        checkComponents(*components);
    validation.check();
    if (PcaDiagnostics::parseLevels(confidence).isEmpty())
        throw OptionError(
            QStringLiteral("--confidence takes levels between 0 and 1, such as 0.95,0.99"));
    if (chain)
        checkChain(*chain, QStringLiteral("preprocess"));
    // 0 turns interval PLS off. Any other value must lie in 2..1000, so 1, negatives and 1001 are
    // all rejected.
    if (intervals != 0 && (intervals < 2 || intervals > 1000))
        throw OptionError(QStringLiteral("--intervals takes 2 to 1000 intervals"));
    // Intervals are ranked by their cross-validated error, so they need a fold count.
    if (intervals > 0 && !validation.folds)
        throw OptionError(QStringLiteral("--intervals compares cross-validated errors: give --validate K too"));
    // Written as !(x >= 0) so that a NaN, which fails every comparison, is rejected along with
    // negatives. isfinite then rejects infinity. 0 stays allowed and means no width.
    if (!(intervalWidth >= 0) || !std::isfinite(intervalWidth))
        throw OptionError(QStringLiteral("--interval-width takes a width above 0 in the wavelengths' units, such as 50"));
    // A count and a width are two ways to cut the same wavelengths, so at most one of them may be
    // non-zero.
    if (intervalWidth > 0 && intervals > 0)
        throw OptionError(QStringLiteral("--intervals and --interval-width are two ways to cut the wavelengths: give one"));
    if (intervalWidth > 0 && !validation.folds)
        throw OptionError(QStringLiteral("--interval-width compares cross-validated errors: give --validate K too"));
    if (!select.isEmpty()) {
        bool ok = false;
        // Only the form "vip:T" is read: "vip:1.5" gives mid(4) = "1.5" with ok true. Any other
        // prefix leaves ok false, and so does a non-number after the prefix, so both throw below.
        const double threshold = select.startsWith(QLatin1String("vip:")) ? select.mid(4).toDouble(&ok) : 0;
        // !(threshold > 0) also catches NaN; "vip:0" and "vip:-1" fail here.
        if (!ok || !(threshold > 0))
            throw OptionError(QStringLiteral("--select \"%1\": it is vip:T with T above 0, such as vip:1").arg(select));
        if (!validation.folds)
            throw OptionError(QStringLiteral("--select is judged by its cross-validated error: give --validate K too"));
    }
}

PlsAnalysis::PlsAnalysis(const PlsOptions &options) : m_options(options)
{
    // The options are checked once, at construction, so a bad option throws before any file is
    // opened or any graph runs.
    m_options.check();
}

QStringList PlsAnalysis::inputs() const
{
    // The files to read are the list that the validation options build from the input path.
    return m_options.validation.inputs(m_options.input.path);
}

QStringList PlsAnalysis::files() const
{
    // The five tables are always written; PictureFiles is added only with plots on.
    QStringList written{"model.qvi", "fitted.csv", "validation.csv", "coefficients.csv",
                        "summary.json"};
    if (m_options.figures.plots)
        written += PictureFiles;
    return written;
}

CalibrationRun runCalibration(Session &session, Plans::PlsGraph plan, const ValidationOptions &validation,
                              std::optional<int> components, const QString &confidence,
                              const std::optional<QString> &chain, const Matrix &input, const Matrix &test)
{
    // An absent component count reaches the plan as 0.
    plan.components = components.value_or(0);
    plan.maxComponents = validation.maxComponents;
    plan.folds = validation.folds.value_or(0);
    plan.split = validation.split;
    plan.seed = validation.seed;
    plan.confidence = confidence;
    plan.chain = chain.value_or(QString());
    // The plan learns whether a test set exists. Only then is a "test" input looked up and fed
    // below.
    plan.test = bool(test);
    const Plans::Applied graph = Plans::apply(Plans::pls(plan), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("input"), input}};
    if (test)
        inputs.append({graph.input("test"), test});
    // Both matrices go to the session in one run. Any outcome other than Finished becomes
    // Unfinished, so no output is read from a run that stopped.
    const Session::Outcome outcome = session.run(inputs);
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    OutputCatcher *model = graph.output("model"), *fitted = graph.output("fitted"),
                  *validated = graph.output("validation");
    // All three outputs must have arrived. The message names the graph by whether the plan carries
    // a class column, so PLS and PLS-DA share this function.
    if (!model->received || !fitted->received || !validated->received)
        throw std::runtime_error(plan.classColumn.isEmpty() ? "PLS Calibrate published no results"
                                                            : "PLS-DA Train published no results");
    // output() gives null for a graph without a chain, so the chain is required only when the plan
    // built one.
    OutputCatcher *fittedChain = graph.output("chain");
    if (fittedChain && !fittedChain->received)
        throw std::runtime_error("Preprocess published no results");
    // test starts as the matrix given. It is replaced below by the treated test spectra whenever
    // the graph published them.
    CalibrationRun run{model->value, fitted->value, validated->value, Matrix(), test};
    if (fittedChain)
        run.fittedChain = fittedChain->value;
    if (OutputCatcher *treated = graph.output("treated test"); treated && treated->received)
        run.test = treated->value;
    return run;
}

PlsResult PlsAnalysis::run(Session &session) const
{
    const PlsOptions &o = m_options;
    const QString &inputPath = o.input.path;
    // The reading option's DropSpectra choice is passed to withResponses for both the training and
    // the test spectra.
    const bool dropMissing = o.input.reading.missing == Csv::ReadOptions::DropSpectra;
    Matrix input = Inputs::open(o.input, session);
    input = Inputs::withResponses(input, inputPath, o.responses, dropMissing, session);
    // Each fold needs at least one spectrum: 10 folds on 8 spectra throw here, before any graph is
    // built.
    if (o.validation.folds && quint64(*o.validation.folds) > input->samples())
        throw InputError(
            QStringLiteral("%1: --validate %2: %2 folds need at least %2 spectra, it has %3")
                .arg(inputPath)
                .arg(*o.validation.folds)
                .arg(input->samples())
                .toStdString());
    // The most components the data allow is min(spectra - 1, wavelengths); for example, 20 spectra
    // of 700 wavelengths give 19. The guard keeps 0 spectra at 0 instead of wrapping the unsigned
    // subtraction.
    const quint64 rank =
        std::min<quint64>(input->samples() > 0 ? input->samples() - 1 : 0, input->wavelengths());
    if (o.components && quint64(*o.components) > rank)
        throw InputError(
            QStringLiteral(
                "%1: --components %2: %3 spectra of %4 wavelengths allow at most %5 components")
                .arg(inputPath)
                .arg(*o.components)
                .arg(input->samples())
                .arg(input->wavelengths())
                .arg(rank)
                .toStdString());
    // Stays null without a test path; runCalibration and the plan read that as no test set.
    Matrix testData;
    if (!o.validation.test.isEmpty()) {
        // The test set is opened against the training input, then given the same responses and the
        // same missing-value handling.
        testData = Inputs::openTestSet(o.validation.test, input, o.input, session);
        testData =
            Inputs::withResponses(testData, o.validation.test, o.responses, dropMissing, session);
    }
    // Asked only after every input is open and checked, using the training set's size.
    session.answerLargeInputs(input->samples(), input->wavelengths());

    Plans::PlsGraph plan;
    // The plan takes the responses as one comma-joined string, e.g. "moisture,protein".
    plan.responses = o.responses.join(QLatin1Char(','));
    plan.scaleY = o.scaleY;
    plan.intervals = o.intervals;
    plan.intervalWidth = o.intervalWidth;
    plan.select = o.select;
    const CalibrationRun run =
        runCalibration(session, plan, o.validation, o.components, o.confidence, o.chain, input, testData);

    PlsResult result;
    result.servedFromCache = session.servedFromCache();
    result.inputName = QFileInfo(inputPath).fileName();
    result.unit = Figures::unitOf(input);
    result.spectra = input->samples();
    result.responses = o.responses;
    result.chain = o.chain;
    result.model = run.model;
    result.fitted = run.fitted;
    result.validation = run.validation;
    result.fittedChain = run.fittedChain;
    result.test = run.test;
    // The model's parameters are parsed from the "pls" member of the model matrix's header. The
    // components, VIP and limits used later all come from there.
    result.pls = Pls::Model::fromVariant(run.model->header().value("pls"));
    result.idColumn = o.input.idColumn;
    result.figureOptions = o.figures;
    return result;
}

QVariantMap PlsResult::selection() const
{
    // A result without a validation matrix gives an empty map, the same as a validation without
    // that member.
    return validation ? validation->header().value("select").toMap() : QVariantMap();
}

QVariantMap PlsResult::intervals() const
{
    return validation ? validation->header().value("intervals").toMap() : QVariantMap();
}

QVariantMap PlsResult::record() const
{
    // Unlike selection() and intervals(), this reads validation directly, so it needs a result
    // filled by run().
    return validation->header().value("validation").toMap();
}

QByteArray PlsResult::coefficientsCsv() const
{
    // The header row has three label columns, then one column per wavelength holding its
    // calibration axis value to 9 significant digits.
    QByteArray text = "kind,components,response";
    const quint64 d = model->wavelengths();
    for (quint64 j = 0; j < d; ++j)
        text += ',' + QByteArray::number(double(model->calibration()[j]), 'g', 9);
    text += '\n';
    // One entry per component count, each holding one coefficient row per response; the rows for
    // a+1 components come from entry a.
    const QVariantList bySize =
        model->header().value("pls").toMap().value("coefficients_by_components").toList();
    for (int a = 0; a < bySize.size(); ++a) {
        const QVariantList rows = bySize.at(a).toList();
        // Stops at the shorter of the model's responses and the rows stored, so a short entry
        // writes fewer lines.
        for (int k = 0; k < pls.responseCount() && k < rows.size(); ++k) {
            text += "coefficient," + QByteArray::number(a + 1) + ',' + pls.responses.at(k).toUtf8();
            for (const QVariant &value : rows.at(k).toList())
                text += ',' + QByteArray::number(value.toDouble(), 'g', 17);
            text += '\n';
        }
    }
    // The VIP row leaves the response field empty (two commas in a row), so its values line up
    // under the wavelength columns just as the coefficient rows do.
    text += "vip," + QByteArray::number(pls.components) + ',';
    for (quint64 j = 0; j < d; ++j)
        text += ',' + QByteArray::number(pls.vip[j], 'g', 17);
    text += '\n';
    return text;
}

QJsonObject PlsResult::statistics() const
{
    QJsonObject statistics;
    const MetadataTable &table = validation->metadata();
    // Row r of the validation table holds the statistics for r+1 components, so a 3-component
    // model reads row 2.
    const int row = pls.components - 1;
    for (const QString &name : responses) {
        QJsonObject values;
        for (const QString &key : table.keys()) {
            // A key belongs to a response when it ends in "_" plus that response's name. chopped
            // strips the suffix, so "rmsecv_octane" is stored as "rmsecv" under "octane". Cells
            // that are not valid in this row are left out.
            if (key.endsWith(QLatin1Char('_') + name) &&
                table.cell(row, table.keys().indexOf(key)).isValid())
                values.insert(key.chopped(name.size() + 1),
                              table.cell(row, table.keys().indexOf(key)).toDouble());
        }
        statistics.insert(name, values);
    }
    return statistics;
}

QJsonObject PlsResult::summary() const
{
    // Starts from the validation record, then adds the statistics and explained variance at the
    // model's size, the fitted spectra's diagnostics and, when present, the interval and VIP
    // records.
    QJsonObject summary = QJsonObject::fromVariantMap(record());
    summary.insert("preprocessing", chain ? QJsonValue(*chain) : QJsonValue());
    summary.insert("statistics", statistics());
    const MetadataTable &table = validation->metadata();
    const int row = pls.components - 1;
    summary.insert("x_explained_percent",
                   table.cell(row, table.keys().indexOf("x_explained_percent")).toDouble());
    summary.insert("y_explained_percent",
                   table.cell(row, table.keys().indexOf("y_explained_percent")).toDouble());
    // Of the diagnostics summary, only the limits, flag counts and flagged spectra are copied.
    const QJsonObject diagnostics =
        DiagnosticsReport::summary(Matrix(), fitted, pls.limits, false, idColumn);
    for (const char *member : {"limits", "flag_counts", "flagged"})
        summary.insert(member, diagnostics.value(member));
    if (!intervals().isEmpty())
        summary.insert("intervals", QJsonObject::fromVariantMap(intervals()));
    if (!selection().isEmpty())
        summary.insert("selection", QJsonObject::fromVariantMap(selection()));
    return summary;
}

QString PlsResult::text() const
{
    const QVariantMap record = this->record();
    const QString first = responses.first();
    const MetadataTable &table = validation->metadata();
    QString out =
        printed("PLS (SIMPLS) of %s on %s, %llu spectra:\n", qUtf8Printable(responses.join(", ")),
                qUtf8Printable(inputName), static_cast<unsigned long long>(spectra));
    out += printed("  %3s  %10s %8s", "A", "RMSEC", "R2");
    // The table's columns decide which error pairs are printed: a column "rmsecv_" plus the first
    // response means cross-validation ran, and "rmsep_" means a test set was scored.
    const bool cv = table.hasColumn("rmsecv_" + first), test = table.hasColumn("rmsep_" + first);
    if (cv)
        out += printed("  %10s %8s", "RMSECV", "Q2");
    if (test)
        out += printed("  %10s %8s", "RMSEP", "R2 test");
    // The table shows only the first response, which is named at the end of the header.
    out += printed("   (%s)\n", qUtf8Printable(first));
    auto cell = [&](int r, const QString &key) {
        return table.cell(r, table.keys().indexOf(key)).toDouble();
    };
    // One line per component count tried; the line whose count equals the model's is marked.
    for (int r = 0; r < int(validation->samples()); ++r) {
        out += printed("  %3d  %10.4g %8.4f", r + 1, cell(r, "rmsec_" + first),
                       cell(r, "r2_" + first));
        if (cv)
            out += printed("  %10.4g %8.4f", cell(r, "rmsecv_" + first), cell(r, "q2_" + first));
        if (test)
            out +=
                printed("  %10.4g %8.4f", cell(r, "rmsep_" + first), cell(r, "r2_test_" + first));
        out += printed("%s\n", r + 1 == pls.components ? "  <- the model" : "");
    }
    if (record.value("suggested_components").toInt() > 0)
        out += printed("Suggested: %d components, %s (by the %s).\n",
                       record.value("suggested_components").toInt(),
                       qUtf8Printable(record.value("rule").toString()),
                       qUtf8Printable(record.value("suggested_by").toString()));
    // The warning appears only for a chain whose steps use the responses, and only when
    // cross-validated errors are printed.
    if (cv && chain && PreprocessingChain::parse(*chain).usesResponses())
        out += printed("The chain's osc step was fitted with the responses of every training spectrum, those "
                       "held out included: the cross-validated errors are optimistic. Judge the model by a test "
                       "set (--test).\n");
    if (stillFalling())
        out += printed("The error still falls at %d components: more components may describe the responses "
                       "better (--max-components).\n",
                       int(validation->samples()));
    const QString chosenBy = record.value("chosen_by").toString();
    out += printed("The model has %d components (%s).\n", pls.components,
                   chosenBy == QLatin1String("asked") ? "--components"
                   : chosenBy == QLatin1String("default")
                       ? "no validation to suggest one: 5 at most; give --validate K "
                         "or --components N"
                       : "the suggestion");
    out += DiagnosticsReport::text(fitted, pls.limits, false, idColumn);
    const QVariantMap found = intervals();
    if (!found.isEmpty()) {
        // bounds, rmsecv and components are parallel lists indexed by interval. value() gives a
        // default for a missing index rather than failing.
        const QVariantList bounds = found.value("bounds").toList(), errors = found.value("rmsecv").toList(),
                           sizes = found.value("components").toList();
        out += printed("Interval PLS, %d intervals (RMSECV of each alone, at its best size):\n",
                       found.value("count").toInt());
        for (int i = 0; i < bounds.size(); ++i) {
            const QVariantList span = bounds.at(i).toList();
            out += printed("  %3d  %10.6g to %-10.6g  %10.4g  (%d)\n", i + 1, span.value(0).toDouble(),
                           span.value(1).toDouble(), errors.value(i).toDouble(), sizes.value(i).toInt());
        }
        QStringList order;
        for (const QVariant &i : found.value("order_of_choice").toList())
            order << i.toString();
        // order_of_choice lists the intervals in the order they were added; range is the chain
        // text that keeps them.
        out += printed("Chosen, in this order: %s; RMSECV %.4g with %d components. The chain that keeps them: %s\n",
                       qUtf8Printable(order.join(", ")), found.value("selected_rmsecv").toDouble(),
                       found.value("selected_components").toInt(), qUtf8Printable(found.value("range").toString()));
    }
    const QVariantMap chosen = selection();
    // kept and of are printed as whole numbers with %.0f. The number of ranges is the length of
    // the "selected" list.
    if (!chosen.isEmpty())
        out += printed("VIP of %g or more: %.0f of %.0f wavelengths in %d ranges; alone, RMSECV %.4g with %d components. The "
                       "chain that keeps them: %s\n",
                       chosen.value("threshold").toDouble(), chosen.value("kept").toDouble(),
                       chosen.value("of").toDouble(), int(chosen.value("selected").toList().size()),
                       chosen.value("rmsecv").toDouble(), chosen.value("components").toInt(),
                       qUtf8Printable(chosen.value("range").toString()));
    return out;
}

bool PlsResult::stillFalling() const
{
    // The suggestion is the largest size tried and the error it was chosen
    // by (mean squared over the responses) is still lower there than one
    // component before.
    const int rows = int(validation->samples());
    const QVariantMap record = this->record();
    // False when fewer than two sizes were tried, or when the suggestion is not the last row (the
    // row count is the largest size tried).
    if (rows < 2 || record.value("suggested_components").toInt() != rows)
        return false;
    // The error compared is the one the suggestion used: RMSEP when suggested_by is "test set",
    // RMSECV otherwise.
    const QString prefix = record.value("suggested_by").toString() == QLatin1String("test set")
                               ? QStringLiteral("rmsep_")
                               : QStringLiteral("rmsecv_");
    const MetadataTable &table = validation->metadata();
    auto meanSquared = [&](int row) {
        double sum = 0;
        for (const QString &response : responses) {
            const double e = table.cell(row, table.keys().indexOf(prefix + response)).toDouble();
            // Adds each squared error divided by the response count, which gives their mean.
            // Errors 0.3 and 0.5 over two responses give (0.09 + 0.25) / 2 = 0.17.
            sum += e * e / double(responses.size());
        }
        return sum;
    };
    // True when the last row's mean is below the row before it, e.g. 0.17 at 10 components against
    // 0.20 at 9.
    return meanSquared(rows - 1) < meanSquared(rows - 2);
}

Figures::OtherPredictions PlsResult::testPredictions() const
{
    Figures::OtherPredictions out;
    // Returns nothing when there is no test set, no response, or a test wavelength count that
    // differs from the model's. apply reads pls.wavelengths() values per row.
    if (!test || responses.isEmpty() || test->wavelengths() != pls.wavelengths())
        return out;
    const QString first = responses.first();
    const MetadataTable &table = test->metadata();
    // The first response must be a metadata column of the test spectra; otherwise nothing is
    // plotted.
    const int column = table.keys().indexOf(first);
    if (column < 0)
        return out;
    const int id = SpectrumNames::column(table, idColumn);
    const size_t m = size_t(pls.responseCount());
    std::vector<double> predicted(m);
    double t2 = 0, q = 0;
    for (quint64 r = 0; r < test->samples(); ++r) {
        bool number = false;
        const double measured = table.cell(int(r), column).toDouble(&number);
        // Spectra whose measured value is not a finite number are skipped, so measured, predicted
        // and names stay the same length.
        if (!number || !std::isfinite(measured))
            continue;
        const ScopedMapping row(test, 0, r);
        // Applies the model to one spectrum at a time. predicted receives one value per response,
        // and only the first is kept; t2 and q receive that spectrum's T2 and Q.
        pls.apply(row.data(), 1, predicted.data(), &t2, &q);
        out.measured.append(measured);
        out.predicted.append(predicted[0]);
        out.names.append(SpectrumNames::of(test, r, id));
    }
    return out;
}

QVector<FigureItem> PlsResult::figures() const
{
    // The how text joins the figure options' text and the input name; writeFigure receives it with
    // each item.
    const QString how = figureOptions.text() + inputName;
    const QString first = responses.value(0);
    // The lambdas capture self by copy, so each holds its own copy of this result and can run
    // after this call returns.
    const PlsResult &self = *this;
    QVector<FigureItem> items;
    items.append({QStringLiteral("predicted.png"),
                  QStringLiteral("Predicted"),
                  {fitted},
                  how,
                  [self, first] {
                      return Figures::plsPredicted(self.fitted, first,
                                                   QStringLiteral("%1 of %2 (%3 components)")
                                                       .arg(first, self.inputName)
                                                       .arg(self.pls.components),
                                                   self.idColumn, self.testPredictions());
                  }});
    items.append(
        {QStringLiteral("rmse.png"), QStringLiteral("RMSE"), {validation}, how, [self, first] {
             return Figures::plsValidation(
                 self.validation, first,
                 QStringLiteral("How many components: %1").arg(self.inputName));
         }});
    items.append(
        {QStringLiteral("coefficients.png"), QStringLiteral("Coefficients"), {model}, how, [self] {
             return Figures::plsCoefficients(
                 self.model, self.pls.vip,
                 QStringLiteral("Coefficients and VIP, %1 components").arg(self.pls.components),
                 self.unit);
         }});
    // The intervals picture is offered only when the validation carries an intervals record.
    if (!intervals().isEmpty()) {
        const QVariantMap found = intervals();
        items.append({QStringLiteral("intervals.png"), QStringLiteral("Intervals"), {validation, model}, how,
                      [self, found] {
                          // The x axis is the model's calibration axis, one value per model
                          // wavelength.
                          std::vector<double> axis(self.pls.wavelengths());
                          for (size_t j = 0; j < axis.size(); ++j)
                              axis[j] = self.model->calibration()[j];
                          // The whole spectrum's RMSECV at the model's size.
                          const MetadataTable &table = self.validation->metadata();
                          // The reference line is the root of the mean squared RMSECV over the
                          // responses at the model's size: 0.3 and 0.5 give sqrt(0.17), about
                          // 0.41.
                          double whole = 0;
                          for (const QString &response : self.responses) {
                              const double e = table.cell(self.pls.components - 1,
                                                          table.keys().indexOf("rmsecv_" + response))
                                                   .toDouble();
                              whole += e * e / double(self.responses.size());
                          }
                          return Figures::plsIntervals(axis, self.pls.xMean, found, std::sqrt(whole),
                                                       QStringLiteral("Interval PLS of %1").arg(self.inputName),
                                                       self.unit);
                      }});
    }
    items.append({QStringLiteral("influence.png"),
                  QStringLiteral("Influence"),
                  {fitted, model},
                  how,
                  [self] {
                      return Figures::influence(self.fitted, self.pls.limits, false,
                                                QStringLiteral("T2 and Q of %1 (%2 components)")
                                                    .arg(self.inputName)
                                                    .arg(self.pls.components),
                                                self.idColumn);
                  }});
    return items;
}

void PlsResult::write(OutputFolder &folder) const
{
    QVariantMap header;
    // The model file is built from the model and, if present, the fitted chain. The chain's
    // preprocessing header member is carried into the model file's header.
    QVector<Matrix> modelParts{model};
    if (fittedChain) {
        header.insert(QStringLiteral("preprocessing"),
                      fittedChain->header().value("preprocessing"));
        modelParts.append(fittedChain);
    }
    // Each write names the matrices the file comes from; its lambda writes the file under the
    // folder's file and shown names.
    folder.write(QStringLiteral("model.qvi"), modelParts, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::copyDataset(model, file, shown, header);
                 });
    folder.write(QStringLiteral("fitted.csv"), {fitted}, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(fitted, file, shown, false);
                 });
    folder.write(QStringLiteral("validation.csv"), {validation}, QString(),
                 [&](const QString &file, const QString &shown) {
                     Csv::exportFile(validation, file, shown, false);
                 });
    folder.write(QStringLiteral("coefficients.csv"), {model}, QString(),
                 [&](const QString &file, const QString &shown) {
                     OutputFile csv(file, shown);
                     csv.write(coefficientsCsv());
                     csv.close();
                 });
    if (figureOptions.plots) {
        // Each item is drawn through its make closure, with its sources and its how text.
        for (const FigureItem &item : figures())
            folder.writeFigure(item.file, item.from, item.how, item.make);
        // An earlier run's interval picture is not this run's.
        if (intervals().isEmpty())
            folder.remove({QStringLiteral("intervals.png"), QStringLiteral("intervals.svg")});
    } else {
        // With plots off, every picture name is removed, including pictures left by earlier runs.
        folder.remove(PictureFiles);
    }
    // The summary is written last and names the model, fitted and validation matrices as its
    // sources.
    folder.writeSummary(summary(), {model, fitted, validation});
}

} // namespace Engine
