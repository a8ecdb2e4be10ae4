// SPDX-License-Identifier: BSD-3-Clause
// Kennard–Stone and DUPLEX on points small enough to follow by hand, the
// random draw's repeatability, the test sizes refused, and the Split
// Spectra node: its sets hold the right spectra with their metadata, come
// from the cache the second time, and distances on scores work.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/settings.h"
#include "nodes/splitnode.h"
#include "sampling/samplesplit.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <mutex>

namespace {

// Turns per-row flags into the ascending indices of the rows flagged true, so a split can be
// compared with a short list; for example, flags false, true, false, false, true, false give 1 and
// 4, and no flags give an empty list.
std::vector<quint64> testRowsOf(const std::vector<bool> &test)
{
    std::vector<quint64> rows;
    for (size_t i = 0; i < test.size(); ++i)
        if (test[i])
            rows.push_back(i);
    return rows;
}

// Gathers what one run of the node reports. The handlers run in whichever thread emits, and split
// waits on the global thread pool, so reports may come from worker threads; the mutex guards both
// containers. The handlers share it through a shared_ptr.
struct Collected
{
    std::mutex mutex;
    QStringList messages;
    QMap<QString, Matrix> outputs;
};

} // namespace

// QTest::addColumn and QFETCH can only carry types known to the meta-type system, so both vector
// types are declared here.
Q_DECLARE_METATYPE(std::vector<double>)
Q_DECLARE_METATYPE(std::vector<quint64>)

class SampleSplitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void byHand_data();
    void byHand();
    void kennardStoneStartsWithTheFarthestPair();
    void randomIsRepeatable();
    void testSizes_data();
    void testSizes();
    void node();

private:
    std::shared_ptr<Collected> split(const Matrix &input, const QString &method, const QString &test, int components);

    // Holds the settings file, the cache directory and the input matrix file, all removed with the
    // test object.
    QTemporaryDir m_dir;
    // Created in node() and handed to m_container as raw pointers, so these owners must outlive
    // every use of the container.
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    DIContainer m_container;
};

void SampleSplitTest::byHand_data()
{
    QTest::addColumn<std::vector<double>>("points");
    QTest::addColumn<int>("method");
    QTest::addColumn<quint64>("testCount");
    QTest::addColumn<std::vector<quint64>>("expected");
    // Kennard–Stone on 0 1 2 5 9 10: 0 and 10 first; 5 is 5 from both, then
    // 2 is 2 from its nearest (0 and 5 are 2 and 3 away); 1 and 9 are left.
    QTest::newRow("kennard-stone") << std::vector<double>{0, 1, 2, 5, 9, 10} << int(SampleSplit::Method::KennardStone)
                                   << quint64(2) << std::vector<quint64>{1, 4};
    // DUPLEX on 0 1 2 3 5 8 9 10: 0, 10 to calibration, 1, 9 (the farthest
    // of the rest) to test; calibration takes 5 (5 from 0 and 10), test
    // then 3 (2 from 1, where 2 and 8 are 1 from 1 and 9).
    QTest::newRow("duplex") << std::vector<double>{0, 1, 2, 3, 5, 8, 9, 10} << int(SampleSplit::Method::Duplex)
                            << quint64(3) << std::vector<quint64>{1, 3, 6};
    // Two coordinates: the corners of a square and its centre. The farthest
    // pair is the first diagonal (ties go to the earlier pair), then the
    // other corners, each 2 from the nearest chosen; the centre is left.
    QTest::newRow("kennard-stone in 2-d") << std::vector<double>{0, 0, 2, 0, 0, 2, 2, 2, 1, 1}
                                          << int(SampleSplit::Method::KennardStone) << quint64(1)
                                          << std::vector<quint64>{4};
}

void SampleSplitTest::byHand()
{
    QFETCH(std::vector<double>, points);
    QFETCH(int, method);
    QFETCH(quint64, testCount);
    QFETCH(std::vector<quint64>, expected);
    // Only the row whose tag ends in "2-d" reads its values as pairs of coordinates; for example,
    // its 10 values give p = 2 and n = 5 points, while the others are one coordinate per point.
    const quint64 p = QByteArray(QTest::currentDataTag()).endsWith("2-d") ? 2 : 1;
    const quint64 n = points.size() / p;
    // The seed 0 is passed only because choose takes one; these rows check that the deterministic
    // methods give exactly the rows worked out by hand.
    const std::vector<bool> test = SampleSplit::choose(points, n, p, testCount, SampleSplit::Method(method), 0);
    QCOMPARE(testRowsOf(test), expected);
}

void SampleSplitTest::kennardStoneStartsWithTheFarthestPair()
{
    // With all but two in the test set, the calibration set is the farthest
    // pair, whatever the order of the points.
    std::vector<double> points{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, -2};
    // Reads the 12 values as 6 points of 2 coordinates; a test set of 4 leaves 2 for calibration.
    const std::vector<bool> test = SampleSplit::choose(points, 6, 2, 4, SampleSplit::Method::KennardStone, 0);
    double farthest = 0;
    std::pair<quint64, quint64> pair;
    for (quint64 i = 0; i < 6; ++i)
        for (quint64 j = i + 1; j < 6; ++j) {
            // Squared distances keep the order of true distances, and the strict comparison keeps
            // the first pair on a tie. Here (5, 9) and (5, -2) are 121 apart, more than any other
            // pair, so that pair is rows 2 and 5.
            const double d = std::pow(points[i * 2] - points[j * 2], 2) + std::pow(points[i * 2 + 1] - points[j * 2 + 1], 2);
            if (d > farthest) {
                farthest = d;
                pair = {i, j};
            }
        }
    // Every row except the farthest pair must be in the test set.
    for (quint64 i = 0; i < 6; ++i)
        QCOMPARE(test[i], i != pair.first && i != pair.second);
}

void SampleSplitTest::randomIsRepeatable()
{
    // The random draw uses no coordinates, so it gets an empty point list with p = 0; only n, the
    // count and the seed matter.
    const std::vector<bool> once = SampleSplit::choose({}, 100, 0, 25, SampleSplit::Method::Random, 7);
    QCOMPARE(testRowsOf(once).size(), size_t(25));
    // The same seed must give the same flags, while seed 8 must give a different set of 25 from
    // the same 100.
    QCOMPARE(SampleSplit::choose({}, 100, 0, 25, SampleSplit::Method::Random, 7), once);
    QVERIFY(SampleSplit::choose({}, 100, 0, 25, SampleSplit::Method::Random, 8) != once);
}

void SampleSplitTest::testSizes_data()
{
    QTest::addColumn<quint64>("n");
    QTest::addColumn<double>("size");
    QTest::addColumn<qint64>("expected"); // -1: refused
    // 10 × 0.25 = 2.5 is expected to become 3; values below 1 act as fractions of n, while whole
    // numbers such as 3.0 act as counts.
    QTest::newRow("a quarter, rounded") << quint64(10) << 0.25 << qint64(3);
    QTest::newRow("a count") << quint64(10) << 3.0 << qint64(3);
    // 10 × 0.01 = 0.1 is still expected to yield one test spectrum rather than none.
    QTest::newRow("a tiny fraction takes one") << quint64(10) << 0.01 << qint64(1);
    // A test set of 9 leaves 1, fewer than the 2 that calibration needs.
    QTest::newRow("too many for calibration") << quint64(10) << 9.0 << qint64(-1);
    QTest::newRow("a fraction leaving one") << quint64(4) << 0.9 << qint64(-1);
    QTest::newRow("nothing") << quint64(10) << 0.0 << qint64(-1);
    QTest::newRow("a broken count") << quint64(10) << 2.5 << qint64(-1);
}

void SampleSplitTest::testSizes()
{
    QFETCH(quint64, n);
    QFETCH(double, size);
    QFETCH(qint64, expected);
    // A negative expectation means testCount must refuse the size by throwing
    // std::invalid_argument.
    if (expected < 0)
        QVERIFY_EXCEPTION_THROWN(SampleSplit::testCount(n, size), std::invalid_argument);
    else
        QCOMPARE(qint64(SampleSplit::testCount(n, size)), expected);
}

// Runs one fresh SplitNode on the input with the given settings and returns its errors and its
// outputs by port. The handlers are connected before input is called, so no emission is missed.
// The global pool is drained before returning, so every output has arrived.
std::shared_ptr<Collected> SampleSplitTest::split(const Matrix &input, const QString &method, const QString &test,
                                                   int components)
{
    SplitNode node;
    node.setDependencyInjector(&m_container);
    node.valueChanged("method", method);
    node.valueChanged("test", test);
    node.valueChanged("components", components);
    auto collected = std::make_shared<Collected>();
    // A direct connection runs the handler in the emitting thread; the test never runs an event
    // loop, so a queued connection would not deliver before split returns.
    connect(&node, &libsgraph::Node::error, this, [collected](QString text) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->messages << text;
    }, Qt::DirectConnection);
    // Builds one handler per port; QMap::insert replaces, so a port that emits twice keeps only
    // its last matrix.
    auto keep = [collected](const QString &port) {
        return [collected, port](Matrix m) {
            std::lock_guard<std::mutex> lock(collected->mutex);
            collected->outputs.insert(port, m);
        };
    };
    connect(&node, &SplitNode::outputCalibration, this, keep("calibration"), Qt::DirectConnection);
    connect(&node, &SplitNode::outputTest, this, keep("test"), Qt::DirectConnection);
    connect(&node, &SplitNode::outputData, this, keep("sets"), Qt::DirectConnection);
    node.computationStarted();
    node.input(input);
    QThreadPool::globalInstance()->waitForDone();
    return collected;
}

void SampleSplitTest::node()
{
    m_settings = std::make_unique<Settings>(m_dir.filePath("settings.ini"), QSettings::IniFormat);
    m_settings->setValue("Cache/directory/Basic/value", m_dir.filePath("cache"));
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    // The points of the first hand-made case as spectra along a line in 3
    // wavelengths, each named.
    const std::vector<double> positions{0, 1, 2, 5, 9, 10};
    // Row r holds positions[r] times 1, 2 and 3. All spectra lie on one line, so their distances
    // are the hand-made case's distances scaled, and the same rows, 1 and 4, should be chosen.
    Matrix input(m_dir.filePath("line"), DataFile::ReadWrite);
    input->setWavelengths(3);
    input->setSamples(6);
    for (quint64 r = 0; r < 6; ++r) {
        const ScopedMapping row(input, 0, r);
        for (quint64 j = 0; j < 3; ++j)
            row[j] = float(positions[r] * double(j + 1));
        input->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    input->save();

    // Runs once on the spectra and once on a single component's scores; with the spectra on one
    // line, one component should keep their spacing and the same split.
    for (int components : {0, 1}) {
        const auto collected = split(input, "kennard-stone", "2", components);
        QCOMPARE(collected->messages, QStringList());
        const Matrix test = collected->outputs.value("test"), calibration = collected->outputs.value("calibration");
        QCOMPARE(test->samples(), quint64(2));
        QCOMPARE(calibration->samples(), quint64(4));
        // The test set keeps the original order: s1 then s4.
        QCOMPARE(test->metadata().cell(0, test->metadata().keys().indexOf("name")).toString(), QStringLiteral("s1"));
        QCOMPARE(test->metadata().cell(1, test->metadata().keys().indexOf("name")).toString(), QStringLiteral("s4"));
        // Test row 1 is input row 4, position 9, whose third wavelength is 9 × 3 = 27.
        QCOMPARE(ScopedMapping(test, 0, 1)[2], 27.0f);
        const Matrix sets = collected->outputs.value("sets");
        // The sets output labels each of the 6 input rows with its set in a "set" column, in input
        // order.
        const int column = sets->metadata().keys().indexOf("set");
        QStringList shown;
        for (int r = 0; r < 6; ++r)
            shown << sets->metadata().cell(r, column).toString();
        QCOMPARE(shown, (QStringList{"calibration", "test", "calibration", "calibration", "test", "calibration"}));
    }
    // Repeating a run with the same input and settings must still emit all three outputs without
    // the cache creating anything new.
    const quint64 created = m_cache->createdCount();
    QCOMPARE(split(input, "kennard-stone", "2", 0)->outputs.size(), 3);
    QCOMPARE(m_cache->createdCount(), created);

    for (const auto &[method, test, components, message] :
         {std::make_tuple("nearest", "2", 0, "method \"nearest\" is not one of kennard-stone, duplex, random"),
          std::make_tuple("duplex", "5", 0, "a test set of 5 of 6 spectra leaves fewer than 2 for calibration"),
          std::make_tuple("duplex", "a few", 0, "test size \"a few\" is not a number"),
          std::make_tuple("kennard-stone", "2", 4, "6 spectra of 3 wavelengths have 3 components; scores of 4")}) {
        // Each refused run must emit no output and exactly one error containing the expected text;
        // QVERIFY2 prints the actual message if it does not.
        const auto refused = split(input, method, test, components);
        QVERIFY(refused->outputs.isEmpty());
        QCOMPARE(refused->messages.size(), 1);
        QVERIFY2(refused->messages.first().contains(message), qPrintable(refused->messages.first()));
    }
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(SampleSplitTest)
#include "samplesplittest.moc"
