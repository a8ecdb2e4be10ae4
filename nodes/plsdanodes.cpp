// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/plsdanodes.h"

#include "classification/plsda.h"
#include "data/matrixcache.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "diagnostics/pcadiagnostics.h"

#include <algorithm>
#include <stdexcept>

namespace {

// The keys of the two parameters this node adds to PLS Calibrate's. portGroups and valueChanged
// both match on them, so they must stay equal to the property names. Assigned is the column name
// that both PLS-DA Train's fitted output and PLS-DA Classify's output use for the class chosen by
// the rule.
const QString ClassColumnKey = QStringLiteral("class_column");
const QString RuleKey = QStringLiteral("rule");
const QString Assigned = QStringLiteral("assigned");

// The class of each spectrum: the indicators' column that holds 1, or -1.
std::vector<int> truthOf(const std::vector<double> &indicators, size_t m)
{
    // There are indicators.size() / m rows. A row with no 1.0 keeps -1, meaning none of the
    // modelled classes. If a row held several 1.0 values, the last one would win. For example,
    // with m = 3 the row {0, 1, 0} gives class 1.
    std::vector<int> truth(indicators.size() / m, -1);
    for (size_t r = 0; r < truth.size(); ++r)
        for (size_t k = 0; k < m; ++k)
            if (indicators[r * m + k] == 1.0)
                truth[r] = int(k);
    return truth;
}

// The share of spectra assigned to another class than their own (one of no
// modelled class is right only when assigned to none).
double misassigned(const PlsDa::Model &model, const std::vector<double> &memberships, const std::vector<int> &truth)
{
    // memberships holds m values per spectrum, in the same row order as truth. An empty truth
    // returns 0 rather than dividing 0 by 0.
    const size_t m = size_t(model.classes.size());
    if (truth.empty())
        return 0;
    size_t wrong = 0;
    for (size_t r = 0; r < truth.size(); ++r) {
        const QString to = model.assign(memberships.data() + r * m);
        // Each comparison adds 0 or 1. A spectrum with truth -1 counts as wrong unless it is
        // assigned "none". Any other spectrum counts as wrong unless the assigned name equals its
        // own class's name. For example, 2 wrong out of 8 gives 0.25.
        wrong += truth[r] < 0 ? to != QLatin1String("none") : to != model.classes.at(truth[r]);
    }
    return double(wrong) / double(truth.size());
}

} // namespace

// This starts from PLS Calibrate's groups: inputs in group 0, outputs in group 1, properties in
// group 2. Only the training and test inputs and the model and fitted outputs get new
// descriptions. The validation output keeps the base's description.
QVector<libsgraph::PortGroup> PLSDATrainNode::portGroups()
{
    QVector<libsgraph::PortGroup> groups = PLSCalibrateNode::portGroups();
    groups[0].inputInfo.insert(QStringLiteral("input"),
                               portInfo(QStringLiteral("Training spectra"),
                                        QStringLiteral("Spectra with the class column in their metadata.")));
    groups[0].inputInfo.insert(QStringLiteral("inputTest"),
                               portInfo(QStringLiteral("Test spectra"),
                                        QStringLiteral("Spectra treated alike, with the class column (used when "
                                                       "\"test\" is \"yes\").")));
    groups[1].outputInfo.insert(QStringLiteral("outputModel"),
                                portInfo(QStringLiteral("Model output"), QStringLiteral("The PLS-DA model.")));
    groups[1].outputInfo.insert(QStringLiteral("outputData"),
                                portInfo(QStringLiteral("Fitted output"),
                                         QStringLiteral("Fitted and cross-validated memberships, assigned classes, "
                                                        "T2, Q and flag.")));
    // "responses" and "scale_y" are dropped because the class column decides the responses and
    // indicators are never scaled. valueChanged ignores the same two keys.
    QList<QVariantMap> kept;
    for (const QVariantMap &property : qAsConst(groups[2].properties)) {
        const QString name = property.value(QStringLiteral("name")).toString();
        if (name != QLatin1String("responses") && name != QLatin1String("scale_y"))
            kept.append(property);
    }
    {
        // m_own is read under m_mutex because valueChanged writes it under the same lock. The
        // class column goes first among the properties. The rule goes last, with
        // PlsDa::ruleNames() as its choices.
        std::lock_guard<std::mutex> lock(m_mutex);
        kept.prepend(textProperty(ClassColumnKey, QStringLiteral("Class column"), m_own.classColumn));
        kept.append(textProperty(RuleKey, QStringLiteral("Assignment"), m_own.rule, PlsDa::ruleNames()));
    }
    groups[2].properties = kept;
    return groups;
}

void PLSDATrainNode::valueChanged(QString key, QVariant value)
{
    // These keys are returned on early so that they never reach the base class's parameters, even
    // if a stored graph still holds them.
    if (key == QLatin1String("responses") || key == QLatin1String("scale_y"))
        return; // the indicators are the responses, never scaled
    if (key != ClassColumnKey && key != RuleKey) {
        PLSCalibrateNode::valueChanged(key, value);
        return;
    }
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The reference selects which of the two members to change. The old value is kept for the
        // valuesChanged signal, which is emitted after the lock is released.
        QString &member = key == ClassColumnKey ? m_own.classColumn : m_own.rule;
        old = member;
        member = value.toString();
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

std::function<void()> PLSDATrainNode::runFor(const Matrix &training, const Matrix &test)
{
    // The lambda captures the parameters and m_own by value when the task is made, so later edits
    // do not alter a pending run. m_run is set only when the task executes, just before run(), and
    // run's callbacks read the class column and rule from m_run.
    return [this, training, test, parameters = m_parameters, own = m_own] {
        m_run = own;
        run(training, test, parameters);
    };
}

QString PLSDATrainNode::keyPrefix() const
{
    // The class column and rule are part of the cache key's prefix, so a change to either produces
    // new results instead of reusing cached ones. The prefix reads m_run, which runFor's task
    // sets.
    return QStringLiteral("PLSDATrain:class=%1;rule=%2").arg(m_run.classColumn, m_run.rule);
}

QStringList PLSDATrainNode::responsesFor(const Parameters &, const Matrix &training) const
{
    // The checks run in order: a column is named, the rule is known, the column exists, no cell is
    // empty, and there are at least two classes. Each failure throws invalid_argument, with a
    // message naming the column or rule.
    if (m_run.classColumn.isEmpty())
        throw std::invalid_argument("no class column is named (the parameter \"class_column\")");
    if (!PlsDa::ruleFromName(m_run.rule))
        throw std::invalid_argument(
            QStringLiteral("\"%1\" is not a rule: \"largest\" or \"bayes\"").arg(m_run.rule).toStdString());
    const MetadataTable &table = training->metadata();
    const int column = table.keys().indexOf(m_run.classColumn);
    if (column < 0)
        throw std::invalid_argument(QStringLiteral("the training spectra have no column \"%1\" (they have: %2)")
                                        .arg(m_run.classColumn, table.keys().join(QStringLiteral(", ")))
                                        .toStdString());
    // Classes are gathered once each, in first-seen order. Names are trimmed, so "A " and "A" are
    // one class. Up to five empty rows are listed, by 1-based row number.
    QStringList classes, empty;
    int emptyCount = 0;
    for (quint64 r = 0; r < training->samples(); ++r) {
        const QString name = MetadataTable::displayText(table.cell(int(r), column)).trimmed();
        if (name.isEmpty()) {
            if (++emptyCount <= 5)
                empty << QString::number(r + 1);
        } else if (!classes.contains(name)) {
            classes << name;
        }
    }
    // For example, with 7 empty rows the first five row numbers are listed and ", ..." is
    // appended.
    if (emptyCount > 0)
        throw std::invalid_argument(QStringLiteral("%1 training spectra have no class in column \"%2\", in rows %3%4")
                                        .arg(emptyCount)
                                        .arg(m_run.classColumn, empty.join(QStringLiteral(", ")),
                                             emptyCount > 5 ? QStringLiteral(", ...") : QString())
                                        .toStdString());
    if (classes.size() < 2)
        throw std::invalid_argument(QStringLiteral("column \"%1\" holds one class (\"%2\"); a discriminant model "
                                                   "needs two or more")
                                        .arg(m_run.classColumn, classes.value(0))
                                        .toStdString());
    // Sorting makes the order of the responses, and so of the membership columns, independent of
    // row order. For example, "b", "a", "c" becomes a, b, c. PLS-DA Classify checks that the
    // model's responses have this same order.
    std::sort(classes.begin(), classes.end());
    return classes;
}

std::vector<double> PLSDATrainNode::valuesOf(const Matrix &data, const QStringList &classes, const QString &which) const
{
    const MetadataTable &table = data->metadata();
    // The test spectra must hold the same column. Their trimmed labels are turned into indicators
    // against the training classes. truthOf later reads any row without a 1.0 as belonging to no
    // modelled class.
    const int column = table.keys().indexOf(m_run.classColumn);
    if (column < 0)
        throw std::invalid_argument(QStringLiteral("the %1 spectra have no column \"%2\" (they have: %3)")
                                        .arg(which, m_run.classColumn, table.keys().join(QStringLiteral(", ")))
                                        .toStdString());
    QStringList truth;
    for (quint64 r = 0; r < data->samples(); ++r)
        truth << MetadataTable::displayText(table.cell(int(r), column)).trimmed();
    return PlsDa::indicators(truth, classes);
}

PlsDa::Model PLSDATrainNode::modelOf(const Calibrated &made, int components) const
{
    PlsDa::Model record;
    record.classColumn = m_run.classColumn;
    record.classes = made.responses;
    record.rule = *PlsDa::ruleFromName(m_run.rule);
    const size_t m = size_t(made.responses.size());
    // Only the Bayes rule carries thresholds. They are fitted from the training memberships at
    // this number of components, together with each spectrum's true class taken from the
    // indicators in y.
    if (record.rule == PlsDa::Rule::Bayes)
        record.thresholds =
            PlsDa::bayesThresholds(made.cal.fitted[size_t(components - 1)], truthOf(made.y, m), int(m));
    return record;
}

void PLSDATrainNode::completeModel(const Matrix &model, const Calibrated &made)
{
    // The header member "plsda" is written at the chosen number of components. PLS-DA Classify
    // reads it back with PlsDa::Model::fromVariant.
    model->headerValue(QStringLiteral("plsda")) = modelOf(made, made.chosen).toVariant();
}

void PLSDATrainNode::completeFitted(const Matrix &fitted, const Calibrated &made)
{
    const size_t m = size_t(made.responses.size());
    const int n = int(fitted->samples());
    const PlsDa::Model record = modelOf(made, made.chosen);
    // fitted is indexed by components minus one, so fitted[0] holds the one-component model's
    // memberships.
    const std::vector<double> &memberships = made.cal.fitted[size_t(made.chosen - 1)];
    const bool validated = !made.cal.crossValidated.empty();
    // The regression's columns laid out as a classification's: the
    // spectra's metadata, the memberships and the class assigned, the same
    // cross-validated, then T2, Q, flag and the scores.
    MetadataTable regression;
    // The regression's columns are first copied into a separate table. The output's table is then
    // cleared and refilled, so the columns come out in the classification layout described above.
    regression.assign(fitted->metadata());
    const QStringList keys = regression.keys();
    QStringList added;
    for (const QString &name : made.responses)
        added << name + QStringLiteral("_fitted") << name + QStringLiteral("_cv");
    MetadataTable &table = fitted->metadata();
    table.assign(MetadataTable());
    auto copy = [&](const QString &from, const QString &to) {
        const int column = keys.indexOf(from);
        const int target = table.columnIndex(to);
        for (int r = 0; r < n; ++r)
            table.value(r, target) = regression.cell(r, column);
    };
    // computed marks the regression's own columns: the per-response _fitted and _cv columns, T2,
    // Q, flag and every column ending in _score. All other keys are the spectra's metadata, which
    // are copied first under their own names.
    auto computed = [&](const QString &key) {
        return added.contains(key) || key == QLatin1String("T2") || key == QLatin1String("Q")
            || key == QLatin1String("flag") || key.endsWith(QLatin1String("_score"));
    };
    for (const QString &key : keys)
        if (!computed(key))
            copy(key, key);
    // Each response's _fitted column is carried over with its values unchanged, under the name
    // CLASS_membership.
    for (const QString &name : made.responses)
        copy(name + QStringLiteral("_fitted"), name + QStringLiteral("_membership"));
    const int column = table.columnIndex(Assigned);
    // Each row's assigned class comes from the same fitted memberships, passed through the model's
    // rule and thresholds.
    for (int r = 0; r < n; ++r)
        table.value(r, column) = record.assign(memberships.data() + size_t(r) * m);
    // crossValidated is empty without folds, so the _cv_membership and assigned_cv columns exist
    // only when cross-validation ran.
    if (validated) {
        for (const QString &name : made.responses)
            copy(name + QStringLiteral("_cv"), name + QStringLiteral("_cv_membership"));
        const int cvColumn = table.columnIndex(QStringLiteral("assigned_cv"));
        const std::vector<double> &cv = made.cal.crossValidated[size_t(made.chosen - 1)];
        for (int r = 0; r < n; ++r)
            table.value(r, cvColumn) = record.assign(cv.data() + size_t(r) * m);
    }
    // T2, Q, flag and the scores come last, in the regression's own order. The _fitted and _cv
    // columns are excluded here because they were already copied under their new names.
    for (const QString &key : keys)
        if (computed(key) && !added.contains(key))
            copy(key, key);
}

void PLSDATrainNode::completeValidation(const Matrix &validation, const Calibrated &made)
{
    const size_t m = size_t(made.responses.size());
    // testY is empty without a test set, which gives an empty testTruth. testTruth is used only
    // when made.test is set.
    const std::vector<int> truth = truthOf(made.y, m), testTruth = truthOf(made.testY, m);
    MetadataTable &table = validation->metadata();
    // There is one validation row per number of components from 1 to amax. Row a − 1 is the same
    // row that holds that size's regression figures.
    for (int a = 1; a <= made.cal.amax; ++a) {
        // Each size's own thresholds, as a model of that size would have.
        const PlsDa::Model record = modelOf(made, a);
        const std::vector<double> &fitted = made.cal.fitted[size_t(a - 1)];
        table.value(a - 1, QStringLiteral("misassigned_calibration")) = misassigned(record, fitted, truth);
        if (!made.cal.crossValidated.empty())
            table.value(a - 1, QStringLiteral("misassigned_cv")) =
                misassigned(record, made.cal.crossValidated[size_t(a - 1)], truth);
        // made.test is null without a test set. testPredicted holds, for each number of
        // components, m predicted memberships per test spectrum.
        if (made.test)
            table.value(a - 1, QStringLiteral("misassigned_test")) =
                misassigned(record, made.testPredicted[size_t(a - 1)], testTruth);
    }
}

PLSDAClassifyNode::PLSDAClassifyNode() = default;

PLSDAClassifyNode::~PLSDAClassifyNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PLSDAClassifyNode::portGroups()
{
    // There are two groups, the model and the data. The data group's output list is replaced by
    // the single port "2output(Matrix)".
    libsgraph::PortGroup model = modelGroup(QStringLiteral("A PLS-DA model, from the PLS-DA Train node."));
    libsgraph::PortGroup data = dataGroup(QStringLiteral("Spectra on the model's wavelengths, treated as its were."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Classified output"),
                                    QStringLiteral("Memberships of every class, the class assigned, T2, Q and flag.")));
    return {model, data};
}

void PLSDAClassifyNode::compute(const Matrix &modelData, const Matrix &data)
{
    PlsDa::Model classes;
    try {
        // A damaged "plsda" member is rethrown as a runtime_error whose message includes PlsDa's
        // own text.
        classes = PlsDa::Model::fromVariant(modelData->header().value(QStringLiteral("plsda")));
    } catch (const PlsDa::DamagedModel &e) {
        throw std::runtime_error(
            QStringLiteral("The PLS-DA model is damaged: %1.").arg(QString::fromUtf8(e.what())).toStdString());
    }
    const Pls::Model model = plsModelFor(modelData, data);
    // QStringList equality depends on order, so this check also guarantees that membership k of a
    // prediction belongs to classes.classes[k].
    if (classes.classes != model.responses)
        throw std::runtime_error("The PLS-DA model is damaged: its classes are not its PLS model's responses.");
    const quint64 n = data->samples(), m = quint64(model.responseCount());
    const Matrix result =
        cache()->getOrCreate(QVector<Matrix>{modelData, data}, QStringLiteral("PLSDAClassify"), [&](Matrix out) {
            out->setWavelengths(0);
            out->setSamples(n);
            MetadataTable &table = out->metadata();
            table.assign(data->metadata());
            // columns[k] is the column of classes.classes[k], which the check above ties to the
            // model's k-th response.
            std::vector<int> columns;
            for (const QString &name : qAsConst(classes.classes))
                columns.push_back(table.columnIndex(name + QStringLiteral("_membership")));
            const int assignedColumn = table.columnIndex(Assigned);
            const int t2Column = table.columnIndex(QStringLiteral("T2"));
            const int qColumn = table.columnIndex(QStringLiteral("Q"));
            const int flagColumn = table.columnIndex(QStringLiteral("flag"));
            predictEach(model, data, [&](int r, const double *memberships, double t2, double q) {
                for (quint64 k = 0; k < m; ++k)
                    table.value(r, columns[k]) = memberships[k];
                table.value(r, assignedColumn) = classes.assign(memberships);
                table.value(r, t2Column) = t2;
                table.value(r, qColumn) = q;
                // The flag comes from the model's X-part limits, using the same T2 and Q that are
                // written to this row.
                table.value(r, flagColumn) = PcaDiagnostics::flag(model.limits, t2, q, true);
            });
        });
    // Progress is set to 1 after getOrCreate returns, whether the result was newly made or found
    // in the cache.
    setComputationProgress(1.0);
    Q_EMIT output(result);
}
