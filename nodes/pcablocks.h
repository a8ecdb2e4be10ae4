// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QtGlobal>

#include <vector>

// The three sweeps of a PCA over blocks of rows, for inputs that are not held
// whole in memory (a budget too small, or rows spread over processes): the
// column sums, the centred cross products, and the projections. Each works on
// count rows of d floats; the results match the in-memory computation of
// PcaTrainer and the Calculate PCA node up to the order of the sums.
namespace PcaBlocks {

// Adds each column's values to sums (d doubles). Returns the index (within
// the block) of the first value that is not a finite number, or -1.
qint64 addColumnSums(const float *rows, quint64 count, quint64 d, double *sums);

// covariance (d x d, row-major, upper triangle) += (rows - mean)^T (rows -
// mean). scratch is reused between calls.
void addCentredProducts(const float *rows, quint64 count, quint64 d, const double *mean, double *covariance,
                        std::vector<double> &scratch);

// out (count x k, row-major) = (rows - mean) vectors: the scores of the rows
// on the k columns of vectors (d x k, row-major). The rows are centred before
// the product, so each score carries the rounding of its own size, not that
// of the projection of the mean (which spectra on a baseline make large).
void project(const float *rows, quint64 count, quint64 d, const double *mean, const double *vectors, quint64 k,
             double *out, std::vector<double> &scratch);

// The projection of the mean on each column of vectors rounded to single
// precision (the loadings as stored): mean^T float(vectors), in double.
std::vector<double> meanProjection(const std::vector<double> &mean, const std::vector<double> &vectors, quint64 k);

// Rows of d floats in a block of about 4 MB (at least one): how the nodes
// walk a mapped dataset.
quint64 rowsPerBlock(quint64 d);

} // namespace PcaBlocks
