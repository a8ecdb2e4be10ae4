// SPDX-License-Identifier: BSD-3-Clause
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// Records each question as "title: message" and returns answer, which is false unless a test sets
// it, so large inputs are declined by default.
class FakeUser : public IUserInteractor
{
public:
    bool question(const QString &message, const QString &title) override
    {
        asked << title + ": " + message;
        return answer;
    }
    QStringList asked;
    bool answer = false;
};

// Stops the computation, or throws like a failing storage call, at the
// given cancellation check of a run.
class InterruptedPCANode : public PCANode
{
public:
    // Stop ends the run through stopComputation; ThrowPointer throws a heap-allocated exception
    // pointer rather than an exception object.
    enum Interruption { Stop, ThrowPointer };
    InterruptedPCANode(int at, Interruption how) : m_at(at), m_how(how) {}
    // Counts only the checks made with nothrow false; at the m_at-th such check it interrupts,
    // then lets the base class handle the check so it sees the stop.
    bool processEvents(bool nothrow) override
    {
        if (!nothrow && ++m_checks == m_at) {
            if (m_how == ThrowPointer)
                throw new std::runtime_error("File can not be resized");
            stopComputation();
        }
        return PCANode::processEvents(nothrow);
    }

private:
    // Never reset, so the count runs on across every run of one node;
    // stopDuringRunKeepsPreviousResults relies on this when it runs one node twice.
    int m_checks = 0;
    int m_at;
    Interruption m_how;
};

using Values = std::function<float(quint64 sample, quint64 wavelength)>;

// Everything a node emits, in order, as text.
class Recorder
{
public:
    // Connects without a context object, so each lambda runs on the emitting thread; the mutex
    // guards the list that the test thread reads afterwards.
    explicit Recorder(PCANode &node)
    {
        auto add = [this](const QString &line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines << line;
        };
        QObject::connect(&node, &PCANode::outputLoadings, [add](Matrix) { add("outputLoadings"); });
        QObject::connect(&node, &PCANode::outputData, [add, this](Matrix m) {
            add("outputData");
            // Keeps the most recent scored data so tests can inspect it after the run.
            output = m;
        });
        QObject::connect(&node, &PCANode::info, [add](QString text) { add("info " + text); });
        QObject::connect(&node, &PCANode::error, [add](QString text) { add("error " + text); });
        QObject::connect(&node, &PCANode::guessedOutputLoadingsHeader,
                         [add](MatrixHeader h) { add("loadingsHeader " + h->metadata.keys().join(',')); });
        QObject::connect(&node, &PCANode::guessedOutputDataHeader, [add](MatrixHeader h) {
            // The data header may be null before any input header is known, and is then written as
            // "null".
            add("dataHeader " + (h ? h->metadata.keys().join(',') : QStringLiteral("null")));
        });
        QObject::connect(&node, &PCANode::valuesChanged, [add](QString key, QVariant o, QVariant n) {
            add(QStringLiteral("valuesChanged %1 %2 %3").arg(key, o.toString(), n.toString()));
        });
    }
    // Returns a copy taken under the lock.
    QStringList lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    Matrix output;

private:
    std::mutex m_mutex;
    QStringList m_lines;
};

// Copies the wavelengths of one row out of a mapping of that row into a plain vector.
QVector<float> rowOf(const Matrix &m, quint64 row)
{
    const ScopedMapping mapped(m, 0, row);
    return QVector<float>(mapped.data(), mapped.data() + m->wavelengths());
}

// Relative tolerance when |b| exceeds 1, absolute otherwise: with b = 100 and tolerance 1e-5, a
// may differ by up to 1e-3.
bool near(double a, double b, double tolerance = 1e-5)
{
    return std::abs(a - b) <= tolerance * std::max(1.0, std::abs(b));
}

} // namespace

// Drives PCANode through its ports with a fake user and an isolated cache, covering confirmation,
// caching, headers, numeric results, stops and error reports.
class PCANodeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void portsAndParameter();
    void confirmationLimits_data();
    void confirmationLimits();
    void questionTextAndTitle();
    void answeringNoOnlyInforms();
    void largeInputFullyCachedAsksNothing();
    void inputBeforeStartIsIgnored();
    void guessedHeadersAndValueChanges();
    void guessedInputHeader();
    void numbersAgreeWithIndependentResults_data();
    void numbersAgreeWithIndependentResults();
    void scoredDataKeepsInputMetadataFirst();
    void changingComponentsRefillsOnlyScoredData();
    void moreComponentsThanThePcaYields();
    void stopDuringRunKeepsPreviousResults();
    void pointerExceptionIsReportedAndFreed();
    void unusableInputsAreReported_data();
    void unusableInputsAreReported();

private:
    Matrix makeInput(const QString &name, quint64 n, quint64 d, const Values &values = {},
                     const QStringList &metadataColumns = {});
    void run(PCANode &node, const Matrix &input);
    // Binds the test container; unusableInputsAreReported gives a bare container instead to test a
    // missing service.
    void attach(PCANode &node) { node.setDependencyInjector(&m_container); }
    QStringList cacheFiles() const
    {
        // Sorted by name so that listings taken before and after a run compare equal.
        return QDir(m_cacheDir->path()).entryList({"*.qvi"}, QDir::Files, QDir::Name);
    }

    std::unique_ptr<QTemporaryDir> m_cacheDir;
    // Holds the settings file and every input dataset the tests make.
    std::unique_ptr<QTemporaryDir> m_inputDir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    FakeUser m_user;
    DIContainer m_container;
};

void PCANodeTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_inputDir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_inputDir->filePath("settings.ini"), QSettings::IniFormat);
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(&m_user);
    // Assigning in place keeps the address bound above, while clearing the recorded questions and
    // setting the answer back to false for each test.
    m_user = FakeUser();
}

void PCANodeTest::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
}

Matrix PCANodeTest::makeInput(const QString &name, quint64 n, quint64 d, const Values &values,
                              const QStringList &metadataColumns)
{
    Matrix input(m_inputDir->filePath(name), DataFile::ReadWrite);
    input->setWavelengths(d);
    input->setSamples(n);
    float *calibration = input->calibration();
    for (quint64 i = 0; i < d; ++i)
        calibration[i] = 400.0f + 2.0f * float(i);
    // Without a value function the data is left as setSamples created it; only the counts and axis
    // matter then.
    if (values) {
        for (quint64 r = 0; r < n; ++r) {
            const ScopedMapping row(input, 0, r);
            for (quint64 i = 0; i < d; ++i)
                row[i] = values(r, i);
        }
    }
    for (quint64 r = 0; r < n; ++r)
        for (const QString &column : metadataColumns)
            input->metadataValue(int(r), column) = QStringLiteral("%1-%2").arg(column).arg(r);
    input->save();
    return input;
}

void PCANodeTest::run(PCANode &node, const Matrix &input)
{
    // Start before input, since the node ignores input before it starts; waiting makes the whole
    // run, including cache writes, finish here.
    node.computationStarted();
    node.input(input);
    QThreadPool::globalInstance()->waitForDone();
}

void PCANodeTest::portsAndParameter()
{
    PCANode node;
    QCOMPARE(node.inputs(), QStringList{"1input(Matrix)"});
    QCOMPARE(node.outputs(), (QStringList{"2outputLoadings(Matrix)", "2outputData(Matrix)"}));
    const QVector<libsgraph::PortGroup> groups = node.portGroups();
    // Four groups: the input, the loadings, the scored data, and the components parameter.
    QCOMPARE(groups.size(), 4);
    QCOMPARE(groups.at(0).inputs, QStringList{"1input(Matrix)"});
    QCOMPARE(groups.at(0).inputInfo.value("input").toMap().value("name").toString(),
             QStringLiteral("Input dataset"));
    QCOMPARE(groups.at(1).outputs, QStringList{"2outputLoadings(Matrix)"});
    QVERIFY(groups.at(1).outputInfo.value("outputLoadings").toMap().value("description")
                .toString().endsWith("withdrawn variance)"));
    QCOMPARE(groups.at(2).properties.at(0).value("title").toString(), QStringLiteral("Scored data"));
    const QVariantMap components = groups.at(3).properties.at(0);
    QCOMPARE(components.value("name").toString(), QStringLiteral("components"));
    QCOMPARE(components.value("title").toString(), QStringLiteral("PCs in metadata"));
    // Components defaults to 5 within a range of 1 to 100.
    QCOMPARE(components.value("value").toLongLong(), 5);
    QCOMPARE(components.value("min").toLongLong(), 1);
    QCOMPARE(components.value("max").toLongLong(), 100);
    QCOMPARE(QString(PCANode::staticMetaObject.className()), QStringLiteral("PCANode"));
}

void PCANodeTest::confirmationLimits_data()
{
    QTest::addColumn<quint64>("samples");
    QTest::addColumn<quint64>("wavelengths");
    QTest::addColumn<bool>("asked");

    // 100 × 10000 is exactly 1,000,000 and is not asked about, 100 × 10001 is 1,000,100 and is;
    // 10001 × 1 is asked about despite its small product, so the spectrum count alone can make an
    // input large.
    QTest::newRow("100 x 10000, exactly a million") << quint64(100) << quint64(10000) << false;
    QTest::newRow("100 x 10001") << quint64(100) << quint64(10001) << true;
    QTest::newRow("10001 x 1") << quint64(10001) << quint64(1) << true;
    QTest::newRow("1001 x 1000") << quint64(1001) << quint64(1000) << true;
    QTest::newRow("10000 x 100") << quint64(10000) << quint64(100) << false;
}

void PCANodeTest::confirmationLimits()
{
    QFETCH(quint64, samples);
    QFETCH(quint64, wavelengths);
    QFETCH(bool, asked);

    QCOMPARE(PCANode::isLargeInput(samples, wavelengths), asked);
    // Stopping at the first check spares computing the large inputs; the question comes before,
    // and the default answer declines anyway.
    InterruptedPCANode node(1, InterruptedPCANode::Stop); // no need to compute it all
    attach(node);
    run(node, makeInput("limits", samples, wavelengths));
    // Exactly one question for a large input, none otherwise.
    QCOMPARE(m_user.asked.size(), asked ? 1 : 0);
}

void PCANodeTest::questionTextAndTitle()
{
    PCANode node;
    attach(node);
    // 20000 spectra make the input large; the check is on the exact title and text the user sees.
    run(node, makeInput("large", 20000, 500));
    QCOMPARE(m_user.asked,
             QStringList{"Confirmation: You are going to compute PCA from 20000 spectras with each "
                         "containing 500 variables, it will take significant amount of time. Dou "
                         "you wish to continue?"});
}

void PCANodeTest::answeringNoOnlyInforms()
{
    PCANode node;
    attach(node);
    Recorder recorder(node);
    const Matrix input = makeInput("large", 10001, 1);
    node.computationStarted();
    // The spy starts after computationStarted, so it counts only progress reported once the input
    // arrives.
    QSignalSpy progress(&node, &PCANode::progressChanged);
    node.input(input);
    QThreadPool::globalInstance()->waitForDone();
    // Declining yields only this info, no progress, and no cached file.
    QCOMPARE(recorder.lines(), QStringList{"info Computation aborted"});
    QCOMPARE(progress.count(), 0);
    QVERIFY(cacheFiles().isEmpty());
}

void PCANodeTest::largeInputFullyCachedAsksNothing()
{
    // Values r % 7 vary between spectra; 10001 spectra make the input large, and the answer is set
    // to yes so it is computed.
    const Matrix input = makeInput("large", 10001, 1, [](quint64 r, quint64) { return float(r % 7); });
    PCANode node;
    attach(node);
    m_user.answer = true;
    run(node, input);
    QCOMPARE(m_user.asked.size(), 1);
    const QStringList stored = cacheFiles();
    // A full run stores four datasets in the cache.
    QCOMPARE(stored.size(), 4);

    PCANode again;
    attach(again);
    Recorder recorder(again);
    run(again, input);
    // A second node on the same input asks nothing, since every result is already cached, and
    // emits both outputs without writing files.
    QCOMPARE(m_user.asked.size(), 1);
    QCOMPARE(recorder.lines(), (QStringList{"outputLoadings", "outputData"}));
    QCOMPARE(cacheFiles(), stored);
    // A cache hit still ends with progress 1.0 and the node no longer running.
    QCOMPARE(again.computationProgress(), 1.0);
    QVERIFY(!again.isRunning());
}

void PCANodeTest::inputBeforeStartIsIgnored()
{
    PCANode node;
    attach(node);
    Recorder recorder(node);
    // Before computationStarted the input is dropped: nothing is emitted or stored.
    node.input(makeInput("small", 3, 2, [](quint64 r, quint64 i) { return float(r * i); }));
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(recorder.lines().isEmpty());
    QVERIFY(cacheFiles().isEmpty());

    // Nor while disabled.
    node.computationStarted();
    // Disabling after the start also drops the input.
    node.disable();
    node.input(makeInput("small2", 3, 2));
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(recorder.lines().isEmpty());
}

void PCANodeTest::guessedHeadersAndValueChanges()
{
    PCANode node;
    Recorder recorder(node);
    // Each call to valueChanged emits guessed loadings and data headers, the data header null with
    // no input header yet, then valuesChanged with old and new value; repeating 7 still emits,
    // "other" emits nothing.
    node.valueChanged("components", 7);
    node.valueChanged("components", 7);
    node.valueChanged("other", 3);
    node.valueChanged("components", "many");
    // "many" does not convert to a number, so components() reads 0.
    QCOMPARE(node.components(), 0u);
    node.setEmitValueChanges(false);
    // With value changes not emitted, the headers are still guessed but valuesChanged is not sent.
    node.valueChanged("components", 2);

    const QString loadings = "loadingsHeader component,eigenvalue,variance,mean";
    QCOMPARE(recorder.lines(),
             (QStringList{loadings, "dataHeader null", "valuesChanged components 5 7",
                          loadings, "dataHeader null", "valuesChanged components 7 7",
                          loadings, "dataHeader null", "valuesChanged components 7 many",
                          loadings, "dataHeader null"}));
}

void PCANodeTest::guessedInputHeader()
{
    PCANode node;
    node.valueChanged("components", 2);
    Recorder recorder(node);
    MatrixHeader header = MatrixHeader::create();
    header->metadata.columnIndex("name");
    // columnIndex creates a missing column, as the key check at the end shows.
    header->metadata.columnIndex("PC1_score");

    // With components 2, the guessed data header keeps name and PC1_score and adds only PC2_score;
    // the same object again emits nothing, and a null header gives a null data header.
    node.guessedInputHeader(header);
    node.guessedInputHeader(header); // the same object: nothing
    node.guessedInputHeader(MatrixHeader());
    const QString loadings = "loadingsHeader component,eigenvalue,variance,mean";
    QCOMPARE(recorder.lines(), (QStringList{loadings, "dataHeader name,PC1_score,PC2_score",
                                            loadings, "dataHeader null"}));
    // The input header itself is left as it was.
    QCOMPARE(header->metadata.keys(), (QStringList{"name", "PC1_score"}));
}

// Known answer for one input: the spectra, every eigenvalue, and the known directions with the
// scores along them.
struct Expected
{
    QVector<QVector<double>> spectra;
    QVector<double> eigenvalues;      // all k
    QVector<QVector<double>> loadings; // known directions, largest first
    QVector<QVector<double>> scores;   // per known direction, one per spectrum
};
Q_DECLARE_METATYPE(Expected)

void PCANodeTest::numbersAgreeWithIndependentResults_data()
{
    QTest::addColumn<Expected>("expected");

    // Spectra made of known orthonormal directions around a mean; see the
    // PCA trainer's test for how these numbers follow.
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
    Expected tall;
    // Eigenvalues here are the sum of squared scores divided by the spectrum count: 8 / 4 = 2.0
    // and 2 / 4 = 0.5.
    const QVector<QVector<double>> tallScores{{2, 0, -2, 0}, {0, 1, 0, -1}};
    tall.loadings = {{c, s}, {-s, c}};
    tall.eigenvalues = {2.0, 0.5};
    tall.scores = tallScores;
    // Each spectrum is the mean (5, 3) plus score one along (c, s) and score two along (-s, c).
    for (int r = 0; r < 4; ++r)
        tall.spectra << QVector<double>{5 + tallScores[0][r] * c - tallScores[1][r] * s,
                                        3 + tallScores[0][r] * s + tallScores[1][r] * c};
    QTest::newRow("n >= d") << tall;

    Expected wide;
    // Three spectra of four wavelengths around the mean (1, 2, 3, 4); 18 / 3 = 6 and 6 / 3 = 2,
    // and three centred spectra leave a third eigenvalue of 0.
    wide.loadings = {{0.5, 0.5, 0.5, 0.5}, {0.5, -0.5, 0.5, -0.5}};
    wide.eigenvalues = {6.0, 2.0, 0.0};
    wide.scores = {{3, -3, 0}, {1, 1, -2}};
    for (int r = 0; r < 3; ++r) {
        QVector<double> spectrum{1, 2, 3, 4};
        for (int i = 0; i < 4; ++i)
            spectrum[i] += wide.scores[0][r] * wide.loadings[0][i] + wide.scores[1][r] * wide.loadings[1][i];
        wide.spectra << spectrum;
    }
    QTest::newRow("n < d") << wide;
}

void PCANodeTest::numbersAgreeWithIndependentResults()
{
    QFETCH(Expected, expected);
    const quint64 n = quint64(expected.spectra.size());
    const quint64 d = quint64(expected.spectra.first().size());
    // k is the smaller of spectra and wavelengths in both rows: 2 for 4 × 2, 3 for 3 × 4.
    const quint64 k = quint64(expected.eigenvalues.size());
    const Matrix input = makeInput("numbers", n, d, [&](quint64 r, quint64 i) {
        return float(expected.spectra[int(r)][int(i)]);
    });

    PCANode node;
    attach(node);
    Recorder recorder(node);
    run(node, input);
    QCOMPARE(recorder.lines(), (QStringList{"outputLoadings", "outputData"}));

    // Eigenvalues and their percentages.
    const Matrix eigenvalues = node.eigenvalues();
    // Eigenvalues form one row of k values, calibrated 0, 1, 2 and so on.
    QCOMPARE(eigenvalues->samples(), 1u);
    QCOMPARE(eigenvalues->wavelengths(), k);
    const QVector<float> eigenvalueRow = rowOf(eigenvalues, 0);
    double total = 0;
    for (double value : expected.eigenvalues)
        total += value;
    double percentSum = 0;
    for (quint64 c = 0; c < k; ++c) {
        QVERIFY2(near(eigenvalueRow[int(c)], expected.eigenvalues[int(c)]),
                 qPrintable(QString::number(eigenvalueRow[int(c)])));
        // Percent is eigenvalue over total times 100: in the tall case 2 / 2.5 gives 80 and 0.5 /
        // 2.5 gives 20.
        QVERIFY(near(node.variancePercent()[int(c)], expected.eigenvalues[int(c)] / total * 100, 1e-4));
        percentSum += node.variancePercent()[int(c)];
        QCOMPARE(eigenvalues->calibration()[c], float(c));
    }
    QVERIFY(near(percentSum, 100.0));

    // Loadings: the known directions up to their signs, on the input's axis.
    const Matrix loadings = node.loadings();
    // Loadings are k × d on the input's wavelength axis.
    QCOMPARE(loadings->samples(), k);
    QCOMPARE(loadings->wavelengths(), d);
    QCOMPARE(loadings->metadata().keys(), (QStringList{"component", "eigenvalue", "variance", "mean"}));
    for (quint64 i = 0; i < d; ++i)
        QCOMPARE(loadings->calibration()[i], input->calibration()[i]);

    const Matrix scores = node.scores();
    // Scores are k × n: one row per component, one value per spectrum.
    QCOMPARE(scores->samples(), k);
    QCOMPARE(scores->wavelengths(), n);
    // The score metadata lists its keys in another order than the loadings.
    QCOMPARE(scores->metadata().keys(), (QStringList{"component", "mean", "variance", "eigenvalue"}));
    for (quint64 c = 0; c < k; ++c) {
        const QVector<float> loading = rowOf(loadings, c);
        const QVector<float> score = rowOf(scores, c);
        QCOMPARE(scores->metadataValue(int(c), "component").toULongLong(), c + 1);
        QCOMPARE(loadings->metadataValue(int(c), "component").toULongLong(), c + 1);
        QCOMPARE(loadings->metadataValue(int(c), "mean"), scores->metadataValue(int(c), "mean"));

        // Scores are centred: each component's scores sum to zero.
        double sum = 0;
        for (float value : score)
            sum += value;
        QVERIFY2(std::abs(sum) < 1e-5, qPrintable(QString::number(sum)));

        // "mean" is the projection of the mean spectrum on the loading.
        double meanProjection = 0;
        for (quint64 i = 0; i < d; ++i) {
            double mean = 0;
            for (const QVector<double> &spectrum : expected.spectra)
                mean += spectrum[int(i)] / double(n);
            meanProjection += mean * loading[int(i)];
        }
        QVERIFY(near(scores->metadataValue(int(c), "mean").toDouble(), meanProjection));

        // Only the known directions are compared; the wide case's zero-eigenvalue component has no
        // fixed direction.
        if (c >= quint64(expected.loadings.size()))
            continue;
        double dot = 0;
        for (quint64 i = 0; i < d; ++i)
            dot += loading[int(i)] * expected.loadings[int(c)][int(i)];
        // A PCA direction's sign is arbitrary, so |dot| = 1 shows the same line, and the sign then
        // flips the expected scores.
        QVERIFY2(near(std::abs(dot), 1.0), qPrintable(QString::number(dot)));
        const double sign = dot > 0 ? 1.0 : -1.0;
        for (quint64 r = 0; r < n; ++r)
            QVERIFY2(near(score[int(r)], sign * expected.scores[int(c)][int(r)]),
                     qPrintable(QStringLiteral("component %1 spectrum %2: %3").arg(c).arg(r).arg(score[int(r)])));
    }

    // The scored data: the input's spectra with the score columns.
    const Matrix output = recorder.output;
    QCOMPARE(output->samples(), n);
    for (quint64 r = 0; r < n; ++r) {
        QCOMPARE(rowOf(output, r), rowOf(input, r));
        // The scored data holds at most five score columns, the default component count, even when
        // k is larger.
        for (quint64 c = 0; c < std::min<quint64>(k, 5); ++c)
            QCOMPARE(output->metadataValue(int(r), QStringLiteral("PC%1_score").arg(c + 1)).toFloat(),
                     rowOf(scores, c)[int(r)]);
    }
}

void PCANodeTest::scoredDataKeepsInputMetadataFirst()
{
    // Sine values over 8 spectra of 6 wavelengths give k = 6, enough for all five default score
    // columns.
    const Matrix input = makeInput("meta", 8, 6, [](quint64 r, quint64 i) { return float(std::sin(r * 3 + i)); },
                                   {"name", "group"});
    PCANode node;
    attach(node);
    Recorder recorder(node);
    run(node, input);
    const Matrix output = recorder.output;
    QVERIFY(output);
    // Input metadata columns come first, then the score columns.
    QCOMPARE(output->metadata().keys(),
             (QStringList{"name", "group", "PC1_score", "PC2_score", "PC3_score", "PC4_score", "PC5_score"}));
    QCOMPARE(output->metadataValue(3, "group").toString(), QStringLiteral("group-3"));
    for (quint64 i = 0; i < 6; ++i)
        QCOMPARE(output->calibration()[i], input->calibration()[i]);
    // Scores are stored as float values in the metadata.
    QCOMPARE(output->metadataValue(0, "PC1_score").userType(), int(QMetaType::Float));
}

void PCANodeTest::changingComponentsRefillsOnlyScoredData()
{
    const Matrix input = makeInput("c", 10, 4, [](quint64 r, quint64 i) { return float((r * 7 + i * i) % 5); });
    PCANode node;
    attach(node);
    Recorder recorder(node);
    run(node, input);
    const QString loadings = node.loadings()->metadataFileName();
    const QString scores = node.scores()->metadataFileName();
    const QString firstOutput = recorder.output->metadataFileName();
    // One run stores four datasets.
    QCOMPARE(cacheFiles().size(), 4);

    // Changing components and running again reuses the cached loadings and scores and stores only
    // new scored data: five files.
    node.valueChanged("components", 2);
    run(node, input);
    QCOMPARE(node.loadings()->metadataFileName(), loadings);
    QCOMPARE(node.scores()->metadataFileName(), scores);
    QVERIFY(recorder.output->metadataFileName() != firstOutput);
    QCOMPARE(cacheFiles().size(), 5); // only the new scored data
    // The input had no metadata columns, so only the two score columns remain.
    QCOMPARE(recorder.output->metadata().keys(), (QStringList{"PC1_score", "PC2_score"}));
    for (quint64 r = 0; r < 10; ++r)
        QCOMPARE(recorder.output->metadataValue(int(r), "PC2_score").toFloat(), rowOf(node.scores(), 1)[int(r)]);
}

void PCANodeTest::moreComponentsThanThePcaYields()
{
    // 3 spectra of 8 wavelengths give k = 3, so asking for 9 yields three score columns with no
    // error or info.
    const Matrix input = makeInput("few", 3, 8, [](quint64 r, quint64 i) { return float(r * r + i); });
    PCANode node;
    attach(node);
    node.valueChanged("components", 9);
    Recorder recorder(node);
    run(node, input);
    QCOMPARE(recorder.lines(), (QStringList{"outputLoadings", "outputData"}));
    QCOMPARE(recorder.output->metadata().keys(), (QStringList{"PC1_score", "PC2_score", "PC3_score"}));
}

void PCANodeTest::stopDuringRunKeepsPreviousResults()
{
    const Matrix first = makeInput("first", 6, 3, [](quint64 r, quint64 i) { return float(r + i * r); });
    const Matrix second = makeInput("second", 6, 3, [](quint64 r, quint64 i) { return float(r * i + 1); });
    for (int at : {1, 3, 6}) {
        // With a check count of 1000, the QVERIFY below requires this run to finish with loadings.
        InterruptedPCANode node(1000, InterruptedPCANode::Stop);
        attach(node);
        run(node, first);
        const Matrix loadings = node.loadings();
        QVERIFY(loadings);
        const QStringList stored = cacheFiles();

        InterruptedPCANode stopping(at, InterruptedPCANode::Stop);
        attach(stopping);
        Recorder recorder(stopping);
        // Running first is a cache hit; the second input is then stopped at the at-th check
        // counted over both runs, and emits nothing.
        run(stopping, first); // a cache hit: the previous results
        run(stopping, second);
        QCOMPARE(recorder.lines(), (QStringList{"outputLoadings", "outputData"}));
        // The node keeps the loadings of the first input after the stop.
        QCOMPARE(stopping.loadings()->metadataFileName(), loadings->metadataFileName());
        // The stopped run must leave no partial datasets in the cache.
        QCOMPARE(cacheFiles(), stored); // the stopped fill left nothing behind
        QVERIFY(!stopping.isRunning());
    }
}

void PCANodeTest::pointerExceptionIsReportedAndFreed()
{
    // Throws at the second check of the run.
    InterruptedPCANode node(2, InterruptedPCANode::ThrowPointer);
    attach(node);
    Recorder recorder(node);
    run(node, makeInput("p", 5, 3, [](quint64 r, quint64 i) { return float(r ^ i); }));
    // The exception's text becomes the single error line, and nothing is cached.
    QCOMPARE(recorder.lines(), QStringList{"error File can not be resized"});
    QVERIFY(cacheFiles().isEmpty());
}

void PCANodeTest::unusableInputsAreReported_data()
{
    QTest::addColumn<int>("samples"); // -1: a null dataset; -2: counts beyond its data file; -3: a NaN
    QTest::addColumn<bool>("withService");
    QTest::addColumn<QString>("message"); // a part of it

    QTest::newRow("a value that is not a number")
        << -3 << true << "The input holds a value that is not a finite number (spectrum 3, wavelength 2).";
    QTest::newRow("counts beyond the data file")
        << -2 << true
        << "damaged.qvi can not be used: its counts (9223372036854775808 samples, 3 wavelengths) need";
    QTest::newRow("null dataset") << -1 << true << "PCA needs an input dataset, but none was given.";
    QTest::newRow("one spectrum") << 1 << true << "PCA needs at least two spectra, but the input has 1.";
    QTest::newRow("no spectra") << 0 << true << "PCA needs at least two spectra, but the input has 0.";
    QTest::newRow("no cache service") << 4 << false << "No interface 'class MatrixCache' was registered.";
}

void PCANodeTest::unusableInputsAreReported()
{
    QFETCH(int, samples);
    QFETCH(bool, withService);
    QFETCH(QString, message);

    // Holds no MatrixCache, for the row that runs without the service.
    DIContainer bare;
    PCANode node;
    node.setDependencyInjector(withService ? &m_container : &bare);
    Recorder recorder(node);
    // Stays null for -1, so the node receives no dataset.
    Matrix input;
    if (samples >= 0)
        input = makeInput("u", quint64(samples), 3);
    if (samples == -3)
        input = makeInput("nan", 5, 3, [](quint64 r, quint64 i) { return r == 2 && i == 1 ? NAN : float(r + i); });
    if (samples == -2) {
        // Makes a valid dataset, then overwrites its metadata file with counts far larger than its
        // data file holds, and opens it read-only.
        makeInput("damaged", 3, 3);
        QFile metadata(m_inputDir->filePath("damaged.qvi"));
        QVERIFY(metadata.open(QIODevice::WriteOnly | QIODevice::Truncate));
        metadata.write(R"({"samples": 9223372036854775807, "wavelengths": 3})");
        metadata.close();
        input = Matrix(m_inputDir->filePath("damaged.qvi"), DataFile::ReadOnly);
    }
    run(node, input);
    const QStringList lines = recorder.lines();
    QCOMPARE(lines.size(), 1);
    // Every unusable input gives one error line and stores nothing.
    QVERIFY2(lines.first().startsWith("error ") && lines.first().contains(message), qPrintable(lines.first()));
    QVERIFY(cacheFiles().isEmpty());
}

QTEST_GUILESS_MAIN(PCANodeTest)
#include "pcanodetest.moc"
