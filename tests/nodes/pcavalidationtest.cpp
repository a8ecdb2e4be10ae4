// SPDX-License-Identifier: BSD-3-Clause
// How many components to keep: the element-wise cross-validation against a
// brute-force least-squares prediction of every held-out element, its
// suggestion on spectra of known rank, the test-set variant, the folds, and
// the PCA Validation and PCA Contributions nodes as a host runs them.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/pcacontributionsnode.h"
#include "nodes/pcalimitsnode.h"
#include "nodes/pcanode.h"
#include "nodes/pcatrainer.h"
#include "nodes/pcavalidation.h"
#include "nodes/pcavalidationnode.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>

namespace {

// n spectra of d wavelengths: r Gaussian bands in random amounts (the
// later ones weaker), a baseline, and noise.
std::vector<float> spectraOfRank(int n, int d, int r, double noise, unsigned seed)
{
    // A fixed seed makes every call with the same arguments give the same spectra, so the expected
    // ranks and error sums repeat from run to run.
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    std::vector<float> data(size_t(n) * size_t(d));
    for (int i = 0; i < n; ++i) {
        std::vector<double> amounts(static_cast<size_t>(r));
        // Each spectrum draws one amount per band, scaled down for later bands by 1 - 0.7 b / r;
        // with r = 5 the scales run 1, 0.86, 0.72, 0.58, 0.44.
        for (int b = 0; b < r; ++b)
            amounts[size_t(b)] = normal(random) * (1.0 - 0.7 * b / std::max(1, r));
        for (int j = 0; j < d; ++j) {
            // The constant baseline of 0.5 is removed by mean centring, so it adds no component
            // beyond the r bands.
            double x = 0.5;
            for (int b = 0; b < r; ++b) {
                // Band centres are spread evenly from a tenth to nine tenths of the range; for d =
                // 120 and r = 3 they fall at wavelengths 12, 60 and 108, and std::max keeps r = 1
                // from dividing by zero.
                const double centre = d * (0.1 + 0.8 * b / std::max(1, r - 1));
                // Each band is a Gaussian whose width is a twentieth of the wavelength range, e.g.
                // 6 wavelengths for d = 120.
                x += amounts[size_t(b)] * std::exp(-std::pow((j - centre) / (0.05 * d), 2));
            }
            // Noise is drawn independently for every element, so it spreads over all components
            // rather than forming a band of its own.
            data[size_t(i) * size_t(d) + size_t(j)] = float(x + noise * normal(random));
        }
    }
    return data;
}

// Rows first ... first + count of data, in blocks of seven rows.
PcaValidation::Sweep sweepOf(const std::vector<float> &data, quint64 d, quint64 first, quint64 count)
{
    // The lambda keeps a reference to data, so the vector must outlive every use of the sweep;
    // visit gets the block's offset relative to first, its row count and a pointer to its first
    // value.
    return [&data, d, first, count](const PcaValidation::Visit &visit) {
        for (quint64 r = 0; r < count; r += 7) {
            // The last block may be short: count = 20 gives blocks of 7, 7 and 6 rows starting at
            // 0, 7 and 14.
            const quint64 rows = std::min<quint64>(7, count - r);
            visit(r, rows, data.data() + (first + r) * d);
        }
    };
}

PcaValidation::Result validate(const std::vector<float> &data, int n, int d, int folds, int maxComponents,
                               PcaValidation::Split split = PcaValidation::Split::Venetian)
{
    // Options left unset keep their defaults; passing an empty test sweep and zero test rows
    // leaves cross-validation as the only validation, so the result carries a crossValidation
    // curve.
    PcaValidation::Options options;
    options.folds = folds;
    options.split = split;
    options.maxComponents = maxComponents;
    return PcaValidation::validate(sweepOf(data, quint64(d), 0, quint64(n)), quint64(n), quint64(d), {}, 0, options);
}

// Solves the a x a system m x = b (Gaussian elimination with pivoting).
std::vector<double> solve(std::vector<double> m, std::vector<double> b, int a)
{
    // m and b arrive by value, so the elimination works on copies and the caller's normal
    // equations stay untouched.
    for (int c = 0; c < a; ++c) {
        // Partial pivoting: the row at or below c with the largest magnitude in column c becomes
        // the pivot, which keeps the multipliers f at most 1 in magnitude.
        int pivot = c;
        for (int r = c + 1; r < a; ++r)
            if (std::abs(m[size_t(r * a + c)]) > std::abs(m[size_t(pivot * a + c)]))
                pivot = r;
        // Whole rows are swapped, including columns left of c that already hold zeros in both
        // rows.
        for (int k = 0; k < a; ++k)
            std::swap(m[size_t(c * a + k)], m[size_t(pivot * a + k)]);
        std::swap(b[size_t(c)], b[size_t(pivot)]);
        // Each row below the pivot loses f times the pivot row, zeroing its entry in column c.
        for (int r = c + 1; r < a; ++r) {
            const double f = m[size_t(r * a + c)] / m[size_t(c * a + c)];
            // Columns left of c are already zero in both rows, so the update starts at column c.
            for (int k = c; k < a; ++k)
                m[size_t(r * a + k)] -= f * m[size_t(c * a + k)];
            b[size_t(r)] -= f * b[size_t(c)];
        }
    }
    // Back substitution on the upper triangular system, from the last unknown upwards.
    std::vector<double> x(static_cast<size_t>(a));
    for (int c = a - 1; c >= 0; --c) {
        double s = b[size_t(c)];
        for (int k = c + 1; k < a; ++k)
            s -= m[size_t(c * a + k)] * x[size_t(k)];
        x[size_t(c)] = s / m[size_t(c * a + c)];
    }
    return x;
}

// PRESS for A = 0 ... maxA the slow way: for each fold a PCA of the other
// spectra, and each element of a held-out spectrum predicted from scores
// fitted by least squares to the spectrum's other wavelengths.
std::vector<double> bruteForcePress(const std::vector<float> &data, int n, int d, int k, int maxA)
{
    // The same fold assignment as the validator under test, so both hold out identical spectra;
    // fold[i] is the fold of spectrum i.
    const std::vector<int> fold = PcaValidation::folds(quint64(n), k, PcaValidation::Split::Venetian, 0);
    // press[0] is the error with no components: each held-out element's squared deviation from the
    // mean of the kept spectra.
    std::vector<double> press(size_t(maxA + 1), 0.0);
    for (int f = 0; f < k; ++f) {
        // The kept spectra are copied into doubles, since train takes a double array and centres
        // it in place.
        std::vector<double> kept;
        for (int i = 0; i < n; ++i)
            if (fold[size_t(i)] != f)
                kept.insert(kept.end(), data.begin() + i * d, data.begin() + (i + 1) * d);
        // Here m is the number of kept spectra; with 14 spectra in 3 Venetian folds it is 9 or 10,
        // so at least 9 components exist for maxA = 5.
        const int m = int(kept.size()) / d;
        PcaTrainer trainer;
        trainer.train(kept.data(), m, d);
        const std::vector<double> &mean = trainer.mean();
        // Row-major d x comps: vectors[w * comps + p] is entry w of component p.
        const std::vector<double> &vectors = trainer.eigenvectors(); // d x k
        const long long comps = trainer.components();
        for (int i = 0; i < n; ++i) {
            // Only spectra of the current fold are predicted, by a model that never saw them.
            if (fold[size_t(i)] != f)
                continue;
            for (int j = 0; j < d; ++j) {
                // Targets are centred with the kept spectra's mean, as the validator's predictions
                // are.
                const double target = data[size_t(i * d + j)] - mean[size_t(j)];
                press[0] += target * target;
                // For each a, scores t minimise the squared misfit over the other wavelengths,
                // solved through the normal equations (V'V) t = V'x with row j left out.
                for (int a = 1; a <= maxA; ++a) {
                    std::vector<double> normal(size_t(a * a), 0.0), right(size_t(a), 0.0);
                    for (int w = 0; w < d; ++w) {
                        // Wavelength j is left out of the fit, so the element being predicted
                        // cannot inform its own scores.
                        if (w == j)
                            continue;
                        const double x = data[size_t(i * d + w)] - mean[size_t(w)];
                        for (int p = 0; p < a; ++p) {
                            const double vp = vectors[size_t(w * comps + p)];
                            right[size_t(p)] += vp * x;
                            for (int q = 0; q < a; ++q)
                                normal[size_t(p * a + q)] += vp * vectors[size_t(w * comps + q)];
                        }
                    }
                    // The fitted scores applied to row j of the first a components give the
                    // prediction of the held-out element.
                    const std::vector<double> t = solve(normal, right, a);
                    double predicted = 0;
                    for (int p = 0; p < a; ++p)
                        predicted += t[size_t(p)] * vectors[size_t(j * comps + p)];
                    // Squared prediction errors accumulate over every held-out element of every
                    // fold.
                    press[size_t(a)] += (target - predicted) * (target - predicted);
                }
            }
        }
    }
    return press;
}

// Answers yes to every question, so a node that asks the user never waits on a dialog.
class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// Stops the computation at the given cancellation check of a run.
class StoppedValidationNode : public PCAValidationNode
{
public:
    // m_at counts from one: 12 stops at the twelfth check that may throw.
    explicit StoppedValidationNode(int at) : m_at(at) {}
    bool processEvents(bool nothrow) override
    {
        // Only checks made with nothrow false are counted; at the chosen one the stop is requested
        // before the base class's check runs.
        if (!nothrow && ++m_checks == m_at)
            stopComputation();
        return PCAValidationNode::processEvents(nothrow);
    }

private:
    int m_checks = 0;
    int m_at;
};

// Filled by slots connected with DirectConnection, which run in whatever thread emits, possibly a
// pool thread, so each access takes the mutex.
struct Collected
{
    std::mutex mutex;
    QStringList messages;
    QVector<Matrix> outputs;
    QVector<double> progress;
};

} // namespace

class PcaValidationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init before each test function, so every test gets fresh directories, settings
    // and cache.
    void init();
    // Waiting for the global pool keeps node work from outliving the objects of a finished test.
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void closedFormIsTheLeastSquaresPrediction_data();
    void closedFormIsTheLeastSquaresPrediction();
    void suggestsTheKnownRank_data();
    void suggestsTheKnownRank();
    void foldsAreBalancedAndRepeatable();
    void refusals_data();
    void refusals();
    void validationNode();
    void validationNodeStops();
    void contributionsNode();

private:
    Matrix dataset(const QString &name, const std::vector<float> &values, int n, int d);
    std::shared_ptr<Collected> attach(libsgraph::Node &node);

    // Cached results go to m_cacheDir, apart from the settings and datasets in m_dir, so
    // validationNodeStops can look for cached files alone.
    std::unique_ptr<QTemporaryDir> m_cacheDir, m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    DIContainer m_container;
    // Bound as the IUserInteractor, so nodes that ask a question get this instance.
    Yes m_user;
};

void PcaValidationTest::init()
{
    m_cacheDir = std::make_unique<QTemporaryDir>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    // Points the cache directory setting at m_cacheDir, the directory validationNodeStops inspects
    // for cached files.
    m_settings->setValue("Cache/directory/Basic/value", m_cacheDir->path());
    m_cache = std::make_unique<MatrixCache>(&m_container);
    // The container hands these objects to any node given it through setDependencyInjector.
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(&m_user);
}

Matrix PcaValidationTest::dataset(const QString &name, const std::vector<float> &values, int n, int d)
{
    // Each dataset lives in a file of its own under m_dir, opened for reading and writing.
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    // Size is set first, so the calibration, the mapping and the metadata rows below have room.
    m->setWavelengths(quint64(d));
    m->setSamples(quint64(n));
    for (int j = 0; j < d; ++j)
        m->calibration()[j] = float(1000 + 2 * j);
    // One mapping covers all n × d values, copied in row-major order as spectraOfRank made them.
    const ScopedMapping all(m, 0, 0, quint64(n) * quint64(d));
    std::copy(values.begin(), values.end(), all.data());
    // Sample names are one-based, so spectrum index 9 is "s10", the name contributionsNode
    // searches for.
    for (int i = 0; i < n; ++i)
        m->metadataValue(i, "sample") = QStringLiteral("s%1").arg(i + 1);
    m->save();
    return m;
}

std::shared_ptr<Collected> PcaValidationTest::attach(libsgraph::Node &node)
{
    // The lambdas hold the shared pointer, so the collection outlives the test's own handle if a
    // signal arrives late.
    auto collected = std::make_shared<Collected>();
    node.setDependencyInjector(&m_container);
    auto add = [collected](const QString &text) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->messages << text;
    };
    // Errors and infos get prefixes to tell them apart; a successful run is expected to leave the
    // list empty.
    connect(&node, &libsgraph::Node::error, this, [add](QString text) { add("error " + text); }, Qt::DirectConnection);
    connect(&node, &libsgraph::Node::info, this, [add](QString text) { add("info " + text); }, Qt::DirectConnection);
    connect(&node, &libsgraph::Node::progressChanged, this, [collected](double p) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->progress << p;
    }, Qt::DirectConnection);
    auto keep = [collected](Matrix m) {
        std::lock_guard<std::mutex> lock(collected->mutex);
        collected->outputs << m;
    };
    // qobject_cast picks the output signal that each node type has; other node types collect only
    // messages and progress.
    if (auto *validation = qobject_cast<PCAValidationNode *>(&node))
        connect(validation, &PCAValidationNode::outputValidation, this, keep, Qt::DirectConnection);
    if (auto *contributions = qobject_cast<PCAContributionsNode *>(&node))
        connect(contributions, &PCAContributionsNode::output, this, keep, Qt::DirectConnection);
    return collected;
}

void PcaValidationTest::closedFormIsTheLeastSquaresPrediction_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("d");
    // Both branches of the closed form are checked, as the row names say: cross products for tall
    // data and the Gram matrix for wide data.
    QTest::newRow("more spectra than wavelengths (cross products)") << 30 << 12;
    QTest::newRow("fewer spectra than wavelengths (Gram matrix)") << 14 << 30;
}

void PcaValidationTest::closedFormIsTheLeastSquaresPrediction()
{
    QFETCH(int, n);
    QFETCH(int, d);
    // Rank 2 with noise 0.05, so every component beyond the second carries only noise.
    const std::vector<float> data = spectraOfRank(n, d, 2, 0.05, 3);
    const PcaValidation::Result result = validate(data, n, d, 3, 5);
    QCOMPARE(result.maxComponents, 5);
    QVERIFY(result.crossValidation);
    // The brute force uses the same 3 folds and 5 components, so every PRESS entry must agree.
    const std::vector<double> expected = bruteForcePress(data, n, d, 3, 5);
    for (int a = 0; a <= 5; ++a) {
        const double actual = result.crossValidation->press[size_t(a)];
        // The tolerance is relative, 1e-7 of the brute-force value, since PRESS grows with the
        // data's scale.
        QVERIFY2(std::abs(actual - expected[size_t(a)]) <= 1e-7 * expected[size_t(a)],
                 qPrintable(QStringLiteral("A=%1: %2, brute force %3").arg(a).arg(actual, 0, 'g', 17)
                                .arg(expected[size_t(a)], 0, 'g', 17)));
    }
}

void PcaValidationTest::suggestsTheKnownRank_data()
{
    QTest::addColumn<int>("rank");
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("d");
    QTest::newRow("rank 3") << 3 << 300 << 120;
    QTest::newRow("rank 5") << 5 << 300 << 120;
    QTest::newRow("rank 8") << 8 << 300 << 120;
    QTest::newRow("rank 5, fewer spectra than wavelengths") << 5 << 90 << 200;
}

// Cross-validated error falls to the rank and no further, while the
// calibration error keeps falling; a test set split off agrees.
void PcaValidationTest::suggestsTheKnownRank()
{
    QFETCH(int, rank);
    QFETCH(int, n);
    QFETCH(int, d);
    // The seed is the rank, so each row gets its own but repeatable data.
    const std::vector<float> data = spectraOfRank(n, d, rank, 0.02, unsigned(rank));
    // Ten folds and up to 15 components leave ample room above each rank, the largest being 8.
    const PcaValidation::Result result = validate(data, n, d, 10, 15);
    QCOMPARE(result.maxComponents, 15);
    QCOMPARE(result.suggested, rank);
    QVERIFY(!result.stillFalling);
    const PcaValidation::Curve &cv = *result.crossValidation;
    for (int a = 1; a <= 15; ++a) {
        // The calibration error must fall at every step, including past the rank, where it only
        // fits noise.
        QVERIFY2(result.calibration[size_t(a)] < result.calibration[size_t(a - 1)], qPrintable(QString::number(a)));
        // Below the rank each missing band leaves at least half again as much cross-validated
        // error as at the rank.
        if (a < rank)
            QVERIFY(cv.press[size_t(a)] > cv.press[size_t(rank)] * 1.5);
        if (a > rank) // no better than at the rank, to the noise
            QVERIFY2(cv.press[size_t(a)] > cv.press[size_t(rank)] * 0.995, qPrintable(QString::number(a)));
    }
    // At 15 components the noise fitted makes prediction worse than at the rank.
    QVERIFY(cv.press[15] > cv.press[size_t(rank)]);

    // The first two thirds as training spectra, the rest as the test set.
    const int training = n * 2 / 3;
    PcaValidation::Options options;
    options.maxComponents = 15;
    // Training spectra and test spectra come from disjoint rows of the same data, so no spectrum
    // is both fitted and predicted.
    const PcaValidation::Result tested =
        PcaValidation::validate(sweepOf(data, quint64(d), 0, quint64(training)), quint64(training), quint64(d),
                                sweepOf(data, quint64(d), quint64(training), quint64(n - training)),
                                quint64(n - training), options);
    QVERIFY(!tested.crossValidation);
    QVERIFY(tested.test);
    QCOMPARE(tested.suggested, rank);
}

void PcaValidationTest::foldsAreBalancedAndRepeatable()
{
    using PcaValidation::Split;
    const std::vector<int> venetian = PcaValidation::folds(10, 3, Split::Venetian, 0);
    // Venetian deals spectra round the folds: spectrum i goes to fold i mod 3.
    QCOMPARE(venetian, (std::vector<int>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0}));
    const std::vector<int> contiguous = PcaValidation::folds(10, 3, Split::Contiguous, 0);
    // Contiguous blocks take the remainder first: 10 spectra in 3 folds give blocks of 4, 3 and 3.
    QCOMPARE(contiguous, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
    const std::vector<int> random = PcaValidation::folds(1000, 7, Split::Random, 42);
    // The same seed must give the same assignment and another seed a different one.
    QCOMPARE(PcaValidation::folds(1000, 7, Split::Random, 42), random);
    QVERIFY(PcaValidation::folds(1000, 7, Split::Random, 43) != random);
    std::vector<int> sizes(7, 0);
    for (int fold : random)
        ++sizes[size_t(fold)];
    // Sizes differ by at most one: 1000 in 7 folds gives six folds of 143 and one of 142.
    QVERIFY(*std::max_element(sizes.begin(), sizes.end()) - *std::min_element(sizes.begin(), sizes.end()) <= 1);
    // Dealt from a shuffle, not in blinds: the first rows are not 0, 1, 2, ...
    QVERIFY(!std::equal(random.begin(), random.begin() + 14, PcaValidation::folds(14, 7, Split::Venetian, 0).begin()));
}

void PcaValidationTest::refusals_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<int>("folds");
    QTest::addColumn<bool>("notANumber");
    QTest::addColumn<QString>("message");
    QTest::newRow("one fold") << 20 << 1 << false << "at least 2 folds, not 1";
    QTest::newRow("more folds than spectra") << 20 << 21 << false << "21 folds need at least 21 spectra; there are 20";
    // With folds 0 the call passes a test set instead, so the only fault left is having just two
    // spectra.
    QTest::newRow("two spectra") << 2 << 0 << false << "at least 3 spectra";
    QTest::newRow("a value that is no number") << 20 << 4 << true << "spectrum 8 holds a value that is not a finite";
}

void PcaValidationTest::refusals()
{
    QFETCH(int, n);
    QFETCH(int, folds);
    QFETCH(bool, notANumber);
    QFETCH(QString, message);
    std::vector<float> data = spectraOfRank(n, 10, 2, 0.05, 1);
    // Spectrum index 7 is the eighth spectrum, the one-based number the message names.
    if (notANumber)
        data[7 * 10 + 3] = std::nanf("");
    PcaValidation::Options options;
    options.folds = folds;
    try {
        // Each row has exactly one fault, and the call must throw invalid_argument whose text
        // contains the row's message.
        PcaValidation::validate(sweepOf(data, 10, 0, quint64(n)), quint64(n), 10,
                                folds == 0 ? sweepOf(data, 10, 0, quint64(n)) : PcaValidation::Sweep(),
                                folds == 0 ? quint64(n) : 0, options);
        QFAIL("validated");
    } catch (const std::invalid_argument &e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
    }
}

void PcaValidationTest::validationNode()
{
    const int n = 120, d = 40;
    // All 160 spectra come from one draw, so training and test share bands and noise; the first
    // 120 train, the last 40 test.
    const std::vector<float> values = spectraOfRank(n + 40, d, 3, 0.02, 9);
    const Matrix training = dataset("training", std::vector<float>(values.begin(), values.begin() + n * d), n, d);
    const Matrix test = dataset("test", std::vector<float>(values.begin() + n * d, values.end()), 40, d);

    PCAValidationNode node;
    const auto collected = attach(node);
    // With validation set to both, the node needs both inputs before it computes.
    node.valueChanged("validation", "both");
    node.valueChanged("folds", 6);
    node.valueChanged("components", 8);
    node.computationStarted();
    node.input(training);
    QThreadPool::globalInstance()->waitForDone();
    // Training spectra alone yield nothing while the test spectra are still awaited.
    QVERIFY(collected->outputs.isEmpty()); // waits for the test spectra
    node.inputTest(test);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(collected->messages, QStringList());
    QCOMPARE(collected->outputs.size(), 1);
    const Matrix out = collected->outputs.first();
    // One row per number of components from 1 to 8; row 2 holds 3 components, as checked below.
    QCOMPARE(out->samples(), quint64(8));
    // With no wavelengths the results live only in the metadata table and the header record.
    QCOMPARE(out->wavelengths(), quint64(0));
    const QVariantMap record = out->header().value("validation").toMap();
    QCOMPARE(record.value("suggested_components").toInt(), 3);
    QCOMPARE(record.value("method").toString(), QStringLiteral("ekf"));
    QCOMPARE(record.value("folds").toInt(), 6);
    for (const char *column : {"components", "calibration_residual_variance", "calibration_explained_percent",
                               "cv_residual_variance", "cv_explained_percent", "cv_standard_error",
                               "test_residual_variance", "test_explained_percent", "test_standard_error"})
        QVERIFY2(out->metadata().hasColumn(column), column);
    QCOMPARE(out->metadata().cell(2, out->metadata().keys().indexOf("components")).toInt(), 3);
    QCOMPARE(collected->progress.last(), 1.0);
    // Explained percent, as PLS's Q² and R², is of the sum of squares of the
    // predicted spectra about their own mean.
    auto aboutOwnMean = [d](const float *x, int rows) {
        // Centres each wavelength over the given rows and sums the squared deviations, the total
        // the explained percent divides by.
        double sum = 0;
        for (int j = 0; j < d; ++j) {
            double mean = 0;
            for (int i = 0; i < rows; ++i)
                mean += x[i * d + j] / double(rows);
            for (int i = 0; i < rows; ++i)
                sum += (x[i * d + j] - mean) * (x[i * d + j] - mean);
        }
        return sum;
    };
    const double trainingTotal = aboutOwnMean(values.data(), n), testTotal = aboutOwnMean(values.data() + n * d, 40);
    auto cell = [&out](int row, const char *column) {
        return out->metadata().cell(row, out->metadata().keys().indexOf(column)).toDouble();
    };
    for (int row = 0; row < 8; ++row) {
        // Residual variance is per element, so multiplied by n × d it gives back a sum of squares
        // to set against the total.
        const double cv = 100 * (1 - cell(row, "cv_residual_variance") * n * d / trainingTotal);
        const double tested = 100 * (1 - cell(row, "test_residual_variance") * 40 * d / testTotal);
        QVERIFY2(std::abs(cell(row, "cv_explained_percent") - cv) < 1e-6,
                 qPrintable(QStringLiteral("%1 against %2").arg(cell(row, "cv_explained_percent")).arg(cv)));
        QVERIFY2(std::abs(cell(row, "test_explained_percent") - tested) < 1e-6,
                 qPrintable(QStringLiteral("%1 against %2").arg(cell(row, "test_explained_percent")).arg(tested)));
    }

    // Served from the cache the second time, with the same numbers.
    const quint64 created = m_cache->createdCount();
    // A second node with identical settings and inputs must be served from the cache without
    // creating a new entry.
    PCAValidationNode again;
    const auto second = attach(again);
    again.valueChanged("validation", "both");
    again.valueChanged("folds", 6);
    again.valueChanged("components", 8);
    again.computationStarted();
    again.input(training);
    again.inputTest(test);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(second->outputs.size(), 1);
    QCOMPARE(m_cache->createdCount(), created);
    // Row 4 of both outputs must carry the same cross-validated residual variance.
    QCOMPARE(second->outputs.first()->metadata().cell(4, out->metadata().keys().indexOf("cv_residual_variance")),
             out->metadata().cell(4, out->metadata().keys().indexOf("cv_residual_variance")));

    // More folds than spectra: said, nothing published.
    PCAValidationNode tooMany;
    const auto refused = attach(tooMany);
    // One more fold than spectra, 121 for 120, must be refused with a single message and no
    // output.
    tooMany.valueChanged("folds", n + 1);
    tooMany.computationStarted();
    tooMany.input(training);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(refused->outputs.isEmpty());
    QCOMPARE(refused->messages.size(), 1);
    QVERIFY2(refused->messages.first().contains("121 folds need at least 121 spectra; there are 120"),
             qPrintable(refused->messages.first()));
}

void PcaValidationTest::validationNodeStops()
{
    const int n = 200, d = 50;
    const Matrix training = dataset("training", spectraOfRank(n, d, 3, 0.02, 4), n, d);
    // Stops at the twelfth cancellation check of a ten-fold run on 200 spectra.
    StoppedValidationNode node(12);
    const auto collected = attach(node);
    node.valueChanged("folds", 10);
    node.computationStarted();
    node.input(training);
    QThreadPool::globalInstance()->waitForDone();
    // Stopping is silent: no output and no message.
    QVERIFY(collected->outputs.isEmpty());
    QCOMPARE(collected->messages, QStringList());
    // An abandoned run leaves no cached result file behind.
    QVERIFY(QDir(m_cacheDir->path()).entryList({"*.qvi"}, QDir::Files).isEmpty());
}

void PcaValidationTest::contributionsNode()
{
    const int n = 80, d = 30;
    // Two bands with low noise, so a single spike stands out in the residuals.
    std::vector<float> values = spectraOfRank(n, d, 2, 0.01, 5);
    // Spectrum 10 gets a spike that no component describes.
    values[size_t(9 * d + 17)] += 1.0f;
    const Matrix spectra = dataset("spectra", values, n, d);
    Matrix loadings, scored, model, judged;
    // The PCA node gives the loadings and scored data the limits node needs.
    PCANode pca;
    pca.setDependencyInjector(&m_container);
    connect(&pca, &PCANode::outputLoadings, this, [&](Matrix m) { loadings = m; }, Qt::DirectConnection);
    connect(&pca, &PCANode::outputData, this, [&](Matrix m) { scored = m; }, Qt::DirectConnection);
    pca.computationStarted();
    pca.input(spectra);
    QThreadPool::globalInstance()->waitForDone();
    PCALimitsNode limits;
    limits.setDependencyInjector(&m_container);
    // Limits are set for two components, matching the two bands.
    limits.valueChanged("components", 2);
    connect(&limits, &PCALimitsNode::outputModel, this, [&](Matrix m) { model = m; }, Qt::DirectConnection);
    connect(&limits, &PCALimitsNode::outputData, this, [&](Matrix m) { judged = m; }, Qt::DirectConnection);
    limits.computationStarted();
    limits.inputModel(loadings);
    limits.inputData(scored);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(model && judged);
    const QVariantMap record = model->header().value("diagnostics").toMap();
    // The model's diagnostics hold one residual deviation per wavelength.
    QCOMPARE(record.value("residual_deviations").toList().size(), d);

    // Flagged spectra, from the judged data's "flag" column: spectrum 10 is
    // one, with its largest Q contribution at the spike.
    PCAContributionsNode node;
    const auto collected = attach(node);
    node.computationStarted();
    node.inputModel(model);
    node.inputData(judged);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(collected->messages, QStringList());
    QCOMPARE(collected->outputs.size(), 1);
    const Matrix out = collected->outputs.first();
    const MetadataTable &table = out->metadata();
    int flagged = 0;
    // Spectra whose flag cell is non-empty count as flagged.
    for (int r = 0; r < n; ++r)
        flagged += !judged->metadata().cell(r, judged->metadata().keys().indexOf("flag")).toString().isEmpty();
    // By default only flagged spectra get contributions, two rows each, Q then T2.
    QCOMPARE(out->samples(), quint64(2 * flagged));
    int spikeRow = -1;
    // Finds the Q row of s10, the spiked spectrum.
    for (int r = 0; r < int(out->samples()); ++r) {
        if (table.cell(r, table.keys().indexOf("sample")).toString() == "s10"
            && table.cell(r, table.keys().indexOf("contribution")).toString() == "Q")
            spikeRow = r;
    }
    QVERIFY(spikeRow >= 0);
    // The T2 row follows directly after the Q row of the same spectrum.
    QCOMPARE(table.cell(spikeRow + 1, table.keys().indexOf("contribution")).toString(), QStringLiteral("T2"));
    const ScopedMapping row(out, 0, quint64(spikeRow), quint64(d));
    const float *e = row.data();
    // The Q contribution of largest magnitude must sit at wavelength 17, where the spike was
    // added.
    QCOMPARE(int(std::max_element(e, e + d, [](float a, float b) { return std::abs(a) < std::abs(b); }) - e), 17);
    double squares = 0;
    for (int j = 0; j < d; ++j)
        squares += double(e[j]) * e[j];
    const double q = table.cell(spikeRow, table.keys().indexOf("statistic")).toDouble();
    // The squared Q contributions sum to the Q statistic itself, to a relative 1e-5, as stored
    // values are floats.
    QVERIFY2(std::abs(squares - q) <= 1e-5 * q, qPrintable(QStringLiteral("%1 %2").arg(squares).arg(q)));

    // All spectra: two rows each.
    PCAContributionsNode all;
    const auto everything = attach(all);
    // With spectra set to all, every spectrum gets both rows: 160 rows for 80 spectra.
    all.valueChanged("spectra", "all");
    all.computationStarted();
    all.inputModel(model);
    all.inputData(judged);
    QThreadPool::globalInstance()->waitForDone();
    QCOMPARE(everything->outputs.size(), 1);
    QCOMPARE(everything->outputs.first()->samples(), quint64(2 * n));

    // A model without limits: said, nothing published.
    PCAContributionsNode withoutLimits;
    const auto refused = attach(withoutLimits);
    withoutLimits.computationStarted();
    // Loadings straight from the PCA node carry no limits, so the node must refuse them with a
    // single message.
    withoutLimits.inputModel(loadings);
    withoutLimits.inputData(scored);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(refused->outputs.isEmpty());
    QCOMPARE(refused->messages.size(), 1);
    QVERIFY(refused->messages.first().contains("The model carries no limits"));
}

// No GUI is needed: the nodes are run directly and their work waited for on the global thread
// pool.
QTEST_GUILESS_MAIN(PcaValidationTest)
#include "pcavalidationtest.moc"
