// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QtGlobal>

#include <functional>
#include <vector>

// Robust principal components (ROBPCA; Hubert, Rousseeuw and Vanden Branden,
// Technometrics 47 (2005) 64–79), deterministic:
//
// 1. Outlyingness: each spectrum's largest |xᵀv − t_v| / s_v over directions
//    v through pairs of spectra (all pairs up to 250 of them, else 250 pairs
//    drawn by SplitMix64 from seed 0), t_v and s_v the mean and standard
//    deviation of the h projections that lie closest together (the
//    univariate MCD).
// 2. The h least outlying spectra (h = max(⌊αn⌋, ⌊(n + k + 1)/2⌋), α = 0.75)
//    give a classical PCA: its mean m0 and first k eigenvectors P0.
// 3. The scores (x − m0)ᵀP0 of every spectrum get the reweighted MCD of h of
//    them, by C-steps from three starts (the h least outlying; the h nearest
//    the coordinate-wise median in MAD units; the h of smallest classical
//    Mahalanobis distance), the smallest determinant kept; its covariance is
//    made consistent by median(d²)/χ²_k(0.5), the spectra with
//    d² ≤ χ²_k(0.975) give the reweighted mean and covariance (made consistent
//    alike).
// 4. The eigenvectors U and eigenvalues Λ of that covariance give the
//    loadings P0U, the centre m0 + P0μ and the variances Λ.
//
// Beyond the k robust components the model keeps those of the h-subset's
// PCA (orthogonal to them), with their variances: the residual of the clean
// spectra, which Q limits are fitted to.
namespace Robpca {

struct Options
{
    int components = 2;   // k
    double alpha = 0.75;  // h ≈ αn
    int directions = 250; // at most
};

struct Model
{
    quint64 h = 0;
    int components = 0;  // k, the robust ones
    int directions = 0;  // used
    std::vector<double> mean;      // d
    std::vector<double> vectors;   // d x K, row-major: column c is component c (K ≥ k)
    std::vector<double> variances; // K: Λ, then the h-subset's (over h − 1)
    std::vector<quint64> subset;   // the h least outlying spectra, in order of row
    // Every spectrum's score distance sqrt(Σ t_a²/λ_a) and orthogonal
    // distance ‖x − m − Pt‖ (k components), with their cut-offs:
    // sqrt(χ²_k(0.975)) and (med(OD^⅔) + z_.975 MAD(OD^⅔))^{3/2}.
    std::vector<double> scoreDistances, orthogonalDistances;
    double scoreCutoff = 0, orthogonalCutoff = 0;
};

// data: n spectra of d values, row-major (not changed). checkpoint (0 to 1)
// may throw to stop. std::invalid_argument for fewer than 3 spectra, k
// below 1 or beyond what the h-subset spans, and degenerate scores.
Model fit(const double *data, quint64 n, quint64 d, const Options &options,
          const std::function<void(double)> &checkpoint = {});

// The cut-off of orthogonal distances at a level: (median(z) + Φ⁻¹(level)
// MAD(z))^{3/2} of z = OD^⅔ (Wilson–Hilferty), MAD scaled by 1.4826.
double orthogonalCutoff(const std::vector<double> &distances, double level);

} // namespace Robpca
