// SPDX-License-Identifier: BSD-3-Clause
// PLS by SIMPLS from cross products against references written here:
// NIPALS for one response (the same model), properties of two responses,
// cross-validation against refitting by hand on the same folds, VIP, and
// a model's predictions on its training spectra against the fitted values.

#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/iuserinteractor.h"
#include "framework/settings.h"
#include "nodes/plscalibratenode.h"
#include "nodes/plsfit.h"
#include "preprocessing/preprocessingchain.h"
#include "regression/plsmodel.h"

#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>
#include <mutex>

#include <cmath>
#include <random>
#include <vector>

using Bounds = std::vector<std::pair<quint64, quint64>>;
// Registers Bounds with Qt's meta-type system so that addColumn and QFETCH can carry it as test
// data.
Q_DECLARE_METATYPE(Bounds)

namespace {

// n spectra of d wavelengths with m responses. x is float and y is double, both row-major by
// spectrum.
struct Data
{
    quint64 n, d, m;
    std::vector<float> x;  // n x d
    std::vector<double> y; // n x m
};

Data fixture(quint64 n, quint64 d, quint64 m, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    // Three random spectral shapes are built. Each spectrum is a baseline of 5 plus noise, plus
    // random amounts of the three shapes. Response k is 10 + (k+1)·a0 − 0.5·k·a1 + noise, so
    // response 0 is 10 + a0 and response 1 is 10 + 2a0 − 0.5a1. Three sources account for all of
    // it, so three components fit the responses.
    Data data{n, d, m, std::vector<float>(n * d), std::vector<double>(n * m)};
    // Spectra of three sources plus noise; responses from the sources.
    std::vector<double> shapes(3 * d);
    for (double &s : shapes)
        s = normal(random);
    for (quint64 i = 0; i < n; ++i) {
        double amount[3];
        for (double &a : amount)
            a = normal(random);
        for (quint64 j = 0; j < d; ++j) {
            double v = 5.0 + 0.05 * normal(random);
            for (int s = 0; s < 3; ++s)
                v += amount[s] * shapes[size_t(s) * d + j];
            data.x[i * d + j] = float(v);
        }
        for (quint64 k = 0; k < m; ++k)
            data.y[i * m + k] = 10 + (k + 1) * amount[0] - 0.5 * amount[1] * double(k) + 0.1 * normal(random);
    }
    return data;
}

PlsFit::Sweep sweepOf(const Data &data, const std::vector<quint64> &rows = {})
{
    // The sweep captures data by reference, so data must outlive it. With no rows, it visits
    // blocks of at most 7 spectra; 40 spectra give blocks at 0, 7, …, 35, and the last holds 5.
    // With rows, each chosen spectrum is visited alone and renumbered from 0, so a subset looks
    // like a data set of its own size.
    return [&data, rows](const PlsFit::Visit &visit) {
        if (rows.empty()) {
            for (quint64 first = 0; first < data.n; first += 7) {
                const quint64 count = std::min<quint64>(7, data.n - first);
                visit(first, count, data.x.data() + first * data.d, data.y.data() + first * data.m);
            }
            return;
        }
        for (size_t i = 0; i < rows.size(); ++i)
            visit(i, 1, data.x.data() + rows[i] * data.d, data.y.data() + rows[i] * data.m);
    };
}

// NIPALS PLS1 on centred data: the coefficients of the first a components.
std::vector<std::vector<double>> nipals(const Data &data, int components)
{
    // For every component count a + 1, the coefficients of the first a + 1 components are
    // appended. out[A − 1] therefore holds the model of A components.
    const quint64 n = data.n, d = data.d;
    std::vector<double> X(n * d), y(n), xMean(d, 0), W, P, C;
    double yMean = 0;
    for (quint64 i = 0; i < n; ++i) {
        for (quint64 j = 0; j < d; ++j)
            xMean[j] += data.x[i * d + j] / double(n);
        yMean += data.y[i] / double(n);
    }
    for (quint64 i = 0; i < n; ++i) {
        for (quint64 j = 0; j < d; ++j)
            X[i * d + j] = data.x[i * d + j] - xMean[j];
        y[i] = data.y[i] - yMean;
    }
    std::vector<std::vector<double>> out;
    for (int a = 0; a < components; ++a) {
        std::vector<double> w(d, 0), t(n, 0), p(d, 0);
        // w = Xᵀy scaled to unit length, t = X·w, and c = yᵀt/tᵀt is y's regression on t.
        for (quint64 j = 0; j < d; ++j)
            for (quint64 i = 0; i < n; ++i)
                w[j] += X[i * d + j] * y[i];
        double norm = 0;
        for (double v : w)
            norm += v * v;
        norm = std::sqrt(norm);
        for (double &v : w)
            v /= norm;
        double tt = 0, c = 0;
        for (quint64 i = 0; i < n; ++i) {
            for (quint64 j = 0; j < d; ++j)
                t[i] += X[i * d + j] * w[j];
            tt += t[i] * t[i];
            c += y[i] * t[i];
        }
        c /= tt;
        // p = Xᵀt/tᵀt, and X and y are deflated by t before the next component.
        for (quint64 j = 0; j < d; ++j) {
            for (quint64 i = 0; i < n; ++i)
                p[j] += X[i * d + j] * t[i];
            p[j] /= tt;
        }
        for (quint64 i = 0; i < n; ++i) {
            for (quint64 j = 0; j < d; ++j)
                X[i * d + j] -= t[i] * p[j];
            y[i] -= c * t[i];
        }
        W.insert(W.end(), w.begin(), w.end());
        P.insert(P.end(), p.begin(), p.end());
        C.push_back(c);
        // B = W (PᵀW)⁻¹ c, by Gauss elimination on the small system.
        const int A = a + 1;
        std::vector<double> M(static_cast<size_t>(A * A)), rhs(C.begin(), C.end());
        // M[r][s] = p_r·w_s. The elimination and back substitution below work as in the first
        // file's solve.
        for (int r = 0; r < A; ++r)
            for (int s = 0; s < A; ++s) {
                double v = 0;
                for (quint64 j = 0; j < d; ++j)
                    v += P[size_t(r) * d + j] * W[size_t(s) * d + j];
                M[size_t(r * A + s)] = v;
            }
        // Solve Mᵀ z = c? B = W (PᵀW)⁻¹ c: z = (PᵀW)⁻¹ c, M = PᵀW.
        for (int col = 0; col < A; ++col) {
            int pivot = col;
            for (int r = col + 1; r < A; ++r)
                if (std::abs(M[size_t(r * A + col)]) > std::abs(M[size_t(pivot * A + col)]))
                    pivot = r;
            for (int s = 0; s < A; ++s)
                std::swap(M[size_t(col * A + s)], M[size_t(pivot * A + s)]);
            std::swap(rhs[size_t(col)], rhs[size_t(pivot)]);
            for (int r = col + 1; r < A; ++r) {
                const double f = M[size_t(r * A + col)] / M[size_t(col * A + col)];
                for (int s = col; s < A; ++s)
                    M[size_t(r * A + s)] -= f * M[size_t(col * A + s)];
                rhs[size_t(r)] -= f * rhs[size_t(col)];
            }
        }
        std::vector<double> z(static_cast<size_t>(A));
        for (int r = A - 1; r >= 0; --r) {
            double v = rhs[size_t(r)];
            for (int s = r + 1; s < A; ++s)
                v -= M[size_t(r * A + s)] * z[size_t(s)];
            z[size_t(r)] = v / M[size_t(r * A + r)];
        }
        // B = W·z, giving the coefficients on the centred data.
        std::vector<double> B(d, 0);
        for (int s = 0; s < A; ++s)
            for (quint64 j = 0; j < d; ++j)
                B[j] += W[size_t(s) * d + j] * z[size_t(s)];
        out.push_back(B);
    }
    return out;
}

// Wold's VIP from NIPALS PLS2 on the centred data, X and Y deflated by
// each component (the inner loop run to convergence).
std::vector<double> nipalsVip(const Data &data, int components)
{
    const quint64 n = data.n, d = data.d, m = data.m;
    std::vector<double> X(n * d), Y(n * m), xMean(d, 0), yMean(m, 0);
    for (quint64 i = 0; i < n; ++i) {
        for (quint64 j = 0; j < d; ++j)
            xMean[j] += data.x[i * d + j] / double(n);
        for (quint64 k = 0; k < m; ++k)
            yMean[k] += data.y[i * m + k] / double(n);
    }
    for (quint64 i = 0; i < n; ++i) {
        for (quint64 j = 0; j < d; ++j)
            X[i * d + j] = data.x[i * d + j] - xMean[j];
        for (quint64 k = 0; k < m; ++k)
            Y[i * m + k] = data.y[i * m + k] - yMean[k];
    }
    std::vector<double> sums(d, 0);
    double total = 0;
    for (int a = 0; a < components; ++a) {
        std::vector<double> u(n), w(d), t(n), c(m), p(d);
        // u starts as the first response column.
        for (quint64 i = 0; i < n; ++i)
            u[i] = Y[i * m];
        // The inner loop repeats w = Xᵀu (normalised), t = X·w, c = Yᵀt/tᵀt, u = Yc/cᵀc. It stops
        // once t changes by less than 1e-14 of its norm (1e-28 in squares). t starts at zero, so
        // the first pass never meets the test.
        for (int iteration = 0; iteration < 10000; ++iteration) {
            std::fill(w.begin(), w.end(), 0.0);
            for (quint64 i = 0; i < n; ++i)
                for (quint64 j = 0; j < d; ++j)
                    w[j] += X[i * d + j] * u[i];
            double norm = 0;
            for (double v : w)
                norm += v * v;
            for (double &v : w)
                v /= std::sqrt(norm);
            std::vector<double> next(n, 0);
            for (quint64 i = 0; i < n; ++i)
                for (quint64 j = 0; j < d; ++j)
                    next[i] += X[i * d + j] * w[j];
            double tt = 0, change = 0;
            for (quint64 i = 0; i < n; ++i) {
                tt += next[i] * next[i];
                change += (next[i] - t[i]) * (next[i] - t[i]);
            }
            t = next;
            double cc = 0;
            for (quint64 k = 0; k < m; ++k) {
                c[k] = 0;
                for (quint64 i = 0; i < n; ++i)
                    c[k] += Y[i * m + k] * t[i] / tt;
                cc += c[k] * c[k];
            }
            for (quint64 i = 0; i < n; ++i) {
                u[i] = 0;
                for (quint64 k = 0; k < m; ++k)
                    u[i] += Y[i * m + k] * c[k] / cc;
            }
            if (change < 1e-28 * tt)
                break;
        }
        double tt = 0, cc = 0;
        for (double v : t)
            tt += v * v;
        for (double v : c)
            cc += v * v;
        // The loadings p = Xᵀt/tᵀt. X and Y are both deflated by t.
        for (quint64 j = 0; j < d; ++j) {
            for (quint64 i = 0; i < n; ++i)
                p[j] += X[i * d + j] * t[i] / tt;
        }
        for (quint64 i = 0; i < n; ++i) {
            for (quint64 j = 0; j < d; ++j)
                X[i * d + j] -= t[i] * p[j];
            for (quint64 k = 0; k < m; ++k)
                Y[i * m + k] -= t[i] * c[k];
        }
        // tᵀt·cᵀc is the response sum of squares explained by component a. VIP_j = √(d·Σ
        // ss_a·w_aj²/Σ ss_a). Every w has unit length, so the squared VIPs sum to d.
        for (quint64 j = 0; j < d; ++j)
            sums[j] += tt * cc * w[j] * w[j];
        total += tt * cc;
    }
    std::vector<double> vip(d);
    for (quint64 j = 0; j < d; ++j)
        vip[j] = std::sqrt(double(d) * sums[j] / total);
    return vip;
}

double relativeDifference(const std::vector<double> &a, const std::vector<double> &b)
{
    // Returns the largest absolute difference divided by the largest magnitude in b, the
    // reference. b must not be all zero.
    double diff = 0, norm = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::abs(a[i] - b[i]));
        norm = std::max(norm, std::abs(b[i]));
    }
    return diff / norm;
}

class Yes : public IUserInteractor
{
public:
    bool question(const QString &, const QString &) override { return true; }
};

// Stops the computation at the given cancellation check of a run.
class StoppedCalibration : public PLSCalibrateNode
{
public:
    explicit StoppedCalibration(int at) : m_at(at) {}
    // Only checks made with nothrow false are counted. At the m_at-th such check the computation
    // is stopped, and the base class is then called so that it sees the stop. With 3, the third
    // check stops the run.
    bool processEvents(bool nothrow) override
    {
        if (!nothrow && ++m_checks == m_at)
            stopComputation();
        return PLSCalibrateNode::processEvents(nothrow);
    }

private:
    int m_checks = 0;
    int m_at;
};

} // namespace

class PlsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pls1IsNipals();
    void twoResponses();
    void crossValidationIsRefitting();
    void vipIsWolds_data();
    void vipIsWolds();
    void vipAndModel();
    void coefficientsInResponseUnits();
    void intervalsFindThePlantedBand();
    void oscTakesOffTheOrthogonalVariation();
    void intervalsOfAWidth_data();
    void intervalsOfAWidth();
    void refusals();
    void nodesCalibrateAndPredict();
};

void PlsTest::pls1IsNipals()
{
    // 40 spectra, 12 wavelengths, one response and six components. For every A from 1 to 6, the
    // coefficients must match NIPALS to 1e-7 relative.
    const Data data = fixture(40, 12, 1, 1);
    PlsFit::Options options;
    options.maxComponents = 6;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    QCOMPARE(cal.amax, 6);
    const std::vector<std::vector<double>> reference = nipals(data, 6);
    for (int a = 1; a <= 6; ++a) {
        const std::vector<double> B = PlsFit::coefficients(cal.components, a, data.d, data.m);
        QVERIFY2(relativeDifference(B, reference[size_t(a - 1)]) < 1e-7,
                 qPrintable(QStringLiteral("A = %1: %2").arg(a).arg(relativeDifference(B, reference[size_t(a - 1)]))));
    }
    // The fitted values are the coefficients applied: RMSEC falls with A.
    double previous = 1e300;
    // fitted[a] is the fit of a + 1 components. Its RMSEC must not rise with a, allowing 1e-12.
    for (int a = 0; a < cal.amax; ++a) {
        const Pls::Fit fit = Pls::fitOf(cal.measured, cal.fitted[size_t(a)]);
        QVERIFY(fit.rmse <= previous + 1e-12);
        previous = fit.rmse;
    }
}

void PlsTest::twoResponses()
{
    const Data data = fixture(50, 10, 2, 2);
    PlsFit::Options options;
    options.maxComponents = 5;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    // Scores of unit length and orthogonal over the training spectra.
    const quint64 n = data.n, d = data.d;
    // Scores are the centred spectra times R. R is stored component by component, d values each.
    std::vector<double> T(n * size_t(cal.amax), 0);
    for (quint64 i = 0; i < n; ++i)
        for (int a = 0; a < cal.amax; ++a)
            for (quint64 j = 0; j < d; ++j)
                T[i * size_t(cal.amax) + size_t(a)] +=
                    (data.x[i * d + j] - cal.all.xMean[j]) * cal.components.R[size_t(a) * d + j];
    // TᵀT must be the identity to 1e-8.
    for (int a = 0; a < cal.amax; ++a)
        for (int b = 0; b < cal.amax; ++b) {
            double dot = 0;
            for (quint64 i = 0; i < n; ++i)
                dot += T[i * size_t(cal.amax) + size_t(a)] * T[i * size_t(cal.amax) + size_t(b)];
            QVERIFY2(std::abs(dot - (a == b ? 1.0 : 0.0)) < 1e-8, qPrintable(QString::number(dot)));
        }
    // Three sources make the responses: three components fit them to the noise.
    const Pls::Fit first = Pls::fitOf(std::vector<double>(cal.measured.begin(), cal.measured.end()), cal.fitted[2]);
    QVERIFY(first.r2 > 0.99);
    // Each response of a PLS2 model of one component is that of the first
    // PLS2 direction: y's share on it is its coefficient there.
    const std::vector<double> B1 = PlsFit::coefficients(cal.components, 1, d, 2);
    for (quint64 j = 0; j < d; ++j)
        QVERIFY(std::abs(B1[j] * cal.components.Q[1] - B1[d + j] * cal.components.Q[0]) < 1e-9);
}

// Each held-out spectrum predicted by the model of the others, fitted here
// from scratch on them, is what the cross-validation gives.
void PlsTest::crossValidationIsRefitting()
{
    // 30 spectra in 5 contiguous folds of 6, with scaled responses.
    const Data data = fixture(30, 8, 1, 3);
    PlsFit::Options options;
    options.maxComponents = 4;
    options.folds = 5;
    options.split = PcaValidation::Split::Contiguous;
    options.scaleY = true;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    // Each spectrum's fold is requested with the same count and split that the calibration was
    // given.
    const std::vector<int> fold = PcaValidation::folds(data.n, 5, PcaValidation::Split::Contiguous, 0);
    for (int f = 0; f < 5; ++f) {
        std::vector<quint64> training;
        for (quint64 i = 0; i < data.n; ++i)
            if (fold[i] != f)
                training.push_back(i);
        PlsFit::Options plain = options;
        plain.folds = 0;
        // The training spectra are refitted alone, without folds. sweepOf renumbers them, so their
        // count is passed as n.
        const PlsFit::Calibration part = PlsFit::calibrate(sweepOf(data, training), training.size(), data.d, 1, plain);
        for (int a = 1; a <= cal.amax; ++a) {
            const std::vector<double> B = PlsFit::coefficients(part.components, a, data.d, 1);
            for (quint64 i = 0; i < data.n; ++i) {
                if (fold[i] != f)
                    continue;
                double sum = 0;
                for (quint64 j = 0; j < data.d; ++j)
                    sum += (data.x[i * data.d + j] - part.all.xMean[j]) * B[j];
                // The prediction goes back into response units as ȳ + scale·(x − x̄)ᵀB, because
                // the coefficients here are in scaled units. It must match the cross-validated
                // value to 1e-7 relative.
                const double expected = part.all.yMean[0] + part.yScale[0] * sum;
                QVERIFY2(std::abs(cal.crossValidated[size_t(a - 1)][i] - expected) < 1e-7 * std::abs(expected),
                         qPrintable(QStringLiteral("fold %1, A = %2, spectrum %3").arg(f).arg(a).arg(i)));
            }
        }
    }
    QCOMPARE(int(cal.cvStandardError.size()), cal.amax);
}

void PlsTest::vipIsWolds_data()
{
    QTest::addColumn<int>("responses");
    QTest::addColumn<bool>("scaleY");
    QTest::newRow("one response") << 1 << false;
    QTest::newRow("two responses") << 2 << false;
    QTest::newRow("two responses, scaled") << 2 << true;
}

// VIP on NIPALS's weights W, computed here on the deflated data; for one
// response SIMPLS's R (= W(PᵀW)⁻¹) would give another VIP.
void PlsTest::vipIsWolds()
{
    QFETCH(int, responses);
    QFETCH(bool, scaleY);
    Data data = fixture(40, 12, quint64(responses), 4);
    PlsFit::Options options;
    options.maxComponents = 5;
    options.scaleY = scaleY;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    // The responses are divided by the calibration's yScale, so the reference VIP runs on the same
    // responses the calibration fitted.
    Data scaled = data;
    for (quint64 i = 0; i < data.n; ++i)
        for (quint64 k = 0; k < data.m; ++k)
            scaled.y[i * data.m + k] /= cal.yScale[k];
    bool differsFromR = false;
    for (int a = 1; a <= cal.amax; ++a) {
        const std::vector<double> v = PlsFit::vip(cal.all, a);
        const std::vector<double> reference = nipalsVip(scaled, a);
        QVERIFY2(relativeDifference(v, reference) < 1e-7,
                 qPrintable(QStringLiteral("A = %1: %2").arg(a).arg(relativeDifference(v, reference))));
        double sum = 0;
        for (double x : v)
            sum += x * x;
        // The squared VIPs must sum to d.
        QVERIFY(std::abs(sum - double(data.d)) < 1e-9 * double(data.d));
        // The same formula on SIMPLS's R.
        std::vector<double> onR(data.d, 0.0);
        double total = 0;
        for (int c = 0; c < a; ++c) {
            double ssy = 0, rr = 0;
            for (quint64 k = 0; k < data.m; ++k)
                ssy += std::pow(cal.components.Q[size_t(c) * data.m + k], 2);
            for (quint64 j = 0; j < data.d; ++j)
                rr += std::pow(cal.components.R[size_t(c) * data.d + j], 2);
            for (quint64 j = 0; j < data.d; ++j)
                onR[j] += ssy * std::pow(cal.components.R[size_t(c) * data.d + j], 2) / rr;
            total += ssy;
        }
        for (double &x : onR)
            x = std::sqrt(double(data.d) * x / total);
        differsFromR = differsFromR || relativeDifference(onR, reference) > 1e-3;
    }
    QVERIFY(differsFromR);
}

void PlsTest::vipAndModel()
{
    const Data data = fixture(40, 12, 2, 4);
    PlsFit::Options options;
    options.maxComponents = 5;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    // A model of 3 components for responses "a" and "b" at level 0.95, built from the same sweep.
    const Pls::Model model = PlsFit::model(cal, 3, {"a", "b"}, {0.95}, sweepOf(data));
    // Applied to its training spectra, the model gives the fitted values, and
    // the training T² average A (n − 1)/n as for a PCA.
    std::vector<double> predicted(data.n * 2), t2(data.n), q(data.n);
    // predicted is n×2 row-major, with one T² and one Q per spectrum.
    model.apply(data.x.data(), data.n, predicted.data(), t2.data(), q.data());
    double meanT2 = 0;
    for (quint64 i = 0; i < data.n; ++i) {
        meanT2 += t2[i] / double(data.n);
        for (int k = 0; k < 2; ++k)
            QVERIFY(std::abs(predicted[i * 2 + size_t(k)] - cal.fitted[2][i * 2 + size_t(k)]) < 1e-9);
    }
    // The training T² must average 3·39/40 = 2.925.
    QVERIFY(std::abs(meanT2 - 3.0 * double(data.n - 1) / double(data.n)) < 1e-6);
    // The record travels.
    const Pls::Model back = Pls::Model::fromVariant(model.toVariant());
    QCOMPARE(back.components, 3);
    QCOMPARE(back.coefficients, model.coefficients);
    QVERIFY(back.limits.t2Training.first() > 0);
}

// With scaled responses the coefficients are still in the responses' units:
// ȳ + (x − x̄)ᵀb is the fitted value; a model written when they were kept in
// scaled units reads as the same model.
void PlsTest::coefficientsInResponseUnits()
{
    Data data = fixture(40, 12, 2, 7);
    for (quint64 i = 0; i < data.n; ++i)
        data.y[i * 2 + 1] *= 250; // responses of very different spreads
    PlsFit::Options options;
    options.maxComponents = 4;
    options.scaleY = true;
    const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(data), data.n, data.d, data.m, options);
    QVERIFY(cal.yScale[1] > 100 * cal.yScale[0]);
    const Pls::Model model = PlsFit::model(cal, 3, {"a", "b"}, {0.95}, sweepOf(data));
    double worst = 0;
    for (quint64 i = 0; i < data.n; ++i) {
        for (quint64 k = 0; k < 2; ++k) {
            // The fitted value is rebuilt from the model in response units. The gap is divided by
            // yScale, so both responses share one relative bound.
            double rebuilt = model.yMean[k];
            for (quint64 j = 0; j < data.d; ++j)
                rebuilt += (data.x[i * data.d + j] - model.xMean[j]) * model.coefficients[k * data.d + j];
            worst = std::max(worst, std::abs(rebuilt - cal.fitted[2][i * 2 + k]) / cal.yScale[k]);
        }
    }
    QVERIFY2(worst < 1e-9, qPrintable(QString::number(worst)));
    // The response-unit coefficients must equal the model's own exactly.
    const std::vector<double> B = PlsFit::responseCoefficients(cal, 3);
    QCOMPARE(B, model.coefficients);

    // Builds a record without coefficient_units and with each response's row divided by its
    // yScale, that is, in scaled units. It must read back as the same coefficients to 1e-12
    // relative. With an unknown unit such as "percent", reading must throw DamagedModel.
    QVariantMap old = model.toVariant();
    old.remove("coefficient_units");
    QVariantList rows = old.value("coefficients").toList();
    for (int k = 0; k < rows.size(); ++k) {
        QVariantList row = rows.at(k).toList();
        for (QVariant &value : row)
            value = value.toDouble() / model.yScale[size_t(k)];
        rows[k] = row;
    }
    old.insert("coefficients", rows);
    const Pls::Model back = Pls::Model::fromVariant(old);
    for (size_t i = 0; i < B.size(); ++i)
        QVERIFY(std::abs(back.coefficients[i] - B[i]) <= 1e-12 * std::abs(B[i]));
    old.insert("coefficient_units", "percent");
    QVERIFY_EXCEPTION_THROWN(Pls::Model::fromVariant(old), Pls::DamagedModel);
}

// Sixty wavelengths in six intervals: the response is the height of a band
// in the fourth (columns 30 to 39); the others hold bands that vary apart
// from it. Interval PLS takes the fourth first, and the same again.
void PlsTest::intervalsFindThePlantedBand()
{
    // The planted band is centred at column 35 with deviation 2.5. The four other bands sit at 5,
    // 17, 29 and 41 with deviation 3, and y = 3 + planted height + noise.
    const quint64 n = 60, d = 60;
    std::mt19937 random(11);
    std::normal_distribution<double> normal;
    Data data{n, d, 1, std::vector<float>(n * d), std::vector<double>(n)};
    for (quint64 i = 0; i < n; ++i) {
        const double planted = normal(random);
        std::vector<double> others(4);
        for (double &v : others)
            v = normal(random);
        for (quint64 j = 0; j < d; ++j) {
            double v = planted * std::exp(-0.5 * std::pow((double(j) - 35) / 2.5, 2)) + 0.02 * normal(random);
            for (int b = 0; b < 4; ++b)
                v += others[size_t(b)] * std::exp(-0.5 * std::pow((double(j) - 5 - 12.0 * b) / 3, 2));
            data.x[i * d + j] = float(v);
        }
        data.y[i] = 3 + planted + 0.01 * normal(random);
    }
    PlsFit::Options options;
    options.maxComponents = 6;
    options.folds = 5;
    // Six intervals of ten columns, with inclusive bounds, so the fourth is {30, 39}.
    const PlsFit::Intervals found = PlsFit::intervals(sweepOf(data), n, d, 1, options, 6);
    QCOMPARE(found.bounds.size(), size_t(6));
    QCOMPARE(found.bounds[3], (std::pair<quint64, quint64>{30, 39}));
    QCOMPARE(found.selected.front(), 3);
    // The planted interval's RMSECV must be under a fifth of the worst interval's, and the
    // selection's must not exceed it.
    QVERIFY(found.rmsecv[3] < 0.2 * *std::max_element(found.rmsecv.begin(), found.rmsecv.end()));
    QVERIFY(found.selectedRmsecv <= found.rmsecv[3]);
    // A second run must give the same selection and errors.
    const PlsFit::Intervals again = PlsFit::intervals(sweepOf(data), n, d, 1, options, 6);
    QCOMPARE(again.selected, found.selected);
    QCOMPARE(again.rmsecv, found.rmsecv);
    PlsFit::Options none = options;
    none.folds = 0;
    // Runs without folds are refused, and so are 61 intervals over 60 wavelengths.
    QVERIFY_EXCEPTION_THROWN(PlsFit::intervals(sweepOf(data), n, d, 1, none, 6), std::invalid_argument);
    QVERIFY_EXCEPTION_THROWN(PlsFit::intervals(sweepOf(data), n, d, 1, options, 61), std::invalid_argument);
}

// Spectra of one band that follows the response and a larger one that
// varies independently of it: PLS spends a component on the second before
// the first predicts well; after osc:y:1 has taken the second off, one
// component does (by the rule that picks the model's size: the smallest
// within one standard error of the least cross-validated error).
void PlsTest::oscTakesOffTheOrthogonalVariation()
{
    const quint64 n = 60, d = 40;
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    Data data{n, d, 1, std::vector<float>(n * d), std::vector<double>(n)};
    for (quint64 i = 0; i < n; ++i) {
        // The response band is centred at 15 with deviation 4. The other band is centred at 22
        // with deviation 6 and has six times the spread, so it dominates X.
        const double response = normal(random), other = 6 * normal(random);
        for (quint64 j = 0; j < d; ++j)
            data.x[i * d + j] = float(response * std::exp(-0.5 * std::pow((double(j) - 15) / 4, 2))
                                      + other * std::exp(-0.5 * std::pow((double(j) - 22) / 6, 2))
                                      + 0.01 * normal(random));
        data.y[i] = response + 0.01 * normal(random);
    }
    PlsFit::Options options;
    options.maxComponents = 5;
    options.folds = 5;
    // The one-standard-error rule: take the smallest size whose cross-validated mean squared error
    // is at most the minimum plus that minimum's standard error. Sizes are counted from one, and 0
    // comes back if none qualifies.
    auto suggested = [&](const Data &spectra) {
        const PlsFit::Calibration cal = PlsFit::calibrate(sweepOf(spectra), n, spectra.d, 1, options);
        const auto best = std::min_element(cal.cvMeanSquared.begin(), cal.cvMeanSquared.end());
        const double bar = *best + cal.cvStandardError[size_t(best - cal.cvMeanSquared.begin())];
        for (int a = 0; a < cal.amax; ++a)
            if (cal.cvMeanSquared[size_t(a)] <= bar)
                return a + 1;
        return 0;
    };
    QCOMPARE(suggested(data), 2);

    PreprocessingChain chain = PreprocessingChain::parse("osc:y:1");
    // The axis is 1000 to 1039. The fit gets all n spectra in one block starting at row 0, and
    // every response name is answered with y.
    std::vector<double> axis(d);
    for (quint64 j = 0; j < d; ++j)
        axis[j] = 1000 + double(j);
    chain.setInputAxis(axis);
    chain.fit([&](const std::function<void(const float *, quint64, quint64)> &block) { block(data.x.data(), n, 0); },
              [&](const QString &) { return data.y; });
    Data treated = data;
    // The fitted correction is applied to the original spectra, and the results are written into
    // the copy.
    chain.apply(data.x.data(), n, treated.x.data());
    QCOMPARE(suggested(treated), 1);
}

void PlsTest::intervalsOfAWidth_data()
{
    QTest::addColumn<QVector<float>>("axis");
    QTest::addColumn<double>("width");
    QTest::addColumn<Bounds>("expected");
    // Width 4 on a spacing of 2: a new interval starts once a wavelength is 4 or more from the
    // interval's first, giving pairs.
    QTest::newRow("even, whole intervals") << QVector<float>{1000, 1002, 1004, 1006, 1008, 1010} << 4.0
                                           << Bounds{{0, 1}, {2, 3}, {4, 5}};
    // Five points leave the last one alone, as {4, 4}.
    QTest::newRow("the last takes what is left") << QVector<float>{1000, 1002, 1004, 1006, 1008} << 4.0
                                                 << Bounds{{0, 1}, {2, 3}, {4, 4}};
    // Falling by 10 with width 15: 3990 is within 15 of 4000, but 3980 is 20 away and starts the
    // next interval.
    QTest::newRow("wavenumbers falling") << QVector<float>{4000, 3990, 3980, 3970, 3960} << 15.0
                                         << Bounds{{0, 1}, {2, 3}, {4, 4}};
    // 900 to 902 lie within 5 of each other. 910 is alone, since 930 is 20 past it, and 930 and
    // 931 pair up.
    QTest::newRow("uneven spacing") << QVector<float>{900, 901, 902, 910, 930, 931} << 5.0
                                    << Bounds{{0, 2}, {3, 3}, {4, 5}};
}

// Intervals in the wavelengths' units: each spans less than the width from
// its first wavelength, in the axis's own direction.
void PlsTest::intervalsOfAWidth()
{
    QFETCH(QVector<float>, axis);
    QFETCH(double, width);
    QFETCH(Bounds, expected);
    QCOMPARE(PlsFit::intervalsOfWidth(axis.data(), quint64(axis.size()), width), expected);
    // A width that puts everything in one interval is refused, and so is a width of zero.
    QVERIFY_EXCEPTION_THROWN(PlsFit::intervalsOfWidth(axis.data(), quint64(axis.size()), 1e6), std::invalid_argument);
    QVERIFY_EXCEPTION_THROWN(PlsFit::intervalsOfWidth(axis.data(), quint64(axis.size()), 0), std::invalid_argument);
}

void PlsTest::refusals()
{
    Data flat = fixture(20, 6, 1, 5);
    for (quint64 i = 0; i < flat.n; ++i)
        flat.y[i] = 3;
    // A constant response is refused, and so are 21 folds for 20 spectra.
    QVERIFY_EXCEPTION_THROWN(PlsFit::calibrate(sweepOf(flat), flat.n, flat.d, 1, PlsFit::Options()), std::invalid_argument);
    const Data data = fixture(20, 6, 1, 6);
    PlsFit::Options options;
    options.folds = 21;
    QVERIFY_EXCEPTION_THROWN(PlsFit::calibrate(sweepOf(data), data.n, data.d, 1, options), std::invalid_argument);
}

// The nodes: a calibration with folds published, served from the cache the
// second time, stopped without a trace, and its model predicting its own
// spectra as fitted.
void PlsTest::nodesCalibrateAndPredict()
{
    // The container binds local objects, so every node run below waits for the pool while those
    // objects still exist.
    QTemporaryDir cacheDir, dir;
    Settings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
    settings.setValue("Cache/directory/Basic/value", cacheDir.path());
    DIContainer container;
    MatrixCache cache(&container);
    Yes user;
    container.bind<Settings>(&settings);
    container.bind<MatrixCache>(&cache);
    container.bind<IUserInteractor>(&user);
    const Data data = fixture(60, 12, 1, 7);
    // 60 spectra of 12 wavelengths at 1000 + 2j, with "sample" and "y" columns, saved before any
    // node reads them.
    Matrix spectra(dir.filePath("spectra"), DataFile::ReadWrite);
    spectra->setWavelengths(data.d);
    spectra->setSamples(data.n);
    for (quint64 j = 0; j < data.d; ++j)
        spectra->calibration()[j] = float(1000 + 2 * j);
    {
        const ScopedMapping all(spectra, 0, 0, data.n * data.d);
        std::copy(data.x.begin(), data.x.end(), all.data());
    }
    for (quint64 i = 0; i < data.n; ++i) {
        spectra->metadataValue(int(i), "sample") = QStringLiteral("s%1").arg(i + 1);
        spectra->metadataValue(int(i), "y") = data.y[i];
    }
    spectra->save();

    auto calibrateWith = [&](PLSCalibrateNode &node, QStringList *errors) {
        node.setDependencyInjector(&container);
        // Model, fitted data and validation are kept in that order, and a slot stays empty if the
        // node never emits it.
        QVector<Matrix> outputs(3);
        connect(&node, &PLSCalibrateNode::outputModel, this, [&](Matrix m) { outputs[0] = m; }, Qt::DirectConnection);
        connect(&node, &PLSCalibrateNode::outputData, this, [&](Matrix m) { outputs[1] = m; }, Qt::DirectConnection);
        connect(&node, &PLSCalibrateNode::outputValidation, this, [&](Matrix m) { outputs[2] = m; }, Qt::DirectConnection);
        connect(&node, &libsgraph::Node::error, this, [errors](QString text) { *errors << text; }, Qt::DirectConnection);
        node.valueChanged("responses", "y");
        node.valueChanged("folds", 5);
        node.valueChanged("max_components", 6);
        node.computationStarted();
        node.input(spectra);
        QThreadPool::globalInstance()->waitForDone();
        return outputs;
    };
    QStringList errors;
    PLSCalibrateNode first;
    const QVector<Matrix> outputs = calibrateWith(first, &errors);
    QCOMPARE(errors, QStringList());
    QVERIFY(outputs[0] && outputs[1] && outputs[2]);
    const Pls::Model model = Pls::Model::fromVariant(outputs[0]->header().value("pls"));
    // The model's size must equal the suggested_components in the validation header. The
    // validation matrix has one row per size up to max_components 6.
    QCOMPARE(model.components, outputs[2]->header().value("validation").toMap().value("suggested_components").toInt());
    QCOMPARE(outputs[2]->samples(), quint64(6));
    QVERIFY(outputs[1]->metadata().hasColumn("y_cv") && outputs[1]->metadata().hasColumn("flag"));

    // A second, identical calibration must create no new cache entries.
    const quint64 created = cache.createdCount();
    PLSCalibrateNode second;
    const QVector<Matrix> again = calibrateWith(second, &errors);
    QVERIFY(again[0]);
    QCOMPARE(cache.createdCount(), created);

    // The model predicts its own spectra as they were fitted.
    PLSPredictNode predict;
    predict.setDependencyInjector(&container);
    Matrix predicted;
    connect(&predict, &PLSPredictNode::output, this, [&](Matrix m) { predicted = m; }, Qt::DirectConnection);
    predict.computationStarted();
    predict.inputModel(outputs[0]);
    predict.inputData(spectra);
    QThreadPool::globalInstance()->waitForDone();
    QVERIFY(predicted);
    // Each y_predicted must match the fitted y_fitted to 1e-9.
    const int p = predicted->metadata().keys().indexOf("y_predicted");
    const int f = outputs[1]->metadata().keys().indexOf("y_fitted");
    for (quint64 i = 0; i < data.n; ++i)
        QVERIFY(std::abs(predicted->metadata().cell(int(i), p).toDouble() - outputs[1]->metadata().cell(int(i), f).toDouble())
                < 1e-9);

    // Stopped: nothing published, nothing said, nothing cached.
    QTemporaryDir emptyCache;
    // The cache is pointed at an empty directory, so any .qvi file written by the stopped run
    // would show up.
    cache.setDirectory(emptyCache.path());
    QStringList stoppedErrors;
    StoppedCalibration stopped(3);
    const QVector<Matrix> none = calibrateWith(stopped, &stoppedErrors);
    // Stopped at its third check, the run emits no matrices, no errors and no cache files.
    QVERIFY(!none[0] && !none[1] && !none[2]);
    QCOMPARE(stoppedErrors, QStringList());
    QVERIFY(QDir(emptyCache.path()).entryList({"*.qvi"}, QDir::Files).isEmpty());
}

QTEST_MAIN(PlsTest)
#include "plstest.moc"
