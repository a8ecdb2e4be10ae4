// SPDX-License-Identifier: BSD-3-Clause
#include "diagnostics/contributions.h"

#include <algorithm>
#include <thread>

namespace PcaContributions {

namespace {

void computeRows(const float *spectra, quint64 first, quint64 last, quint64 d, const std::vector<double> &p,
                 quint64 a, const std::vector<double> &mean, const std::vector<double> &variances, double *q,
                 double *t2)
{
    // weights holds t_a / s_a² of the current row; it is reused from row to row.
    std::vector<double> weights(a);
    for (quint64 r = first; r < last; ++r) {
        const float *x = spectra + r * d;
        double *residual = q + r * d;
        double *contribution = t2 + r * d;
        // Both outputs start as the centred spectrum x̃; residual then loses each component's
        // projection, and contribution is scaled in place later, so t2 doubles as the scratch row
        // for x̃.
        for (quint64 i = 0; i < d; ++i)
            residual[i] = contribution[i] = double(x[i]) - mean[i];
        for (quint64 c = 0; c < a; ++c) {
            const double *loading = p.data() + c * d;
            double score = 0;
            // The score is taken from contribution, which still holds the untouched x̃ here, not
            // from the residual that is shrinking.
            for (quint64 i = 0; i < d; ++i)
                score += contribution[i] * loading[i];
            weights[c] = score / variances[c];
            for (quint64 i = 0; i < d; ++i)
                residual[i] -= score * loading[i];
        }
        // Runs once every weight is known: c_j = x̃_j times the sum over components of weight_a
        // p_aj.
        for (quint64 i = 0; i < d; ++i) {
            double weighted = 0;
            for (quint64 c = 0; c < a; ++c)
                weighted += weights[c] * p[c * d + i];
            contribution[i] *= weighted;
        }
    }
}

} // namespace

void compute(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
             const std::vector<double> &mean, const std::vector<double> &variances, double *q, double *t2)
{
    const quint64 a = quint64(std::max(components, 0));
    // The loadings are widened to double once and read by every thread.
    const std::vector<double> p(loadings, loadings + a * d);
    // Below 2^22 multiply-adds (rows × d × a) the calling thread does every row alone.
    const quint64 threads =
        rows * d * a < (quint64(1) << 22) ? 1 : std::max<quint64>(1, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    // Thread t takes rows rows·t/threads up to rows·(t+1)/threads and the calling thread the first
    // share, so the shares cover 0 .. rows without overlap: 10 rows on 4 threads give 0–2, 2–5,
    // 5–7, 7–10. Each row writes only its own d values of q and t2.
    for (quint64 t = 1; t < threads; ++t) {
        workers.emplace_back(computeRows, spectra, rows * t / threads, rows * (t + 1) / threads, d, std::cref(p), a,
                             std::cref(mean), std::cref(variances), q, t2);
    }
    computeRows(spectra, 0, rows / threads, d, p, a, mean, variances, q, t2);
    for (std::thread &worker : workers)
        worker.join();
}

} // namespace PcaContributions
