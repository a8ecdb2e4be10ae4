// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcatrainer.h"

#include "algorithms/symmetriceigen.h"

#include <cblas.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

void report(const PcaTrainer::Checkpoint &checkpoint, double fraction)
{
    if (checkpoint)
        checkpoint(fraction);
}

// All eigenvalues and eigenvectors of the symmetric n x n matrix a (its lower
// triangle, column-major). Eigenvalues ascend; on return column j of a
// (column-major) is the eigenvector of eigenvalue j. Divide and conquer: the
// fastest of LAPACK's symmetric solvers when every eigenvector is wanted.
void symmetricEigen(double *a, lapack_int n, std::vector<double> *values)
{
    values->assign(size_t(n), 0.0);
    const lapack_int info = LAPACKE_dsyevd(LAPACK_COL_MAJOR, 'V', 'L', n, a, n, values->data());
    if (info != 0)
        throw std::runtime_error("The eigenvalue decomposition of the PCA failed (LAPACK error "
                                 + std::to_string(info) + ").");
}

// The eigen-decomposition of a symmetric k x k matrix (lower triangle,
// column-major, which is the row-major upper one): every eigenvalue, largest
// first, and the eigenvectors of the first `columns` of them.
class Decomposition
{
public:
    Decomposition(std::vector<double> matrix, long long k, long long columns) : m_k(k)
    {
        if (columns < k) {
            // One tridiagonal reduction for all values and the few vectors.
            try {
                SymmetricEigen::valuesAndLargest(matrix.data(), int(k), int(columns), &m_values, &m_vectors);
            } catch (const std::runtime_error &e) {
                throw std::runtime_error(std::string("The eigenvalue decomposition of the PCA failed: ") + e.what()
                                         + ".");
            }
            return;
        }
        std::vector<double> smallestFirst;
        symmetricEigen(matrix.data(), lapack_int(k), &smallestFirst);
        m_values.assign(smallestFirst.rbegin(), smallestFirst.rend());
        m_vectors = std::move(matrix); // smallest first: read backwards
        m_ascending = true;
    }

    // Eigenvalue c, never negative.
    double value(long long c) const { return std::max(m_values[size_t(c)], 0.0); }
    // The k entries of eigenvector c.
    const double *vector(long long c) const { return m_vectors.data() + (m_ascending ? m_k - 1 - c : c) * m_k; }

private:
    long long m_k;
    std::vector<double> m_values, m_vectors;
    bool m_ascending = false;
};

} // namespace

void PcaTrainer::train(double *data, long long n, long long d, const Checkpoint &checkpoint)
{
    if (n < 2)
        throw std::runtime_error("PCA needs at least two spectra, but the input has "
                                 + std::to_string(n) + ".");
    if (d < 1)
        throw std::runtime_error("PCA needs spectra with at least one wavelength.");
    if (n > std::numeric_limits<lapack_int>::max() || d > std::numeric_limits<lapack_int>::max())
        throw std::runtime_error("The input is too large for PCA.");

    m_dimensions = d;
    m_robust.reset();
    m_centredProjections.clear();
    m_mean.assign(size_t(d), 0.0);
    for (long long r = 0; r < n; ++r) {
        const double *row = data + r * d;
        for (long long i = 0; i < d; ++i)
            m_mean[size_t(i)] += row[i];
    }
    for (double &value : m_mean)
        value /= double(n);
    for (long long r = 0; r < n; ++r) {
        double *row = data + r * d;
        for (long long i = 0; i < d; ++i)
            row[i] -= m_mean[size_t(i)];
    }
    report(checkpoint, 0.1);

    if (n >= d)
        decomposeCovariance(data, n, d, checkpoint);
    else
        decomposeGram(data, n, d, checkpoint);
    fixSigns();
    report(checkpoint, 1.0);
}

void PcaTrainer::decomposeCovariance(const double *data, long long n, long long d,
                                     const Checkpoint &checkpoint)
{
    // The upper triangle of the row-major covariance is the lower triangle of
    // the same memory read column-major.
    std::vector<double> covariance(size_t(d) * size_t(d), 0.0);
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasTrans, int(d), int(n), 1.0 / double(n), data,
                int(d), 0.0, covariance.data(), int(d));
    report(checkpoint, 0.4);
    decomposeCovarianceMatrix(std::move(covariance), d);
    report(checkpoint, 0.9);
}

void PcaTrainer::trainRobust(double *data, long long n, long long d, const Robpca::Options &options,
                             const Checkpoint &checkpoint)
{
    Robpca::Model model = Robpca::fit(data, quint64(n), quint64(d), options, checkpoint);
    m_dimensions = d;
    m_centredProjections.clear();
    m_mean = model.mean;
    m_components = (long long)model.variances.size();
    m_columns = m_components;
    m_eigenvectors = model.vectors;
    m_eigenvalues.resize(model.variances.size());
    for (size_t c = 0; c < m_eigenvalues.size(); ++c)
        m_eigenvalues[c] = model.variances[c] * double(n - 1) / double(n);
    for (long long r = 0; r < n; ++r) {
        double *row = data + r * d;
        for (long long i = 0; i < d; ++i)
            row[i] -= m_mean[size_t(i)];
    }
    m_robust = std::move(model);
}

void PcaTrainer::trainFromCrossProducts(std::vector<double> mean, std::vector<double> crossProducts, long long n,
                                        long long d)
{
    if (n < 2)
        throw std::runtime_error("PCA needs at least two spectra, but the input has "
                                 + std::to_string(n) + ".");
    if (d < 1 || n < d || crossProducts.size() != size_t(d) * size_t(d) || mean.size() != size_t(d))
        throw std::logic_error("PcaTrainer::trainFromCrossProducts needs n >= d and a d x d matrix.");
    m_dimensions = d;
    m_robust.reset();
    m_centredProjections.clear();
    m_mean = std::move(mean);
    const double scale = 1.0 / double(n);
    for (double &value : crossProducts)
        value *= scale;
    decomposeCovarianceMatrix(std::move(crossProducts), d);
    fixSigns();
}

void PcaTrainer::decomposeCovarianceMatrix(std::vector<double> covariance, long long d)
{
    m_components = d;
    m_columns = columnsFor(d);
    const Decomposition decomposition(std::move(covariance), d, m_columns);
    m_eigenvalues.resize(size_t(d));
    for (long long c = 0; c < d; ++c)
        m_eigenvalues[size_t(c)] = decomposition.value(c);
    const size_t columns = size_t(m_columns);
    m_eigenvectors.assign(size_t(d) * columns, 0.0);
    for (size_t c = 0; c < columns; ++c) {
        const double *vector = decomposition.vector(static_cast<long long>(c));
        for (long long i = 0; i < d; ++i)
            m_eigenvectors[size_t(i) * columns + c] = vector[i];
    }
}

void PcaTrainer::decomposeGram(const double *data, long long n, long long d,
                               const Checkpoint &checkpoint)
{
    std::vector<double> gram(size_t(n) * size_t(n), 0.0);
    cblas_dsyrk(CblasRowMajor, CblasUpper, CblasNoTrans, int(n), int(d), 1.0 / double(n), data,
                int(d), 0.0, gram.data(), int(n));
    report(checkpoint, 0.3);

    // Every value is needed (the limits and the variance shares), only the
    // wanted vectors.
    m_components = n;
    m_columns = columnsFor(n);
    const long long columns = m_columns;
    std::optional<Decomposition> decomposition(std::in_place, std::move(gram), n, columns);
    report(checkpoint, 0.6);

    // An eigenvector u of the Gram matrix with eigenvalue l gives the
    // covariance eigenvector X^T u / sqrt(n l). Below this eigenvalue that
    // division only amplifies rounding noise.
    const double largest = decomposition->value(0);
    const double threshold = largest * double(std::max(n, d)) * std::numeric_limits<double>::epsilon();

    m_eigenvalues.resize(size_t(n));
    for (long long c = 0; c < n; ++c)
        m_eigenvalues[size_t(c)] = decomposition->value(c);
    m_centredProjections.assign(size_t(n) * size_t(columns), 0.0);
    std::vector<double> scaled(size_t(n) * size_t(columns), 0.0); // n x columns, row-major
    // A missing column has only missing ones after it (the values fall), so
    // among the wanted ones its completion is the one of the whole basis.
    std::vector<bool> missing(size_t(columns), false);
    for (long long c = 0; c < columns; ++c) {
        const double value = m_eigenvalues[size_t(c)];
        if (value <= threshold || value == 0.0) {
            missing[size_t(c)] = true;
            continue;
        }
        const double norm = std::sqrt(double(n) * value);
        const double factor = 1.0 / norm;
        const double *vector = decomposition->vector(c);
        for (long long r = 0; r < n; ++r) {
            scaled[size_t(r * columns + c)] = vector[r] * factor;
            // The completed directions of zero variance project to 0.
            m_centredProjections[size_t(r * columns + c)] = vector[r] * norm;
        }
    }
    decomposition.reset();

    // The eigenvectors, X^T times their scaled Gram vectors: d x n x columns.
    m_eigenvectors.assign(size_t(d) * size_t(columns), 0.0);
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, int(d), int(columns), int(n), 1.0, data, int(d),
                scaled.data(), int(columns), 0.0, m_eigenvectors.data(), int(columns));
    report(checkpoint, 0.9);
    completeBasis(missing);
}

// Fills the missing columns with unit vectors orthogonal to every other
// column: directions of zero variance have no eigenvector that the data
// could determine, but the columns must still form an orthonormal set.
// Each is made from the coordinate vector e_i whose part outside the columns
// known so far is largest: that part has squared norm 1 - |row i|^2, and the
// d such norms add up to d minus the number of known columns, so the largest
// is at least 1/d whenever a column is still missing. The choice depends
// only on the data, never on the run.
void PcaTrainer::completeBasis(const std::vector<bool> &missing)
{
    const long long d = m_dimensions;
    const long long k = m_columns;
    // |row i|^2 over the known columns (the missing ones are still zero).
    std::vector<double> inside(static_cast<size_t>(d), 0.0);
    for (long long i = 0; i < d; ++i) {
        const double *row = m_eigenvectors.data() + i * k;
        double sum = 0;
        for (long long c = 0; c < k; ++c)
            sum += row[c] * row[c];
        inside[size_t(i)] = sum;
    }
    std::vector<double> candidate(static_cast<size_t>(d));
    std::vector<double> coefficients(static_cast<size_t>(k));
    for (long long c = 0; c < k; ++c) {
        if (!missing[size_t(c)])
            continue;
        const long long best = std::min_element(inside.begin(), inside.end()) - inside.begin();
        std::fill(candidate.begin(), candidate.end(), 0.0);
        candidate[size_t(best)] = 1.0;
        // Twice, so that rounding leaves no component along the others.
        for (int pass = 0; pass < 2; ++pass) {
            cblas_dgemv(CblasRowMajor, CblasTrans, int(d), int(k), 1.0, m_eigenvectors.data(), int(k),
                        candidate.data(), 1, 0.0, coefficients.data(), 1);
            cblas_dgemv(CblasRowMajor, CblasNoTrans, int(d), int(k), -1.0, m_eigenvectors.data(), int(k),
                        coefficients.data(), 1, 1.0, candidate.data(), 1);
        }
        const double norm = cblas_dnrm2(int(d), candidate.data(), 1);
        if (!(norm > 0))
            throw std::runtime_error("Internal error: no orthonormal completion of the PCA basis.");
        for (long long i = 0; i < d; ++i) {
            const double value = candidate[size_t(i)] / norm;
            m_eigenvectors[size_t(i * k + c)] = value;
            inside[size_t(i)] += value * value;
        }
    }
}

void PcaTrainer::fixSigns()
{
    // Row by row: the columns of a row-major matrix are far apart in memory.
    const size_t d = size_t(m_dimensions);
    const size_t k = size_t(m_columns);
    std::vector<double> largest(k, 0.0); // the signed entry of largest magnitude so far
    for (size_t i = 0; i < d; ++i) {
        const double *row = m_eigenvectors.data() + i * k;
        for (size_t c = 0; c < k; ++c) {
            if (std::abs(row[c]) > std::abs(largest[c]))
                largest[c] = row[c];
        }
    }
    for (size_t i = 0; i < d; ++i) {
        double *row = m_eigenvectors.data() + i * k;
        for (size_t c = 0; c < k; ++c) {
            if (largest[c] < 0)
                row[c] = -row[c];
        }
    }
    // The projections follow their eigenvectors.
    const size_t n = k == 0 ? 0 : m_centredProjections.size() / k;
    for (size_t r = 0; r < n; ++r) {
        double *row = m_centredProjections.data() + r * k;
        for (size_t c = 0; c < k; ++c) {
            if (largest[c] < 0)
                row[c] = -row[c];
        }
    }
}
