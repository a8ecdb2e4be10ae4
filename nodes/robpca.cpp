// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/robpca.h"

#include "diagnostics/pcadiagnostics.h"
#include "nodes/pcatrainer.h"

#include <QString>

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace Robpca {

namespace {

// Each call advances state and returns a mixed 64-bit value. From a fixed seed the sequence, and
// so the chosen pairs, repeats from run to run.
std::uint64_t splitMix64(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// values is taken by copy because nth_element reorders it. Empty input gives 0. For an even size
// the upper middle is averaged with the largest value below it, e.g. {4,1,3,2}: middle = 2, upper
// = 3, the largest of the lower half is 2, result 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + long(middle), values.end());
    const double upper = values[middle];
    if (values.size() % 2)
        return upper;
    return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + long(middle)));
}

// The indices of the count smallest values, ties to the earlier index, in
// increasing order of index.
std::vector<quint64> smallest(const std::vector<double> &values, quint64 count)
{
    std::vector<quint64> order(values.size());
    std::iota(order.begin(), order.end(), quint64(0));
    // stable_sort keeps equal values in index order, which gives the earlier-index tie rule. count
    // must not exceed values.size().
    std::stable_sort(order.begin(), order.end(), [&](quint64 a, quint64 b) { return values[a] < values[b]; });
    order.resize(count);
    std::sort(order.begin(), order.end());
    return order;
}

// Mean and covariance (over m − 1, or weights) of rows of points (n x k).
struct Gaussian
{
    std::vector<double> mean, covariance, cholesky; // k, k x k, k x k lower
    double logDeterminant = 0;
};

// This copies the covariance and takes its lower Cholesky factor. The result is false when the
// matrix is not positive definite or when a zero diagonal makes the log determinant non-finite.
// The log determinant is twice the sum of the log diagonal: a diagonal of 2 and 3 gives 2(ln 2 +
// ln 3) = ln 36, the covariance's determinant.
bool factor(Gaussian &g, int k)
{
    g.cholesky = g.covariance;
    // With 'L' only the lower triangle is factored; the upper entries keep covariance values, and
    // every later reader uses only the lower triangle.
    if (LAPACKE_dpotrf(LAPACK_ROW_MAJOR, 'L', k, g.cholesky.data(), k) != 0)
        return false;
    g.logDeterminant = 0;
    for (int a = 0; a < k; ++a)
        g.logDeterminant += 2 * std::log(g.cholesky[size_t(a * k + a)]);
    return std::isfinite(g.logDeterminant);
}

Gaussian gaussianOf(const std::vector<double> &points, int k, const std::vector<quint64> &rows)
{
    Gaussian g;
    g.mean.assign(size_t(k), 0.0);
    g.covariance.assign(size_t(k * k), 0.0);
    // m must be at least 2, since the covariance divides by m − 1.
    const double m = double(rows.size());
    for (quint64 r : rows)
        for (int a = 0; a < k; ++a)
            g.mean[size_t(a)] += points[r * quint64(k) + quint64(a)] / m;
    std::vector<double> centred(static_cast<size_t>(k));
    for (quint64 r : rows) {
        for (int a = 0; a < k; ++a)
            centred[size_t(a)] = points[r * quint64(k) + quint64(a)] - g.mean[size_t(a)];
        // Only b ≤ a is accumulated; the loop after this one mirrors it into the upper triangle.
        for (int a = 0; a < k; ++a)
            for (int b = 0; b <= a; ++b)
                g.covariance[size_t(a * k + b)] += centred[size_t(a)] * centred[size_t(b)] / (m - 1);
    }
    for (int a = 0; a < k; ++a)
        for (int b = 0; b < a; ++b)
            g.covariance[size_t(b * k + a)] = g.covariance[size_t(a * k + b)];
    return g;
}

// Squared Mahalanobis distances of every point.
std::vector<double> distances(const std::vector<double> &points, quint64 n, int k, const Gaussian &g)
{
    std::vector<double> out(n), z(static_cast<size_t>(k));
    for (quint64 r = 0; r < n; ++r) {
        for (int a = 0; a < k; ++a)
            z[size_t(a)] = points[r * quint64(k) + quint64(a)] - g.mean[size_t(a)];
        // Solving L z = x − μ in place gives |z|² = (x − μ)ᵀΣ⁻¹(x − μ).
        cblas_dtrsv(CblasRowMajor, CblasLower, CblasNoTrans, CblasNonUnit, k, g.cholesky.data(), k, z.data(), 1);
        out[r] = cblas_ddot(k, z.data(), 1, z.data(), 1);
    }
    return out;
}

// Multiplying the covariance by f multiplies its Cholesky factor by √f and its determinant by f^k,
// so the factor stays valid without refactoring.
void scale(Gaussian &g, int k, double factor)
{
    for (double &value : g.covariance)
        value *= factor;
    for (double &value : g.cholesky)
        value *= std::sqrt(factor);
    g.logDeterminant += k * std::log(factor);
}

[[noreturn]] void degenerate(int k)
{
    throw std::invalid_argument(QStringLiteral("the robust scores of %1 components are degenerate (fewer "
                                               "distinct spectra than the subset needs): ask for fewer "
                                               "components")
                                    .arg(k)
                                    .toStdString());
}

// The reweighted MCD of the points (n x k) with subsets of h.
Gaussian mcd(const std::vector<double> &points, quint64 n, int k, quint64 h,
             const std::vector<std::vector<quint64>> &starts)
{
    Gaussian best;
    bool found = false;
    for (const std::vector<quint64> &start : starts) {
        std::vector<quint64> subset = start;
        Gaussian g;
        // These are C-steps: fit the subset, then take the h points nearest that fit. The loop
        // stops when the subset repeats, when the fit is singular, or after 500 steps.
        for (int step = 0; step < 500; ++step) {
            g = gaussianOf(points, k, subset);
            if (!factor(g, k))
                break;
            std::vector<quint64> next = smallest(distances(points, n, k, g), h);
            if (next == subset)
                break;
            subset.swap(next);
        }
        // A start whose last fit cannot be factored is skipped. Refactoring recomputes the log
        // determinant used in the comparison.
        if (g.cholesky.empty() || !factor(g, k))
            continue;
        // The smallest log determinant wins; on a tie the earlier start is kept.
        if (!found || g.logDeterminant < best.logDeterminant) {
            best = g;
            found = true;
        }
    }
    if (!found)
        degenerate(k);
    const double half = PcaDiagnostics::chiSquaredQuantile(0.5, k);
    const double cut = PcaDiagnostics::chiSquaredQuantile(0.975, k);
    std::vector<double> d2 = distances(points, n, k, best);
    // This is the consistency factor. For k = 2 the χ² median is about 1.386, so a median d² of
    // 2.0 gives raw ≈ 1.443 and inflates the covariance by that amount.
    const double raw = median(d2) / half;
    if (!(raw > 0))
        degenerate(k);
    scale(best, k, raw);
    // The distances are rescaled to match the scaled fit before they are compared with the 0.975
    // cut.
    for (double &value : d2)
        value /= raw;
    std::vector<quint64> kept;
    for (quint64 r = 0; r < n; ++r)
        if (d2[r] <= cut)
            kept.push_back(r);
    // With k or fewer points kept the covariance cannot be estimated, so the scaled raw fit is
    // returned.
    if (kept.size() <= quint64(k))
        return best;
    Gaussian reweighted = gaussianOf(points, k, kept);
    if (!factor(reweighted, k))
        degenerate(k);
    // This factor uses the distances of all n points, not only the kept ones.
    const double consistency = median(distances(points, n, k, reweighted)) / half;
    if (!(consistency > 0))
        degenerate(k);
    scale(reweighted, k, consistency);
    return reweighted;
}

// The univariate MCD of values: the mean and standard deviation of the h
// that lie closest together.
std::pair<double, double> univariate(std::vector<double> values, quint64 h)
{
    // After sorting, the h values that lie closest together form a contiguous window. Sliding the
    // window updates the sum and the sum of squares in constant time. h must be between 1 and n.
    std::sort(values.begin(), values.end());
    const quint64 n = values.size();
    double sum = 0, squares = 0;
    for (quint64 i = 0; i < h; ++i) {
        sum += values[i];
        squares += values[i] * values[i];
    }
    double bestVariance = std::numeric_limits<double>::infinity(), bestMean = 0;
    for (quint64 first = 0;; ++first) {
        const double mean = sum / double(h);
        // Clamping at 0 absorbs small negative results from cancellation.
        const double variance = std::max(0.0, squares / double(h) - mean * mean);
        if (variance < bestVariance) {
            bestVariance = variance;
            bestMean = mean;
        }
        // There are n − h + 1 windows; for example n = 5 and h = 3 try first = 0, 1, 2.
        if (first + h >= n)
            break;
        sum += values[first + h] - values[first];
        squares += values[first + h] * values[first + h] - values[first] * values[first];
    }
    return {bestMean, std::sqrt(bestVariance)};
}

} // namespace

double orthogonalCutoff(const std::vector<double> &distances, double level)
{
    std::vector<double> z(distances.size());
    // Raising to the 2/3 power makes the distances closer to normal. The cut-off is found on that
    // scale and raised back by 1.5. The max with 0 keeps the base of pow non-negative.
    for (size_t i = 0; i < z.size(); ++i)
        z[i] = std::pow(distances[i], 2.0 / 3.0);
    const double middle = median(z);
    std::vector<double> spread(z.size());
    for (size_t i = 0; i < z.size(); ++i)
        spread[i] = std::abs(z[i] - middle);
    const double mad = 1.482602218505602 * median(spread);
    return std::pow(std::max(0.0, middle + PcaDiagnostics::normalQuantile(level) * mad), 1.5);
}

Model fit(const double *data, quint64 n, quint64 d, const Options &options,
          const std::function<void(double)> &checkpoint)
{
    auto report = [&](double done) {
        if (checkpoint)
            checkpoint(done);
    };
    const int k = options.components;
    if (n < 3)
        throw std::invalid_argument(
            QStringLiteral("it needs at least 3 spectra; there are %1").arg(n).toStdString());
    // For example, n = 10 and d = 5 allow k from 1 to 5; k = 10 is rejected.
    if (k < 1 || quint64(k) >= n || quint64(k) > d)
        throw std::invalid_argument(QStringLiteral("%1 spectra of %2 wavelengths give 1 to %3 robust components; %4 "
                                                   "are asked for")
                                        .arg(n)
                                        .arg(d)
                                        .arg(std::min<quint64>(n - 1, d))
                                        .arg(k)
                                        .toStdString());
    Model model;
    model.components = k;
    // For example, n = 10, k = 2 and α = 0.75 give floor(7.5) = 7 and (10 + 3)/2 = 6, so h = 7,
    // capped at n.
    model.h = std::min<quint64>(n, std::max<quint64>(quint64(std::floor(options.alpha * double(n))),
                                                     (n + quint64(k) + 1) / 2));

    // 1. Outlyingness over directions through pairs of spectra.
    std::vector<std::pair<quint64, quint64>> pairs;
    // For example, n = 20 gives 190 pairs, at most 250, so every pair is used; n = 30 gives 435,
    // so 250 pairs are drawn.
    if (n * (n - 1) / 2 <= quint64(options.directions)) {
        for (quint64 i = 0; i < n; ++i)
            for (quint64 j = i + 1; j < n; ++j)
                pairs.emplace_back(i, j);
    } else {
        std::uint64_t state = 0;
        for (int p = 0; p < options.directions; ++p) {
            const quint64 i = splitMix64(state) % n;
            // j is drawn from n − 1 values and shifted past i, so the two indices always differ;
            // drawn pairs may repeat.
            quint64 j = splitMix64(state) % (n - 1);
            if (j >= i)
                ++j;
            pairs.emplace_back(i, j);
        }
    }
    std::vector<double> outlyingness(n, 0.0), direction(d), projected(n);
    for (size_t p = 0; p < pairs.size(); ++p) {
        const double *a = data + pairs[p].first * d, *b = data + pairs[p].second * d;
        for (quint64 j = 0; j < d; ++j)
            direction[j] = a[j] - b[j];
        const double norm = cblas_dnrm2(int(d), direction.data(), 1);
        // Two identical spectra give a zero direction, which is skipped.
        if (!(norm > 0))
            continue;
        // With alpha = 1/norm, this projects every spectrum onto the unit direction in one call.
        cblas_dgemv(CblasRowMajor, CblasNoTrans, int(n), int(d), 1.0 / norm, data, int(d), direction.data(), 1, 0.0,
                    projected.data(), 1);
        const auto [centre, spread] = univariate(projected, model.h);
        // Directions with near-zero spread would divide by almost nothing. They are skipped and
        // not counted in model.directions.
        if (!(spread > 1e-12 * (1 + std::abs(centre))))
            continue;
        ++model.directions;
        for (quint64 r = 0; r < n; ++r)
            outlyingness[r] = std::max(outlyingness[r], std::abs(projected[r] - centre) / spread);
        // Progress is reported on every 16th pair and scaled into 0 to 0.4.
        if (p % 16 == 0)
            report(0.4 * double(p + 1) / double(pairs.size()));
    }

    // 2. The PCA of the h least outlying.
    model.subset = smallest(outlyingness, model.h);
    std::vector<double> clean(model.h * d);
    for (quint64 i = 0; i < model.h; ++i)
        std::copy(data + model.subset[i] * d, data + (model.subset[i] + 1) * d, clean.begin() + long(i * d));
    PcaTrainer trainer;
    trainer.train(clean.data(), (long long)model.h, (long long)d);
    // The copy of the subset is released once the trainer has used it.
    clean = {};
    const std::vector<double> &values = trainer.eigenvalues();
    const quint64 all = quint64(trainer.components());
    double total = 0;
    for (double v : values)
        total += v;
    quint64 rank = 0;
    // rank counts the leading eigenvalues above 1e-10 of their total. It sets how many components
    // the model keeps.
    while (rank < all && values[rank] > 1e-10 * total)
        ++rank;
    if (quint64(k) > rank)
        throw std::invalid_argument(QStringLiteral("the %1 least outlying spectra span %2 directions; %3 robust "
                                                   "components need as many")
                                        .arg(model.h)
                                        .arg(rank)
                                        .arg(k)
                                        .toStdString());
    const std::vector<double> &m0 = trainer.mean();
    // Component a at wavelength j is at j * all + a, so a stride of all walks one component's
    // column.
    const std::vector<double> &vectors0 = trainer.eigenvectors(); // d x all
    report(0.6);

    // 3. The scores on the first k, and their reweighted MCD.
    std::vector<double> scores(n * quint64(k), 0.0), centred(d);
    for (quint64 r = 0; r < n; ++r) {
        for (quint64 j = 0; j < d; ++j)
            centred[j] = data[r * d + j] - m0[j];
        for (int a = 0; a < k; ++a)
            scores[r * quint64(k) + quint64(a)] =
                cblas_ddot(int(d), centred.data(), 1, vectors0.data() + a, int(all));
    }
    std::vector<std::vector<quint64>> starts{model.subset};
    {
        // The h nearest the coordinate-wise median, in units of each
        // coordinate's MAD.
        std::vector<double> centre(static_cast<size_t>(k)), spread(static_cast<size_t>(k)), column(n), near(n, 0.0);
        for (int a = 0; a < k; ++a) {
            for (quint64 r = 0; r < n; ++r)
                column[r] = scores[r * quint64(k) + quint64(a)];
            centre[size_t(a)] = median(column);
            for (double &v : column)
                v = std::abs(v - centre[size_t(a)]);
            // The floor keeps a score column with zero MAD from dividing by zero.
            spread[size_t(a)] = std::max(median(column), 1e-300);
        }
        for (quint64 r = 0; r < n; ++r)
            for (int a = 0; a < k; ++a)
                near[r] += std::pow((scores[r * quint64(k) + quint64(a)] - centre[size_t(a)]) / spread[size_t(a)], 2);
        starts.push_back(smallest(near, model.h));
        // The h of smallest classical distance.
        std::vector<quint64> everyone(n);
        std::iota(everyone.begin(), everyone.end(), quint64(0));
        Gaussian classical = gaussianOf(scores, k, everyone);
        // The classical start is added only when the covariance of all scores can be factored.
        if (factor(classical, k))
            starts.push_back(smallest(distances(scores, n, k, classical), model.h));
    }
    const Gaussian robust = mcd(scores, n, k, model.h, starts);
    report(0.8);

    // 4. Its eigenvectors turn the subspace's basis into the loadings.
    std::vector<double> rotation = robust.covariance, lambda(static_cast<size_t>(k));
    // dsyev returns eigenvalues in ascending order with eigenvectors in the matching columns, so
    // the largest is at index k − 1.
    if (LAPACKE_dsyev(LAPACK_ROW_MAJOR, 'V', 'U', k, rotation.data(), k, lambda.data()) != 0)
        throw std::runtime_error("The robust covariance could not be decomposed (the eigensolver failed).");
    const quint64 components = rank; // k robust, then the subset's residual directions
    model.vectors.assign(d * components, 0.0);
    model.variances.assign(components, 0.0);
    for (int c = 0; c < k; ++c) {
        const int from = k - 1 - c; // largest first
        model.variances[size_t(c)] = std::max(0.0, lambda[size_t(from)]);
        for (quint64 j = 0; j < d; ++j) {
            double v = 0;
            for (int a = 0; a < k; ++a)
                v += vectors0[j * all + quint64(a)] * rotation[size_t(a * k + from)];
            model.vectors[j * components + quint64(c)] = v;
        }
    }
    for (quint64 c = quint64(k); c < components; ++c) {
        // For example, h = 7 multiplies each residual eigenvalue by 7/6.
        model.variances[c] = values[c] * double(model.h) / double(model.h - 1);
        for (quint64 j = 0; j < d; ++j)
            model.vectors[j * components + c] = vectors0[j * all + c];
    }
    // The largest-magnitude entry of each loading positive, as PCA has it.
    for (quint64 c = 0; c < components; ++c) {
        quint64 largest = 0;
        for (quint64 j = 1; j < d; ++j)
            if (std::abs(model.vectors[j * components + c]) > std::abs(model.vectors[largest * components + c]))
                largest = j;
        if (model.vectors[largest * components + c] < 0)
            for (quint64 j = 0; j < d; ++j)
                model.vectors[j * components + c] = -model.vectors[j * components + c];
    }
    model.mean = m0;
    // The centre moves by P0μ, the robust score mean mapped back to wavelengths.
    for (quint64 j = 0; j < d; ++j)
        for (int a = 0; a < k; ++a)
            model.mean[j] += vectors0[j * all + quint64(a)] * robust.mean[size_t(a)];

    // The distances of every spectrum to the model of k components.
    model.scoreDistances.resize(n);
    model.orthogonalDistances.resize(n);
    std::vector<double> t(static_cast<size_t>(k));
    for (quint64 r = 0; r < n; ++r) {
        for (quint64 j = 0; j < d; ++j)
            centred[j] = data[r * d + j] - model.mean[j];
        double sd = 0;
        for (int a = 0; a < k; ++a) {
            t[size_t(a)] = cblas_ddot(int(d), centred.data(), 1, model.vectors.data() + a, int(components));
            // The floor on the variance keeps a zero robust variance from dividing by zero.
            sd += t[size_t(a)] * t[size_t(a)] / std::max(model.variances[size_t(a)], 1e-300);
        }
        // Subtracting the projection on the k loadings leaves the residual, whose norm is the
        // orthogonal distance.
        for (quint64 j = 0; j < d; ++j)
            for (int a = 0; a < k; ++a)
                centred[j] -= model.vectors[j * components + quint64(a)] * t[size_t(a)];
        model.scoreDistances[r] = std::sqrt(sd);
        model.orthogonalDistances[r] = cblas_dnrm2(int(d), centred.data(), 1);
    }
    model.scoreCutoff = std::sqrt(PcaDiagnostics::chiSquaredQuantile(0.975, k));
    model.orthogonalCutoff = orthogonalCutoff(model.orthogonalDistances, 0.975);
    report(1.0);
    return model;
}

} // namespace Robpca
