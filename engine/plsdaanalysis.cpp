// SPDX-License-Identifier: BSD-3-Clause
#include "engine/plsdaanalysis.h"
#include "engine/report.h"

#include "engine/csv.h"
#include "engine/diagnosticsreport.h"
#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "engine/plans.h"
#include "figures/pcafigures.h"
#include "figures/plsdafigures.h"
#include "figures/plsfigures.h"
#include "figures/spectrafigures.h"

#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "data/spectrumnames.h"
#include "diagnostics/pcadiagnostics.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QSet>

#include <cmath>

namespace Engine {

namespace {

// The rows of a performance's confusion, and its columns (the classes and
// "none"), as counts.
QVector<QVector<int>> countsOf(const QJsonObject &performance, const QStringList &columns, QStringList *rows)
{
    // One row per confusion entry, in the order assignmentPerformance built them. rows receives
    // each entry's class name in the same order.
    QVector<QVector<int>> counts;
    for (const QJsonValue &value : performance.value("confusion").toArray()) {
        const QJsonObject row = value.toObject();
        rows->append(row.value("class").toString());
        QVector<int> cells;
        for (const QString &column : columns)
            cells.append(row.value("assigned_to").toObject().value(column).toInt());
        counts.append(cells);
    }
    return counts;
}

QString confusionText(const QStringList &classes, const QJsonObject &performance, const QString &what)
{
    // Class names are cut to 10 characters and row labels to 16 so the columns stay aligned. The
    // last column counts spectra assigned "none".
    QString out = printed("Assigned, %s (rows: the spectra's own class):\n  %-16s %8s", qUtf8Printable(what), "class",
                          "spectra");
    for (const QString &name : classes)
        out += printed(" %10s", qUtf8Printable(name.left(10)));
    out += printed(" %10s\n", "none");
    for (const QJsonValue &value : performance.value("confusion").toArray()) {
        const QJsonObject row = value.toObject();
        out += printed("  %-16s %8d", qUtf8Printable(row.value("class").toString().left(16)),
                       row.value("spectra").toInt());
        for (const QString &name : classes)
            out += printed(" %10d", row.value("assigned_to").toObject().value(name).toInt());
        out += printed(" %10d\n", row.value("assigned_to").toObject().value("none").toInt());
    }
    // Sensitivity, specificity and accuracy are fractions, or null when there was nothing to
    // judge; percentOrDash formats both cases.
    for (const QJsonValue &value : performance.value("classes").toArray()) {
        const QJsonObject c = value.toObject();
        out += printed("  class %s: sensitivity %s, specificity %s\n", qUtf8Printable(c.value("class").toString()),
                       qUtf8Printable(percentOrDash(c.value("sensitivity"))),
                       qUtf8Printable(percentOrDash(c.value("specificity"))));
    }
    out += printed("  assigned right: %s\n", qUtf8Printable(percentOrDash(performance.value("accuracy"))));
    return out;
}

QString ruleText(const PlsDa::Model &model)
{
    // Largest needs no numbers. Bayes lists each class with its threshold to 4 significant digits,
    // in class order.
    if (model.rule == PlsDa::Rule::Largest)
        return QStringLiteral("assigned by the largest membership");
    QStringList limits;
    for (int k = 0; k < model.classes.size(); ++k)
        limits << QStringLiteral("%1 %2").arg(model.classes.at(k)).arg(model.thresholds.at(size_t(k)), 0, 'g', 4);
    return QStringLiteral("assigned by Bayes thresholds (%1)").arg(limits.join(QStringLiteral(", ")));
}

} // namespace

QJsonObject assignmentPerformance(const QStringList &classes, const QStringList &truth, const QStringList &assigned)
{
    // The rows are built in two steps. First come the model's classes that occur in the truth, in
    // the model's order. Then come the truth labels the model lacks, sorted. Empty labels never
    // make a row.
    QStringList own;
    for (const QString &name : classes)
        if (truth.contains(name))
            own << name;
    QStringList unknown;
    for (const QString &name : truth)
        if (!name.isEmpty() && !classes.contains(name) && !unknown.contains(name))
            unknown << name;
    std::sort(unknown.begin(), unknown.end());
    own += unknown;
    QMap<QString, QMap<QString, int>> table;
    QMap<QString, int> totals;
    int right = 0, judged = 0;
    // Only indexes present in both lists are read, and a spectrum with an empty truth is not
    // judged.
    for (int r = 0; r < truth.size() && r < assigned.size(); ++r) {
        if (truth.at(r).isEmpty())
            continue;
        ++judged;
        ++totals[truth.at(r)];
        ++table[truth.at(r)][assigned.at(r)];
        // A spectrum counts as right when its assignment equals its truth, or when its truth is a
        // class the model lacks and it was assigned "none". For a model of A, B and C, truth "D"
        // is right only if assigned "none".
        right += assigned.at(r) == truth.at(r) || (assigned.at(r) == QLatin1String("none") && !classes.contains(truth.at(r)));
    }
    QJsonArray confusion;
    for (const QString &name : own) {
        QJsonObject to;
        // The columns are the model's classes plus "none"; value() reads 0 for pairs never seen.
        for (const QString &column : classes)
            to.insert(column, table[name].value(column));
        to.insert("none", table[name].value(QStringLiteral("none")));
        confusion.append(QJsonObject{{"class", name}, {"spectra", totals.value(name)}, {"assigned_to", to}});
    }
    QJsonArray perClass;
    // Sensitivity is the share of a class's own spectra assigned to it. Specificity is the share
    // of all other judged spectra not assigned to it: 10 B spectra with 2 assigned to A give A a
    // specificity of 8/10 = 0.8.
    for (const QString &name : classes) {
        const int members = totals.value(name);
        int others = 0, rejected = 0;
        for (auto it = totals.cbegin(); it != totals.cend(); ++it) {
            if (it.key() == name)
                continue;
            others += it.value();
            rejected += it.value() - table[it.key()].value(name);
        }
        // A rate with no spectra to judge is null instead of a division by zero.
        perClass.append(QJsonObject{
            {"class", name},
            {"members", members},
            {"sensitivity", members > 0 ? QJsonValue(double(table[name].value(name)) / members) : QJsonValue()},
            {"specificity", others > 0 ? QJsonValue(double(rejected) / others) : QJsonValue()}});
    }
    return QJsonObject{{"confusion", confusion},
                       {"classes", perClass},
                       {"spectra", judged},
                       {"accuracy", judged > 0 ? QJsonValue(double(right) / judged) : QJsonValue()}};
}

void PlsDaTrainOptions::check() const
{
    // A class column is always required, and the rule must be one that ruleFromName accepts.
    if (classColumn.isEmpty())
        throw OptionError(QStringLiteral("--class names the column of the classes"));
    if (components)
        checkComponents(*components);
    validation.check();
    if (!PlsDa::ruleFromName(rule))
        throw OptionError(QStringLiteral("--rule \"%1\": it is largest or bayes").arg(rule));
    if (PcaDiagnostics::parseLevels(confidence).isEmpty())
        throw OptionError(QStringLiteral("--confidence takes levels between 0 and 1, such as 0.95,0.99"));
    if (chain)
        checkChain(*chain, QStringLiteral("preprocess"));
}

PlsDaTrainAnalysis::PlsDaTrainAnalysis(const PlsDaTrainOptions &options) : m_options(options)
{
    m_options.check();
}

QStringList PlsDaTrainAnalysis::files() const
{
    return {"model.qvi", "classified.csv", "validation.csv", "coefficients.csv", "summary.json"};
}

PlsDaResult PlsDaTrainAnalysis::run(Session &session) const
{
    const PlsDaTrainOptions &o = m_options;
    const QString &inputPath = o.input.path;
    const Matrix input = Inputs::open(o.input, session);
    // The class column is checked on the training spectra before anything runs; the message lists
    // the columns that do exist.
    if (!input->metadata().hasColumn(o.classColumn))
        throw InputError(QStringLiteral("%1: --class \"%2\": there is no metadata column of that name (there are: %3)")
                             .arg(inputPath, o.classColumn, input->metadata().keys().join(QStringLiteral(", ")))
                             .toStdString());
    // As in PLS, each fold needs at least one spectrum, so more folds than spectra throw here.
    if (o.validation.folds && quint64(*o.validation.folds) > input->samples())
        throw InputError(QStringLiteral("%1: --validate %2: %2 folds need at least %2 spectra, it has %3")
                             .arg(inputPath)
                             .arg(*o.validation.folds)
                             .arg(input->samples())
                             .toStdString());
    Matrix testData;
    if (!o.validation.test.isEmpty()) {
        testData = Inputs::openTestSet(o.validation.test, input, o.input, session);
        // A test set must carry the same class column so that it can be scored.
        if (!testData->metadata().hasColumn(o.classColumn))
            throw InputError(QStringLiteral("%1: --class \"%2\": the test spectra have no such column")
                                 .arg(o.validation.test, o.classColumn)
                                 .toStdString());
    }
    // Asked only after all inputs are open and checked.
    session.answerLargeInputs(input->samples(), input->wavelengths());

    Plans::PlsGraph plan;
    // Setting a class column makes the plan a PLS-DA training, and runCalibration's messages then
    // name PLS-DA Train.
    plan.classColumn = o.classColumn;
    plan.rule = o.rule;
    const CalibrationRun run =
        runCalibration(session, plan, o.validation, o.components, o.confidence, o.chain, input, testData);

    PlsDaResult result;
    result.servedFromCache = session.servedFromCache();
    result.inputName = QFileInfo(inputPath).fileName();
    result.model = run.model;
    result.classified = run.fitted;
    result.pls = Pls::Model::fromVariant(run.model->header().value("pls"));
    result.plsda = PlsDa::Model::fromVariant(run.model->header().value("plsda"));
    result.classColumn = o.classColumn;
    // The truth is read from the fitted matrix's class column, so it follows the fitted spectra's
    // order.
    result.truth = Inputs::truthOf(run.fitted, o.classColumn);
    result.idColumn = o.input.idColumn;
    result.figureOptions = o.figures;
    // The regression part is filled like a PlsResult so that its record, validation table,
    // stillFalling and coefficientsCsv serve PLS-DA too. Its responses are the class names, so the
    // per-response validation columns are looked up per class.
    PlsResult &regression = result.regression;
    regression.inputName = result.inputName;
    regression.unit = Figures::unitOf(input);
    regression.spectra = input->samples();
    regression.responses = result.plsda.classes;
    regression.chain = o.chain;
    regression.model = run.model;
    regression.fitted = run.fitted;
    regression.validation = run.validation;
    regression.fittedChain = run.fittedChain;
    regression.test = run.test;
    regression.pls = result.pls;
    regression.idColumn = o.input.idColumn;

    // The test set: its spectra as the model takes them, assigned.
    if (run.test) {
        // run.test holds the treated test spectra whenever the graph published them.
        const Matrix &test = run.test;
        result.testTruth = Inputs::truthOf(test, o.classColumn);
        const size_t m = size_t(result.plsda.classes.size());
        const int id = SpectrumNames::column(test->metadata(), o.input.idColumn);
        std::vector<double> memberships(m);
        double t2 = 0, q = 0;
        for (quint64 r = 0; r < test->samples(); ++r) {
            const ScopedMapping row(test, 0, r);
            result.pls.apply(row.data(), 1, memberships.data(), &t2, &q);
            // Each spectrum's memberships, one per class, are appended flat. With 3 classes,
            // spectrum r's membership of class k sits at r*3 + k, which figures() reads back.
            result.testMemberships.insert(result.testMemberships.end(), memberships.begin(), memberships.end());
            // assign turns one spectrum's memberships into an assignment by the model's rule.
            result.testAssigned << result.plsda.assign(memberships.data());
            result.testNames << SpectrumNames::of(test, r, id);
        }
    }
    return result;
}

PlsDaClassifyAnalysis::PlsDaClassifyAnalysis(const PlsDaClassifyOptions &options) : m_options(options) {}

QStringList PlsDaClassifyAnalysis::files() const
{
    return {QStringLiteral("classified.csv"), QStringLiteral("summary.json")};
}

PlsDaResult PlsDaClassifyAnalysis::run(Session &session) const
{
    const PlsDaClassifyOptions &o = m_options;
    const QString &modelPath = o.model, &dataPath = o.data.path;
    const Matrix model = Inputs::openWhole(modelPath, o.data.reading, session, QStringLiteral("model"));
    PlsDaResult result;
    result.training = false;
    try {
        // A model header without valid "pls" and "plsda" members is rethrown as an input error
        // that names the model file.
        result.pls = Pls::Model::fromVariant(model->header().value("pls"));
        result.plsda = PlsDa::Model::fromVariant(model->header().value("plsda"));
    } catch (const std::runtime_error &e) {
        throw InputError(QStringLiteral("%1: not a PLS-DA model of chemtk plsda train (%2)")
                             .arg(modelPath, QString::fromUtf8(e.what()))
                             .toStdString());
    }
    Matrix data = Inputs::open(o.data, session);
    // An empty data file is refused before any graph runs.
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // The class column is optional when classifying, but when one is given it must exist.
    if (!o.classColumn.isEmpty() && !data->metadata().hasColumn(o.classColumn))
        throw InputError(QStringLiteral("%1: --class \"%2\": there is no metadata column of that name (there are: %3)")
                             .arg(dataPath, o.classColumn, data->metadata().keys().join(QStringLiteral(", ")))
                             .toStdString());
    const std::optional<PreprocessingChain> chain = Inputs::modelChain(model, modelPath);
    // The data passes through onModelAxis with the model, its stored chain and the resample option
    // before prediction.
    data = Inputs::onModelAxis(data, dataPath, model, modelPath, chain, session, o.resample);
    const Plans::Applied graph = Plans::apply(Plans::plsPredict(bool(chain), true), session);
    QList<QPair<InputNode *, Matrix>> inputs{{graph.input("model"), model}, {graph.input("data"), data}};
    // The preprocessing input is fed the model matrix itself, from which modelChain read the chain
    // above.
    if (chain)
        inputs.append({graph.input("preprocessing"), model});
    const Session::Outcome outcome = session.run(inputs);
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    OutputCatcher *classified = graph.output("predicted");
    if (!classified->received)
        throw std::runtime_error("PLS-DA Classify published no result");
    // Pairs each result column with the model parts it is computed from: one membership per class,
    // then T2 and Q. requireFiniteResults receives these pairs with the model path and the id
    // column.
    QVector<QPair<QString, QString>> computed;
    for (const QString &name : qAsConst(result.plsda.classes))
        computed.append({name + QStringLiteral("_membership"), QStringLiteral("coefficients, x_mean and y_mean")});
    computed.append({QStringLiteral("T2"), QStringLiteral("weights and score variances")});
    computed.append({QStringLiteral("Q"), QStringLiteral("weights and x_loadings")});
    Inputs::requireFiniteResults(classified->value, computed, modelPath, o.data.idColumn);
    result.servedFromCache = session.servedFromCache();
    result.inputName = QFileInfo(dataPath).fileName();
    result.modelPath = modelPath;
    result.model = model;
    result.classified = classified->value;
    result.classColumn = o.classColumn;
    // The truth list, possibly empty, decides whether the performance, the extras and the
    // confusion picture appear.
    result.truth = Inputs::truthOf(classified->value, o.classColumn);
    result.idColumn = o.data.idColumn;
    result.figureOptions = o.figures;
    return result;
}

QStringList PlsDaResult::assigned(const QString &column) const
{
    // Reads the named metadata column of the classified spectra, one string per spectrum.
    return Inputs::truthOf(classified, column);
}

QJsonObject PlsDaResult::reportExtras() const
{
    // With no truth there is nothing to compare, so the extras are empty.
    if (truth.isEmpty())
        return {};
    const QStringList given = assigned();
    const QStringList classes = plsda.classes;
    // Lists the rows where the predicate is true. It applies the rightness rule of
    // assignmentPerformance, negated, so a spectrum of a class the model lacks that was assigned
    // "none" is not listed.
    return reportRows(classified, {classColumn, QStringLiteral("assigned"), QStringLiteral("assigned_cv")}, idColumn,
                      QStringLiteral("assigned otherwise"), QStringLiteral("classified.csv"), [&](int r) {
                          const QString own = truth.value(r), to = given.value(r);
                          return !(to == own || (to == QLatin1String("none") && !classes.contains(own)));
                      });
}

QStringList PlsDaResult::pictureFiles() const
{
    // The membership pictures must come first and in class order, because figures() pairs
    // files.at(k) with class k.
    QStringList files = pictureNames(QStringLiteral("membership"), plsda.classes);
    if (!truth.isEmpty())
        files << QStringLiteral("confusion.png");
    return files;
}

QJsonObject PlsDaResult::summary() const
{
    QJsonObject summary;
    // A training summary starts from the validation record; a classification reports the model
    // path and the spectrum count instead.
    if (training) {
        summary = QJsonObject::fromVariantMap(regression.record());
        summary.insert("preprocessing", regression.chain ? QJsonValue(*regression.chain) : QJsonValue());
    } else {
        summary.insert("model", modelPath);
        summary.insert("spectra", double(classified->samples()));
    }
    summary.insert("class_column", plsda.classColumn);
    summary.insert("classes", QJsonArray::fromStringList(plsda.classes));
    summary.insert("rule", PlsDa::ruleName(plsda.rule));
    if (plsda.rule == PlsDa::Rule::Bayes) {
        QJsonObject thresholds;
        for (int k = 0; k < plsda.classes.size(); ++k)
            thresholds.insert(plsda.classes.at(k), plsda.thresholds.at(size_t(k)));
        summary.insert("thresholds", thresholds);
    }
    QJsonObject counts;
    // Every class and "none" starts at 0, so a class that no spectrum was assigned to still
    // appears. Assignments A, A, none give A 2, B 0, none 1.
    for (const QString &name : plsda.classes)
        counts.insert(name, 0);
    counts.insert("none", 0);
    for (const QString &to : assigned())
        counts.insert(to, counts.value(to).toInt() + 1);
    summary.insert("assigned", counts);
    if (training) {
        // Training reports the fit, the cross-validated assignments when an assigned_cv column
        // exists, and the test set when it was assigned.
        summary.insert("training", assignmentPerformance(plsda.classes, truth, assigned()));
        if (classified->metadata().hasColumn("assigned_cv"))
            summary.insert("cross_validation",
                           assignmentPerformance(plsda.classes, truth, assigned(QStringLiteral("assigned_cv"))));
        if (!testAssigned.isEmpty())
            summary.insert("test", assignmentPerformance(plsda.classes, testTruth, testAssigned));
    } else if (!truth.isEmpty()) {
        summary.insert("performance", assignmentPerformance(plsda.classes, truth, assigned()));
    }
    // The diagnostics treat the spectra as new only when classifying. Only the limits, flag counts
    // and flagged spectra are copied.
    const QJsonObject diagnostics = DiagnosticsReport::summary(Matrix(), classified, pls.limits, !training, idColumn);
    for (const char *member : {"limits", "flag_counts", "flagged"})
        summary.insert(member, diagnostics.value(member));
    return summary;
}

QString PlsDaResult::text() const
{
    QString out;
    if (training) {
        const QVariantMap record = regression.record();
        const Matrix &validation = regression.validation;
        const MetadataTable &table = validation->metadata();
        out += printed("PLS-DA (SIMPLS on the class indicators) of column \"%s\" on %s, %llu spectra, %d classes "
                       "(%s), %s:\n",
                       qUtf8Printable(plsda.classColumn), qUtf8Printable(inputName),
                       static_cast<unsigned long long>(classified->samples()), int(plsda.classes.size()),
                       qUtf8Printable(plsda.classes.join(QStringLiteral(", "))), qUtf8Printable(ruleText(plsda)));
        // The columns present in the validation table decide which error columns are printed.
        const bool cv = table.hasColumn("misassigned_cv"), test = table.hasColumn("misassigned_test");
        out += printed("  %3s  %12s", "A", "wrong (fit)");
        if (cv)
            out += printed("  %12s", "wrong (CV)");
        if (test)
            out += printed("  %12s", "wrong (test)");
        out += QLatin1Char('\n');
        // Misassigned fractions are printed as percentages: 0.125 gives 12.5 %.
        auto cell = [&](int r, const char *key) { return 100 * table.cell(r, table.keys().indexOf(key)).toDouble(); };
        for (int r = 0; r < int(validation->samples()); ++r) {
            out += printed("  %3d  %10.1f %%", r + 1, cell(r, "misassigned_calibration"));
            if (cv)
                out += printed("  %10.1f %%", cell(r, "misassigned_cv"));
            if (test)
                out += printed("  %10.1f %%", cell(r, "misassigned_test"));
            // The row whose count equals the model's size is marked.
            out += printed("%s\n", r + 1 == pls.components ? "  <- the model" : "");
        }
        if (record.value("suggested_components").toInt() > 0)
            out += printed("Suggested: %d components, %s (by the %s, on the memberships).\n",
                           record.value("suggested_components").toInt(),
                           qUtf8Printable(record.value("rule").toString()),
                           qUtf8Printable(record.value("suggested_by").toString()));
        // Uses the regression part, so the mean squared error is taken over the classes'
        // cross-validated or test columns.
        if (regression.stillFalling())
            out += printed("The error still falls at %d components: more components may separate the classes "
                           "better (--max-components).\n",
                           int(validation->samples()));
        const QString chosenBy = record.value("chosen_by").toString();
        out += printed("The model has %d components (%s).\n", pls.components,
                       chosenBy == QLatin1String("asked")     ? "--components"
                       : chosenBy == QLatin1String("default") ? "no validation to suggest one: 5 at most; give "
                                                                "--validate K or --components N"
                                                              : "the suggestion");
        // The confusion shows cross-validated assignments when they exist, and the training fit
        // otherwise.
        if (classified->metadata().hasColumn("assigned_cv"))
            out += confusionText(plsda.classes,
                                 assignmentPerformance(plsda.classes, truth, assigned(QStringLiteral("assigned_cv"))),
                                 QStringLiteral("cross-validated"));
        else
            out += confusionText(plsda.classes, assignmentPerformance(plsda.classes, truth, assigned()),
                                 QStringLiteral("training spectra"));
        // The test set's confusion is added only when test spectra were assigned.
        if (!testAssigned.isEmpty())
            out += confusionText(plsda.classes, assignmentPerformance(plsda.classes, testTruth, testAssigned),
                                 QStringLiteral("test set"));
        return out + DiagnosticsReport::text(classified, pls.limits, false, idColumn);
    }
    // The classify branch gets its counts through summary(), which builds the whole summary just
    // to read its "assigned" member.
    const QJsonObject counts = summary().value("assigned").toObject();
    out += printed("%llu spectra assigned by the PLS-DA model %s (%d components, %s):",
                   static_cast<unsigned long long>(classified->samples()), qUtf8Printable(modelPath), pls.components,
                   qUtf8Printable(ruleText(plsda)));
    for (const QString &name : plsda.classes)
        out += printed(" %s %d;", qUtf8Printable(name), counts.value(name).toInt());
    out += printed(" none %d.\n", counts.value("none").toInt());
    if (!truth.isEmpty())
        out += confusionText(plsda.classes, assignmentPerformance(plsda.classes, truth, assigned()),
                             QStringLiteral("new spectra"));
    // Diagnostics are reported for new spectra here, with true in place of the false used for
    // training.
    return out + DiagnosticsReport::text(classified, pls.limits, true, idColumn);
}

QVector<FigureItem> PlsDaResult::figures() const
{
    const QStringList files = pictureFiles();
    const QString how = figureOptions.text() + inputName;
    // When cross-validated assignments exist, the membership columns, the confusion and the titles
    // all use the cross-validated results.
    const bool cv = classified->metadata().hasColumn("assigned_cv");
    const PlsDaResult &self = *this;
    QVector<FigureItem> items;
    for (int k = 0; k < plsda.classes.size(); ++k) {
        const QString name = plsda.classes.at(k);
        const QString column = name + (cv ? QStringLiteral("_cv_membership") : QStringLiteral("_membership"));
        // Thresholds are drawn only for the Bayes rule.
        const std::optional<double> threshold =
            plsda.rule == PlsDa::Rule::Bayes ? std::optional<double>(plsda.thresholds.at(size_t(k))) : std::nullopt;
        Figures::OtherMemberships test;
        const size_t m = size_t(plsda.classes.size());
        // Pulls class k out of the flat test memberships, which have a stride of m per spectrum.
        for (int r = 0; r < testAssigned.size(); ++r) {
            test.memberships.append(testMemberships.at(size_t(r) * m + size_t(k)));
            test.truth.append(testTruth.value(r));
            test.names.append(testNames.value(r));
        }
        const QString title = QStringLiteral("Membership of %1%2, %3").arg(name, cv ? QStringLiteral(" (cross-validated)") : QString(), inputName);
        items.append({files.at(k), QStringLiteral("Membership %1").arg(name), {classified, model}, how,
                      [self, column, name, threshold, title, test] {
                          return Figures::plsdaMembership(self.classified, column, name, self.truth, threshold, title,
                                                          self.idColumn, test);
                      }});
    }
    if (!truth.isEmpty()) {
        // The confusion is built from assigned_cv when it exists, and from assigned otherwise.
        const QJsonObject performance = assignmentPerformance(
            plsda.classes, truth, assigned(cv ? QStringLiteral("assigned_cv") : QStringLiteral("assigned")));
        QStringList columns = plsda.classes;
        columns << QStringLiteral("none");
        QStringList rows;
        const QVector<QVector<int>> counts = countsOf(performance, columns, &rows);
        const QString title = QStringLiteral("Assignments%1 of %2: %3 right")
                                  .arg(cv ? QStringLiteral(" (cross-validated)") : QString(), inputName,
                                       percentOrDash(performance.value("accuracy")));
        // The closure captures rows, columns and counts by value, so drawing needs nothing from
        // this result.
        items.append({QStringLiteral("confusion.png"), QStringLiteral("Confusion"), {classified, model}, how,
                      [rows, columns, counts, title] { return Figures::plsdaConfusion(rows, columns, counts, title); }});
    }
    return items;
}

void PlsDaResult::write(OutputFolder &folder) const
{
    if (figureOptions.plots) {
        QStringList pictures;
        for (const QString &name : pictureFiles())
            pictures << name << OutputFolder::svgFor(name);
        // With plots on, every picture name, PNG and SVG, is checked with the folder before any
        // file is written.
        folder.check(pictures);
    }
    // Only training writes the model, the validation table and the coefficients; classifying
    // writes just the classified spectra and the summary.
    if (training) {
        QVariantMap header;
        QVector<Matrix> modelParts{model};
        if (regression.fittedChain) {
            // As in PLS, the fitted chain's preprocessing member goes into the model file's
            // header, and the chain is listed among the file's sources.
            header.insert(QStringLiteral("preprocessing"), regression.fittedChain->header().value("preprocessing"));
            modelParts.append(regression.fittedChain);
        }
        folder.write(QStringLiteral("model.qvi"), modelParts, QString(), [&](const QString &file, const QString &shown) {
            Csv::copyDataset(model, file, shown, header);
        });
        folder.write(QStringLiteral("validation.csv"), {regression.validation}, QString(),
                     [&](const QString &file, const QString &shown) {
                         Csv::exportFile(regression.validation, file, shown, false);
                     });
        folder.write(QStringLiteral("coefficients.csv"), {model}, QString(), [&](const QString &file, const QString &shown) {
            OutputFile csv(file, shown);
            csv.write(regression.coefficientsCsv());
            csv.close();
        });
    }
    folder.write(QStringLiteral("classified.csv"), {classified}, QString(), [&](const QString &file, const QString &shown) {
        Csv::exportFile(classified, file, shown, false);
    });
    if (figureOptions.plots) {
        for (const FigureItem &item : figures())
            folder.writeFigure(item.file, item.from, item.how, item.make);
    }
    // The summary's sources are the three training matrices, or the classified spectra and the
    // model.
    folder.writeSummary(summary(), training ? QVector<Matrix>{model, classified, regression.validation}
                                            : QVector<Matrix>{classified, model});
}

} // namespace Engine
