// SPDX-License-Identifier: BSD-3-Clause
// PLS-DA against computations written here: two classes are PLS1 of the
// first class's indicator (NIPALS), three are SIMPLS of the indicator matrix
// computed from the centred data themselves; the Bayes thresholds against
// their closed form; the classify node agreeing with the training; and the
// class columns a model can not be made of.

#include "classification/plsda.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/plsdanodes.h"
#include "regression/plsmodel.h"

#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

class Yes : public IUserInteractor
{
public:
    // Every question a node asks is answered yes at once, so a test never waits on a dialog.
    bool question(const QString &, const QString &) override { return true; }
};

// Collects what one node run emits. Errors pile up in order. Each matrix slot keeps the last
// matrix emitted, and a slot never written stays default, which the tests read as false
// (`!trained.model`).
struct Outputs
{
    QStringList errors;
    Matrix model, fitted, validation, classified;
};

// Least squares by the normal equations (small systems only).
std::vector<double> solve(std::vector<double> a, std::vector<double> b, int n)
{
    // Gauss elimination with partial pivoting on the row-major n×n matrix a. At column c the row
    // with the largest magnitude in that column, from c down, becomes the pivot. Its row of a and
    // its entry of b are swapped together, so the system is unchanged.
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs(a[size_t(r * n + c)]) > std::abs(a[size_t(pivot * n + c)]))
                pivot = r;
        for (int k = 0; k < n; ++k)
            std::swap(a[size_t(c * n + k)], a[size_t(pivot * n + k)]);
        std::swap(b[size_t(c)], b[size_t(pivot)]);
        for (int r = c + 1; r < n; ++r) {
            // f clears column c in row r. The matrix must be non-singular, since a zero pivot here
            // divides by zero.
            const double f = a[size_t(r * n + c)] / a[size_t(c * n + c)];
            for (int k = c; k < n; ++k)
                a[size_t(r * n + k)] -= f * a[size_t(c * n + k)];
            b[size_t(r)] -= f * b[size_t(c)];
        }
    }
    // Back substitution, last row first, so every x[k] with k > r is already known when row r is
    // solved. For example, with n = 2 and rows [2 1 | 5] and [0 3 | 6], x[1] = 2 and then x[0] =
    // (5 − 1·2)/2 = 1.5.
    std::vector<double> x(static_cast<size_t>(n));
    for (int r = n - 1; r >= 0; --r) {
        double v = b[size_t(r)];
        for (int k = r + 1; k < n; ++k)
            v -= a[size_t(r * n + k)] * x[size_t(k)];
        x[size_t(r)] = v / a[size_t(r * n + r)];
    }
    return x;
}

} // namespace

class PlsDaTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init before each test function, so each function gets a new temporary
    // directory, settings, cache and bindings. cleanup waits for the global pool so that no
    // background task outlives the objects the next init replaces.
    void init();
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }
    void membershipsAgainstReferences_data();
    void membershipsAgainstReferences();
    void bayesThresholds_data();
    void bayesThresholds();
    void refusals_data();
    void refusals();

private:
    Matrix classes(const QString &name, int classCount, int perClass, unsigned seed);
    Outputs train(const Matrix &spectra, const QString &column, const QString &rule, int components);
    Outputs classify(const Matrix &model, const Matrix &spectra);

    // Replacing m_dir deletes the previous temporary directory, and with it the spectra and cache
    // files of the last test function.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<MatrixCache> m_cache;
    // The container holds raw pointers to the members below. The bound objects must stay alive for
    // as long as any node uses the container.
    DIContainer m_container;
    Yes m_user;
};

void PlsDaTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<Settings>(m_dir->filePath("settings.ini"), QSettings::IniFormat);
    m_settings->setValue("Cache/directory/Basic/value", m_dir->filePath("cache"));
    m_cache = std::make_unique<MatrixCache>(&m_container);
    m_container.bind<Settings>(m_settings.get());
    m_container.bind<MatrixCache>(m_cache.get());
    m_container.bind<IUserInteractor>(&m_user);
}

// Classes of overlapping bands: class k's band sits at 4 + 3k, with a
// common band of random height and noise.
Matrix PlsDaTest::classes(const QString &name, int classCount, int perClass, unsigned seed)
{
    // There are 18 wavelengths, and row r is in class r % classCount, so the classes interleave.
    // With two classes, rows 0, 2, 4 … are A and rows 1, 3, 5 … are B, which the reference
    // indicators in membershipsAgainstReferences rely on.
    const int d = 18, n = classCount * perClass;
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    Matrix m(m_dir->filePath(name), DataFile::ReadWrite);
    m->setWavelengths(quint64(d));
    m->setSamples(quint64(n));
    for (int j = 0; j < d; ++j)
        m->calibration()[j] = float(1000 + 10 * j);
    for (int r = 0; r < n; ++r) {
        const int k = r % classCount;
        // own scales the class band, which is a Gaussian of variance 4 centred at 4 + 3k (A at 4,
        // B at 7, C at 10). common scales the shared band, which is centred at 9 with variance 16.
        // On top of both goes noise of deviation 0.2 per value.
        const double own = 1 + 0.3 * normal(random), common = 1 + 0.5 * normal(random);
        const ScopedMapping row(m, 0, quint64(r));
        for (int j = 0; j < d; ++j)
            row[j] = float(own * std::exp(-0.5 * std::pow(j - 4.0 - 3 * k, 2) / 4)
                           + common * std::exp(-0.5 * std::pow(j - 9.0, 2) / 16) + 0.2 * normal(random));
        // Samples are named from one, so row 0 is "s1".
        m->metadataValue(r, "sample") = QStringLiteral("s%1").arg(r + 1);
        // The class letter is 'A' + k, giving A, B or C in the "kind" column that the tests train
        // on.
        m->metadataValue(r, "kind") = QString(QChar('A' + k));
    }
    // The matrix is saved before it is returned, so the nodes that open it find the values and the
    // metadata written above.
    m->save();
    return m;
}

Outputs PlsDaTest::train(const Matrix &spectra, const QString &column, const QString &rule, int components)
{
    // A node is wired for one run. Every signal is a direct connection, so the lambda runs in the
    // thread that emits. All the lambdas share one Outputs through the captured shared pointer.
    PLSDATrainNode node;
    node.setDependencyInjector(&m_container);
    auto outputs = std::make_shared<Outputs>();
    connect(&node, &libsgraph::Node::error, this, [outputs](QString text) { outputs->errors << text; },
            Qt::DirectConnection);
    connect(&node, &PLSCalibrateNode::outputModel, this, [outputs](Matrix m) { outputs->model = m; },
            Qt::DirectConnection);
    connect(&node, &PLSCalibrateNode::outputData, this, [outputs](Matrix m) { outputs->fitted = m; },
            Qt::DirectConnection);
    connect(&node, &PLSCalibrateNode::outputValidation, this, [outputs](Matrix m) { outputs->validation = m; },
            Qt::DirectConnection);
    // The settings are passed by name, as the node's value changes. Class column, decision rule
    // and number of components come from the caller.
    node.valueChanged("class_column", column);
    node.valueChanged("rule", rule);
    node.valueChanged("components", components);
    node.valueChanged("folds", 0);
    // computationStarted comes first, then the input. Because the work can run on the global
    // thread pool, waiting for it is needed before Outputs is copied, or the signals could arrive
    // too late.
    node.computationStarted();
    node.input(spectra);
    QThreadPool::globalInstance()->waitForDone();
    return *outputs;
}

Outputs PlsDaTest::classify(const Matrix &model, const Matrix &spectra)
{
    // Mirrors train for the classify node: the model is given before the spectra, and then the
    // pool is drained.
    PLSDAClassifyNode node;
    node.setDependencyInjector(&m_container);
    auto outputs = std::make_shared<Outputs>();
    connect(&node, &libsgraph::Node::error, this, [outputs](QString text) { outputs->errors << text; },
            Qt::DirectConnection);
    connect(&node, &PLSDAClassifyNode::output, this, [outputs](Matrix m) { outputs->classified = m; },
            Qt::DirectConnection);
    node.computationStarted();
    node.inputModel(model);
    node.inputData(spectra);
    QThreadPool::globalInstance()->waitForDone();
    return *outputs;
}

void PlsDaTest::membershipsAgainstReferences_data()
{
    QTest::addColumn<int>("classCount");
    // The row name states which reference is used: two classes are checked against NIPALS PLS1,
    // three against SIMPLS.
    QTest::newRow("two classes: PLS1 of an indicator (NIPALS)") << 2;
    QTest::newRow("three classes: SIMPLS of the indicators") << 3;
}

void PlsDaTest::membershipsAgainstReferences()
{
    QFETCH(int, classCount);
    // There are three components and n = 50 spectra for two classes or 75 for three. Seed 11 fixes
    // the data, so the reference and the node see the same values.
    const int perClass = 25, n = classCount * perClass, d = 18, a = 3;
    const Matrix spectra = classes("spectra", classCount, perClass, 11);
    const Outputs trained = train(spectra, "kind", "largest", a);
    QCOMPARE(trained.errors, QStringList());
    // The model and the fitted matrix must both have been emitted, or the comparisons below would
    // read empty matrices.
    QVERIFY(trained.model && trained.fitted);

    // The centred data in double.
    std::vector<double> X(size_t(n * d)), Y(size_t(n * classCount), 0.0), xMean(size_t(d), 0.0),
        yMean(size_t(classCount), 0.0);
    {
        // The whole n×d block is mapped and copied from float into double, row-major by spectrum.
        const ScopedMapping all(spectra, 0, 0, quint64(n * d));
        for (int i = 0; i < n * d; ++i)
            X[size_t(i)] = all.data()[i];
    }
    // Y is the indicator matrix, with a single 1 per row in column i % classCount, which matches
    // the classes that the classes() helper assigned.
    for (int i = 0; i < n; ++i)
        Y[size_t(i * classCount + i % classCount)] = 1;
    // The column means are summed as value/n per row. For two balanced classes each yMean entry is
    // 0.5.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j)
            xMean[size_t(j)] += X[size_t(i * d + j)] / n;
        for (int k = 0; k < classCount; ++k)
            yMean[size_t(k)] += Y[size_t(i * classCount + k)] / n;
    }
    // X and Y are centred, and the reference models below are fitted on the centred data only.
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j)
            X[size_t(i * d + j)] -= xMean[size_t(j)];
        for (int k = 0; k < classCount; ++k)
            Y[size_t(i * classCount + k)] -= yMean[size_t(k)];
    }
    // B is row-major by wavelength, so B[j·classCount + k] is wavelength j's coefficient for class
    // k.
    std::vector<double> B(size_t(d * classCount), 0.0); // d x classes
    // For two classes the centred second indicator is minus the first. Its coefficients are
    // therefore the negated PLS1 coefficients, and the two memberships add up to 1 because the
    // yMean entries sum to 1.
    if (classCount == 2) {
        // NIPALS PLS1 of the first indicator, X deflated; B = W(PᵀW)⁻¹c, and
        // the second class's membership is 1 less the first's.
        std::vector<double> Xa = X, y(static_cast<size_t>(n)), W, P, C;
        // y is the first (class A) column of the centred indicators. It is deflated along with Xa
        // in every component.
        for (int i = 0; i < n; ++i)
            y[size_t(i)] = Y[size_t(i * 2)];
        for (int c = 0; c < a; ++c) {
            // For each component: w = Xaᵀy scaled to unit length, t = Xa·w, p = Xaᵀt/tᵀt, c =
            // tᵀy/tᵀt. Then Xa and y are deflated by t.
            std::vector<double> w(size_t(d), 0.0), t(size_t(n), 0.0), p(size_t(d), 0.0);
            double norm = 0, tt = 0, ty = 0;
            for (int j = 0; j < d; ++j) {
                for (int i = 0; i < n; ++i)
                    w[size_t(j)] += Xa[size_t(i * d + j)] * y[size_t(i)];
                norm += w[size_t(j)] * w[size_t(j)];
            }
            for (double &v : w)
                v /= std::sqrt(norm);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < d; ++j)
                    t[size_t(i)] += Xa[size_t(i * d + j)] * w[size_t(j)];
                tt += t[size_t(i)] * t[size_t(i)];
                ty += t[size_t(i)] * y[size_t(i)];
            }
            for (int j = 0; j < d; ++j) {
                for (int i = 0; i < n; ++i)
                    p[size_t(j)] += Xa[size_t(i * d + j)] * t[size_t(i)] / tt;
            }
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < d; ++j)
                    Xa[size_t(i * d + j)] -= t[size_t(i)] * p[size_t(j)];
                y[size_t(i)] -= ty / tt * t[size_t(i)];
            }
            // W and P are stacked component by component, each d long, so component s starts at
            // s·d.
            W.insert(W.end(), w.begin(), w.end());
            P.insert(P.end(), p.begin(), p.end());
            C.push_back(ty / tt);
        }
        // PW[r][s] = p_r·w_s is the a×a matrix PᵀW.
        std::vector<double> PW(size_t(a * a), 0.0);
        for (int r = 0; r < a; ++r)
            for (int s = 0; s < a; ++s)
                for (int j = 0; j < d; ++j)
                    PW[size_t(r * a + s)] += P[size_t(r * d + j)] * W[size_t(s * d + j)];
        // z = (PᵀW)⁻¹c, and B = W·z.
        const std::vector<double> z = solve(PW, C, a);
        for (int j = 0; j < d; ++j) {
            for (int s = 0; s < a; ++s)
                B[size_t(j * 2)] += W[size_t(s * d + j)] * z[size_t(s)];
            B[size_t(j * 2 + 1)] = -B[size_t(j * 2)];
        }
    } else {
        // SIMPLS (de Jong 1993) from the data: S = XᵀY deflated by the
        // orthonormal basis of the loadings; r = S q, q the dominant
        // eigenvector of SᵀS; t = Xr of unit length; B = Σ r (Yᵀt)ᵀ.
        const int m = classCount;
        // S = XᵀY is the d×m cross-product, row-major by wavelength. V collects the orthonormal
        // basis of the loadings, d values per component.
        std::vector<double> S(size_t(d * m), 0.0), V;
        for (int j = 0; j < d; ++j)
            for (int k = 0; k < m; ++k)
                for (int i = 0; i < n; ++i)
                    S[size_t(j * m + k)] += X[size_t(i * d + j)] * Y[size_t(i * m + k)];
        for (int c = 0; c < a; ++c) {
            // Power iteration on SᵀS from a vector of ones, run for a fixed 5000 steps, finds its
            // dominant eigenvector q. The sign of q follows from the starting vector.
            std::vector<double> StS(size_t(m * m), 0.0), q(size_t(m), 1.0);
            for (int k = 0; k < m; ++k)
                for (int l = 0; l < m; ++l)
                    for (int j = 0; j < d; ++j)
                        StS[size_t(k * m + l)] += S[size_t(j * m + k)] * S[size_t(j * m + l)];
            for (int iteration = 0; iteration < 5000; ++iteration) {
                std::vector<double> next(size_t(m), 0.0);
                double norm = 0;
                for (int k = 0; k < m; ++k) {
                    for (int l = 0; l < m; ++l)
                        next[size_t(k)] += StS[size_t(k * m + l)] * q[size_t(l)];
                    norm += next[size_t(k)] * next[size_t(k)];
                }
                for (int k = 0; k < m; ++k)
                    q[size_t(k)] = next[size_t(k)] / std::sqrt(norm);
            }
            // r = S·q is the weight vector of this component.
            std::vector<double> r(size_t(d), 0.0), t(size_t(n), 0.0), p(size_t(d), 0.0), yq(size_t(m), 0.0);
            for (int j = 0; j < d; ++j)
                for (int k = 0; k < m; ++k)
                    r[size_t(j)] += S[size_t(j * m + k)] * q[size_t(k)];
            double tt = 0;
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < d; ++j)
                    t[size_t(i)] += X[size_t(i * d + j)] * r[size_t(j)];
                tt += t[size_t(i)] * t[size_t(i)];
            }
            // t and r are divided by the same ‖Xr‖, so t = X·r still holds and t has unit length.
            for (int i = 0; i < n; ++i)
                t[size_t(i)] /= std::sqrt(tt);
            for (double &v : r)
                v /= std::sqrt(tt);
            // Because t has unit length, the loadings need no division: p = Xᵀt and yq = Yᵀt.
            for (int j = 0; j < d; ++j)
                for (int i = 0; i < n; ++i)
                    p[size_t(j)] += X[size_t(i * d + j)] * t[size_t(i)];
            for (int k = 0; k < m; ++k)
                for (int i = 0; i < n; ++i)
                    yq[size_t(k)] += Y[size_t(i * m + k)] * t[size_t(i)];
            // v is p with its parts along the earlier basis vectors removed. Gram–Schmidt runs
            // twice to shed round-off, and v is then normalised.
            std::vector<double> v = p;
            for (int pass = 0; pass < 2; ++pass)
                for (int b = 0; b < c; ++b) {
                    double along = 0;
                    for (int j = 0; j < d; ++j)
                        along += V[size_t(b * d + j)] * v[size_t(j)];
                    for (int j = 0; j < d; ++j)
                        v[size_t(j)] -= along * V[size_t(b * d + j)];
                }
            double vn = 0;
            for (double x : v)
                vn += x * x;
            for (double &x : v)
                x /= std::sqrt(vn);
            // S is deflated as S ← S − v(vᵀS), so the next component's weights are orthogonal to
            // this loading direction.
            for (int k = 0; k < m; ++k) {
                double vs = 0;
                for (int j = 0; j < d; ++j)
                    vs += v[size_t(j)] * S[size_t(j * m + k)];
                for (int j = 0; j < d; ++j)
                    S[size_t(j * m + k)] -= v[size_t(j)] * vs;
            }
            V.insert(V.end(), v.begin(), v.end());
            // Each component adds the outer product r·yqᵀ to B.
            for (int j = 0; j < d; ++j)
                for (int k = 0; k < m; ++k)
                    B[size_t(j * m + k)] += r[size_t(j)] * yq[size_t(k)];
        }
    }

    const MetadataTable &table = trained.fitted->metadata();
    // The model must list the classes in this order. The test names the columns of the membership
    // table from these names.
    const QStringList classNames = classCount == 2 ? QStringList{"A", "B"} : QStringList{"A", "B", "C"};
    QCOMPARE(trained.model->header().value("plsda").toMap().value("classes").toStringList(), classNames);
    // Each reference membership is yMean[k] + (centred x)·B[:,k]. The largest membership picks the
    // class, and on a tie the lower index is kept. worst holds the largest absolute gap to the
    // node's memberships.
    double worst = 0;
    for (int i = 0; i < n; ++i) {
        int best = 0;
        std::vector<double> expected(static_cast<size_t>(classCount));
        for (int k = 0; k < classCount; ++k) {
            expected[size_t(k)] = yMean[size_t(k)];
            for (int j = 0; j < d; ++j)
                expected[size_t(k)] += X[size_t(i * d + j)] * B[size_t(j * classCount + k)];
            const double actual =
                table.cell(i, table.keys().indexOf(classNames.at(k) + "_membership")).toDouble();
            worst = std::max(worst, std::abs(actual - expected[size_t(k)]));
            if (expected[size_t(k)] > expected[size_t(best)])
                best = k;
        }
        QCOMPARE(table.cell(i, table.keys().indexOf("assigned")).toString(), classNames.at(best));
    }
    QVERIFY2(worst < 1e-5, qPrintable(QString::number(worst)));
    // The "assigned" column sits right after the last class's membership column.
    QCOMPARE(table.keys().indexOf("assigned"), table.keys().indexOf(classNames.last() + "_membership") + 1);

    // The classify node gives the training spectra the same memberships and
    // classes.
    const Outputs classified = classify(trained.model, spectra);
    QCOMPARE(classified.errors, QStringList());
    const MetadataTable &again = classified.classified->metadata();
    for (int i = 0; i < n; ++i) {
        QCOMPARE(again.cell(i, again.keys().indexOf("assigned")), table.cell(i, table.keys().indexOf("assigned")));
        for (const QString &name : classNames)
            QVERIFY(std::abs(again.cell(i, again.keys().indexOf(name + "_membership")).toDouble()
                             - table.cell(i, table.keys().indexOf(name + "_membership")).toDouble())
                    < 1e-9);
    }
    // The classified output also carries the T2 and flag columns.
    QVERIFY(again.hasColumn("T2") && again.hasColumn("flag"));
    // Misassigned shares per size, the model's size's agreeing with the
    // fitted assignments.
    const MetadataTable &validation = trained.validation->metadata();
    int wrong = 0;
    for (int i = 0; i < n; ++i)
        wrong += table.cell(i, table.keys().indexOf("assigned")).toString() != classNames.at(i % classCount);
    QCOMPARE(validation.cell(a - 1, validation.keys().indexOf("misassigned_calibration")).toDouble(),
             double(wrong) / n);
}

void PlsDaTest::bayesThresholds_data()
{
    QTest::addColumn<double>("inSpread");
    QTest::addColumn<double>("outSpread");
    QTest::addColumn<int>("members");
    // Equal spreads and equal shares place the threshold at the midpoint 0.5, which is checked to
    // 1e-12 below.
    QTest::newRow("equal spreads and shares: the midpoint") << 0.1 << 0.1 << 50;
    QTest::newRow("a wider class") << 0.2 << 0.1 << 50;
    QTest::newRow("a rarer class") << 0.1 << 0.1 << 20;
}

// The threshold solves p1 N(t; μ1, s1) = p0 N(t; μ0, s0) between the means,
// with the moments of the memberships given.
void PlsDaTest::bayesThresholds()
{
    QFETCH(double, inSpread);
    QFETCH(double, outSpread);
    QFETCH(int, members);
    const int n = 100;
    // There are two memberships per spectrum, row-major. truth is 0 for the first `members`
    // spectra (class A) and 1 for the rest.
    std::vector<double> memberships(size_t(2 * n));
    std::vector<int> truth(static_cast<size_t>(n));
    // Memberships of exactly known mean and deviation: ±s around the mean.
    for (int i = 0; i < n; ++i) {
        const bool member = i < members;
        truth[size_t(i)] = member ? 0 : 1;
        // The sign alternates and starts at −1. Every group size used is even, so each group's
        // mean is exactly 1 (or 0) and its population deviation is exactly its spread.
        const double sign = (i % 2) ? 1 : -1;
        memberships[size_t(2 * i)] = member ? 1 + sign * inSpread : sign * outSpread;
        // The second membership is 1 minus the first, as for a two-class model.
        memberships[size_t(2 * i + 1)] = 1 - memberships[size_t(2 * i)];
    }
    const std::vector<double> t = PlsDa::bayesThresholds(memberships, truth, 2);
    const int others = n - members;
    // The reference uses sample deviations, which are the population spread times √(n/(n−1)). For
    // example, 0.1·√(50/49) ≈ 0.10102.
    const double s1 = inSpread * std::sqrt(members / double(members - 1)),
                 s0 = outSpread * std::sqrt(others / double(others - 1));
    // The priors are the class shares. The rarer-class row gives p1 = 0.2 and p0 = 0.8.
    const double p1 = members / double(n), p0 = others / double(n);
    // The factor 1/√(2π) is left out, since it appears on both sides of the equality that is
    // checked.
    auto density = [](double x, double mean, double s) {
        return std::exp(-0.5 * std::pow((x - mean) / s, 2)) / s;
    };
    QVERIFY(t[0] > 0 && t[0] < 1);
    // The weighted densities must agree at t[0] to 1e-9 relative.
    QVERIFY2(std::abs(p1 * density(t[0], 1, s1) - p0 * density(t[0], 0, s0)) < 1e-9 * p1 * density(t[0], 1, s1),
             qPrintable(QString::number(t[0], 'g', 17)));
    if (inSpread == outSpread && members == n / 2)
        QVERIFY(std::abs(t[0] - 0.5) < 1e-12);
    PlsDa::Model model;
    model.classes = QStringList{"A", "B"};
    model.rule = PlsDa::Rule::Bayes;
    model.thresholds = t;
    // over puts the first membership just above its threshold, so A is expected. neither puts both
    // memberships just under their thresholds, so "none" is expected.
    const double over[] = {t[0] + 0.01, 1 - t[0] - 0.01}, neither[] = {t[0] - 0.01, t[1] - 0.01};
    QCOMPARE(model.assign(over), QStringLiteral("A"));
    QCOMPARE(model.assign(neither), QStringLiteral("none"));
    // The thresholds must come back unchanged after a trip through the variant form of the model.
    QCOMPARE(PlsDa::Model::fromVariant(model.toVariant()).thresholds, t);
}

void PlsDaTest::refusals_data()
{
    QTest::addColumn<QString>("column");
    // "A" relabels every spectrum to class A. "blank" empties the class of row index 2, which the
    // message reports as row 3, counted from one.
    QTest::addColumn<QString>("relabel"); // "" keeps the classes
    QTest::addColumn<QString>("message");
    QTest::newRow("no such column") << "variety" << "" << "the training spectra have no column \"variety\"";
    QTest::newRow("one class") << "kind" << "A" << "column \"kind\" holds one class (\"A\")";
    QTest::newRow("a spectrum of no class") << "kind" << "blank" << "1 training spectra have no class in column "
                                                                    "\"kind\", in rows 3";
}

void PlsDaTest::refusals()
{
    QFETCH(QString, column);
    QFETCH(QString, relabel);
    QFETCH(QString, message);
    // Twenty spectra in two classes are built with seed 3, then relabelled as the row asks.
    const Matrix spectra = classes("refused", 2, 10, 3);
    if (relabel == QLatin1String("A")) {
        for (int r = 0; r < 20; ++r)
            spectra->metadataValue(r, "kind") = "A";
    } else if (relabel == QLatin1String("blank")) {
        spectra->metadataValue(2, "kind") = QString();
    }
    // The matrix is saved again, so the node reads the relabelled metadata and not the original
    // classes.
    spectra->save();
    const Outputs trained = train(spectra, column, "largest", 2);
    // A refusal emits no model and exactly one error. The error starts with the node's name and
    // contains the expected text.
    QVERIFY(!trained.model);
    QCOMPARE(trained.errors.size(), 1);
    QVERIFY2(trained.errors.first().startsWith("Error in PLS-DA Train: ") && trained.errors.first().contains(message),
             qPrintable(trained.errors.first()));
}

QTEST_MAIN(PlsDaTest)
#include "plsdatest.moc"
