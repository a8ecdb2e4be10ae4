// SPDX-License-Identifier: BSD-3-Clause
// Calculate PCA streamed from its input under a small memory budget gives the
// numbers of the in-memory computation on the same input.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "datasetvalues.h"
#include "framework/iuserinteractor.h"
#include "framework/memorybudget.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

// Answers yes to every question the node asks.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// One per run: messages are appended under the mutex, while loadings and scored keep the last
// matrix emitted.
struct Results
{
    std::mutex mutex;
    QStringList messages;
    Matrix loadings, scored;
};

} // namespace

class StreamingPcaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }
    void streamedEqualsInMemory_data();
    void streamedEqualsInMemory();
    void fewerSpectraThanWavelengthsStayInMemory();
    void budgetsParse_data();
    void budgetsParse();

private:
    Matrix makeInput(quint64 n, quint64 d);
    std::shared_ptr<Results> run(const Matrix &input, quint64 budget, const QString &cacheName);

    std::unique_ptr<QTemporaryDir> m_dir;
    Yes m_user;
};

void StreamingPcaTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

// Column i has mean 5 + 0.1·i and noise spread 1 + 0.5·(d − i). For d = 30 that runs from 16 at
// column 0 down to 1.5 at column 29. The file name carries n and d, so inputs of different sizes
// do not overwrite each other.
Matrix StreamingPcaTest::makeInput(quint64 n, quint64 d)
{
    // Independent columns of clearly different spreads around different
    // means: every eigenvalue stands apart, so every eigenvector is defined.
    Matrix m(m_dir->filePath(QStringLiteral("input-%1x%2").arg(n).arg(d)), DataFile::ReadWrite);
    m->setWavelengths(d);
    m->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        m->calibration()[i] = float(1000 + 2 * i);
    // A fixed seed makes the input the same on every run of the test.
    std::mt19937 random(7);
    std::normal_distribution<double> noise;
    for (quint64 r = 0; r < n; ++r) {
        const ScopedMapping row(m, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = float(5.0 + double(i) * 0.1 + noise(random) * (1.0 + 0.5 * double(d - i)));
        m->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    m->save();
    return m;
}

// Builds a new container, cache, settings and budget for each call. Each cacheName gets its own
// cache directory, so the streamed and in-memory runs are kept apart.
std::shared_ptr<Results> StreamingPcaTest::run(const Matrix &input, quint64 budget, const QString &cacheName)
{
    auto results = std::make_shared<Results>();
    Settings settings(m_dir->filePath(cacheName + ".ini"), QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", m_dir->filePath(cacheName));
    DIContainer container;
    MatrixCache cache(&container);
    // The budget is in bytes. In the callers, 1 << 40 (1 TiB) is the in-memory run, while 1 byte
    // and 1000 bytes are far below what the data needs.
    MemoryBudget memory{budget};
    container.bind<Settings>(&settings);
    container.bind<MatrixCache>(&cache);
    container.bind<IUserInteractor>(&m_user);
    container.bind<MemoryBudget>(&memory);
    PCANode node;
    node.setDependencyInjector(&container);
    // Four components, which is why PC1_score to PC4_score are compared below.
    node.valueChanged("components", 4);
    QObject::connect(&node, &PCANode::outputLoadings, [results](Matrix m) { results->loadings = m; });
    QObject::connect(&node, &PCANode::outputData, [results](Matrix m) { results->scored = m; });
    QObject::connect(&node, &PCANode::info, [results](QString text) {
        std::lock_guard<std::mutex> lock(results->mutex);
        results->messages << text;
    });
    QObject::connect(&node, &PCANode::error, [results](QString text) {
        std::lock_guard<std::mutex> lock(results->mutex);
        results->messages << "error " + text;
    });
    node.computationStarted();
    node.input(input);
    QThreadPool::globalInstance()->waitForDone();
    return results;
}

void StreamingPcaTest::streamedEqualsInMemory_data()
{
    QTest::addColumn<quint64>("n");
    QTest::addColumn<quint64>("d");
    // 40,000 rows are more than one block, so accumulation across blocks is tested.
    QTest::newRow("many blocks") << quint64(40000) << quint64(30); // blocks of 34952 rows
    // Many spectra and nearly as many wavelengths.
    QTest::newRow("square-ish") << quint64(300) << quint64(250);
}

void StreamingPcaTest::streamedEqualsInMemory()
{
    QFETCH(quint64, n);
    QFETCH(quint64, d);
    const Matrix input = makeInput(n, d);
    const auto memory = run(input, quint64(1) << 40, "in-memory");
    const auto streamed = run(input, 1, "streamed");
    QCOMPARE(memory->messages, QStringList());
    QCOMPARE(streamed->messages, QStringList());
    QVERIFY(memory->loadings && streamed->loadings && memory->scored && streamed->scored);

    // Eigenvalues within 1e-10 of each other.
    const QVector<double> a = metadataColumn(memory->loadings, "eigenvalue"), b = metadataColumn(streamed->loadings, "eigenvalue");
    QCOMPARE(a.size(), int(d));
    QCOMPARE(b.size(), int(d));
    for (int c = 0; c < a.size(); ++c)
        QVERIFY2(std::abs(a[c] - b[c]) <= 1e-10 * a[0], qPrintable(QStringLiteral("%1: %2 vs %3").arg(c).arg(a[c]).arg(b[c])));

    // The loadings point the same way (they are stored as floats: the cosine
    // of the stored rows, in doubles, is 1 to float rounding).
    const std::vector<float> la = allIntensities(memory->loadings), lb = allIntensities(streamed->loadings);
    for (quint64 c = 0; c < d; ++c) {
        double dot = 0, na = 0, nb = 0;
        for (quint64 i = 0; i < d; ++i) {
            dot += double(la[c * d + i]) * lb[c * d + i];
            na += double(la[c * d + i]) * la[c * d + i];
            nb += double(lb[c * d + i]) * lb[c * d + i];
        }
        // The threshold 1 − 1e-12 also rules out a cosine near −1, so both runs must orient each
        // loading the same way.
        const double cosine = dot / std::sqrt(na * nb);
        // A component whose eigenvalue is within 1e-9·a[0] of the previous one is exempt, because
        // such a pair only fixes a plane, not a direction.
        QVERIFY2(cosine > 1 - 1e-12 || (c > 0 && std::abs(a[int(c)] - a[int(c) - 1]) < 1e-9 * a[0]),
                 qPrintable(QStringLiteral("component %1: cos %2").arg(c + 1).arg(cosine, 0, 'g', 17)));
    }

    // The scores to float rounding, and the intensities copied exactly.
    for (int j = 1; j <= 4; ++j) {
        const QString name = QStringLiteral("PC%1_score").arg(j);
        const QVector<double> sa = metadataColumn(memory->scored, name), sb = metadataColumn(streamed->scored, name);
        // The tolerance is 1e-6 of the largest in-memory score magnitude for that component.
        double scale = 0;
        for (double v : sa)
            scale = std::max(scale, std::abs(v));
        for (int r = 0; r < sa.size(); ++r)
            QVERIFY2(std::abs(sa[r] - sb[r]) <= 1e-6 * scale, qPrintable(QStringLiteral("%1 of %2").arg(name).arg(r)));
    }
    // The scored output must carry the input intensities bit for bit.
    QVERIFY(allIntensities(memory->scored) == allIntensities(streamed->scored));
}

void StreamingPcaTest::fewerSpectraThanWavelengthsStayInMemory()
{
    // 20 spectra of 60 wavelengths with a 1000-byte budget.
    const Matrix input = makeInput(20, 60);
    const auto result = run(input, 1000, "small");
    // Exactly one message, and not an error: the info line explaining why the computation stayed
    // in memory.
    QCOMPARE(result->messages.size(), 1);
    QVERIFY2(result->messages.first().startsWith("PCA of 20 spectra of 60 wavelengths (fewer spectra than "
                                                 "wavelengths) is computed in memory and needs about"),
             qPrintable(result->messages.first()));
    QVERIFY(result->loadings && result->scored);
    // 20 loading rows, one per spectrum, not 60, unlike the d rows of the streamed case.
    QCOMPARE(result->loadings->samples(), quint64(20));
}

void StreamingPcaTest::budgetsParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("bytes"); // -1: refused
    // Units are binary and case-insensitive, with an optional B. "1.5g" gives 1536 MiB and a bare
    // number counts bytes.
    QTest::newRow("gigabytes") << "2G" << qint64(2) * 1024 * 1024 * 1024;
    QTest::newRow("fraction") << "1.5g" << qint64(1536) * 1024 * 1024;
    QTest::newRow("megabytes with B") << "512MB" << qint64(512) * 1024 * 1024;
    QTest::newRow("bytes") << "1000" << qint64(1000);
    QTest::newRow("words") << "a lot" << qint64(-1);
    // Zero, negative and non-numeric budgets are refused.
    QTest::newRow("zero") << "0" << qint64(-1);
    QTest::newRow("negative") << "-1G" << qint64(-1);
}

void StreamingPcaTest::budgetsParse()
{
    QFETCH(QString, text);
    QFETCH(qint64, bytes);
    const std::optional<quint64> parsed = MemoryBudget::parse(text);
    // A refusal (std::nullopt) is mapped to −1 to match the data column.
    QCOMPARE(parsed ? qint64(*parsed) : qint64(-1), bytes);
}

QTEST_GUILESS_MAIN(StreamingPcaTest)
#include "streamingpcatest.moc"
