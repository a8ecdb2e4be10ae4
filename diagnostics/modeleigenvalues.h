// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

#include <vector>

// Every eigenvalue of a PCA model, largest first. A model keeps one loading
// per component it computed, each with its "eigenvalue"; one that computed
// fewer components than the data has keeps all the eigenvalues in its header
// member "eigenvalues" as well, since the limits (Q's θ sums), the variance
// shares and the model's rank need those beyond its components too.
namespace ModelEigenvalues {

// The loadings' "eigenvalue" column, then, when the header has its list,
// the eigenvalues beyond the loadings from there (std::runtime_error when it
// is not a list of at least one per loading, or holds no finite number
// where one is taken).
std::vector<double> of(const Matrix &loadings);

// Keeps every eigenvalue (as floats, as the eigenvalue dataset holds them) in
// the header of loadings that hold fewer components (their samples set).
void keepAll(const Matrix &loadings, const std::vector<double> &eigenvalues);

} // namespace ModelEigenvalues
