// SPDX-License-Identifier: BSD-3-Clause
// chemtk-mpi on 1, 2 and 3 ranks of this machine gives the numbers of the
// Calculate PCA node on one process.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "datasetvalues.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"
#include "nodes/pcatrainer.h"
#include "engine/stagedoutputs.h"

#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>

#include <sys/stat.h>

namespace {

// Answers yes to every question, so the node never waits on a prompt during the run.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

} // namespace

class MpiPcaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sameAsOneProcess_data();
    void sameAsOneProcess();
    void refusesTooFewSpectra();
    void offsetSpectraKeepTheirScores();
    void interruptedCommitCompletes();
    void changedByteIsFound();

private:
    QString mpirun(int ranks, const QStringList &arguments, int *code, int faultAfterMoves = -1);

    // Holds every input, result and setting of the test.
    QTemporaryDir m_dir;
    Matrix m_input;
    // The single-process results: the cache's four datasets.
    Matrix m_loadings, m_eigenvalues, m_scores, m_scored;
};

// Writes a 3001 × 40 input and runs the PCA node on it in this process; its four cached datasets
// become the reference the MPI runs are measured against.
void MpiPcaTest::initTestCase()
{
#ifndef CHEMTK_MPI_BINARY
    QSKIP("chemtk-mpi was not built: no MPI was found (install libopenmpi-dev and openmpi-bin)");
#else
    // Both checks end the whole test class early, so no slot runs without the binary and mpirun.
    if (QStandardPaths::findExecutable("mpirun").isEmpty())
        QSKIP("mpirun is not installed (openmpi-bin)");
    // Independent columns of different spreads: distinct eigenvalues.
    const quint64 n = 3001, d = 40;
    m_input = Matrix(m_dir.filePath("input.qvi"), DataFile::Overwrite);
    m_input->setWavelengths(d);
    m_input->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        m_input->calibration()[i] = float(900 + 2 * i);
    std::mt19937 random(3);
    std::normal_distribution<double> noise;
    for (quint64 r = 0; r < n; ++r) {
        const ScopedMapping row(m_input, 0, r);
        for (quint64 i = 0; i < d; ++i)
            row[i] = float(2.0 + 0.05 * double(i) + noise(random) * (1.0 + 0.3 * double(d - i)));
        // Names s0 to s3000, checked later on every 97th row of the scored data.
        m_input->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r);
    }
    m_input->save();

    Settings settings(m_dir.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", m_dir.filePath("cache"));
    DIContainer container;
    MatrixCache cache(&container);
    Yes user;
    container.bind<Settings>(&settings);
    container.bind<MatrixCache>(&cache);
    container.bind<IUserInteractor>(&user);
    PCANode node;
    node.setDependencyInjector(&container);
    node.computationStarted();
    node.input(m_input);
    // The node computes on the global thread pool; the cache is read only once that work is done.
    QThreadPool::globalInstance()->waitForDone();
    for (const char *key : {"pca_eigenvectors", "pca_eigenvalues", "pca_scores", "pca_output:5"})
        QVERIFY(cache.contains(m_input, QString::fromLatin1(key)));
    // The creators are empty, so these calls are only meant to fetch the entries checked above.
    m_loadings = cache.getOrCreate(m_input, QStringLiteral("pca_eigenvectors"), [](Matrix) {});
    m_eigenvalues = cache.getOrCreate(m_input, QStringLiteral("pca_eigenvalues"), [](Matrix) {});
    m_scores = cache.getOrCreate(m_input, QStringLiteral("pca_scores"), [](Matrix) {});
    m_scored = cache.getOrCreate(m_input, QStringLiteral("pca_output:5"), [](Matrix) {});
#endif
}

// Runs chemtk-mpi under mpirun on the given number of ranks and returns its standard output
// followed by its error output; *code is the exit code, −1 after a timeout, −2 after a crash, −3
// when the binary was not built.
QString MpiPcaTest::mpirun(int ranks, const QStringList &arguments, int *code, int faultAfterMoves)
{
#ifdef CHEMTK_MPI_BINARY
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Open MPI's own allocations are not ours to report; one BLAS thread per
    // rank, as on a cluster; shared memory without ptrace, which containers
    // forbid.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0");
    environment.insert("OPENBLAS_NUM_THREADS", "1");
    environment.insert("OMPI_MCA_btl_vader_single_copy_mechanism", "none");
    // Lets 3 ranks start on a machine with fewer cores.
    environment.insert("OMPI_MCA_rmaps_base_oversubscribe", "1");
    // Only the commit test sets this, to stop the run after the given number of file moves.
    if (faultAfterMoves >= 0)
        environment.insert("CHEMTK_FAULT_AFTER_MOVES", QString::number(faultAfterMoves));
    process.setProcessEnvironment(environment);
    process.start("mpirun", QStringList{"--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "-np",
                                        QString::number(ranks), QStringLiteral(CHEMTK_MPI_BINARY)}
                                + arguments);
    // Nothing is written to the binary's input; closing it keeps a read from waiting.
    process.closeWriteChannel();
    // Five minutes per run, then the process is killed.
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        *code = -1;
    } else {
        *code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
#else
    Q_UNUSED(ranks);
    Q_UNUSED(arguments);
    Q_UNUSED(faultAfterMoves);
    *code = -3;
    return QString();
#endif
}

void MpiPcaTest::sameAsOneProcess_data()
{
    QTest::addColumn<int>("ranks");
    QTest::addColumn<bool>("all"); // --all-components, else the 5 shown
    // On another file system no second name of the input's data file can be made, so the scored
    // data must be copied there.
    QTest::addColumn<QString>("parent"); // of the results; empty: beside the input
    QTest::newRow("1 rank") << 1 << true << QString();
    QTest::newRow("2 ranks") << 2 << true << QString();
    QTest::newRow("3 ranks") << 3 << true << QString();
    QTest::newRow("2 ranks, 5 components") << 2 << false << QString();
    // No second name of the input's data file there: every rank copies its
    // rows of the scored data.
    QTest::newRow("3 ranks, 5 components, another file system") << 3 << false << QStringLiteral("/dev/shm");
}

void MpiPcaTest::sameAsOneProcess()
{
    QFETCH(int, ranks);
    QFETCH(bool, all);
    QFETCH(QString, parent);
    std::unique_ptr<QTemporaryDir> elsewhere;
    if (!parent.isEmpty()) {
        // Without a separate device at that path the case proves nothing and is skipped.
        if (QStorageInfo(parent).device() == QStorageInfo(m_dir.path()).device())
            QSKIP("no second file system here");
        elsewhere = std::make_unique<QTemporaryDir>(parent + QStringLiteral("/mpi-XXXXXX"));
        QVERIFY(elsewhere->isValid());
    }
    const QString out = (elsewhere ? elsewhere->path() : m_dir.path())
                        + QStringLiteral("/mpi-%1-%2").arg(ranks).arg(all);
    int code = 0;
    QStringList arguments{m_input->metadataFileName(), "--out", out};
    if (all)
        arguments << "--all-components";
    const QString printed = mpirun(ranks, arguments, &code);
    QVERIFY2(code == 0, qPrintable(printed));
    // The binary prints the number of ranks it ran on.
    QVERIFY2(printed.contains(QStringLiteral("on %1 rank").arg(ranks)), qPrintable(printed));

    const Matrix eigenvalues(out + "/eigenvalues.qvi", DataFile::ReadOnly);
    const Matrix loadings(out + "/loadings.qvi", DataFile::ReadOnly);
    const Matrix scores(out + "/scores.qvi", DataFile::ReadOnly);
    const Matrix scored(out + "/scored.qvi", DataFile::ReadOnly);
    const quint64 n = m_input->samples(), d = m_input->wavelengths();
    const quint64 computed = all ? d : 5;
    QCOMPARE(loadings->samples(), computed);
    QCOMPARE(scores->samples(), computed);

    // The eigenvalues as the node stores them (floats), as the loadings'
    // metadata keeps them for their components and their header all of them
    // when there are fewer.
    const std::vector<float> a = allIntensities(m_eigenvalues), b = allIntensities(eigenvalues);
    QCOMPARE(b.size(), size_t(d));
    const QVariantList header = loadings->headerValue("eigenvalues").toList();
    // The loadings' header repeats the eigenvalues only when fewer than d components were kept.
    QCOMPARE(quint64(header.size()), all ? 0 : d);
    for (quint64 c = 0; c < d; ++c) {
        // Eigenvalue tolerance is relative to the largest one, a[0], so the small trailing values
        // are not held to their own rounding.
        QVERIFY2(std::abs(double(a[c]) - double(b[c])) <= 1e-6 * double(a[0]) + 1e-10,
                 qPrintable(QStringLiteral("eigenvalue %1: %2 vs %3").arg(c + 1).arg(a[c]).arg(b[c])));
        if (!all)
            QCOMPARE(header.at(int(c)).toDouble(), double(b[c]));
        if (c >= computed)
            continue;
        const double x = m_loadings->metadataValue(int(c), "eigenvalue").toDouble();
        const double y = loadings->metadataValue(int(c), "eigenvalue").toDouble();
        // The 1.2e-7 term allows about one float rounding step relative to the value.
        QVERIFY(std::abs(x - y) <= 1e-10 * std::abs(m_loadings->metadataValue(0, "eigenvalue").toDouble()) + std::abs(x) * 1.2e-7);
    }
    // The loadings and the scores to float rounding.
    const std::vector<float> la = allIntensities(m_loadings), lb = allIntensities(loadings);
    QCOMPARE(lb.size(), size_t(computed * d));
    for (size_t i = 0; i < lb.size(); ++i)
        QVERIFY2(std::abs(la[i] - lb[i]) <= 1e-5f, qPrintable(QStringLiteral("loading %1").arg(i)));
    const std::vector<float> sa = allIntensities(m_scores), sb = allIntensities(scores);
    QCOMPARE(sb.size(), size_t(computed * n));
    // The largest absolute score sets the scale for every score tolerance.
    float scale = 0;
    for (float v : sa)
        scale = std::max(scale, std::abs(v));
    for (size_t i = 0; i < sb.size(); ++i)
        QVERIFY2(std::abs(sa[i] - sb[i]) <= 1e-5f * scale, qPrintable(QStringLiteral("score %1: %2 vs %3").arg(i).arg(sa[i]).arg(sb[i])));

    // The scored data: the input's intensities and its metadata with the
    // first five score columns.
    QCOMPARE(scored->samples(), n);
    // The scored intensities must equal the input's exactly.
    QVERIFY(allIntensities(scored) == allIntensities(m_input));
    // Inode numbers are per file system: with the device, a file's identity.
    auto inode = [](const QString &file) {
        struct stat info;
        // A failed stat gives the pair (0, 0).
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? std::make_pair(info.st_dev, info.st_ino)
                                                                       : std::make_pair(dev_t(0), ino_t(0));
    };
    // Beside the input the scored data file must be the input's own file (same device and inode);
    // on another file system it must be a separate one.
    QCOMPARE(inode(scored->dataFileName()) == inode(m_input->dataFileName()), parent.isEmpty());
    QCOMPARE(scored->metadata().keys(), m_scored->metadata().keys());
    // The variance shares, as the node computes them.
    for (quint64 c = 0; c < computed; ++c) {
        const double x = m_loadings->metadataValue(int(c), "variance").toDouble();
        const double y = loadings->metadataValue(int(c), "variance").toDouble();
        QVERIFY2(std::abs(x - y) <= 1e-6 * std::abs(x) + 1e-9, qPrintable(QStringLiteral("share %1: %2 vs %3").arg(c + 1).arg(x).arg(y)));
    }
    for (quint64 r = 0; r < n; r += 97) {
        QCOMPARE(scored->metadataValue(int(r), "name").toString(), QStringLiteral("s%1").arg(r));
        const double x = m_scored->metadataValue(int(r), "PC2_score").toDouble();
        const double y = scored->metadataValue(int(r), "PC2_score").toDouble();
        QVERIFY(std::abs(x - y) <= 1e-5 * double(scale));
    }
}

void MpiPcaTest::refusesTooFewSpectra()
{
    Matrix wide(m_dir.filePath("wide.qvi"), DataFile::Overwrite);
    wide->setWavelengths(10);
    wide->setSamples(4);
    wide->save();
    int code = 0;
    const QString printed = mpirun(2, {wide->metadataFileName(), "--out", m_dir.filePath("wide")}, &code);
    QCOMPARE(code, 1);
    QVERIFY2(printed.contains("needs at least as many spectra as wavelengths"), qPrintable(printed));
}

// Spectra on a baseline of 100: the scores written on two ranks are the
// double-precision projections of the centred spectra, to 1e-6 of each
// component's deviation.
void MpiPcaTest::offsetSpectraKeepTheirScores()
{
    // 2001 spectra of 30 wavelengths on a baseline of 100, shaped by three random factors.
    const quint64 n = 2001, d = 30;
    Matrix input(m_dir.filePath("offset.qvi"), DataFile::Overwrite);
    input->setWavelengths(d);
    input->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        input->calibration()[i] = float(900 + 2 * i);
    std::mt19937 random(5);
    std::normal_distribution<double> noise;
    std::vector<double> x(n * d);
    {
        // Maps all n × d values at once and releases the mapping at the end of the block, before
        // save.
        const ScopedMapping rows(input, 0, 0, n * d);
        for (quint64 r = 0; r < n; ++r) {
            const double a = noise(random), b = noise(random), c = noise(random);
            for (quint64 i = 0; i < d; ++i) {
                const float value = float(100.0 + a * std::sin(0.2 * double(i)) + 0.3 * b * std::cos(0.1 * double(i))
                                          + 0.05 * c * double(i % 5) + 0.001 * noise(random));
                rows[r * d + i] = value;
                // The double copy holds exactly the float values written, so the reference
                // projections start from the same data the binary reads.
                x[r * d + i] = double(value);
            }
        }
    }
    input->save();
    int code = 0;
    const QString out = m_dir.filePath("offset-out");
    const QString printed = mpirun(2, {input->metadataFileName(), "--out", out}, &code);
    QVERIFY2(code == 0, qPrintable(printed));

    PcaTrainer trainer;
    trainer.train(x.data(), qint64(n), qint64(d)); // leaves x centred
    const Matrix loadings(out + "/loadings.qvi", DataFile::ReadOnly);
    const Matrix scores(out + "/scores.qvi", DataFile::ReadOnly);
    const std::vector<float> written = allIntensities(scores), stored = allIntensities(loadings);
    // The first three components only.
    for (quint64 c = 0; c < 3; ++c) {
        double cosine = 0;
        for (quint64 i = 0; i < d; ++i)
            cosine += double(stored[c * d + i]) * trainer.eigenvectors()[i * d + c];
        const double sign = cosine > 0 ? 1 : -1, deviation = std::sqrt(trainer.eigenvalues()[c]);
        double worst = 0;
        for (quint64 r = 0; r < n; ++r) {
            double expected = 0;
            for (quint64 i = 0; i < d; ++i)
                expected += x[r * d + i] * trainer.eigenvectors()[i * d + c];
            // The written scores are component-major: component c of spectrum r sits at c·n + r.
            worst = std::max(worst, std::abs(double(written[c * n + r]) - sign * expected));
        }
        QVERIFY2(worst <= 1e-6 * deviation,
                 qPrintable(QStringLiteral("PC%1: scores off by %2 of the deviation").arg(c + 1).arg(worst / deviation)));
    }
}

// Killed between the moves of its eight files, a run over the results of an
// earlier one leaves no dataset that mixes the two (its data file is not the
// one its metadata was written with), and the next reader of the folder
// completes the run's commit: all four datasets of the second run.
void MpiPcaTest::interruptedCommitCompletes()
{
    // Each wavelength scaled by 1 + i / d, so the second run's results differ from the first's.
    Matrix shifted(m_dir.filePath("shifted.qvi"), DataFile::Overwrite);
    const quint64 n = m_input->samples(), d = m_input->wavelengths();
    shifted->setWavelengths(d);
    shifted->setSamples(n);
    std::copy(m_input->calibration(), m_input->calibration() + d, shifted->calibration());
    {
        const ScopedMapping from(m_input, 0, 0, n * d);
        const ScopedMapping to(shifted, 0, 0, n * d);
        for (quint64 i = 0; i < n * d; ++i)
            to[i] = from[i] * (1.0f + float(i % d) / float(d));
    }
    // Releases this process's handle before chemtk-mpi opens the file.
    shifted.reset();
    const QString out = m_dir.filePath("interrupted");
    int code = 0;
    QString printed = mpirun(2, {m_input->metadataFileName(), "--out", out}, &code);
    QVERIFY2(code == 0, qPrintable(printed));
    // The second run writes over the first's results and is stopped after 4 moves, so it must exit
    // with a failure.
    printed = mpirun(2, {m_dir.filePath("shifted.qvi"), "--out", out}, &code, 4);
    QVERIFY2(code != 0, qPrintable(printed));
    // Every data file moved, no metadata file: none of the pairs is taken.
    for (const char *name : {"eigenvalues", "loadings", "scores", "scored"}) {
        const Matrix pair(QDir(out).filePath(QString::fromLatin1(name) + ".qvi"), DataFile::ReadOnly);
        QVERIFY2(pair->damage().contains("is not the one it was written with"), name);
    }
    // Completes the interrupted commit; no hidden .chemtk- staging folder may remain afterwards.
    StagedOutputs::recover(out);
    QVERIFY(QDir(out).entryList({".chemtk-*"}, QDir::Dirs | QDir::Hidden).isEmpty());
    const QString fresh = m_dir.filePath("fresh");
    // A clean run of the same input into another folder gives the reference for the recovered
    // results.
    printed = mpirun(2, {m_dir.filePath("shifted.qvi"), "--out", fresh}, &code);
    QVERIFY2(code == 0, qPrintable(printed));
    for (const char *name : {"eigenvalues", "loadings", "scores", "scored"}) {
        const Matrix pair(QDir(out).filePath(QString::fromLatin1(name) + ".qvi"), DataFile::ReadOnly);
        QCOMPARE(pair->damage(), QString());
        const Matrix expected(QDir(fresh).filePath(QString::fromLatin1(name) + ".qvi"), DataFile::ReadOnly);
        QVERIFY2(allIntensities(pair) == allIntensities(expected), name);
    }
}

// A byte of the input changed where its fingerprint does not look: the rank
// that reads it names the file and the block, and every rank stops.
void MpiPcaTest::changedByteIsFound()
{
    const QString changed = m_dir.filePath("changed.qvi");
    // The metadata and its data file are copied as a pair under the new name.
    QVERIFY(QFile::copy(m_input->metadataFileName(), changed));
    QVERIFY(QFile::copy(m_input->dataFileName(), m_dir.filePath("changed.qvd")));
    {
        QFile data(m_dir.filePath("changed.qvd"));
        QVERIFY(data.open(QIODevice::ReadWrite));
        // The input's data are 3001 × 40 floats, 480160 bytes, so the offset below lies inside
        // them.
        QVERIFY(data.size() > 300000);
        QVERIFY(data.seek(240002));
        QVERIFY(data.putChar('\x55'));
    }
    int code = 0;
    const QString printed = mpirun(2, {changed, "--out", m_dir.filePath("changed")}, &code);
    // Exit code 1; the message must name the changed data file and its block.
    QCOMPARE(code, 1);
    QVERIFY2(printed.contains(m_dir.filePath("changed.qvd")) && printed.contains("its block 1 of 1"),
             qPrintable(printed));
    // No results folder may be left behind once any rank stops.
    QVERIFY(!QFileInfo::exists(m_dir.filePath("changed")));
}

QTEST_GUILESS_MAIN(MpiPcaTest)
#include "mpipcatest.moc"
