// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <vector>

namespace SymmetricEigen {

// The count largest eigenpairs of the symmetric dim x dim matrix a
// (row-major, upper triangle used; destroyed), by LAPACK's dsyevr: values
// largest first, vectors one row of dim values each. Throws
// std::runtime_error when the decomposition fails.
void largest(std::vector<double> &a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors);

} // namespace SymmetricEigen
