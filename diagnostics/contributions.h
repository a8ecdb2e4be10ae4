// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QtGlobal>

#include <vector>

// Why a spectrum lies beyond a PCA model's limits: how much each wavelength
// adds to its Q and to its T².
//
// With x̃ the spectrum minus the training mean, P the first A loadings
// (orthonormal) and t = Pᵀx̃ its scores:
//   Q contribution   e_j = x̃_j − Σ_a t_a p_aj, the signed residual;
//                    Σ_j e_j² = Q.
//   T² contribution  c_j = x̃_j · Σ_a (t_a / s_a²) p_aj, the complete
//                    decomposition of T² into its variables (Westerhuis,
//                    Gurden and Smilde, Chemometrics and Intelligent
//                    Laboratory Systems 51 (2000) 95–114, the T² form of
//                    their generalized contributions, summed over the
//                    components); Σ_j c_j = Σ_a t_a² / s_a² = T².
// A c_j may be negative: a wavelength that pulls the spectrum back towards
// the centre. A spectrum moved along one loading p by δ has c_j close to
// δ² p_j² / s², the shape of that loading squared, and no Q contribution.
namespace PcaContributions {

// The contributions of rows spectra (row after row, d values each) against
// the first components of loadings (rows of d values), the mean spectrum and
// the score variances s_a²: q and t2 get rows x d values each, row-major.
void compute(const float *spectra, quint64 rows, quint64 d, const float *loadings, int components,
             const std::vector<double> &mean, const std::vector<double> &variances, double *q, double *t2);

} // namespace PcaContributions
