// SPDX-License-Identifier: BSD-3-Clause
// Calculate PCA and Predict PCA against an independent computation: a
// singular value decomposition of the centred spectra in double precision
// (LAPACK's dgesdd), over shapes from far fewer spectra than wavelengths to
// far more, in memory and streamed, and on spectra that sit on a large
// offset.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "datasetvalues.h"
#include "framework/iuserinteractor.h"
#include "framework/memorybudget.h"
#include "framework/settings.h"
#include "nodes/pcanode.h"
#include "nodes/pcapredictnode.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <lapacke.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>

namespace {

// Answers yes to every question the nodes put through IUserInteractor, so no run waits on a user.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// The PCA of the centred spectra from their SVD, X - 1 mean = U S V^T:
// eigenvalues s^2 / n, loadings the rows of V^T, scores U S.
struct Reference
{
    // k = min(n, d) is the number of singular values dgesdd returns with job 'S'. For example, 2 x
    // 500 gives k = 2.
    quint64 n = 0, d = 0, k = 0;
    std::vector<double> mean, eigenvalues, loadings /* k x d */, scores /* n x k */;
    std::vector<double> centred; // n x d
};

// Takes column means and the centred matrix in double precision and then the thin SVD. Eigenvalues
// are s^2 / n, divided by n and not n - 1, and scores are U S.
Reference referenceOf(const std::vector<float> &x, quint64 n, quint64 d)
{
    Reference ref;
    ref.n = n;
    ref.d = d;
    ref.k = std::min(n, d);
    ref.mean.assign(d, 0.0);
    for (quint64 r = 0; r < n; ++r)
        for (quint64 i = 0; i < d; ++i)
            ref.mean[i] += x[r * d + i];
    for (double &m : ref.mean)
        m /= double(n);
    ref.centred.resize(n * d);
    for (quint64 r = 0; r < n; ++r)
        for (quint64 i = 0; i < d; ++i)
            ref.centred[r * d + i] = double(x[r * d + i]) - ref.mean[i];
    // dgesdd overwrites its input, so a copy of the centred data is passed. In row-major layout
    // the leading dimensions are d for A and V^T and k for U.
    std::vector<double> a = ref.centred, s(ref.k), u(n * ref.k), vt(ref.k * d);
    const lapack_int info = LAPACKE_dgesdd(LAPACK_ROW_MAJOR, 'S', lapack_int(n), lapack_int(d), a.data(),
                                           lapack_int(d), s.data(), u.data(), lapack_int(ref.k), vt.data(),
                                           lapack_int(d));
    // Any LAPACK failure aborts the whole test run.
    if (info != 0)
        qFatal("dgesdd failed: %d", int(info));
    ref.eigenvalues.resize(ref.k);
    ref.scores.resize(n * ref.k);
    for (quint64 c = 0; c < ref.k; ++c) {
        // For example, with s = 10 and n = 100 the eigenvalue is 1.
        ref.eigenvalues[c] = s[c] * s[c] / double(n);
        for (quint64 r = 0; r < n; ++r)
            ref.scores[r * ref.k + c] = u[r * ref.k + c] * s[c];
    }
    // The rows of V^T are the loadings. Each row's sign is arbitrary, which is why the accuracy
    // test compares through a signed cosine.
    ref.loadings = vt;
    return ref;
}

// Spectra made of five bands of clearly different spread, a little noise and
// an offset shared by every wavelength: the first five components are well
// defined whatever the shape.
std::vector<float> spectra(quint64 n, quint64 d, double offset, unsigned seed)
{
    // The generator is seeded per call, so the same arguments always give the same spectra.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<float> x(n * d);
    for (quint64 r = 0; r < n; ++r) {
        double t[5];
        for (double &value : t)
            value = normal(random);
        for (quint64 i = 0; i < d; ++i) {
            // The baseline is offset + 0.5 + 0.001 per wavelength and is shared by every spectrum,
            // so centring removes it from the reference.
            double value = offset + 0.5 + 0.001 * double(i);
            for (int j = 0; j < 5; ++j)
                value += t[j] * (10.0 / std::pow(2.5, j)) * std::sin((j + 1) * M_PI * (double(i) + 0.5) / double(d) + j);
            // Values are rounded to float here, and the reference is computed from the same
            // rounded values the node reads.
            x[r * d + i] = float(value + 0.01 * normal(random));
        }
    }
    return x;
}

struct Outcome
{
    // note appends error texts under this mutex. The Matrix fields are written by the output
    // connections.
    std::mutex mutex;
    QStringList messages;
    Matrix loadings, scored, model, predicted;
};

} // namespace

class PcaAccuracyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }
    void againstSvd_data();
    void againstSvd();
    void predictedScoresOfOffsetSpectra_data();
    void predictedScoresOfOffsetSpectra();

private:
    Matrix dataset(const QString &name, const std::vector<float> &x, quint64 n, quint64 d);
    // Runs Calculate PCA (streamed when budget is tiny) and, given new
    // spectra, Predict PCA on its loadings.
    std::shared_ptr<Outcome> run(const Matrix &input, quint64 budget, const Matrix &newSpectra = Matrix());

    std::unique_ptr<QTemporaryDir> m_dir;
    Yes m_user;
    // Numbers each run, so every run gets its own settings file and cache directory (run1, run2,
    // and so on).
    int m_runs = 0;
};

void PcaAccuracyTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
}

Matrix PcaAccuracyTest::dataset(const QString &name, const std::vector<float> &x, quint64 n, quint64 d)
{
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    // There are d wavelengths calibrated at 1000, 1002, 1004 and so on, and n samples.
    m->setWavelengths(d);
    m->setSamples(n);
    for (quint64 i = 0; i < d; ++i)
        m->calibration()[i] = float(1000 + 2 * i);
    {
        // The braces end the mapping before save() writes the matrix.
        const ScopedMapping all(m, 0, 0, n * d);
        std::copy(x.begin(), x.end(), all.data());
    }
    for (quint64 r = 0; r < n; ++r)
        m->metadataValue(int(r), "name") = QStringLiteral("s%1").arg(r + 1);
    m->save();
    return m;
}

std::shared_ptr<Outcome> PcaAccuracyTest::run(const Matrix &input, quint64 budget, const Matrix &newSpectra)
{
    // Held by shared pointer because the lambdas connected below capture it by value.
    auto outcome = std::make_shared<Outcome>();
    const QString name = QStringLiteral("run%1").arg(++m_runs);
    Settings settings(m_dir->filePath(name + ".ini"), QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", m_dir->filePath(name));
    // These services live on the stack before the nodes. Because pca and predict are declared
    // later, they are destroyed first.
    DIContainer container;
    MatrixCache cache(&container);
    MemoryBudget memory{budget};
    container.bind<Settings>(&settings);
    container.bind<MatrixCache>(&cache);
    container.bind<IUserInteractor>(&m_user);
    container.bind<MemoryBudget>(&memory);
    auto note = [outcome](const QString &text) {
        std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->messages << text;
    };

    PCANode pca;
    pca.setDependencyInjector(&container);
    // Asks for five components through the same valueChanged slot a host would use.
    pca.valueChanged("components", 5);
    QObject::connect(&pca, &PCANode::outputLoadings, [outcome](Matrix m) { outcome->loadings = m; });
    QObject::connect(&pca, &PCANode::outputData, [outcome](Matrix m) { outcome->scored = m; });
    QObject::connect(&pca, &PCANode::error, [note](QString text) { note("error " + text); });
    // The node is started before it gets input. waitForDone then blocks until the work queued on
    // the global pool has finished.
    pca.computationStarted();
    pca.input(input);
    QThreadPool::globalInstance()->waitForDone();
    // Stops after Calculate PCA when there are no new spectra to predict or no loadings were
    // produced.
    if (!newSpectra || !outcome->loadings)
        return outcome;

    PCAPredictNode predict;
    predict.setDependencyInjector(&container);
    predict.valueChanged("components", 5);
    QObject::connect(&predict, &PCAPredictNode::output, [outcome](Matrix m) { outcome->predicted = m; });
    QObject::connect(&predict, &PCAPredictNode::error, [note](QString text) { note("error " + text); });
    predict.computationStarted();
    // The loadings are given as the model before the spectra to score.
    predict.inputModel(outcome->loadings);
    predict.inputData(newSpectra);
    QThreadPool::globalInstance()->waitForDone();
    return outcome;
}

void PcaAccuracyTest::againstSvd_data()
{
    QTest::addColumn<quint64>("n");
    QTest::addColumn<quint64>("d");
    QTest::addColumn<double>("offset");
    QTest::addColumn<bool>("streamed");
    struct Shape
    {
        quint64 n, d;
    };
    // The shapes run from fewer spectra than wavelengths (2 x 500) through square to many more
    // (2000 x 60), and each is run both in memory and streamed.
    const Shape shapes[] = {{100, 101}, {110, 125}, {200, 210}, {300, 350}, {999, 1000},
                            {1000, 1000}, {2, 500}, {3, 3}, {2000, 60}};
    for (const Shape &shape : shapes) {
        for (bool streamed : {false, true}) {
            QTest::addRow("%llu x %llu%s", shape.n, shape.d, streamed ? ", streamed" : "")
                << shape.n << shape.d << 0.0 << streamed;
        }
    }
    // Spectra on a baseline: the scores must keep the precision of their own
    // size, not of the projection of the baseline.
    for (bool streamed : {false, true}) {
        QTest::addRow("300 x 350 + 100%s", streamed ? ", streamed" : "") << quint64(300) << quint64(350) << 100.0
                                                                          << streamed;
        QTest::addRow("2000 x 60 + 100%s", streamed ? ", streamed" : "") << quint64(2000) << quint64(60) << 100.0
                                                                          << streamed;
    }
}

void PcaAccuracyTest::againstSvd()
{
    QFETCH(quint64, n);
    QFETCH(quint64, d);
    QFETCH(double, offset);
    QFETCH(bool, streamed);
    const std::vector<float> x = spectra(n, d, offset, unsigned(n * 7 + d));
    const Reference ref = referenceOf(x, n, d);
    // A one-byte budget forces the streamed path, while 2^40 bytes keeps any of these shapes in
    // memory. The seed is n * 7 + d, so 100 x 101 uses seed 801.
    const std::shared_ptr<Outcome> outcome = run(dataset("input", x, n, d), streamed ? 1 : quint64(1) << 40);
    QVERIFY2(outcome->loadings && outcome->scored, qPrintable(outcome->messages.join("; ")));

    // Every eigenvalue, as stored in single precision.
    const QVector<double> eigenvalues = metadataColumn(outcome->loadings, "eigenvalue");
    QCOMPARE(quint64(eigenvalues.size()), ref.k);
    for (quint64 c = 0; c < ref.k; ++c) {
        // The bound is relative 1e-6 plus 1e-11 of the largest eigenvalue, so trailing eigenvalues
        // near zero are judged against the data's scale rather than their own.
        QVERIFY2(std::abs(eigenvalues[int(c)] - ref.eigenvalues[c])
                     <= 1e-6 * ref.eigenvalues[c] + 1e-11 * ref.eigenvalues[0],
                 qPrintable(QStringLiteral("eigenvalue %1: %2, reference %3")
                                .arg(c + 1)
                                .arg(eigenvalues[int(c)], 0, 'g', 10)
                                .arg(ref.eigenvalues[c], 0, 'g', 10)));
    }

    // The stored loadings are orthonormal to single precision.
    const std::vector<float> loadings = allIntensities(outcome->loadings);
    // The stride k / 25 samples about 25 components per axis. For example, k = 1000 checks
    // components 0, 40, 80 and so on, while k = 3 checks every pair.
    for (quint64 a = 0; a < ref.k; a += std::max<quint64>(1, ref.k / 25)) {
        for (quint64 b = a; b < ref.k; b += std::max<quint64>(1, ref.k / 25)) {
            double dot = 0;
            for (quint64 i = 0; i < d; ++i)
                dot += double(loadings[a * d + i]) * double(loadings[b * d + i]);
            QVERIFY2(std::abs(dot - (a == b ? 1.0 : 0.0)) < 1e-5,
                     qPrintable(QStringLiteral("loadings %1 . %2 = %3").arg(a + 1).arg(b + 1).arg(dot)));
        }
    }

    // The first components (those the data defines): loadings, and the
    // written scores within 1e-6 of each component's deviation.
    const quint64 defined = std::min<quint64>({5, n - 1, d});
    for (quint64 c = 0; c < defined; ++c) {
        double cosine = 0;
        for (quint64 i = 0; i < d; ++i)
            cosine += double(loadings[c * d + i]) * ref.loadings[c * d + i];
        // Only |cos| is tested, because the reference's sign is arbitrary. The sign found here
        // then aligns the reference scores.
        QVERIFY2(std::abs(cosine) > 1 - 1e-6, qPrintable(QStringLiteral("component %1: cos %2").arg(c + 1).arg(cosine)));
        const double sign = cosine > 0 ? 1 : -1;
        const double deviation = std::sqrt(ref.eigenvalues[c]);
        const QVector<double> written = metadataColumn(outcome->scored, QStringLiteral("PC%1_score").arg(c + 1));
        double worst = 0;
        for (quint64 r = 0; r < n; ++r)
            worst = std::max(worst, std::abs(written[int(r)] - sign * ref.scores[r * ref.k + c]));
        // Errors are measured against the component's standard deviation, sqrt(eigenvalue), so
        // each component is held to its own scale.
        QVERIFY2(worst <= 1e-6 * deviation,
                 qPrintable(QStringLiteral("PC%1: scores off by %2 of the deviation").arg(c + 1).arg(worst / deviation)));
    }
}

void PcaAccuracyTest::predictedScoresOfOffsetSpectra_data()
{
    QTest::addColumn<double>("offset");
    QTest::newRow("no offset") << 0.0;
    QTest::newRow("+ 10") << 10.0;
    QTest::newRow("+ 100") << 100.0;
}

// Predict PCA on new spectra gives their projection on the model's loadings
// (as stored) minus the projection of the training mean, as exact as double
// precision makes it however far the spectra sit from zero.
void PcaAccuracyTest::predictedScoresOfOffsetSpectra()
{
    QFETCH(double, offset);
    // There are 400 training spectra and 50 new ones of 120 wavelengths. The two seeds make the
    // new spectra differ from the training set.
    const quint64 n = 400, d = 120, m = 50;
    const std::vector<float> training = spectra(n, d, offset, 11), fresh = spectra(m, d, offset, 12);
    const Reference ref = referenceOf(training, n, d);
    const std::shared_ptr<Outcome> outcome = run(dataset("training", training, n, d), quint64(1) << 40,
                                                 dataset("new", fresh, m, d));
    QVERIFY2(outcome->predicted, qPrintable(outcome->messages.join("; ")));
    const std::vector<float> loadings = allIntensities(outcome->loadings);
    for (quint64 c = 0; c < 5; ++c) {
        const double deviation = std::sqrt(ref.eigenvalues[c]);
        const QVector<double> written = metadataColumn(outcome->predicted, QStringLiteral("PC%1_score").arg(c + 1));
        double worst = 0;
        for (quint64 r = 0; r < m; ++r) {
            double expected = 0;
            for (quint64 i = 0; i < d; ++i)
                expected += (double(fresh[r * d + i]) - ref.mean[i]) * double(loadings[c * d + i]);
            worst = std::max(worst, std::abs(written[int(r)] - expected));
        }
        QVERIFY2(worst <= 1e-6 * deviation,
                 qPrintable(QStringLiteral("PC%1: scores off by %2 of the deviation").arg(c + 1).arg(worst / deviation)));
    }
}

QTEST_GUILESS_MAIN(PcaAccuracyTest)
#include "pcaaccuracytest.moc"
