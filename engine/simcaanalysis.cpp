// SPDX-License-Identifier: BSD-3-Clause
#include "engine/simcaanalysis.h"
#include "engine/report.h"

#include "data/spectrumnames.h"

#include "engine/inputerror.h"
#include "engine/inputs.h"
#include "engine/outputfolder.h"
#include "figures/simcafigures.h"

#include "data/metadatatable.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QMap>
#include <QSet>

#include <cmath>

namespace Engine {

namespace {

// Rejects any significance outside the open interval from 0 to 0.5, naming the option and printing
// the example value in the message; for example, 0.5 or 0 fails and 0.05 passes.
void checkSignificance(double value, const char *name, double example)
{
    // The condition is written as a negated conjunction, so NaN is rejected too, because both
    // comparisons are false for it.
    if (!(value > 0 && value < 0.5))
        throw OptionError(QStringLiteral("--%1 takes a significance above 0 and below 0.5, e.g. %2")
                              .arg(QLatin1String(name))
                              .arg(example));
}

// Throws an InputError for the file at path when its metadata has no column of that name, listing
// the columns it does have so the user can correct --class.
void requireColumn(const Matrix &dataset, const QString &path, const QString &column)
{
    if (!dataset->metadata().hasColumn(column))
        throw InputError(
            QStringLiteral(
                "%1: --class \"%2\": there is no metadata column of that name (there are: %3)")
                .arg(path, column, dataset->metadata().keys().join(QStringLiteral(", ")))
                .toStdString());
}

// Splits the row's "accepted" metadata cell into class names on "; " and drops empty pieces, so an
// empty cell gives an empty list, which callers count as accepted by none.
QStringList acceptedBy(const Matrix &classified, int row)
{
    // Looks the column up by name among the classified dataset's metadata keys on every call.
    const int column = classified->metadata().keys().indexOf(QStringLiteral("accepted"));
    return classified->metadata()
        .cell(row, column)
        .toString()
        .split(QStringLiteral("; "), Qt::SkipEmptyParts);
}

// Returns the row's "assigned" cell as text; callers compare it with class names and with "none".
QString assignedTo(const Matrix &classified, int row)
{
    const int column = classified->metadata().keys().indexOf(QStringLiteral("assigned"));
    return classified->metadata().cell(row, column).toString();
}

} // namespace

// Validates the training options before any node exists, turning each problem into an OptionError
// for the user.
void SimcaTrainOptions::check() const
{
    // Simca::parseComponents reports unusable text as std::invalid_argument; its message is kept
    // and prefixed with the option name.
    try {
        // The parsed value is discarded: only whether the text parses matters here, and the node
        // later receives the raw text.
        Simca::parseComponents(components);
    } catch (const std::invalid_argument &e) {
        throw OptionError(QStringLiteral("--components: %1").arg(QString::fromUtf8(e.what())));
    }
    // alpha and gamma share the same range; the third argument is only the example shown in the
    // error message.
    checkSignificance(alpha, "alpha", 0.05);
    checkSignificance(gamma, "gamma", 0.01);
    // Only these two spellings pass, and the value then goes unchanged to the node's "estimation"
    // setting.
    if (estimation != QLatin1String("classic") && estimation != QLatin1String("robust"))
        throw OptionError(QStringLiteral("--estimation takes classic or robust"));
    // A preprocessing chain is optional; when one is given, it is checked under the option name
    // "preprocess".
    if (chain)
        checkChain(*chain, QStringLiteral("preprocess"));
}

// Because check() runs in the constructor, a train analysis cannot be built from options that fail
// validation; the OptionError leaves the constructor.
SimcaTrainAnalysis::SimcaTrainAnalysis(const SimcaTrainOptions &options) : m_options(options)
{
    m_options.check();
}

// These are the fixed outputs of a training run, the model dataset and the summary; write() adds
// pictures only when plots are requested.
QStringList SimcaTrainAnalysis::files() const
{
    return {QStringLiteral("simca.qvi"), QStringLiteral("summary.json")};
}

// Wires input into SIMCA Train and also directly into SIMCA Classify, which takes Train's model,
// so the training spectra are classified by the model just built.
SimcaResult SimcaTrainAnalysis::run(Session &session) const
{
    const SimcaTrainOptions &o = m_options;
    // The dataset is opened before any node exists, so an unreadable file fails without building a
    // graph.
    const Matrix input = Inputs::open(o.input, session);
    // The class column is checked before the size question and before any node is created.
    requireColumn(input, o.input.path, o.classColumn);
    // This must come before run(): the session answers the large-input question itself only when
    // samples x wavelengths fits the memory budget.
    session.answerLargeInputs(input->samples(), input->wavelengths());
    // createNode throws for an unknown type; the session owns the returned node.
    libsgraph::Node *train = session.createNode("SIMCATrainNode", "SIMCA Train");
    train->valueChanged("class_column", o.classColumn);
    train->valueChanged("classes", o.classes);
    train->valueChanged("components", o.components);
    // Doubles are sent as text with 17 significant digits, so a value like 0.05 converts back to
    // exactly the same double.
    train->valueChanged("alpha", QString::number(o.alpha, 'g', 17));
    train->valueChanged("gamma", QString::number(o.gamma, 'g', 17));
    // A missing chain is sent as an empty string.
    train->valueChanged("preprocessing", o.chain.value_or(QString()));
    train->valueChanged("estimation", o.estimation);
    // The node receives the flag as the text "yes" or "no".
    train->valueChanged("robust", o.robust ? QStringLiteral("yes") : QStringLiteral("no"));
    libsgraph::Node *classify = session.createNode("SIMCAClassifyNode", "SIMCA Classify");
    InputNode *source = session.createInput("input");
    // Both edges out of the source use its single output port, so Train and Classify receive the
    // same dataset.
    session.connectPorts(source, "outputData", train, "input");
    session.connectPorts(train, "outputModel", classify, "inputModel");
    session.connectPorts(source, "outputData", classify, "inputData");
    // Catchers are attached before run(), so they receive what the nodes publish during it.
    OutputCatcher *modelOut = session.catchOutput(train, "outputModel");
    OutputCatcher *classified = session.catchOutput(classify, "output");
    // Blocks until all work has ended; the source sends the input dataset once.
    const Session::Outcome outcome = session.run({{source, input}});
    // Failed, Declined and Interrupted all leave through Unfinished, which carries the outcome.
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    // A finished run in which either node published nothing is reported as an error rather than
    // returned as an empty result.
    if (!modelOut->received || !classified->received)
        throw std::runtime_error("SIMCA Train published no results");
    SimcaResult result;
    // servedFromCache is true when the run created no new files in the cache.
    result.servedFromCache = session.servedFromCache();
    result.training = true;
    result.dataPath = o.input.path;
    // The model is decoded from the "simca" entry of the published model's header, the same entry
    // a classify run reads from a model file.
    result.model = Simca::Model::fromVariant(modelOut->value->header().value("simca"));
    result.modelData = modelOut->value;
    result.classified = classified->value;
    result.classColumn = o.classColumn;
    // Takes each row's true class from the classified output's class column; performance() skips
    // rows whose entry is empty.
    result.truth = Inputs::truthOf(classified->value, o.classColumn);
    result.figureOptions = o.figures;
    result.idColumn = o.input.idColumn;
    return result;
}

// This constructor runs no option check; the checks of a classify run are made in run(), against
// the files themselves.
SimcaClassifyAnalysis::SimcaClassifyAnalysis(const SimcaClassifyOptions &options)
    : m_options(options)
{
}

// These are the fixed outputs of a classify run, the classified table and the summary; pictures
// are added only with plots.
QStringList SimcaClassifyAnalysis::files() const
{
    return {QStringLiteral("classified.csv"), QStringLiteral("summary.json")};
}

// Reads a model and a dataset, checks that they fit together, runs two inputs into one SIMCA
// Classify node, and checks its result for non-finite values.
SimcaResult SimcaClassifyAnalysis::run(Session &session) const
{
    const SimcaClassifyOptions &o = m_options;
    const QString &modelPath = o.model, &dataPath = o.data.path;
    // The model file is read whole under the role "model", with the data's reading options, unlike
    // the data, which goes through Inputs::open.
    const Matrix modelData = Inputs::openWhole(modelPath, o.data.reading, session, QStringLiteral("model"));
    SimcaResult result;
    // A header that does not decode as a SIMCA model becomes an InputError that names the file and
    // the file to use instead.
    try {
        result.model = Simca::Model::fromVariant(modelData->header().value("simca"));
    } catch (const Simca::DamagedModel &e) {
        throw InputError(
            QStringLiteral("%1: not a usable SIMCA model: %2 (use simca.qvi of chemtk simca train)")
                .arg(modelPath, QString::fromUtf8(e.what()))
                .toStdString());
    }
    // data is not const because it is later replaced by the copy aligned with the model's axis.
    Matrix data = Inputs::open(o.data, session);
    // Without --class the data needs no class column, and the summary and text leave out
    // performance.
    if (!o.classColumn.isEmpty())
        requireColumn(data, dataPath, o.classColumn);
    // A dataset with zero spectra is refused here, before any node is built.
    if (data->samples() == 0)
        throw InputError(QStringLiteral("%1: no spectra in it").arg(dataPath).toStdString());
    // Copies the model's axis as floats, the form that firstMissingWavelength and alignedWithModel
    // take.
    const std::vector<float> axis(result.model.axis.begin(), result.model.axis.end());
    // Only the counts are compared here; for example, 900 wavelengths against a model of 901
    // fails, with firstMissingWavelength's text appended to the message.
    if (data->wavelengths() != result.model.axis.size())
        throw InputError(QStringLiteral("%1: %2 wavelengths, but the model %3 has %4%5")
                             .arg(dataPath)
                             .arg(data->wavelengths())
                             .arg(modelPath)
                             .arg(result.model.axis.size())
                             .arg(Inputs::firstMissingWavelength(axis, data))
                             .toStdString());
    // The dataset sent to the node is the one alignedWithModel returns for the model's axis.
    data = Inputs::alignedWithModel(data, dataPath, axis, modelPath, session);
    libsgraph::Node *classify = session.createNode("SIMCAClassifyNode", "SIMCA Classify");
    InputNode *modelSource = session.createInput("model");
    InputNode *dataSource = session.createInput("data");
    // Each input node feeds one port of the classifier: the model dataset goes to inputModel and
    // the spectra go to inputData.
    session.connectPorts(modelSource, "outputData", classify, "inputModel");
    session.connectPorts(dataSource, "outputData", classify, "inputData");
    OutputCatcher *classified = session.catchOutput(classify, "output");
    // Both datasets are sent in a single run, each paired with its own input node.
    const Session::Outcome outcome = session.run({{modelSource, modelData}, {dataSource, data}});
    if (outcome != Session::Finished)
        throw Unfinished(outcome);
    if (!classified->received)
        throw std::runtime_error("SIMCA Classify published no result");
    // Pairs each class's h, q and f result columns with a text naming the model parts they come
    // from, for the message about non-finite results.
    QVector<QPair<QString, QString>> computed;
    for (const Simca::ClassModel &one : result.model.classes) {
        const QString members = QStringLiteral("class \"%1\"'s loadings, h0 and q0").arg(one.name);
        for (const QString &column : {Simca::hColumn(one.name), Simca::qColumn(one.name), Simca::fColumn(one.name)})
            computed.append({column, members});
    }
    // Hands those columns to Inputs::requireFiniteResults, together with the model path and the id
    // column that name the file and the spectra in its message.
    Inputs::requireFiniteResults(classified->value, computed, modelPath, o.data.idColumn);
    result.servedFromCache = session.servedFromCache();
    result.training = false;
    result.dataPath = dataPath;
    // The model dataset is kept so that write() can list it among the summary's datasets.
    result.modelData = modelData;
    result.classified = classified->value;
    result.classColumn = o.classColumn;
    result.truth = Inputs::truthOf(classified->value, o.classColumn);
    result.figureOptions = o.figures;
    result.idColumn = o.data.idColumn;
    return result;
}

// Lists one acceptance picture per class, named by pictureNames, and coomans.png only for exactly
// two classes; figures() indexes this list by class position.
QStringList SimcaResult::pictureFiles() const
{
    QStringList names;
    for (const Simca::ClassModel &one : model.classes)
        names << one.name;
    QStringList files = pictureNames(QStringLiteral("acceptance"), names);
    if (model.classes.size() == 2)
        files << QStringLiteral("coomans.png");
    return files;
}

// Builds JSON for the model: the shared settings and, for each class, its size, components, limits
// and the training spectra it marked as extreme or outlying.
QJsonObject SimcaResult::modelSummary() const
{
    QJsonArray classes;
    for (const Simca::ClassModel &one : model.classes) {
        QJsonArray extreme, outliers;
        // Findings whose decision is "out" go to outliers and every other decision goes to
        // extreme; rows are stored one-based, so row 0 appears as 1.
        for (const Simca::ClassModel::Finding &finding : one.findings)
            (finding.decision == QLatin1String("out") ? outliers : extreme)
                .append(QJsonObject{{"row", double(finding.row + 1)}, {"name", finding.name}});
        // value(0) gives the first extreme limit, or a default value when that list is empty.
        classes.append(
            QJsonObject{{"name", one.name},
                        {"spectra", double(one.spectra)},
                        {"components", one.components()},
                        {"preprocessing", one.chain ? QJsonValue(one.chain->text()) : QJsonValue()},
                        {"h0", one.limits.h0},
                        {"q0", one.limits.q0},
                        {"nh", one.limits.nh},
                        {"nq", one.limits.nq},
                        {"acceptance_limit", one.limits.extreme.value(0)},
                        {"outlier_limit", one.limits.outlier},
                        {"extreme", extreme},
                        {"outliers", outliers}});
    }
    // The two estimation flags are written as words rather than booleans.
    return QJsonObject{
        {"class_column", model.classColumn},
        {"alpha", model.alpha},
        {"gamma", model.gamma},
        {"estimation", model.robust ? QStringLiteral("robust") : QStringLiteral("classic")},
        {"pca", model.robustPca ? QStringLiteral("robust (ROBPCA)") : QStringLiteral("classic")},
        {"classes", classes}};
}

// Computes acceptance and assignment statistics against the known classes; returns an empty object
// when no class column was given.
QJsonObject SimcaResult::performance() const
{
    if (classColumn.isEmpty())
        return {};
    // Collects true classes in order of first appearance; rows with an empty class are unknown and
    // are left out of every count below.
    QStringList trueClasses;
    for (const QString &own : truth) {
        if (!own.isEmpty() && !trueClasses.contains(own))
            trueClasses << own;
    }
    // A spectrum accepted by two models counts under both, and one accepted by none counts under
    // "none", so a row's counts can sum to more than its total.
    QMap<QString, QMap<QString, int>> table; // true -> accepted by (or "none") -> count
    QMap<QString, int> totals;
    for (int r = 0; r < truth.size(); ++r) {
        if (truth.at(r).isEmpty())
            continue;
        ++totals[truth.at(r)];
        const QStringList accepted = acceptedBy(classified, r);
        if (accepted.isEmpty())
            ++table[truth.at(r)][QStringLiteral("none")];
        for (const QString &by : accepted)
            ++table[truth.at(r)][by];
    }
    // Gives one row per true class, with a column for every model plus "none"; a true class that
    // has no model still gets a row.
    QJsonArray confusion;
    for (const QString &own : trueClasses) {
        QJsonObject accepted;
        for (const Simca::ClassModel &one : model.classes)
            accepted.insert(one.name, table[own].value(one.name));
        accepted.insert("none", table[own].value(QStringLiteral("none")));
        confusion.append(
            QJsonObject{{"class", own}, {"spectra", totals.value(own)}, {"accepted_by", accepted}});
    }
    QJsonArray perClass;
    // Sensitivity is the share of a class's own spectra its model accepts, null when the data
    // holds none of that class; for example, 18 of 20 gives 0.9.
    for (const Simca::ClassModel &one : model.classes) {
        const int members = totals.value(one.name);
        const QJsonValue sensitivity =
            members > 0 ? QJsonValue(double(table[one.name].value(one.name)) / members)
                        : QJsonValue();
        QJsonObject against;
        int others = 0, rejected = 0;
        // Each class in trueClasses has a count of at least 1, so this division is defined; pooled
        // specificity is, for example, 30 others with 3 accepted, giving 27/30 = 0.9.
        for (const QString &own : trueClasses) {
            if (own == one.name)
                continue;
            const int count = totals.value(own), accepted = table[own].value(one.name);
            against.insert(own, double(count - accepted) / count);
            others += count;
            rejected += count - accepted;
        }
        const QJsonValue specificity =
            others > 0 ? QJsonValue(double(rejected) / others) : QJsonValue();
        // Efficiency is the geometric mean of sensitivity and specificity, null if either is null;
        // for example, 0.81 and 1 give 0.9.
        const QJsonValue efficiency =
            sensitivity.isDouble() && specificity.isDouble()
                ? QJsonValue(std::sqrt(sensitivity.toDouble() * specificity.toDouble()))
                : QJsonValue();
        perClass.append(QJsonObject{{"class", one.name},
                                    {"members", members},
                                    {"sensitivity", sensitivity},
                                    {"specificity", specificity},
                                    {"specificity_against", against},
                                    {"efficiency", efficiency}});
    }
    // Assignment: one class (or none) per spectrum. Right when it is the
    // spectrum's own class, or none for a class no model describes.
    QMap<QString, QMap<QString, int>> assignedTable;
    // judged counts rows with a known class; right counts those assigned to their own class, or to
    // "none" when no model describes their class.
    int right = 0, judged = 0;
    for (int r = 0; r < truth.size(); ++r) {
        if (truth.at(r).isEmpty())
            continue;
        const QString to = assignedTo(classified, r);
        ++assignedTable[truth.at(r)][to];
        ++judged;
        // The boolean adds 1 or 0; indexOf below zero means the model has no class of that name.
        right += to == truth.at(r) || (to == QLatin1String("none") && model.indexOf(truth.at(r)) < 0);
    }
    QJsonArray assignedConfusion;
    for (const QString &own : trueClasses) {
        QJsonObject to;
        for (const Simca::ClassModel &one : model.classes)
            to.insert(one.name, assignedTable[own].value(one.name));
        to.insert("none", assignedTable[own].value(QStringLiteral("none")));
        assignedConfusion.append(QJsonObject{{"class", own}, {"spectra", totals.value(own)}, {"assigned_to", to}});
    }
    // Accuracy is null when no row had a known class.
    const QJsonObject assignment{{"confusion", assignedConfusion},
                                 {"accuracy", judged > 0 ? QJsonValue(double(right) / judged) : QJsonValue()}};
    return QJsonObject{{"confusion", confusion}, {"classes", perClass}, {"assignment", assignment}};
}

// Seeds every model class and "none" with 0 so they appear even when unused, then counts
// assignments and lists rows accepted by more than one class, one-based.
QJsonObject SimcaResult::assignment() const
{
    QJsonObject counts;
    for (const Simca::ClassModel &one : model.classes)
        counts.insert(one.name, 0);
    counts.insert("none", 0);
    QJsonArray ambiguous;
    // Resolves the column used to name spectra once, before the loop.
    const int id = SpectrumNames::column(classified->metadata(), idColumn);
    for (quint64 r = 0; r < classified->samples(); ++r) {
        const QString to = assignedTo(classified, int(r));
        counts.insert(to, counts.value(to).toInt() + 1);
        const QStringList accepted = acceptedBy(classified, int(r));
        if (accepted.size() > 1)
            ambiguous.append(QJsonObject{{"row", double(r + 1)},
                                         {"name", SpectrumNames::of(classified, r, id)},
                                         {"accepted_by", QJsonArray::fromStringList(accepted)},
                                         {"assigned", to}});
    }
    return QJsonObject{{"assigned", counts}, {"ambiguous", ambiguous}};
}

// Counts acceptance over all rows, known or not; a spectrum counts under every class that accepts
// it, and a class that accepts nothing gets no key.
QJsonObject SimcaResult::acceptedCounts() const
{
    QJsonObject counts;
    int none = 0;
    for (quint64 r = 0; r < classified->samples(); ++r) {
        const QStringList accepted = acceptedBy(classified, int(r));
        none += accepted.isEmpty();
        for (const QString &by : accepted)
            counts.insert(by, counts.value(by).toInt() + 1);
    }
    counts.insert("none", none);
    return counts;
}

// For training, the model summary sits at the top level with the training statistics added; for
// classification, the model is nested and performance is added only with a class column.
QJsonObject SimcaResult::summary() const
{
    if (training) {
        QJsonObject summary = modelSummary();
        summary.insert("training", performance());
        summary.insert("training_assignment", assignment());
        return summary;
    }
    QJsonObject summary{{"model", modelSummary()}, {"spectra", double(classified->samples())}};
    summary.insert("accepted_by", acceptedCounts());
    summary.insert("assignment", assignment());
    if (!classColumn.isEmpty())
        summary.insert("performance", performance());
    return summary;
}

namespace {

// Renders performance() as two fixed-width tables, cutting class names to 10 characters in headers
// and 16 in rows, and shows null rates through percentOrDash.
QString performanceText(const Simca::Model &model, const QJsonObject &performance)
{
    QString out =
        printed("Accepted by each class model (rows: the spectra's own class):\n  %-16s %8s",
                "class", "spectra");
    for (const Simca::ClassModel &one : model.classes)
        out += printed(" %10s", qUtf8Printable(one.name.left(10)));
    out += printed(" %10s\n", "none");
    for (const QJsonValue &row : performance.value("confusion").toArray()) {
        const QJsonObject r = row.toObject();
        out += printed("  %-16s %8d", qUtf8Printable(r.value("class").toString().left(16)),
                       r.value("spectra").toInt());
        const QJsonObject by = r.value("accepted_by").toObject();
        for (const Simca::ClassModel &one : model.classes)
            out += printed(" %10d", by.value(one.name).toInt());
        out += printed(" %10d\n", by.value("none").toInt());
    }
    for (const QJsonValue &value : performance.value("classes").toArray()) {
        const QJsonObject c = value.toObject();
        out += printed("  class %s: sensitivity %s, specificity %s, efficiency %s\n",
                       qUtf8Printable(c.value("class").toString()),
                       qUtf8Printable(percentOrDash(c.value("sensitivity"))),
                       qUtf8Printable(percentOrDash(c.value("specificity"))),
                       qUtf8Printable(percentOrDash(c.value("efficiency"))));
    }
    const QJsonObject assignment = performance.value("assignment").toObject();
    out += printed("Assigned to one class (the accepting class with the smallest f over its limit):\n  %-16s %8s",
                   "class", "spectra");
    for (const Simca::ClassModel &one : model.classes)
        out += printed(" %10s", qUtf8Printable(one.name.left(10)));
    out += printed(" %10s\n", "none");
    for (const QJsonValue &row : assignment.value("confusion").toArray()) {
        const QJsonObject r = row.toObject();
        out += printed("  %-16s %8d", qUtf8Printable(r.value("class").toString().left(16)), r.value("spectra").toInt());
        const QJsonObject to = r.value("assigned_to").toObject();
        for (const Simca::ClassModel &one : model.classes)
            out += printed(" %10d", to.value(one.name).toInt());
        out += printed(" %10d\n", to.value("none").toInt());
    }
    out += printed("  assigned right: %s\n", qUtf8Printable(percentOrDash(assignment.value("accuracy"))));
    return out;
}

// The spectra more than one class accepts, the first ten named.
QString ambiguousText(const QJsonObject &assignment)
{
    // Returns an empty string when no spectrum is ambiguous, so the caller's concatenation adds
    // nothing.
    const QJsonArray ambiguous = assignment.value("ambiguous").toArray();
    if (ambiguous.isEmpty())
        return QString();
    QStringList names;
    // At most ten are named; for example, with 13 ambiguous spectra ten are listed, followed by ",
    // and 3 more".
    for (int i = 0; i < ambiguous.size() && i < 10; ++i) {
        const QJsonObject one = ambiguous.at(i).toObject();
        QStringList by;
        for (const QJsonValue &name : one.value("accepted_by").toArray())
            by << name.toString();
        names << QStringLiteral("%1 (%2)").arg(one.value("name").toString(), by.join(QStringLiteral(", ")));
    }
    QString out = printed("%d spectra are accepted by more than one class: %s", int(ambiguous.size()),
                          qUtf8Printable(names.join(QStringLiteral("; "))));
    if (ambiguous.size() > 10)
        out += printed(", and %d more (summary.json lists them all)", int(ambiguous.size() - 10));
    return out + QStringLiteral(".\n");
}

} // namespace

// Passes reportRows the rows whose assignment counts as wrong under the same rule that
// performance() uses; returns nothing when truth is empty.
QJsonObject SimcaResult::reportExtras() const
{
    if (truth.isEmpty())
        return {};
    // Reads the "assigned" column as a per-row list, so the lambda can index it by row just like
    // truth.
    const QStringList given = Inputs::truthOf(classified, QStringLiteral("assigned"));
    QStringList classes;
    for (const auto &one : model.classes)
        classes << one.name;
    return reportRows(classified, {classColumn, QStringLiteral("accepted"), QStringLiteral("assigned")}, idColumn,
                      QStringLiteral("assigned otherwise"), QStringLiteral("classified.csv"), [&](int r) {
                          // value(r) yields an empty string past the end of either list.
                          const QString own = truth.value(r), to = given.value(r);
                          return !(to == own || (to == QLatin1String("none") && !classes.contains(own)));
                      });
}

// For training, prints per-class model lines, then performance and ambiguity; for classification,
// prints acceptance and assignment counts, with performance only when a class column was given.
QString SimcaResult::text() const
{
    QString out;
    if (training) {
        out += printed("Class models of column \"%s\" (alpha %g, gamma %g, %s estimation%s):\n",
                       qUtf8Printable(classColumn), model.alpha, model.gamma,
                       model.robust ? "robust" : "classic", model.robustPca ? ", robust PCA" : "");
        for (const Simca::ClassModel &one : model.classes) {
            int extreme = 0, outliers = 0;
            for (const Simca::ClassModel::Finding &finding : one.findings)
                (finding.decision == QLatin1String("out") ? outliers : extreme)++;
            out += printed(
                "  %s: %llu spectra, %d components, N_h %d, N_q %d; %d extreme, %d outliers\n",
                qUtf8Printable(one.name), static_cast<unsigned long long>(one.spectra),
                one.components(), one.limits.nh, one.limits.nq, extreme, outliers);
        }
        return out + performanceText(model, performance()) + ambiguousText(assignment());
    }
    // Leaves out acceptance counts for classes that accept nothing, so value() gives 0 for them.
    const QJsonObject counts = acceptedCounts();
    out +=
        printed("%llu spectra judged by %d class models:",
                static_cast<unsigned long long>(classified->samples()), int(model.classes.size()));
    for (const Simca::ClassModel &one : model.classes)
        out += printed(" %s accepts %d;", qUtf8Printable(one.name), counts.value(one.name).toInt());
    out += printed(" none accepts %d.\n", counts.value("none").toInt());
    const QJsonObject assigned = assignment();
    out += QStringLiteral("Assigned:");
    for (const Simca::ClassModel &one : model.classes)
        out += printed(" %s %d;", qUtf8Printable(one.name), assigned.value("assigned").toObject().value(one.name).toInt());
    out += printed(" none %d.\n", assigned.value("assigned").toObject().value("none").toInt());
    if (!classColumn.isEmpty())
        out += performanceText(model, performance());
    return out + ambiguousText(assigned);
}

// Returns one acceptance figure per class and, for two classes, a Cooman's plot; each item's
// lambda draws its picture only when called.
QVector<FigureItem> SimcaResult::figures() const
{
    const QString dataName = QFileInfo(dataPath).fileName();
    const QString what =
        training ? QStringLiteral("the training spectra of %1").arg(dataName) : dataName;
    const QString how = figureOptions.text() + (training ? QString() : classColumn);
    const QStringList files = pictureFiles();
    // These locals are copied into each lambda by [=], so a figure item does not refer to this
    // result's members when drawn later.
    const Matrix judged = classified;
    const QString id = idColumn;
    QVector<FigureItem> items;
    for (int c = 0; c < model.classes.size(); ++c) {
        const Simca::ClassModel &one = model.classes.at(c);
        QVector<int> membership;
        // membership is 1 for rows of this class and 0 otherwise, including rows whose class is
        // unknown.
        for (const QString &own : truth)
            membership.append(own == one.name ? 1 : 0);
        const QString title = QStringLiteral("Class %1: acceptance of %2").arg(one.name, what);
        const QString name = one.name;
        const PcaDiagnostics::Limits limits = one.limits;
        // files.at(c) relies on pictureFiles() listing acceptance pictures in the order of
        // model.classes.
        items.append({files.at(c),
                      QStringLiteral("Acceptance %1").arg(one.name),
                      {judged},
                      how + title,
                      [=] {
                          return Figures::simcaAcceptance(judged, name, limits, membership, title,
                                                          id);
                      }});
    }
    if (model.classes.size() == 2)
        items.append(coomans(0, 1));
    return items;
}

// Builds the Cooman's plot of two classes given by index; their names and limits are copied into
// the lambda's init-captures.
FigureItem SimcaResult::coomans(int first, int second) const
{
    const QString dataName = QFileInfo(dataPath).fileName();
    const QString what =
        training ? QStringLiteral("the training spectra of %1").arg(dataName) : dataName;
    const QString how = figureOptions.text() + (training ? QString() : classColumn);
    const Simca::ClassModel &a = model.classes.at(first), &b = model.classes.at(second);
    const QString title = QStringLiteral("Cooman's plot of %1: %2 against %3").arg(what, a.name, b.name);
    const QStringList own = truth;
    const Matrix judged = classified;
    return {QStringLiteral("coomans.png"),
            QStringLiteral("Cooman's plot"),
            {judged},
            how + title,
            [=, firstName = a.name, firstLimits = a.limits, secondName = b.name, secondLimits = b.limits] {
                return Figures::coomans(judged, firstName, firstLimits, secondName, secondLimits, own, title);
            }};
}

// When plots are wanted, first checks every picture name and its SVG companion, before any file is
// written, then writes the table, the figures and the summary.
void SimcaResult::write(OutputFolder &folder) const
{
    const bool plots = figureOptions.plots;
    if (plots) {
        QStringList pictures;
        for (const QString &name : pictureFiles())
            pictures << name << OutputFolder::svgFor(name);
        folder.check(pictures);
    }
    // Training copies the model dataset to simca.qvi; classification exports the classified table
    // as CSV.
    if (training)
        folder.write(QStringLiteral("simca.qvi"), {modelData}, QString(),
                     [&](const QString &file, const QString &shown) {
                         Csv::copyDataset(modelData, file, shown);
                     });
    else
        folder.write(QStringLiteral("classified.csv"), {classified}, QString(),
                     [&](const QString &file, const QString &shown) {
                         Csv::exportFile(classified, file, shown);
                     });
    if (plots) {
        for (const FigureItem &item : figures())
            folder.writeFigure(item.file, item.from, item.how, item.make);
    }
    // The summary's datasets are listed in opposite orders: model then classified for training,
    // classified then model for classification.
    folder.writeSummary(summary(), training ? QVector<Matrix>{modelData, classified}
                                            : QVector<Matrix>{classified, modelData});
}

} // namespace Engine
