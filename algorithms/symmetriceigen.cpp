// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/symmetriceigen.h"

#include <lapacke.h>

#include <stdexcept>

namespace SymmetricEigen {

void largest(std::vector<double> &a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors)
{
    std::vector<double> w(static_cast<size_t>(dim)), z(static_cast<size_t>(dim) * static_cast<size_t>(count));
    std::vector<lapack_int> support(2 * size_t(count));
    lapack_int found = 0;
    const lapack_int info = LAPACKE_dsyevr(LAPACK_ROW_MAJOR, 'V', 'I', 'U', dim, a.data(), dim, 0, 0, dim - count + 1,
                                           dim, 0, &found, w.data(), z.data(), count, support.data());
    if (info != 0 || found != count)
        throw std::runtime_error("the eigen-decomposition failed");
    values->assign(size_t(count), 0.0);
    vectors->assign(size_t(count) * size_t(dim), 0.0);
    for (int c = 0; c < count; ++c) {
        const int from = count - 1 - c; // ascending from LAPACK
        (*values)[size_t(c)] = w[size_t(from)];
        for (int i = 0; i < dim; ++i)
            (*vectors)[size_t(c) * size_t(dim) + size_t(i)] = z[size_t(i) * size_t(count) + size_t(from)];
    }
}

} // namespace SymmetricEigen
