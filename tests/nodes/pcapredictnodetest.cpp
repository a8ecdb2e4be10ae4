// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"
#include "nodes/pcapredictnode.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

namespace {

using Values = std::function<float(quint64, quint64)>;

// Stops the run at the first progress report from inside the multiplication
// that is past its start.
class StoppingPredictNode : public PCAPredictNode
{
public:
    // Calls stopComputation for any progress strictly between 0 and 0.9, then forwards the value,
    // so the base class still receives every report, including the one that caused the stop.
    void setComputationProgress(double p) override
    {
        // A report of 0 at the start and reports of 0.9 or more pass untouched, so only an
        // intermediate report from a long enough multiplication ends the run.
        if (p > 0 && p < 0.9)
            stopComputation();
        PCAPredictNode::setComputationProgress(p);
    }
};

// Record of what a watched node emitted, shared between the signal lambdas and the test body.
struct Outcome
{
    // Entries are "output", "error <text>" or "info <text>" in emission order; they are never
    // cleared within one WATCH, so successive runs append to the same list.
    QStringList messages;
    // The matrix of the latest output signal; it stays default-constructed when no output came.
    Matrix output;
};

} // namespace

// Each test function gets fresh temporary directories, settings and cache from init, so checks
// that the cache directory holds no files see only that test's work.
class PCAPredictNodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Points the cache at an empty temporary directory through the settings and binds both objects
    // into the container that WATCH hands to each node.
    void init();
    // Waits for background computations so none outlives the test whose objects it uses or runs
    // into the next init replacing m_cache.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void ports();
    void runStartsOnTheSecondInput_data();
    void runStartsOnTheSecondInput();
    void outputKeepsDataAndAddsDoubleScores();
    void modelWithoutMeanIsRejected_data();
    void modelWithoutMeanIsRejected();
    void wavelengthMismatchIsReported();
    void otherWavelengthsAreRefused_data();
    void otherWavelengthsAreRefused();
    void reproducesCalculatePcaScores();
    void newComponentCountGivesNewOutput();
    void moreComponentsThanModelRows();
    void stopInsideTheMultiplicationIsQuiet();
    void errorsThrownByValueKeepTheirText();
    void newComputationWaitsForBothInputs();

private:
    // Builds and saves a dataset file of n samples by d wavelengths with calibration 900 + i,
    // sample values from the callback and, per listed column, a metadata text.
    Matrix makeDataset(const QString &name, quint64 n, quint64 d, const Values &values,
                       const QStringList &metadata = {});
    // Builds a model whose component rows each select one wavelength, with 1-based component
    // numbers and a mean stored under meanColumn.
    Matrix makeModel(quint64 components, quint64 d, const QString &meanColumn = "mean");
    // Starts a computation, feeds model then data, and returns what the node emitted once the
    // thread pool is idle.
    Outcome run(PCAPredictNode &node, const Matrix &model, const Matrix &data);
    Outcome collect();

    std::unique_ptr<QTemporaryDir> m_cacheDir;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    DIContainer m_container;
    // Replaced by each WATCH; the lambdas hold their own shared pointer, so they can still write
    // after m_outcome points elsewhere.
    std::shared_ptr<Outcome> m_outcome;
};

void PCAPredictNodeTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    // This key directs the cache's files into m_cacheDir, which the tests list to prove no result
    // was left behind.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
}

Matrix PCAPredictNodeTest::makeDataset(const QString &name, quint64 n, quint64 d,
                                       const Values &values, const QStringList &metadata)
{
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    m->setWavelengths(d);
    m->setSamples(n);
    // For d = 5 the calibration is 900..904, the values the wavelength checks and messages below
    // rely on.
    for (quint64 i = 0; i < d; ++i)
        m->calibration()[i] = float(900 + i);
    for (quint64 r = 0; r < n; ++r) {
        // Maps band 0 of sample r for writing through row[i].
        const ScopedMapping row(m, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = values(r, i);
        for (const QString &column : metadata)
            m->metadataValue(int(r), column) = QStringLiteral("%1 %2").arg(column).arg(r);
    }
    m->save();
    return m;
}

Matrix PCAPredictNodeTest::makeModel(quint64 components, quint64 d, const QString &meanColumn)
{
    // Row c is 1 at wavelength c and 0 elsewhere, so component c's score is the sample's value at
    // wavelength c minus that component's mean.
    Matrix model = makeDataset("model", components, d,
                               [](quint64 c, quint64 i) { return c == i ? 1.0f : 0.0f; });
    for (quint64 c = 0; c < components; ++c) {
        model->metadataValue(int(c), "component") = QVariant::fromValue(c + 1);
        // Means are 0.5, 1.0, 1.5 for components 1, 2, 3; the column name is a parameter so a test
        // can store them under a name the node does not accept.
        model->metadataValue(int(c), meanColumn) = 0.5 * double(c + 1);
    }
    model->save();
    return model;
}

Outcome PCAPredictNodeTest::collect()
{
    // The WATCH lambdas have no context object, so they run directly in whichever thread emits;
    // once every pool task is done, their appends are in m_outcome.
    QThreadPool::globalInstance()->waitForDone();
    // Returns a copy, so messages appended later do not change an outcome already taken.
    return *m_outcome;
}

Outcome PCAPredictNodeTest::run(PCAPredictNode &node, const Matrix &model, const Matrix &data)
{
    // A computation must be started first; inputs arriving outside one start nothing, as
    // newComputationWaitsForBothInputs shows.
    node.computationStarted();
    node.inputModel(model);
    node.inputData(data);
    return collect();
}

// Every node of these tests reports into m_outcome.
#define WATCH(node)                                                                                \
    m_outcome = std::make_shared<Outcome>();                                                       \
    (node).setDependencyInjector(&m_container);                                                    \
    connect(&(node), &PCAPredictNode::output, [o = m_outcome](Matrix m) {                          \
        o->messages << "output";                                                                   \
        o->output = m;                                                                             \
    });                                                                                            \
    connect(&(node), &PCAPredictNode::error, [o = m_outcome](QString t) { o->messages << "error " + t; }); \
    connect(&(node), &PCAPredictNode::info, [o = m_outcome](QString t) { o->messages << "info " + t; })

void PCAPredictNodeTest::ports()
{
    PCAPredictNode node;
    // The leading 1 and 2 are Qt's codes for slot and signal signatures.
    QCOMPARE(node.inputs(), (QStringList{"1inputData(Matrix)", "1inputModel(Matrix)"}));
    QCOMPARE(node.outputs(), QStringList{"2output(Matrix)"});
    const QVector<libsgraph::PortGroup> groups = node.portGroups();
    // Four groups: the components property, the model input, the output, and the data input.
    QCOMPARE(groups.size(), 4);
    QCOMPARE(groups.at(0).properties.at(0).value("name").toString(), QStringLiteral("components"));
    QCOMPARE(groups.at(1).inputs, QStringList{"1inputModel(Matrix)"});
    QCOMPARE(groups.at(1).inputInfo.value("inputModel").toMap().value("name").toString(),
             QStringLiteral("Model/Loadings input"));
    QCOMPARE(groups.at(2).outputs, QStringList{"2output(Matrix)"});
    QCOMPARE(groups.at(3).inputs, QStringList{"1inputData(Matrix)"});
    QCOMPARE(groups.at(3).properties.at(0).value("title").toString(), QStringLiteral("Data"));
}

void PCAPredictNodeTest::runStartsOnTheSecondInput_data()
{
    QTest::addColumn<bool>("modelFirst");
    QTest::newRow("model first") << true;
    QTest::newRow("data first") << false;
}

void PCAPredictNodeTest::runStartsOnTheSecondInput()
{
    QFETCH(bool, modelFirst);
    const Matrix model = makeModel(3, 5);
    const Matrix data = makeDataset("data", 10, 5, [](quint64 r, quint64 i) { return float(r + i); });
    PCAPredictNode node;
    WATCH(node);
    node.computationStarted();
    if (modelFirst)
        node.inputModel(model);
    else
        node.inputData(data);
    // Waiting for the pool shows that one input alone ran nothing; both orders of arrival are
    // tried.
    QCOMPARE(collect().messages, QStringList());
    if (modelFirst)
        node.inputData(data);
    else
        node.inputModel(model);
    QCOMPARE(collect().messages, QStringList{"output"});
    QCOMPARE(node.computationProgress(), 1.0);
}

void PCAPredictNodeTest::outputKeepsDataAndAddsDoubleScores()
{
    const Matrix model = makeModel(3, 5);
    const Matrix data = makeDataset("data", 10, 5, [](quint64 r, quint64 i) { return float(r * 10 + i); },
                                    {"name"});
    PCAPredictNode node;
    WATCH(node);
    // Two of the model's three rows are used, so only PC1 and PC2 score columns appear.
    node.valueChanged("components", 2);
    const Outcome outcome = run(node, model, data);
    QCOMPARE(outcome.messages, QStringList{"output"});
    const Matrix out = outcome.output;
    QCOMPARE(out->samples(), 10u);
    QCOMPARE(out->wavelengths(), 5u);
    // The data's own metadata column comes first, then one score column per used component.
    QCOMPARE(out->metadata().keys(), (QStringList{"name", "PC1_score", "PC2_score"}));
    for (quint64 r = 0; r < 10; ++r) {
        const ScopedMapping in(data, 0, r), copied(out, 0, r);
        QCOMPARE(QVector<float>(copied.data(), copied.data() + 5), QVector<float>(in.data(), in.data() + 5));
        // The model's rows pick wavelengths 0 and 1; the means are 0.5 and 1.0.
        const QVariant pc2 = out->metadataValue(int(r), "PC2_score");
        // Scores are stored as doubles, not floats.
        QCOMPARE(pc2.userType(), int(QMetaType::Double));
        // For r = 2 the value at wavelength 1 is 21, minus mean 1.0 gives 20; PC1 below is 20 -
        // 0.5 = 19.5.
        QCOMPARE(pc2.toDouble(), double(r * 10 + 1) - 1.0);
        QCOMPARE(out->metadataValue(int(r), "PC1_score").toDouble(), double(r * 10) - 0.5);
    }
    // 904 is 900 + 4, so the data's calibration was copied to the output.
    QCOMPARE(out->calibration()[4], 904.0f);
}

void PCAPredictNodeTest::modelWithoutMeanIsRejected_data()
{
    QTest::addColumn<QString>("meanColumn");
    QTest::newRow("no mean") << "average";
    // The accepted mean column is matched case-sensitively, so "Mean" fails like "average".
    QTest::newRow("capital M") << "Mean";
}

void PCAPredictNodeTest::modelWithoutMeanIsRejected()
{
    QFETCH(QString, meanColumn);
    const Matrix model = makeModel(3, 5, meanColumn);
    PCAPredictNode node;
    WATCH(node);
    const Outcome outcome = run(node, model, makeDataset("data", 4, 5, [](quint64, quint64) { return 1.0f; }));
    QCOMPARE(outcome.messages, QStringList{"error Error in PCAPredict: Input model is not valid model. "
                                           "Valid model has 'mean' metadata needed for computation."});
    // No cache file may be left by a rejected run.
    QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files), QStringList());
}

void PCAPredictNodeTest::wavelengthMismatchIsReported()
{
    {
        PCAPredictNode node;
        WATCH(node);
        // Model of 3 components by 5 wavelengths against data of 6 wavelengths: the message shows
        // the model as 5x3, the data as 6x10 and a 3x10 result.
        const Outcome outcome = run(node, makeModel(3, 5),
                                    makeDataset("data", 10, 6, [](quint64, quint64) { return 1.0f; }));
        QCOMPARE(outcome.messages, QStringList{"error Error in PCAPredict: Matrices do not have correct "
                                               "size. A(5x3) B(6x10) Result(3x10)"});
        QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files), QStringList());
    }
    // Nor when the operation that still held the failed result lets it go.
    QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files), QStringList());
}

void PCAPredictNodeTest::otherWavelengthsAreRefused_data()
{
    // Shift 1 gives data wavelengths 901..905; -1 gives 904..900, the same set reversed.
    QTest::addColumn<int>("shift");   // added to the data's calibration; -1: reversed
    QTest::addColumn<QString>("message");
    QTest::newRow("reversed") << -1 << "The data's wavelengths are the model's in another order";
    QTest::newRow("shifted by 1 nm") << 1 << "the model's wavelength 900 (column 1) is not among the data's (whose "
                                            "column 1 is 901)";
}

void PCAPredictNodeTest::otherWavelengthsAreRefused()
{
    QFETCH(int, shift);
    QFETCH(QString, message);
    const Matrix model = makeModel(2, 5);
    const Matrix data = makeDataset("data", 3, 5, [](quint64 r, quint64 i) { return float(r + i); });
    for (quint64 i = 0; i < 5; ++i)
        data->calibration()[i] = shift < 0 ? float(904 - i) : float(900 + i + quint64(shift));
    PCAPredictNode node;
    WATCH(node);
    const Outcome outcome = run(node, model, data);
    QCOMPARE(outcome.messages.size(), 1);
    QVERIFY2(outcome.messages.first().startsWith("error Error in PCAPredict: ")
                 && outcome.messages.first().contains(message),
             qPrintable(outcome.messages.first()));
    QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files), QStringList());
}

void PCAPredictNodeTest::reproducesCalculatePcaScores()
{
    const quint64 n = 40, d = 25;
    const Matrix data = makeDataset("spectra", n, d, [](quint64 r, quint64 i) {
        // Mixes a per-row sine pattern with a Gaussian bump so the principal components carry
        // distinct structure.
        return float(1.0 + std::sin(0.3 * i + r) * (r % 5) + std::exp(-0.05 * (i - 12.0) * (i - 12.0)) * r / 7.0);
    });
    PCANode pca;
    pca.setDependencyInjector(&m_container);
    Matrix scored;
    // Capturing by reference holds because the pool is drained before this function returns.
    connect(&pca, &PCANode::outputData, [&](Matrix m) { scored = m; });
    pca.computationStarted();
    pca.input(data);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(scored);

    PCAPredictNode predict;
    WATCH(predict);
    // The loadings PCANode produced serve as the model; the predicted scores must match the scores
    // PCANode wrote for the same spectra.
    const Outcome outcome = run(predict, pca.loadings(), data);
    QCOMPARE(outcome.messages, QStringList{"output"});
    for (quint64 r = 0; r < n; ++r) {
        for (int c = 1; c <= 5; ++c) {
            const QString column = QStringLiteral("PC%1_score").arg(c);
            const double expected = scored->metadataValue(int(r), column).toDouble();
            const double predicted = outcome.output->metadataValue(int(r), column).toDouble();
            // Single-precision rounding of projections of spectra of size ~10.
            QVERIFY2(std::abs(predicted - expected) < 1e-4,
                     qPrintable(QStringLiteral("%1 of %2: %3 vs %4").arg(column).arg(r).arg(predicted).arg(expected)));
        }
    }
}

void PCAPredictNodeTest::newComponentCountGivesNewOutput()
{
    const Matrix model = makeModel(4, 5);
    const Matrix data = makeDataset("data", 6, 5, [](quint64 r, quint64 i) { return float(r * i); });
    PCAPredictNode node;
    WATCH(node);
    const Matrix first = run(node, model, data).output;
    // With no components value set, all four model rows give scores here and the data adds no
    // metadata.
    QCOMPARE(first->metadata().keys().size(), 4);
    node.valueChanged("components", 2);
    const Matrix second = run(node, model, data).output;
    QCOMPARE(second->metadata().keys(), (QStringList{"PC1_score", "PC2_score"}));
    // The first run took the scores from the product's read of the spectra,
    // the second (the product served from the cache) from a read of its own:
    // the same numbers.
    for (int r = 0; r < 6; ++r) {
        for (const char *key : {"PC1_score", "PC2_score"})
            QCOMPARE(second->metadataValue(r, key).toDouble(), first->metadataValue(r, key).toDouble());
    }
    node.valueChanged("components", 4);
    // Going back to four components returns the first result's metadata file, so it is served from
    // the cache rather than recomputed.
    QCOMPARE(run(node, model, data).output->metadataFileName(), first->metadataFileName());
}

void PCAPredictNodeTest::moreComponentsThanModelRows()
{
    const Matrix model = makeModel(3, 5);
    const Matrix data = makeDataset("data", 6, 5, [](quint64 r, quint64 i) { return float(r + i); });
    PCAPredictNode node;
    WATCH(node);
    // 50 is more than the model's three rows, and the output has just the three score columns.
    node.valueChanged("components", 50);
    const Outcome outcome = run(node, model, data);
    QCOMPARE(outcome.messages, QStringList{"output"});
    QCOMPARE(outcome.output->metadata().keys(), (QStringList{"PC1_score", "PC2_score", "PC3_score"}));
    // The model's metadata keeps three rows, so scoring did not add any.
    QCOMPARE(model->metadata().rowCount(), 3); // nothing appended to the model
}

void PCAPredictNodeTest::stopInsideTheMultiplicationIsQuiet()
{
    const Matrix model = makeModel(10, 2000);
    // 5000 samples of 2000 wavelengths with 10 components make the multiplication long enough to
    // report intermediate progress.
    const Matrix data = makeDataset("big", 5000, 2000, [](quint64 r, quint64 i) { return float((r + i) % 13); });
    StoppingPredictNode node;
    WATCH(node);
    const Outcome outcome = run(node, model, data);
    // A stop during the multiplication emits neither output nor error.
    QCOMPARE(outcome.messages, QStringList());
    QCOMPARE(QDir(m_cacheDir->path()).entryList(QDir::Files), QStringList());
    // No mapping of the data remains open after the stop.
    QCOMPARE(data->mappedCount(), 0);
}

void PCAPredictNodeTest::errorsThrownByValueKeepTheirText()
{
    DIContainer withoutService;
    // With this container in place of m_container, the node's resulting error carries the thrown
    // text unchanged.
    withoutService.entry("class MatrixCache", true);
    PCAPredictNode node;
    WATCH(node);
    node.setDependencyInjector(&withoutService);
    QCOMPARE(run(node, makeModel(2, 3), makeDataset("d", 2, 3, [](quint64, quint64) { return 0.0f; })).messages,
             QStringList{"error Error in PCAPredict: No service."});
    // With no container at all, the second error is appended to the same list, since m_outcome was
    // not reset.
    node.setDependencyInjector(nullptr);
    QCOMPARE(run(node, makeModel(2, 3), makeDataset("d", 2, 3, [](quint64, quint64) { return 0.0f; })).messages,
             (QStringList{"error Error in PCAPredict: No service.",
                          "error Error in PCAPredict: DIContainer not set."}));
}

void PCAPredictNodeTest::newComputationWaitsForBothInputs()
{
    const Matrix model = makeModel(2, 3);
    const Matrix data = makeDataset("d", 4, 3, [](quint64 r, quint64) { return float(r); });
    PCAPredictNode node;
    WATCH(node);
    run(node, model, data);
    // run returns its own copy, so m_outcome is read directly here.
    QCOMPARE(m_outcome->messages, QStringList{"output"});
    node.computationStarted();
    // After a finished run, a new computation needs both inputs again: the model alone emits
    // nothing new.
    node.inputModel(model);
    QCOMPARE(collect().messages, QStringList{"output"});
    node.inputData(data);
    QCOMPARE(collect().messages, (QStringList{"output", "output"}));
    // Inputs that arrive outside a computation start nothing.
    node.stopComputation();
    node.inputData(data);
    QCOMPARE(collect().messages.size(), 2);
}

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(PCAPredictNodeTest)
#include "pcapredictnodetest.moc"
