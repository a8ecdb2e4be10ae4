// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcablocks.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace PcaBlocks {

namespace {

void centre(const float *rows, quint64 count, quint64 d, const double *mean, std::vector<double> &scratch)
{
    // scratch is resized to count × d and overwritten; each float is widened to double before the
    // mean is subtracted, so centring is done in double.
    scratch.resize(size_t(count * d));
    for (quint64 r = 0; r < count; ++r) {
        const float *from = rows + r * d;
        double *to = scratch.data() + r * d;
        for (quint64 i = 0; i < d; ++i)
            to[i] = double(from[i]) - mean[i];
    }
}

} // namespace

qint64 addColumnSums(const float *rows, quint64 count, quint64 d, double *sums)
{
    bool finite = true;
    // Every value is summed, whether finite or not; finite only records whether the block needs
    // the second search below.
    for (quint64 r = 0; r < count; ++r) {
        const float *row = rows + r * d;
        for (quint64 i = 0; i < d; ++i) {
            sums[i] += row[i];
            finite &= std::isfinite(row[i]);
        }
    }
    if (finite)
        return -1;
    // Runs only when a non-finite value was seen; the index is flat within the block, so with d =
    // 100 a bad value in row 2, column 5 gives 205.
    return qint64(std::find_if(rows, rows + count * d, [](float v) { return !std::isfinite(v); }) - rows);
}

void addCentredProducts(const float *rows, quint64 count, quint64 d, const double *mean, double *covariance,
                        std::vector<double> &scratch)
{
    if (count == 0)
        return;
    centre(rows, count, d, mean, scratch);
    // dsyrk with CblasTrans computes C += Aᵀ·A with C of order d and the count centred rows as A;
    // beta 1 accumulates across blocks, and only the upper triangle is written.
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(count), 1.0, scratch.data(), int(d), 1.0,
                covariance, int(d));
}

void project(const float *rows, quint64 count, quint64 d, const double *mean, const double *vectors, quint64 k,
             double *out, std::vector<double> &scratch)
{
    if (count == 0)
        return;
    centre(rows, count, d, mean, scratch);
    // beta 0 overwrites out rather than adding to it; vectors is d × k row-major, so its leading
    // dimension is k.
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), int(k), int(d), 1.0, scratch.data(), int(d),
                vectors, int(k), 0.0, out, int(k));
}

std::vector<double> meanProjection(const std::vector<double> &mean, const std::vector<double> &vectors, quint64 k)
{
    // On the loadings as they are stored, in single precision: Predict PCA
    // subtracts this from the projection of a new spectrum on those, and the
    // difference must be the centred spectrum's projection however large
    // both are.
    std::vector<double> projection(size_t(k), 0.0);
    // mean.size() is d; row i of vectors holds the k loadings of wavelength i.
    for (size_t i = 0; i < mean.size(); ++i) {
        const double *row = vectors.data() + i * k;
        const double m = mean[i];
        for (quint64 c = 0; c < k; ++c)
            projection[c] += m * double(float(row[c]));
    }
    return projection;
}

quint64 rowsPerBlock(quint64 d)
{
    // For d = 1024 floats a row is 4 KB, giving 1024 rows; a row over 4 MB gives 0, raised to 1; d
    // = 0 is treated as one byte.
    return std::max<quint64>(1, (quint64(4) << 20) / std::max<quint64>(1, d * sizeof(float)));
}

} // namespace PcaBlocks
