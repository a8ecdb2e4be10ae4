// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <vector>

namespace SymmetricEigen {

// The count largest eigenpairs of the symmetric dim x dim matrix a
// (row-major, upper triangle used; destroyed), by LAPACK's dsyevr: values
// largest first, vectors one row of dim values each. Throws
// std::runtime_error when the decomposition fails.
void largest(std::vector<double> &a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors);

// Every eigenvalue of the symmetric dim x dim matrix a (column-major, lower
// triangle used, which is the row-major upper one; destroyed), largest first,
// and the eigenvectors of the count largest: dim x count, column-major,
// column c belonging to values[c]. One tridiagonal reduction serves both, so
// a few vectors cost little more than the values alone (a full
// decomposition's vectors cost about twice the reduction again).
void valuesAndLargest(double *a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors);

} // namespace SymmetricEigen
