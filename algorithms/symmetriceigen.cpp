// SPDX-License-Identifier: BSD-3-Clause
#include "algorithms/symmetriceigen.h"

#include <lapacke.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace SymmetricEigen {

void largest(std::vector<double> &a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors)
{
    // w needs room for dim values even though only count are found; z is dim x count, row-major,
    // with a leading dimension of count.
    std::vector<double> w(static_cast<size_t>(dim)), z(static_cast<size_t>(dim) * static_cast<size_t>(count));
    // dsyevr writes two support indices for each vector it returns.
    std::vector<lapack_int> support(2 * size_t(count));
    lapack_int found = 0;
    // With range 'I', the 1-based indices dim - count + 1 to dim pick the count largest
    // eigenvalues. An abstol of 0 leaves the tolerance to LAPACK.
    const lapack_int info = LAPACKE_dsyevr(LAPACK_ROW_MAJOR, 'V', 'I', 'U', dim, a.data(), dim, 0, 0, dim - count + 1,
                                           dim, 0, &found, w.data(), z.data(), count, support.data());
    // Fewer pairs than asked for is treated as a failure, like a nonzero info.
    if (info != 0 || found != count)
        throw std::runtime_error("the eigen-decomposition failed");
    values->assign(size_t(count), 0.0);
    vectors->assign(size_t(count) * size_t(dim), 0.0);
    // LAPACK returns the values in ascending order, so they are reversed. With count = 3, entry c
    // = 0 takes from = 2, and column from of z becomes row c of the vectors.
    for (int c = 0; c < count; ++c) {
        const int from = count - 1 - c; // ascending from LAPACK
        (*values)[size_t(c)] = w[size_t(from)];
        for (int i = 0; i < dim; ++i)
            (*vectors)[size_t(c) * size_t(dim) + size_t(i)] = z[size_t(i) * size_t(count) + size_t(from)];
    }
}

void valuesAndLargest(double *a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors)
{
    // Checked before any buffer is sized by these counts.
    if (dim < 1 || count < 1 || count > dim)
        throw std::logic_error("SymmetricEigen::valuesAndLargest needs 1 <= count <= dim");
    const size_t n = static_cast<size_t>(dim);
    // tau needs dim - 1 reflectors, with at least one entry so the buffer has storage when dim is
    // 1.
    std::vector<double> diagonal(n), offDiagonal(n, 0.0), tau(n > 1 ? n - 1 : 1);
    // Column-major lower triangle: the same memory as the row-major upper.
    lapack_int info = LAPACKE_dsytrd(LAPACK_COL_MAJOR, 'L', dim, a, dim, diagonal.data(), offDiagonal.data(), tau.data());
    if (info != 0)
        throw std::runtime_error("the eigen-decomposition failed (LAPACK dsytrd error " + std::to_string(info) + ")");

    // Every value from the tridiagonal form (no vectors: O(dim^2)).
    std::vector<double> d = diagonal, e = offDiagonal;
    // dsterf overwrites d and e, which is why they are copies. The diagonal and off-diagonal stay
    // intact for dstemr below.
    info = LAPACKE_dsterf(dim, d.data(), e.data());
    if (info != 0)
        throw std::runtime_error("the eigen-decomposition failed (LAPACK dsterf error " + std::to_string(info) + ")");
    // Reversed from LAPACK's ascending order into largest first.
    values->assign(d.rbegin(), d.rend()); // ascending from LAPACK

    // The vectors of the largest ones, by MRRR on the same tridiagonal form,
    // then carried back through the reduction's reflectors.
    std::vector<double> found(n);
    // The tridiagonal vectors are written straight into the output: dim x count, column-major,
    // leading dimension dim.
    vectors->assign(n * static_cast<size_t>(count), 0.0);
    std::vector<lapack_int> support(2 * static_cast<size_t>(count));
    lapack_int m = 0;
    // This asks dstemr for high relative accuracy; LAPACK may clear the flag on return.
    lapack_logical tryAccuracy = 1;
    // This uses the same index range as largest(), so it finds the count largest.
    info = LAPACKE_dstemr(LAPACK_COL_MAJOR, 'V', 'I', dim, diagonal.data(), offDiagonal.data(), 0, 0, dim - count + 1,
                          dim, &m, found.data(), vectors->data(), dim, count, support.data(), &tryAccuracy);
    if (info != 0 || m != count)
        throw std::runtime_error("the eigen-decomposition failed (LAPACK dstemr error " + std::to_string(info) + ")");
    // This applies the reflectors that dsytrd left in a and tau, turning the tridiagonal
    // eigenvectors into those of a. For that, a must be untouched since the reduction.
    info = LAPACKE_dormtr(LAPACK_COL_MAJOR, 'L', 'L', 'N', dim, count, a, dim, tau.data(), vectors->data(), dim);
    if (info != 0)
        throw std::runtime_error("the eigen-decomposition failed (LAPACK dormtr error " + std::to_string(info) + ")");
    // Largest first, as the values.
    for (int c = 0; c < count / 2; ++c)
        std::swap_ranges(vectors->begin() + std::ptrdiff_t(c) * dim, vectors->begin() + std::ptrdiff_t(c + 1) * dim,
                         vectors->begin() + std::ptrdiff_t(count - 1 - c) * dim);
}

} // namespace SymmetricEigen
