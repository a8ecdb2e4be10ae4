// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/robpca.h"

#include <optional>

#include <functional>
#include <vector>

// Principal Component Analysis of a block of spectra, on LAPACK and BLAS.
//
// Conventions: the data are centred on their column means; the covariance is
// divided by n (not n - 1); there are k = d components when n >= d and k = n
// when n < d; eigenvalues come largest first; the eigenvectors are the
// orthonormal columns of a d x k matrix, every entry finite (directions of
// zero variance get an orthonormal completion), and each eigenvector's entry
// of largest magnitude is positive, so results do not depend on the run.
//
// The d x d covariance is decomposed when n >= d, the n x n Gram matrix of the
// centred spectra when n < d; both with a symmetric eigensolver.
class PcaTrainer
{
public:
    // Called between the stages of train() with the fraction done (0 to 1);
    // it may throw to abandon the training.
    using Checkpoint = std::function<void(double)>;

    // Trains on data, n rows of d values, row-major. The data are centred in
    // place, so the caller's one copy serves the projection afterwards.
    // Throws std::runtime_error for fewer than two spectra, no wavelengths,
    // or a failed decomposition.
    void train(double *data, long long n, long long d, const Checkpoint &checkpoint = {});
    // The same from what a sweep over blocks of rows gives (see PcaBlocks):
    // the column means and the centred cross products (d x d, row-major,
    // upper triangle at least) of n >= d spectra, not yet divided by n.
    // No centred projections result.
    void trainFromCrossProducts(std::vector<double> mean, std::vector<double> crossProducts, long long n,
                                long long d);

    // Only the first wanted eigenvectors are needed (0, the default: all):
    // the others are not formed, and eigenvectors() and
    // centredProjections() have vectorColumns() = min(wanted, k) columns; the
    // eigenvalues are all there. ROBPCA forms all of its components.
    void setWanted(long long wanted) { m_wanted = wanted; }
    // The columns of eigenvectors() and centredProjections(): k, or the
    // wanted ones.
    long long vectorColumns() const { return m_columns; }

    // ROBPCA of data (see Robpca): the robust centre, the k robust components
    // and the clean subset's beyond them, their variances over n − 1 given
    // back as eigenvalues over n (as train() gives them); data is centred on
    // the robust centre in place.
    void trainRobust(double *data, long long n, long long d, const Robpca::Options &options,
                     const Checkpoint &checkpoint = {});
    // The ROBPCA fit of the last trainRobust(), else none.
    const std::optional<Robpca::Model> &robust() const { return m_robust; }

    long long components() const { return m_components; }
    long long dimensions() const { return m_dimensions; }
    // Column means of the data as given, d values.
    const std::vector<double> &mean() const { return m_mean; }
    // k eigenvalues of the covariance, largest first, never negative.
    const std::vector<double> &eigenvalues() const { return m_eigenvalues; }
    // d x vectorColumns(), row-major: column c is the eigenvector of
    // eigenvalue c.
    const std::vector<double> &eigenvectors() const { return m_eigenvectors; }
    // When n < d: the centred data's projections on the eigenvectors, n x k
    // row-major (vectorColumns() columns), which the Gram decomposition gives
    // without another product (X V = U sqrt(n lambda)); empty when n >= d.
    const std::vector<double> &centredProjections() const { return m_centredProjections; }

private:
    void decomposeCovariance(const double *data, long long n, long long d,
                             const Checkpoint &checkpoint);
    void decomposeCovarianceMatrix(std::vector<double> covariance, long long d);
    void decomposeGram(const double *data, long long n, long long d, const Checkpoint &checkpoint);
    void completeBasis(const std::vector<bool> &missing);
    void fixSigns();
    long long columnsFor(long long k) const { return m_wanted > 0 && m_wanted < k ? m_wanted : k; }

    long long m_components = 0;
    long long m_columns = 0;
    long long m_dimensions = 0;
    long long m_wanted = 0;
    std::vector<double> m_mean;
    std::vector<double> m_eigenvalues;
    std::vector<double> m_eigenvectors;
    std::optional<Robpca::Model> m_robust;
    std::vector<double> m_centredProjections;
};
