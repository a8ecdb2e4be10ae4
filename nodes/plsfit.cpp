// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/plsfit.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace PlsFit {

namespace {

// Sums about a shift of the spectra (and responses) of one set of rows:
// Σ(x − s), Σ(y − sy), Σ(x − s)(x − s)ᵀ (upper), Σ(x − s)(y − sy)ᵀ,
// Σ(y − sy)(y − sy)ᵀ.
struct Sums
{
    // n counts the rows. All arrays are row-major. xx is d × d, with only its upper triangle
    // filled by dsyrk. xy is d × m and yy is m × m, both filled by dgemm.
    quint64 n = 0;
    std::vector<double> x, y, xx, xy, yy;
    void resize(quint64 d, quint64 m)
    {
        x.assign(d, 0);
        y.assign(m, 0);
        xx.assign(d * d, 0);
        xy.assign(d * m, 0);
        yy.assign(m * m, 0);
    }
    void add(const Sums &other, double sign)
    {
        // n is unsigned. The subtraction is used only to remove one fold from a total that
        // contains it, so n stays non-negative.
        n = sign > 0 ? n + other.n : n - other.n;
        // The same sign is applied to all five arrays. xx's lower triangle stays zero on both
        // sides, so it stays zero after any sum or difference.
        for (auto [to, from] : {std::make_pair(&x, &other.x), std::make_pair(&y, &other.y), std::make_pair(&xx, &other.xx),
                                std::make_pair(&xy, &other.xy), std::make_pair(&yy, &other.yy)}) {
            for (size_t i = 0; i < to->size(); ++i)
                (*to)[i] += sign * (*from)[i];
        }
    }
};

// Centred products of a set from its sums about the shift; responses
// scaled by their own standard deviation when scale is asked (the scales in
// *scales).
Products centred(const Sums &sums, const std::vector<double> &shiftX, const std::vector<double> &shiftY, quint64 d,
                 quint64 m, bool scale, std::vector<double> *scales)
{
    Products p;
    p.n = sums.n;
    p.d = d;
    p.m = m;
    // A mean is the shift plus the mean deviation from it. Subtracting Σ(x − s)Σ(x − s)ᵀ/n from
    // the shifted sums gives the centred products whatever the shift is. A shift near the data
    // keeps both terms small. For example, 1000.1 and 1000.3 with shift 1000.1 give deviations 0
    // and 0.2, so 0.04 − 0.2²/2 = 0.02.
    const double n = double(sums.n);
    p.xMean.resize(d);
    p.yMean.resize(m);
    for (quint64 j = 0; j < d; ++j)
        p.xMean[j] = shiftX[j] + sums.x[j] / n;
    for (quint64 k = 0; k < m; ++k)
        p.yMean[k] = shiftY[k] + sums.y[k] / n;
    p.xx.resize(d * d);
    for (quint64 i = 0; i < d; ++i) {
        for (quint64 j = i; j < d; ++j) {
            // Only the upper entries of sums.xx (i ≤ j) are read. Each value is mirrored into both
            // halves, so p.xx comes out fully symmetric.
            const double value = sums.xx[i * d + j] - sums.x[i] * sums.x[j] / n;
            p.xx[i * d + j] = p.xx[j * d + i] = value;
        }
    }
    p.xy.resize(d * m);
    for (quint64 i = 0; i < d; ++i)
        for (quint64 k = 0; k < m; ++k)
            p.xy[i * m + k] = sums.xy[i * m + k] - sums.x[i] * sums.y[k] / n;
    p.yy.resize(m * m);
    for (quint64 k = 0; k < m; ++k)
        for (quint64 l = 0; l < m; ++l)
            p.yy[k * m + l] = sums.yy[k * m + l] - sums.y[k] * sums.y[l] / n;
    scales->assign(m, 1.0);
    if (scale) {
        for (quint64 k = 0; k < m; ++k) {
            // Each response's standard deviation is its centred sum of squares over n − 1. max(0,
            // …) absorbs small negative rounding, and a zero deviation keeps scale 1. Only xy and
            // yy are divided, because X is never scaled.
            const double sd = std::sqrt(std::max(0.0, p.yy[k * m + k]) / (n - 1));
            (*scales)[k] = sd > 0 ? sd : 1.0;
        }
        for (quint64 i = 0; i < d; ++i)
            for (quint64 k = 0; k < m; ++k)
                p.xy[i * m + k] /= (*scales)[k];
        for (quint64 k = 0; k < m; ++k)
            for (quint64 l = 0; l < m; ++l)
                p.yy[k * m + l] /= (*scales)[k] * (*scales)[l];
    }
    return p;
}

// Scores of x̃ on the components, then the predictions of A = 1 … amax
// (scaled units, cumulative), into out (amax x m).
void predictAll(const double *centredX, const Components &c, int amax, quint64 d, quint64 m, double *out)
{
    // running accumulates t·q over the components, so row a of out is the prediction with a + 1
    // components. Rows past c.count repeat the last sum. For example, with count 2 and amax 4,
    // rows 2 and 3 equal row 1. This lets a fold model with fewer components still fill every row.
    std::vector<double> running(m, 0.0);
    for (int a = 0; a < amax; ++a) {
        if (a < c.count) {
            const double t = cblas_ddot(int(d), centredX, 1, c.R.data() + size_t(a) * d, 1);
            for (quint64 k = 0; k < m; ++k)
                running[k] += t * c.Q[size_t(a) * m + k];
        }
        std::copy(running.begin(), running.end(), out + size_t(a) * m);
    }
}

} // namespace

// SIMPLS works on the centred cross-products alone. S starts as XᵀY and is deflated after each
// component by an orthonormal basis V of the loadings found so far. The loop stops early when no
// further direction relates X to Y.
Components simpls(const Products &p, int maxComponents)
{
    const quint64 d = p.d, m = p.m;
    Components c;
    std::vector<double> S = p.xy, V;
    double traceX = 0, traceY = 0;
    for (quint64 j = 0; j < d; ++j)
        traceX += p.xx[j * d + j];
    for (quint64 k = 0; k < m; ++k)
        traceY += p.yy[k * m + k];
    std::vector<double> r(d), Cr(d), v(d), q(m);
    for (int a = 0; a < maxComponents; ++a) {
        // With one response, the dominant direction of SSᵀ is S itself, so no eigenproblem is
        // needed.
        if (m == 1) {
            for (quint64 j = 0; j < d; ++j)
                r[j] = S[j];
        } else {
            // The dominant eigenvector of SᵀS.
            std::vector<double> M(m * m, 0.0), values(m);
            cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(m), int(m), int(d), 1.0, S.data(), int(m),
                        S.data(), int(m), 0.0, M.data(), int(m));
            if (LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'V', 'U', int(m), M.data(), int(m), values.data()) != 0)
                throw std::runtime_error("The PLS weights could not be found (the eigensolver failed).");
            // dsyev returns the eigenvalues in ascending order, so column m − 1 holds the
            // eigenvector of the largest eigenvalue. The weight is then r = S q.
            for (quint64 k = 0; k < m; ++k)
                q[k] = M[k * m + (m - 1)];
            cblas_dgemv(CblasRowMajor, CblasNoTrans, int(d), int(m), 1.0, S.data(), int(m), q.data(), 1, 0.0, r.data(), 1);
        }
        // Cr = XᵀX r, and tt = rᵀXᵀX r is the squared length of the scores t = X r.
        cblas_dsymv(CblasRowMajor, CblasUpper, int(d), 1.0, p.xx.data(), int(d), r.data(), 1, 0.0, Cr.data(), 1);
        const double rr = cblas_ddot(int(d), r.data(), 1, r.data(), 1);
        const double tt = cblas_ddot(int(d), r.data(), 1, Cr.data(), 1);
        // No direction left that relates X to Y.
        if (!(rr > 0) || !(tt > 1e-13 * traceX * rr) || !std::isfinite(tt))
            break;
        // Dividing r by √tt gives scores of unit length. With unit-length scores, XᵀX r and XᵀY r
        // are directly the loadings p and q.
        const double norm = std::sqrt(tt);
        for (quint64 j = 0; j < d; ++j) {
            r[j] /= norm;
            Cr[j] /= norm; // p = Xᵀt
        }
        // q = Yᵀt = (XᵀY)ᵀ r
        cblas_dgemv(CblasRowMajor, CblasTrans, int(d), int(m), 1.0, p.xy.data(), int(m), r.data(), 1, 0.0, q.data(), 1);
        v = Cr;
        // The Gram–Schmidt projection against the earlier basis vectors is run twice, to restore
        // the orthogonality that one pass loses to rounding.
        for (int pass = 0; pass < 2; ++pass) {
            for (int b = 0; b < a; ++b) {
                const double *basis = V.data() + size_t(b) * d;
                const double along = cblas_ddot(int(d), basis, 1, v.data(), 1);
                cblas_daxpy(int(d), -along, basis, 1, v.data(), 1);
            }
        }
        const double vNorm = cblas_dnrm2(int(d), v.data(), 1);
        // A zero v means p lies in the span of the earlier loadings, so there is no new direction
        // left to deflate S by.
        if (!(vNorm > 0))
            break;
        cblas_dscal(int(d), 1.0 / vNorm, v.data(), 1);
        // S ← S − v (vᵀS)
        std::vector<double> vS(m);
        // vS = Sᵀv, the m-vector that the dger below subtracts along v.
        cblas_dgemv(CblasRowMajor, CblasTrans, int(d), int(m), 1.0, S.data(), int(m), v.data(), 1, 0.0, vS.data(), 1);
        cblas_dger(CblasRowMajor, int(d), int(m), -1.0, v.data(), 1, vS.data(), 1, S.data(), int(m));
        V.insert(V.end(), v.begin(), v.end());
        c.R.insert(c.R.end(), r.begin(), r.end());
        c.P.insert(c.P.end(), Cr.begin(), Cr.end());
        c.Q.insert(c.Q.end(), q.begin(), q.end());
        // Because the scores have unit length, |p|² is the sum of squares of X that this component
        // explains, and |q|² is the same for Y. Each is given as a share of the total trace, in
        // scaled units when Y is scaled.
        c.xExplained.push_back(traceX > 0 ? cblas_ddot(int(d), Cr.data(), 1, Cr.data(), 1) / traceX : 0);
        c.yExplained.push_back(traceY > 0 ? cblas_ddot(int(m), q.data(), 1, q.data(), 1) / traceY : 0);
        ++c.count;
    }
    return c;
}

std::vector<double> coefficients(const Components &c, int a, quint64 d, quint64 m)
{
    std::vector<double> B(m * d, 0.0);
    // Row k of B (d values) holds response k's coefficients on the centred spectra, in scaled
    // units: B_k = Σ q_k r over the first a components. An a beyond count uses every component.
    for (int comp = 0; comp < std::min(a, c.count); ++comp)
        for (quint64 k = 0; k < m; ++k)
            cblas_daxpy(int(d), c.Q[size_t(comp) * m + k], c.R.data() + size_t(comp) * d, 1, B.data() + k * d, 1);
    return B;
}

std::vector<double> responseCoefficients(const Calibration &cal, int a)
{
    const quint64 d = cal.all.d, m = cal.all.m;
    std::vector<double> B = coefficients(cal.components, a, d, m);
    // Multiplying by yScale returns the coefficients to response units. yScale is all ones when Y
    // is not scaled.
    for (quint64 k = 0; k < m; ++k)
        cblas_dscal(int(d), cal.yScale[k], B.data() + k * d, 1);
    return B;
}

std::vector<double> vip(const Products &p, int a)
{
    // NIPALS by the kernel algorithm of Dayal and MacGregor (J. Chemometrics
    // 11 (1997) 73–85), which gives NIPALS's weights W, scores and Y
    // loadings from XᵀX and XᵀY alone. SIMPLS's R differ from W (R = W(PᵀW)⁻¹
    // for one response), and VIP as users compute and compare it is on W.
    const quint64 d = p.d, m = p.m;
    std::vector<double> S = p.xy, W, R, P;
    std::vector<double> sums(d, 0.0), w(d), r(d), Cr(d), q(m);
    double total = 0;
    for (int comp = 0; comp < a; ++comp) {
        if (m == 1) {
            // With one response, the weight is the deflated XᵀY itself.
            std::copy(S.begin(), S.end(), w.begin());
        } else {
            std::vector<double> M(m * m, 0.0), values(m);
            cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(m), int(m), int(d), 1.0, S.data(), int(m),
                        S.data(), int(m), 0.0, M.data(), int(m));
            if (LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'V', 'U', int(m), M.data(), int(m), values.data()) != 0)
                throw std::runtime_error("The PLS weights could not be found (the eigensolver failed).");
            for (quint64 k = 0; k < m; ++k)
                q[k] = M[k * m + (m - 1)];
            cblas_dgemv(CblasRowMajor, CblasNoTrans, int(d), int(m), 1.0, S.data(), int(m), q.data(), 1, 0.0, w.data(), 1);
        }
        const double norm = cblas_dnrm2(int(d), w.data(), 1);
        if (!(norm > 0))
            break;
        cblas_dscal(int(d), 1.0 / norm, w.data(), 1);
        r = w;
        // Each earlier component's part of w is removed, with its loading as the projection and
        // its r as the direction. This gives the r that turns the undeflated X into this
        // component's scores.
        for (int b = 0; b < comp; ++b)
            cblas_daxpy(int(d), -cblas_ddot(int(d), P.data() + size_t(b) * d, 1, w.data(), 1), R.data() + size_t(b) * d,
                        1, r.data(), 1);
        cblas_dsymv(CblasRowMajor, CblasUpper, int(d), 1.0, p.xx.data(), int(d), r.data(), 1, 0.0, Cr.data(), 1);
        const double tt = cblas_ddot(int(d), r.data(), 1, Cr.data(), 1);
        if (!(tt > 0) || !std::isfinite(tt))
            break;
        // With scores t = X r, q = (XᵀY)ᵀ r / tᵀt uses the deflated XᵀY, and Cr becomes the X
        // loading.
        cblas_dgemv(CblasRowMajor, CblasTrans, int(d), int(m), 1.0 / tt, S.data(), int(m), r.data(), 1, 0.0, q.data(), 1);
        cblas_dscal(int(d), 1.0 / tt, Cr.data(), 1); // p = Xᵀt / tᵀt
        // XᵀY ← XᵀY − tᵀt p qᵀ
        cblas_dger(CblasRowMajor, int(d), int(m), -tt, Cr.data(), 1, q.data(), 1, S.data(), int(m));
        W.insert(W.end(), w.begin(), w.end());
        R.insert(R.end(), r.begin(), r.end());
        P.insert(P.end(), Cr.begin(), Cr.end());
        // The share of Y's sum of squares the component explains.
        const double ssy = tt * cblas_ddot(int(m), q.data(), 1, q.data(), 1);
        // Each weight is weighted by ssy, the Y sum of squares its component explains. VIP_j = √(d
        // Σ ssy w_j² / Σ ssy), and because each w has unit length, the mean of VIP² over the
        // wavelengths is 1. For example, with d = 4, one component and w = (1, 0, 0, 0), the VIP
        // is (2, 0, 0, 0).
        for (quint64 j = 0; j < d; ++j)
            sums[j] += ssy * w[j] * w[j];
        total += ssy;
    }
    std::vector<double> out(d, 0.0);
    for (quint64 j = 0; j < d; ++j)
        out[j] = total > 0 ? std::sqrt(double(d) * sums[j] / total) : 0.0;
    return out;
}

Calibration calibrate(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                      const std::function<void(double)> &progress)
{
    if (n < 3)
        throw std::invalid_argument(QStringLiteral("A PLS model needs at least 3 spectra; there are %1.").arg(n).toStdString());
    if (d == 0 || m == 0)
        throw std::invalid_argument("A PLS model needs wavelengths and at least one response.");
    // k is the number of sum buckets. Without folds there is one bucket, and every row's fold is
    // 0.
    const int k = std::max(options.folds, 1);
    // Folds of 1, or more folds than spectra, are rejected. Folds of 0 means no cross-validation.
    if (options.folds > 0 && (options.folds < 2 || quint64(options.folds) > n))
        throw std::invalid_argument(QStringLiteral("%1 folds need at least %1 spectra; there are %2.")
                                        .arg(options.folds)
                                        .arg(n)
                                        .toStdString());
    const std::vector<int> fold = options.folds > 0 ? PcaValidation::folds(n, options.folds, options.split, options.seed)
                                                    : std::vector<int>(n, 0);
    auto report = [&](double done) {
        if (progress)
            progress(std::min(1.0, done));
    };

    // One pass: every fold's sums about a shift near the data (the first
    // block's first spectrum), so that the centring loses nothing.
    std::vector<Sums> sums(static_cast<size_t>(k));
    for (Sums &s : sums)
        s.resize(d, m);
    std::vector<double> shiftX, shiftY;
    std::vector<std::vector<double>> gatheredX(static_cast<size_t>(k)), gatheredY(static_cast<size_t>(k));
    sweep([&](quint64 first, quint64 count, const float *rows, const double *responses) {
        // The shift is the first row of the first block the sweep passes. It is kept for every
        // later block and for the fold models, so all sums share one centre.
        if (shiftX.empty()) {
            shiftX.assign(rows, rows + d);
            shiftY.assign(responses, responses + m);
        }
        // The gathered buffers are reused from block to block. Grouping a block's rows by fold
        // lets one BLAS call per fold per block add that fold's products.
        for (int f = 0; f < k; ++f) {
            gatheredX[size_t(f)].clear();
            gatheredY[size_t(f)].clear();
        }
        for (quint64 i = 0; i < count; ++i) {
            const int f = fold[first + i];
            std::vector<double> &gx = gatheredX[size_t(f)], &gy = gatheredY[size_t(f)];
            for (quint64 j = 0; j < d; ++j)
                gx.push_back(double(rows[i * d + j]) - shiftX[j]);
            for (quint64 c = 0; c < m; ++c) {
                const double y = responses[i * m + c];
                // A non-finite response throws, with 1-based response and spectrum numbers.
                if (!std::isfinite(y))
                    throw std::invalid_argument(
                        QStringLiteral("Response %1 of spectrum %2 is not a number.").arg(c + 1).arg(first + i + 1).toStdString());
                gy.push_back(y - shiftY[c]);
            }
        }
        for (int f = 0; f < k; ++f) {
            const std::vector<double> &gx = gatheredX[size_t(f)], &gy = gatheredY[size_t(f)];
            const quint64 rowsHere = gx.size() / d;
            if (rowsHere == 0)
                continue;
            Sums &s = sums[size_t(f)];
            s.n += rowsHere;
            for (quint64 i = 0; i < rowsHere; ++i) {
                for (quint64 j = 0; j < d; ++j)
                    s.x[j] += gx[i * d + j];
                for (quint64 c = 0; c < m; ++c)
                    s.y[c] += gy[i * m + c];
            }
            // With beta 1, dsyrk adds gxᵀgx into the upper triangle of s.xx. The two dgemm calls
            // likewise add gxᵀgy and gyᵀgy.
            cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(rowsHere), 1.0, gx.data(), int(d), 1.0,
                        s.xx.data(), int(d));
            cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(d), int(m), int(rowsHere), 1.0, gx.data(), int(d),
                        gy.data(), int(m), 1.0, s.xy.data(), int(m));
            cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(m), int(m), int(rowsHere), 1.0, gy.data(), int(m),
                        gy.data(), int(m), 1.0, s.yy.data(), int(m));
        }
        // The first pass takes 0–0.5 of the progress, the fold models 0.5–0.7 and the second pass
        // 0.7–1.
        report(0.5 * double(first + count) / double(n));
    });
    Sums total;
    total.resize(d, m);
    for (const Sums &s : sums)
        total.add(s, 1.0);

    Calibration cal;
    cal.all = centred(total, shiftX, shiftY, d, m, options.scaleY, &cal.yScale);
    for (quint64 c = 0; c < m; ++c) {
        // A response with zero variance throws. Scaling keeps a zero variance at zero, so the
        // check holds with or without scale_y.
        if (!(cal.all.yy[c * m + c] > 0))
            throw std::invalid_argument(QStringLiteral("Response %1 has the same value in every spectrum.").arg(c + 1).toStdString());
    }
    // The smallest training set is n minus the largest fold.
    quint64 smallestTraining = n;
    if (options.folds > 0) {
        for (const Sums &s : sums)
            smallestTraining = std::min(smallestTraining, n - s.n);
    }
    // For example, n = 20 with 10 folds of 2, d = 100 and max_components 20 give min(20, 100, 19,
    // 17) = 17. Capping at the smallest training set less one keeps every fold model within its
    // rows' rank.
    const int limit = int(std::min<quint64>({quint64(std::max(1, options.maxComponents)), d, n - 1,
                                              options.folds > 0 ? smallestTraining - 1 : n - 1}));
    cal.components = simpls(cal.all, limit);
    cal.amax = cal.components.count;
    if (cal.amax < 1)
        throw std::invalid_argument("The spectra hold nothing that relates to the responses (no PLS component).");

    // The fold models, from the whole less each fold.
    std::vector<Components> foldModels;
    std::vector<Products> foldProducts;
    std::vector<std::vector<double>> foldScales;
    if (options.folds > 0) {
        for (int f = 0; f < k; ++f) {
            // Each fold model comes from the total sums less that fold's sums, so the data is not
            // read again. The shared shift keeps the centring consistent. A fold model may find
            // fewer components than cal.amax, and predictAll handles that.
            Sums training = total;
            training.add(sums[size_t(f)], -1.0);
            std::vector<double> scales;
            Products p = centred(training, shiftX, shiftY, d, m, options.scaleY, &scales);
            foldModels.push_back(simpls(p, cal.amax));
            // Only the fold's means are needed after its SIMPLS, so the d × d and d × m products
            // are freed. This keeps the memory per fold near d instead of d².
            p.xx.clear();
            p.xy.clear();
            foldProducts.push_back(std::move(p));
            foldScales.push_back(scales);
            report(0.5 + 0.2 * double(f + 1) / k);
        }
    }

    // The second pass: fitted and cross-validated predictions for every A.
    const int amax = cal.amax;
    // fitted[a][r·m + c] is response c of spectrum r predicted with a + 1 components.
    // crossValidated uses the same layout.
    cal.fitted.assign(size_t(amax), std::vector<double>(n * m));
    if (options.folds > 0)
        cal.crossValidated.assign(size_t(amax), std::vector<double>(n * m));
    cal.measured.resize(n * m);
    std::vector<double> centredX(d), out(size_t(amax) * m);
    std::vector<std::vector<double>> foldPress(size_t(k), std::vector<double>(size_t(amax), 0.0));
    std::vector<quint64> foldCount(size_t(k), 0);
    sweep([&](quint64 first, quint64 count, const float *rows, const double *responses) {
        for (quint64 i = 0; i < count; ++i) {
            const quint64 r = first + i;
            for (quint64 c = 0; c < m; ++c)
                cal.measured[r * m + c] = responses[i * m + c];
            for (quint64 j = 0; j < d; ++j)
                centredX[j] = double(rows[i * d + j]) - cal.all.xMean[j];
            predictAll(centredX.data(), cal.components, amax, d, m, out.data());
            for (int a = 0; a < amax; ++a)
                for (quint64 c = 0; c < m; ++c)
                    cal.fitted[size_t(a)][r * m + c] = cal.all.yMean[c] + cal.yScale[c] * out[size_t(a) * m + c];
            if (options.folds == 0)
                continue;
            const int f = fold[r];
            const Products &p = foldProducts[size_t(f)];
            for (quint64 j = 0; j < d; ++j)
                centredX[j] = double(rows[i * d + j]) - p.xMean[j];
            predictAll(centredX.data(), foldModels[size_t(f)], amax, d, m, out.data());
            ++foldCount[size_t(f)];
            for (int a = 0; a < amax; ++a) {
                for (quint64 c = 0; c < m; ++c) {
                    // Each fold's prediction is returned to response units with that fold's own
                    // scales and mean.
                    const double predicted = p.yMean[c] + foldScales[size_t(f)][c] * out[size_t(a) * m + c];
                    cal.crossValidated[size_t(a)][r * m + c] = predicted;
                    // Errors are divided by the whole model's scales. With scale_y, PRESS weighs
                    // responses of different units alike. Without it, the scales are 1 and the
                    // errors stay raw.
                    const double e = (predicted - responses[i * m + c]) / cal.yScale[c];
                    foldPress[size_t(f)][size_t(a)] += e * e;
                }
            }
        }
        report(0.7 + 0.3 * double(first + count) / double(n));
    });
    if (options.folds > 0) {
        cal.cvMeanSquared.assign(size_t(amax), 0.0);
        cal.cvStandardError.assign(size_t(amax), 0.0);
        for (int a = 0; a < amax; ++a) {
            double press = 0;
            std::vector<double> perFold;
            for (int f = 0; f < k; ++f) {
                press += foldPress[size_t(f)][size_t(a)];
                // A fold's mean squared error is taken over its foldCount × m values. Folds that
                // received no rows are left out.
                if (foldCount[size_t(f)] > 0)
                    perFold.push_back(foldPress[size_t(f)][size_t(a)] / double(foldCount[size_t(f)] * m));
            }
            // cvMeanSquared is PRESS/(n·m), the mean squared cross-validated error over every
            // value. Its square root is the RMSECV that crossValidatedError returns.
            cal.cvMeanSquared[size_t(a)] = press / double(n * m);
            double mean = 0;
            for (double v : perFold)
                mean += v;
            mean /= double(perFold.size());
            double spread = 0;
            for (double v : perFold)
                spread += (v - mean) * (v - mean);
            // This is the standard error of the mean of the per-fold errors, s/√folds. For
            // example, per-fold errors of 1 and 3 give a mean of 2, a spread of 2 and √(2/1/2) =
            // 1.
            cal.cvStandardError[size_t(a)] =
                perFold.size() > 1 ? std::sqrt(spread / double(perFold.size() - 1) / double(perFold.size())) : 0.0;
        }
    }
    return cal;
}

Pls::Model model(const Calibration &cal, int components, const QStringList &responses, const QVector<double> &levels,
                 const Sweep &sweep)
{
    const quint64 d = cal.all.d, m = cal.all.m, n = cal.all.n;
    // A request for more components than SIMPLS found is cut to the number found.
    const int a = std::min(components, cal.components.count);
    Pls::Model model;
    model.responses = responses;
    model.components = a;
    model.samples = n;
    model.xMean = cal.all.xMean;
    model.yMean = cal.all.yMean;
    model.yScale = cal.yScale;
    // scaledY is true when any response's scale differs from 1.
    model.scaledY = std::any_of(cal.yScale.begin(), cal.yScale.end(), [](double s) { return s != 1.0; });
    // The first a components' R, P and Q are copied row-major, as a × d, a × d and a × m.
    model.weights.assign(cal.components.R.begin(), cal.components.R.begin() + long(size_t(a) * d));
    model.xLoadings.assign(cal.components.P.begin(), cal.components.P.begin() + long(size_t(a) * d));
    model.yLoadings.assign(cal.components.Q.begin(), cal.components.Q.begin() + long(size_t(a) * m));
    model.coefficients = responseCoefficients(cal, a);
    model.vip = vip(cal.all, a);

    // The X part's limits, as PCA Limits fits them: the scores have unit
    // length over the training spectra (variance 1/(n − 1)); the residual's
    // spread comes from the eigenvalues of (XᵀX − PPᵀ)/n.
    std::vector<double> residual = cal.all.xx;
    // With unit-length scores, p pᵀ is the part of XᵀX on that component, so subtracting each
    // leaves the residual's cross-products. dger updates the whole matrix, while dsyevd reads only
    // the upper half.
    for (int c = 0; c < a; ++c) {
        const double *p = cal.components.P.data() + size_t(c) * d;
        cblas_dger(CblasRowMajor, int(d), int(d), -1.0, p, 1, p, 1, residual.data(), int(d));
    }
    for (double &value : residual)
        value /= double(n);
    std::vector<double> values(d);
    // 'N' computes eigenvalues only. dsyevd returns them in ascending order, so they are sorted
    // into descending order.
    if (LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'N', 'U', int(d), residual.data(), int(d), values.data()) != 0)
        throw std::runtime_error("The residual spread of the PLS model could not be found (the eigensolver failed).");
    std::sort(values.begin(), values.end(), std::greater<double>());
    std::vector<double> eigenvalues(size_t(a), 1.0 / double(n)); // s² (n − 1)/n with s² = 1/(n − 1)
    for (double v : values)
        eigenvalues.push_back(std::max(0.0, v));
    // A model of a components whose residual has fewer directions than the
    // data keeps only those (n − 1 in all).
    eigenvalues.resize(std::min<size_t>(eigenvalues.size(), size_t(n - 1)));
    model.limits.variances.assign(size_t(a), 1.0 / double(n - 1));
    std::vector<double> t2(n), q(n), predicted(m);
    quint64 seen = 0;
    model.limits.components = a;
    model.limits.samples = double(n);
    // Each training spectrum is passed through the model to get its T² and Q. The fit below uses
    // them together with the eigenvalues. The responses pointer is not used.
    sweep([&](quint64 first, quint64 count, const float *rows, const double *) {
        for (quint64 i = 0; i < count; ++i)
            model.apply(rows + i * d, 1, predicted.data(), &t2[first + i], &q[first + i]);
        seen += count;
    });
    model.limits = PcaDiagnostics::fit(eigenvalues, a, double(n), cal.all.xMean, PcaDiagnostics::Method::Classic, levels,
                                       t2, q);
    return model;
}

std::pair<double, int> crossValidatedError(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                                           const std::vector<quint64> &columns)
{
    const quint64 width = columns.size();
    // The subset sweep copies the chosen columns of each block, in the order given in columns,
    // into a reused float buffer. It passes the responses through unchanged.
    const Sweep subset = [&](const Visit &visit) {
        std::vector<float> buffer;
        sweep([&](quint64 first, quint64 rows, const float *spectra, const double *responses) {
            buffer.resize(rows * width);
            for (quint64 r = 0; r < rows; ++r)
                for (quint64 k = 0; k < width; ++k)
                    buffer[r * width + k] = spectra[r * d + columns[k]];
            visit(first, rows, buffer.data(), responses);
        });
    };
    // calibrate is called without a progress callback and with the same options, so fold settings
    // and max_components match the full calibration.
    const Calibration cal = calibrate(subset, n, width, m, options);
    const auto best = std::min_element(cal.cvMeanSquared.begin(), cal.cvMeanSquared.end());
    // This returns the lowest RMSECV and its number of components, the index plus 1. For example,
    // cvMeanSquared {0.09, 0.04, 0.05} gives (0.2, 2). cvMeanSquared is filled only with folds,
    // which both intervals overloads require before calling this.
    return {std::sqrt(*best), int(best - cal.cvMeanSquared.begin()) + 1};
}

Intervals intervals(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options, int count,
                    const std::function<void(double)> &progress)
{
    if (options.folds < 2)
        throw std::invalid_argument("interval PLS compares cross-validated errors: it needs folds");
    if (count < 2 || quint64(count) > d)
        throw std::invalid_argument(QStringLiteral("%1 intervals of %2 wavelengths: there are 2 to %2")
                                        .arg(count)
                                        .arg(d)
                                        .toStdString());
    std::vector<std::pair<quint64, quint64>> bounds;
    // The wavelengths are split as evenly as integer division allows. For example, d = 10 and
    // count 3 give [0, 2], [3, 5] and [6, 9]. Since count ≤ d, no interval is empty.
    for (int i = 0; i < count; ++i)
        bounds.emplace_back(d * quint64(i) / quint64(count), d * quint64(i + 1) / quint64(count) - 1);
    return intervals(sweep, n, d, m, options, bounds, progress);
}

std::vector<std::pair<quint64, quint64>> intervalsOfWidth(const float *axis, quint64 d, double width)
{
    if (!(width > 0) || !std::isfinite(width))
        throw std::invalid_argument(QStringLiteral("an interval width of %1: it must be above 0").arg(width).toStdString());
    std::vector<std::pair<quint64, quint64>> bounds;
    quint64 start = 0;
    for (quint64 j = 1; j < d; ++j) {
        // An interval grows until a wavelength lies width or more from its start. abs lets a
        // descending axis work too. For example, the axis 400, 402, 404, 406 with width 4 gives
        // [0, 1] and [2, 3].
        if (std::abs(double(axis[j]) - double(axis[start])) >= width) {
            bounds.emplace_back(start, j - 1);
            start = j;
        }
    }
    if (d > 0)
        bounds.emplace_back(start, d - 1);
    // Fewer than two intervals throws. With d = 0 there are none at all.
    if (bounds.size() < 2)
        throw std::invalid_argument(QStringLiteral("intervals %1 wide make one interval of the wavelengths %2 to %3")
                                        .arg(width)
                                        .arg(d > 0 ? double(axis[0]) : 0.0)
                                        .arg(d > 0 ? double(axis[d - 1]) : 0.0)
                                        .toStdString());
    return bounds;
}

Intervals intervals(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                    const std::vector<std::pair<quint64, quint64>> &bounds, const std::function<void(double)> &progress)
{
    if (options.folds < 2)
        throw std::invalid_argument("interval PLS compares cross-validated errors: it needs folds");
    const int count = int(bounds.size());
    Intervals out;
    out.bounds = bounds;
    auto errorOf = [&](const std::vector<quint64> &columns) {
        return crossValidatedError(sweep, n, d, m, options, columns);
    };
    // Columns are taken from the chosen intervals in ascending interval order. A set's columns
    // therefore follow the wavelength order, whatever order the intervals were selected in.
    auto columnsOf = [&](const std::vector<int> &chosen) {
        std::vector<quint64> columns;
        std::vector<int> sorted = chosen;
        std::sort(sorted.begin(), sorted.end());
        for (int i : sorted)
            for (quint64 j = out.bounds[size_t(i)].first; j <= out.bounds[size_t(i)].second; ++j)
                columns.push_back(j);
        return columns;
    };
    // steps counts the single-interval runs plus up to count forward rounds. If the selection
    // stops early, the final progress(1.0) closes the bar.
    const double steps = double(count) * 2;
    double done = 0;
    auto report = [&] {
        if (progress)
            progress(std::min(1.0, ++done / steps));
    };
    for (int i = 0; i < count; ++i) {
        const auto [error, size] = errorOf(columnsOf({i}));
        out.rmsecv.push_back(error);
        out.components.push_back(size);
        report();
    }
    // The selection starts from the best single interval. On a tie, min_element keeps the lowest
    // index.
    const int first = int(std::min_element(out.rmsecv.begin(), out.rmsecv.end()) - out.rmsecv.begin());
    out.selected = {first};
    out.selectedRmsecv = out.rmsecv[size_t(first)];
    out.selectedComponents = out.components[size_t(first)];
    // Forward selection: each round tries adding every unselected interval and keeps the one with
    // the lowest RMSECV, but only if it is strictly below the current set's. The loop ends when no
    // interval improves the error or when all intervals are selected, so it needs up to
    // count(count − 1)/2 further calibrations.
    while (int(out.selected.size()) < count) {
        int bestInterval = -1;
        double bestError = out.selectedRmsecv;
        int bestSize = 0;
        for (int i = 0; i < count; ++i) {
            if (std::find(out.selected.begin(), out.selected.end(), i) != out.selected.end())
                continue;
            std::vector<int> trial = out.selected;
            trial.push_back(i);
            const auto [error, size] = errorOf(columnsOf(trial));
            if (error < bestError) {
                bestError = error;
                bestInterval = i;
                bestSize = size;
            }
        }
        report();
        if (bestInterval < 0)
            break;
        out.selected.push_back(bestInterval);
        out.selectedRmsecv = bestError;
        out.selectedComponents = bestSize;
    }
    if (progress)
        progress(1.0);
    return out;
}

} // namespace PlsFit
