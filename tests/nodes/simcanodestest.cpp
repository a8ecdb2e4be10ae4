// SPDX-License-Identifier: BSD-3-Clause
// The SIMCA Train and SIMCA Classify nodes: models of every class with
// progress per class, decisions and accepted classes, the cache, a stop, and
// parameters that are refused with their reason.

#include "classification/simcamodel.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/simcaclassifynode.h"
#include "nodes/simcatrainnode.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

// Answers yes to every question, so anything the nodes ask the interactor goes ahead without a
// dialog.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// Stops the computation at the given cancellation check of a run.
class StoppedTrainNode : public SIMCATrainNode
{
public:
    // Counts only the throwing cancellation checks (nothrow false) and, on the m_at-th one, calls
    // stopComputation before passing the check on to the base class. Checks made with nothrow true
    // are neither counted nor stopped.
    explicit StoppedTrainNode(int at) : m_at(at) {}
    bool processEvents(bool nothrow) override
    {
        // With at = 3, as in trainStops, the first two throwing checks pass untouched and the
        // third requests the stop. The equality test means the stop is requested once only, even
        // though counting goes on.
        if (!nothrow && ++m_checks == m_at)
            stopComputation();
        return SIMCATrainNode::processEvents(nothrow);
    }

private:
    int m_checks = 0;
    int m_at;
};

// Shared by the test and the node's signal handlers. Those are connected with
// Qt::DirectConnection, so they run in whichever thread emits. Every append therefore takes the
// mutex.
struct Collected
{
    std::mutex mutex;
    QStringList messages;
    QVector<Matrix> outputs;
    QVector<double> progress;
};

// Three classes of PerClass rows each make 180 spectra of D wavelengths. The refusal "class "A"
// has 60 spectra, too few for 59" depends on PerClass being 60.
constexpr int PerClass = 60, D = 30;

// Checks every row's "assigned": of the classes that accept it, the one whose
// f is smallest over its acceptance limit, else "none". Returns how many
// rows more than one class accepts.
int checkAssignments(const MetadataTable &table, const Simca::Model &record)
{
    // A row's f divided by the class's first extreme limit measures how deep inside that class the
    // row lies. For example, f 2 against limit 4 gives 0.5, and f 3 against limit 9 gives 0.33, so
    // the second class is expected. A mismatch returns -1, so callers that expect 0 or more than
    // PerClass fail.
    int ambiguous = 0;
    for (int r = 0; r < table.rowCount(); ++r) {
        QString expected = QStringLiteral("none");
        double best = 0;
        int accepting = 0;
        for (const Simca::ClassModel &one : record.classes) {
            // Only the decision "in" counts as accepting. Rows marked "extreme" or "out" for a
            // class are skipped for it.
            if (table.cell(r, table.keys().indexOf(Simca::decisionColumn(one.name))).toString() != QLatin1String("in"))
                continue;
            const double relative =
                table.cell(r, table.keys().indexOf(Simca::fColumn(one.name))).toDouble() / one.limits.extreme.first();
            // The first accepting class is taken whatever its value. After that, only a strictly
            // smaller relative replaces it, so on a tie the earlier class in record.classes is
            // kept.
            if (accepting++ == 0 || relative < best) {
                best = relative;
                expected = one.name;
            }
        }
        // Counts rows that two or more classes accept. The bool adds as 0 or 1.
        ambiguous += accepting > 1;
        if (table.cell(r, table.keys().indexOf("assigned")).toString() != expected)
            return -1;
    }
    return ambiguous;
}

} // namespace

class SimcaNodesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    // Waits for the pool's work so that no computation outlives the directories, settings and
    // cache that init replaces.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }
    void trainAndClassify();
    void assignmentAmongOverlappingClasses();
    void trainStops();
    void refusedParameters_data();
    void refusedParameters();

private:
    Matrix classes(const QString &name, unsigned seed);
    std::shared_ptr<Collected> attach(libsgraph::Node &node);

    // Recreated by init for every test. Replacing a QTemporaryDir removes the previous directory,
    // so each test starts with an empty cache directory and fresh files.
    std::unique_ptr<QTemporaryDir> m_cacheDir, m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    // Bound again by each init to the new Settings and MatrixCache, and to m_user.
    DIContainer m_container;
    Yes m_user;
};

void SimcaNodesTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    // Points the cache at m_cacheDir. trainStops inspects that directory for cached .qvi files.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(&m_user);
}

// Three classes, each a band of its own with two sources of variation.
Matrix SimcaNodesTest::classes(const QString &name, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    m->setWavelengths(D);
    m->setSamples(3 * PerClass);
    for (int j = 0; j < D; ++j)
        m->calibration()[j] = float(1000 + 2 * j);
    // Class k has a Gaussian peak of spread 2 centred at wavelength index 5 + 10k, that is at 5,
    // 15 and 25. The two sources of variation are the peak height a (about 1 ± 0.2) and a linear
    // slope b·j/D, with noise of 0.02 on top.
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < PerClass; ++i) {
            const int r = k * PerClass + i;
            const ScopedMapping row(m, 0, quint64(r));
            const double a = 1 + 0.2 * normal(random), b = 0.2 * normal(random);
            for (int j = 0; j < D; ++j)
                row[j] = float(a * std::exp(-0.5 * std::pow(j - 5.0 - 10 * k, 2) / 4) + b * j / D
                               + 0.02 * normal(random));
            // Sample names run A1–A60, B1–B60 and C1–C60. "kind" holds the class letter that
            // class_column selects.
            m->metadataValue(r, "sample") = QStringLiteral("%1%2").arg(QChar('A' + k)).arg(i + 1);
            m->metadataValue(r, "kind") = QString(QChar('A' + k));
        }
    }
    // Saves before returning, so the nodes read the completed file.
    m->save();
    return m;
}

std::shared_ptr<Collected> SimcaNodesTest::attach(libsgraph::Node &node)
{
    auto collected = std::make_shared<Collected>();
    // Gives the node the container bound in init, from which it gets Settings, MatrixCache and the
    // interactor.
    node.setDependencyInjector(&m_container);
    auto add = [collected](const QString &text) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->messages << text;
    };
    // Errors are stored with the prefix "error ", which refusedParameters matches, so they stay
    // distinct from other messages.
    connect(&node, &libsgraph::Node::error, this, [add](QString text) { add("error " + text); }, Qt::DirectConnection);
    connect(&node, &libsgraph::Node::progressChanged, this, [collected](double p) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->progress << p;
    }, Qt::DirectConnection);
    auto keep = [collected](Matrix m) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->outputs << m;
    };
    // qobject_cast picks the output signal by node type: outputModel for training, output for
    // classifying. Both end up in outputs.
    if (auto *train = qobject_cast<SIMCATrainNode *>(&node))
        connect(train, &SIMCATrainNode::outputModel, this, keep, Qt::DirectConnection);
    if (auto *classify = qobject_cast<SIMCAClassifyNode *>(&node))
        connect(classify, &SIMCAClassifyNode::output, this, keep, Qt::DirectConnection);
    return collected;
}

void SimcaNodesTest::trainAndClassify()
{
    const Matrix training = classes("training", 1), fresh = classes("new", 2);
    SIMCATrainNode train;
    const auto trained = attach(train);
    train.valueChanged("class_column", "kind");
    // Two components for every class, except class C with three, as the checks on classes 0 and 2
    // confirm below.
    train.valueChanged("components", "2,C=3");
    train.computationStarted();
    train.input(training);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(trained->messages, QStringList());
    QCOMPARE(trained->outputs.size(), 1);
    const Matrix model = trained->outputs.first();
    // The model matrix has no rows but keeps the D wavelengths. The fitted record itself is the
    // "simca" header value.
    QCOMPARE(model->samples(), quint64(0));
    QCOMPARE(model->wavelengths(), quint64(D));
    const Simca::Model record = Simca::Model::fromVariant(model->header().value("simca"));
    QCOMPARE(record.classes.size(), 3);
    QCOMPARE(record.classes.at(0).name, QStringLiteral("A"));
    QCOMPARE(record.classes.at(0).components(), 2);
    QCOMPARE(record.classes.at(2).components(), 3);
    QCOMPARE(record.classes.at(1).spectra, quint64(PerClass));
    // Progress climbs class by class (updates closer than 50 ms apart are
    // dropped) to the end.
    QVERIFY(std::is_sorted(trained->progress.begin(), trained->progress.end()));
    QCOMPARE(trained->progress.last(), 1.0);

    SIMCAClassifyNode classify;
    const auto judged = attach(classify);
    classify.computationStarted();
    // The model goes in before the data. Both are given after computationStarted, and the result
    // is collected only after the pool has finished.
    classify.inputModel(model);
    classify.inputData(fresh);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(judged->messages, QStringList());
    QCOMPARE(judged->outputs.size(), 1);
    const Matrix out = judged->outputs.first();
    // One output row per fresh spectrum and no wavelengths: the results are metadata columns only.
    QCOMPARE(out->samples(), quint64(3 * PerClass));
    QCOMPARE(out->wavelengths(), quint64(0));
    const MetadataTable &table = out->metadata();
    int own = 0, foreign = 0;
    for (int r = 0; r < 3 * PerClass; ++r) {
        const QString kind = table.cell(r, table.keys().indexOf("kind")).toString();
        // "accepted" is a "; "-joined list of class names. SkipEmptyParts turns an empty cell into
        // an empty list rather than one empty name.
        const QStringList accepted = table.cell(r, table.keys().indexOf("accepted")).toString().split("; ", Qt::SkipEmptyParts);
        own += accepted.contains(kind);
        // A bool subtracts as 0 or 1, so foreign counts the classes other than the row's own that
        // accept it.
        foreign += accepted.size() - accepted.contains(kind);
        for (const Simca::ClassModel &one : record.classes) {
            const QString decision = table.cell(r, table.keys().indexOf(Simca::decisionColumn(one.name))).toString();
            QVERIFY(decision == "in" || decision == "extreme" || decision == "out");
            QCOMPARE(accepted.contains(one.name), decision == QLatin1String("in"));
            const double f = table.cell(r, table.keys().indexOf(Simca::fColumn(one.name))).toDouble();
            const double h = table.cell(r, table.keys().indexOf(Simca::hColumn(one.name))).toDouble();
            const double q = table.cell(r, table.keys().indexOf(Simca::qColumn(one.name))).toDouble();
            // The reported f must equal nh·h + nq·q to a relative 1e-9.
            QVERIFY(std::abs(f - (one.limits.nh * h + one.limits.nq * q)) <= 1e-9 * f);
            // "in" holds exactly when f is at most the first extreme limit, so both "extreme" and
            // "out" lie above that limit.
            QCOMPARE(decision == QLatin1String("in"), f <= one.limits.extreme.first());
        }
    }
    // At least 144 of the 180 fresh spectra, that is 0.8 of them, must be accepted by their own
    // class.
    QVERIFY2(own >= int(0.8 * 3 * PerClass), qPrintable(QString::number(own)));
    QCOMPARE(foreign, 0);
    QCOMPARE(table.keys().last(), QStringLiteral("assigned"));
    // 0 means every "assigned" value matched and no row was accepted by more than one class.
    QCOMPARE(checkAssignments(table, record), 0);

    // The same training again comes from the cache.
    const quint64 created = m_cache->createdCount();
    SIMCATrainNode again;
    const auto second = attach(again);
    again.valueChanged("class_column", "kind");
    again.valueChanged("components", "2,C=3");
    again.computationStarted();
    again.input(training);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(second->outputs.size(), 1);
    // The count of created cache entries does not change, so the repeated training was served from
    // the cache.
    QCOMPARE(m_cache->createdCount(), created);
}

// Two classes drawn from the same spectra accept most spectra both: each is
// assigned to the class it lies deeper inside.
void SimcaNodesTest::assignmentAmongOverlappingClasses()
{
    const Matrix mixed = classes("mixed", 3);
    // Relabelling by row parity puts half of every peak's rows into each class, so "odd" and
    // "even" model the same kinds of spectra.
    for (int r = 0; r < 3 * PerClass; ++r)
        mixed->metadataValue(r, "kind") = r % 2 ? QStringLiteral("odd") : QStringLiteral("even");
    mixed->save();
    SIMCATrainNode train;
    const auto trained = attach(train);
    train.valueChanged("class_column", "kind");
    train.valueChanged("components", "3");
    train.computationStarted();
    train.input(mixed);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(trained->outputs.size(), 1);
    const Simca::Model record = Simca::Model::fromVariant(trained->outputs.first()->header().value("simca"));
    SIMCAClassifyNode classify;
    const auto judged = attach(classify);
    classify.computationStarted();
    classify.inputModel(trained->outputs.first());
    classify.inputData(classes("fresh", 4));
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(judged->outputs.size(), 1);
    const MetadataTable &table = judged->outputs.first()->metadata();
    const int ambiguous = checkAssignments(table, record);
    // More than 60 of the 180 fresh rows are accepted by both classes.
    QVERIFY2(ambiguous > PerClass, qPrintable(QString::number(ambiguous)));
    // Both classes get some: the choice is by depth, not by order.
    QStringList assigned;
    for (int r = 0; r < table.rowCount(); ++r)
        assigned << table.cell(r, table.keys().indexOf("assigned")).toString();
    QVERIFY(assigned.contains("odd") && assigned.contains("even"));
}

void SimcaNodesTest::trainStops()
{
    const Matrix training = classes("training", 3);
    // Stops at the third throwing cancellation check, during training.
    StoppedTrainNode node(3);
    const auto collected = attach(node);
    node.valueChanged("class_column", "kind");
    node.valueChanged("components", "2");
    node.computationStarted();
    node.input(training);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(collected->outputs.isEmpty());
    QCOMPARE(collected->messages, QStringList());
    // A stopped run leaves no output, no error message and no cached .qvi file.
    QVERIFY(QDir(m_cacheDir->path()).entryList({"*.qvi"}, QDir::Files).isEmpty());
}

void SimcaNodesTest::refusedParameters_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("no such column") << "class_column" << "grade" << "there is no metadata column \"grade\"";
    QTest::newRow("components of no class") << "components" << "2,Z=3"
                                            << "components are given for class \"Z\", which is not modelled";
    QTest::newRow("alpha as words") << "alpha" << "five percent" << "alpha is \"five percent\"";
    QTest::newRow("an unknown estimation") << "estimation" << "median" << "\"median\" is not an estimation";
    QTest::newRow("an unknown step") << "preprocessing" << "smooth" << "smooth";
    // 59 components from 60 spectra are refused. The message names class A as the first class
    // checked.
    QTest::newRow("too many components") << "components" << "59" << "class \"A\" has 60 spectra, too few for 59";
}

void SimcaNodesTest::refusedParameters()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, message);
    const Matrix training = classes("training", 4);
    SIMCATrainNode node;
    const auto collected = attach(node);
    node.valueChanged("class_column", "kind");
    // Set after class_column, so each row differs from a valid configuration only in this one
    // parameter. Exactly one error message is then expected.
    node.valueChanged(key, value);
    node.computationStarted();
    node.input(training);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(collected->outputs.isEmpty());
    QCOMPARE(collected->messages.size(), 1);
    QVERIFY2(collected->messages.first().startsWith("error Error in SIMCA Train: ")
                 && collected->messages.first().contains(message),
             qPrintable(collected->messages.first()));
}

QTEST_MAIN(SimcaNodesTest)
#include "simcanodestest.moc"
