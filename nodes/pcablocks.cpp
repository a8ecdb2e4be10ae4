#include "nodes/pcablocks.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

namespace PcaBlocks {

namespace {

void centre(const float *rows, quint64 count, quint64 d, const double *mean, std::vector<double> &scratch)
{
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
    for (quint64 r = 0; r < count; ++r) {
        const float *row = rows + r * d;
        for (quint64 i = 0; i < d; ++i) {
            sums[i] += row[i];
            finite &= std::isfinite(row[i]);
        }
    }
    if (finite)
        return -1;
    return qint64(std::find_if(rows, rows + count * d, [](float v) { return !std::isfinite(v); }) - rows);
}

void addCentredProducts(const float *rows, quint64 count, quint64 d, const double *mean, double *covariance,
                        std::vector<double> &scratch)
{
    if (count == 0)
        return;
    centre(rows, count, d, mean, scratch);
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(count), 1.0, scratch.data(), int(d), 1.0,
                covariance, int(d));
}

void project(const float *rows, quint64 count, quint64 d, const double *mean, const double *vectors, quint64 k,
             const double *meanProjection, double *out, std::vector<double> &scratch)
{
    if (count == 0)
        return;
    centre(rows, count, d, mean, scratch);
    for (quint64 r = 0; r < count; ++r)
        std::copy(meanProjection, meanProjection + k, out + r * k);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), int(k), int(d), 1.0, scratch.data(), int(d),
                vectors, int(k), 1.0, out, int(k));
}

std::vector<double> meanProjection(const std::vector<double> &mean, const std::vector<double> &vectors, quint64 k)
{
    std::vector<double> projection(size_t(k), 0.0);
    cblas_dgemv(CblasRowMajor, CblasTrans, int(mean.size()), int(k), 1.0, vectors.data(), int(k), mean.data(), 1, 0.0,
                projection.data(), 1);
    return projection;
}

quint64 rowsPerBlock(quint64 d)
{
    return std::max<quint64>(1, (quint64(4) << 20) / std::max<quint64>(1, d * sizeof(float)));
}

} // namespace PcaBlocks
