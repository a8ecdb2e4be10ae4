// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcavalidation.h"

#include "algorithms/symmetriceigen.h"
#include "nodes/pcablocks.h"

#include <cblas.h>

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

namespace PcaValidation {

namespace {

// A name's position in this list is the Split value it stands for: splitName() indexes it with the
// enum and splitFromName() casts the found index back. Reordering the names changes which split a
// stored name selects.
const QStringList SplitNames{QStringLiteral("venetian"), QStringLiteral("contiguous"), QStringLiteral("random")};

// Every refusal of the input leaves as std::invalid_argument with the message, both here in the
// checks of run() and during the mean's pass.
[[noreturn]] void refuse(const QString &why)
{
    throw std::invalid_argument(why.toStdString());
}

// A uniform whole number in [0, bound] from the generator's bits alone, so
// that a seed deals the same folds everywhere (the standard distributions
// may differ between libraries).
quint64 below(std::mt19937_64 &random, quint64 bound)
{
    // Here range = bound + 1 would wrap to 0, so every raw draw is already uniform.
    if (bound == std::numeric_limits<quint64>::max())
        return random();
    const quint64 range = bound + 1;
    // The largest multiple of range within the generator's span: draws at or above it are thrown
    // away, so each remainder has equally many sources. On a 0…15 scale with range 6, limit is 12
    // and 12…15 are redrawn.
    const quint64 limit = std::numeric_limits<quint64>::max() - std::numeric_limits<quint64>::max() % range;
    quint64 value;
    do {
        value = random();
    } while (value >= limit);
    return value % range;
}

// The count largest eigenpairs of the symmetric dim x dim matrix a (row-major,
// upper triangle; destroyed): values largest first, vectors component-major
// (count rows of dim values).
void topEigen(std::vector<double> &a, int dim, int count, std::vector<double> *values, std::vector<double> *vectors)
{
    try {
        // The input is destroyed, so callers hand in a copy of any matrix they still need.
        SymmetricEigen::largest(a, dim, count, values, vectors);
    } catch (const std::runtime_error &) {
        throw std::runtime_error("The eigen-decomposition of a fold's model failed.");
    }
    // Rounding may leave the smallest a hair below zero.
    for (double &value : *values)
        value = std::max(0.0, value);
}

// A fitted model: its mean, and its loadings component-major (a rows of d).
struct Model
{
    std::vector<double> mean;
    std::vector<double> loadings;
    int components = 0;
};

// 1 / (1 − h_j) for A = 1 ... a (row A − 1), h_j = Σ_{c<A} p_cj²: how much the
// residual of element j grows when x_j itself is not used to fit the scores.
std::vector<double> inflation(const Model &model, quint64 d)
{
    // h accumulates each element's leverage one component at a time, so row c holds the factors
    // for c + 1 components. A loading entry of 0.6 gives h = 0.36 and a factor of 1 / 0.64 =
    // 1.5625. The floor 1e-12 caps a factor at 1e12.
    const int a = model.components;
    std::vector<double> table(size_t(a) * d), h(d, 0.0);
    for (int c = 0; c < a; ++c) {
        const double *p = model.loadings.data() + size_t(c) * d;
        double *row = table.data() + size_t(c) * d;
        for (quint64 j = 0; j < d; ++j) {
            h[j] += p[j] * p[j];
            // An element the model alone describes can not be predicted from
            // the others: its error is as large as the numbers allow.
            row[j] = 1.0 / std::max(1.0 - h[j], 1e-12);
        }
    }
    return table;
}

// PRESS of each of count rows for A = 0 ... a: out gets count x (a + 1) values.
void pressRows(const float *rows, quint64 first, quint64 last, quint64 d, const Model &model,
               const std::vector<double> &table, double *out)
{
    // Row r reads from rows + r·d and writes to out + r·(a + 1), so first and last pick a share of
    // one block and out must already hold the whole block.
    const int a = model.components;
    std::vector<double> residual(d), scores(static_cast<size_t>(a));
    for (quint64 r = first; r < last; ++r) {
        const float *x = rows + r * d;
        double *press = out + r * quint64(a + 1);
        double total = 0;
        for (quint64 j = 0; j < d; ++j) {
            residual[j] = double(x[j]) - model.mean[j];
            total += residual[j] * residual[j];
        }
        press[0] = total;
        // Every score is taken from the centred spectrum before any component is removed. The loop
        // below then takes off one component at a time, so press[c + 1] is the inflated residual
        // after c + 1 components.
        for (int c = 0; c < a; ++c) {
            const double *p = model.loadings.data() + size_t(c) * d;
            double t = 0;
            for (quint64 j = 0; j < d; ++j)
                t += residual[j] * p[j];
            scores[size_t(c)] = t;
        }
        // Scores from the whole spectrum; the closed form removes x_j's own
        // part element by element.
        for (int c = 0; c < a; ++c) {
            const double *p = model.loadings.data() + size_t(c) * d;
            const double *inflate = table.data() + size_t(c) * d;
            const double t = scores[size_t(c)];
            double sum = 0;
            for (quint64 j = 0; j < d; ++j) {
                residual[j] -= t * p[j];
                const double error = residual[j] * inflate[j];
                sum += error * error;
            }
            press[c + 1] = sum;
        }
    }
}

// The PRESS of each row of a block, on every core when there is work enough;
// per row, so that sums taken in row order do not depend on the threads.
void pressBlock(const float *rows, quint64 count, quint64 d, const Model &model, const std::vector<double> &table,
                std::vector<double> *out)
{
    // Below 2^21 steps of rows × wavelengths × (components + 1) one thread does it all. For
    // example, 100 rows × 1000 wavelengths × 11 = 1,100,000 steps.
    out->assign(count * quint64(model.components + 1), 0.0);
    const quint64 work = count * d * quint64(model.components + 1);
    // hardware_concurrency() may report 0, hence the floor of one thread.
    const quint64 threads = work < (quint64(1) << 21) ? 1 : std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    // Worker t takes rows [count·t/threads, count·(t+1)/threads), and this thread takes slice 0
    // below. Each row writes only its own slice of out, so the threads share no written memory.
    for (quint64 t = 1; t < threads; ++t)
        workers.emplace_back(pressRows, rows, count * t / threads, count * (t + 1) / threads, d, std::cref(model),
                             std::cref(table), out->data());
    pressRows(rows, 0, count / threads, d, model, table, out->data());
    for (std::thread &worker : workers)
        worker.join();
}

// Mean and spread of values added one at a time (Welford).
struct Spread
{
    // Adding 1 and then 3 leaves mean 2 and squares 2, so standardError() is sqrt(2 / 1 / 2) = 1.
    // With fewer than two values it is 0.
    double count = 0, mean = 0, squares = 0;
    void add(double x)
    {
        count += 1;
        const double delta = x - mean;
        mean += delta / count;
        squares += delta * (x - mean);
    }
    double standardError() const { return count > 1 ? std::sqrt(squares / (count - 1) / count) : 0.0; }
};

class Validation
{
public:
    // The training sweep is held by reference, so it must outlive the object. Options and progress
    // are copied.
    Validation(const Sweep &train, quint64 n, quint64 d, const Options &options, const Progress &progress)
        : m_train(train), m_n(n), m_d(d), m_options(options), m_progress(progress)
    {
    }

    // Call only once per object: m_total is accumulated with += in fitAll(), and folds and means
    // are overwritten. validate() builds a fresh one for each call.
    Result run(const Sweep &test, quint64 testRows);

private:
    void report(double fraction)
    {
        if (m_progress)
            m_progress(std::min(1.0, fraction));
    }
    void computeMean();
    void fitAll();
    Model foldModel(int fold);
    Model foldModelFromCrossProducts(int fold);
    Model foldModelFromGram(int fold);
    void pressOfFold(int fold, const Model &model, Curve *curve, std::vector<Spread> *spreads);

    // Each call of the sweep passes over the training data once, handing over blocks as (index of
    // the first row, row count, row-major floats).
    const Sweep &m_train;
    const quint64 m_n, m_d;
    const Options m_options;
    const Progress m_progress;
    // The number of components every model gets, fixed by run() before any fit.
    int m_a = 0;
    // Set when n < d: the models then come from the n × n Gram matrix of the stored centred
    // spectra instead of the d × d cross products.
    bool m_gram = false;
    // The fold of each training spectrum, indexed by its row number across the whole sweep.
    std::vector<int> m_folds;
    std::vector<quint64> m_foldSizes;
    std::vector<double> m_mean;
    // n >= d: the cross products of all spectra about their mean (upper).
    std::vector<double> m_crossProducts;
    // n < d: the spectra less their mean (n x d) and their Gram matrix.
    std::vector<double> m_centred;
    std::vector<double> m_gramMatrix;
    // The model fitted on all spectra, its eigenvalues, and the total sum of squares about the
    // mean. These are sums of squares, never divided by n.
    Model m_full;
    std::vector<double> m_fullValues;
    double m_total = 0;
};

// The returned offset, when not negative, is read as an element index in the block: offset / d is
// the row. For example, offset 250 with d = 100 in a block starting at row 1000 is reported as
// spectrum 1003, counting from one.
void Validation::computeMean()
{
    m_mean.assign(m_d, 0.0);
    m_train([&](quint64 first, quint64 count, const float *rows) {
        const qint64 bad = PcaBlocks::addColumnSums(rows, count, m_d, m_mean.data());
        if (bad >= 0)
            refuse(QStringLiteral("spectrum %1 holds a value that is not a finite number")
                       .arg(first + quint64(bad) / m_d + 1));
    });
    for (double &value : m_mean)
        value /= double(m_n);
}

// The cross products and the centred spectra are kept after the full fit because every fold model
// is derived from them instead of from another full pass.
void Validation::fitAll()
{
    const quint64 n = m_n, d = m_d;
    if (!m_gram) {
        m_crossProducts.assign(d * d, 0.0);
        std::vector<double> scratch;
        m_train([&](quint64, quint64 count, const float *rows) {
            PcaBlocks::addCentredProducts(rows, count, d, m_mean.data(), m_crossProducts.data(), scratch);
        });
        for (quint64 i = 0; i < d; ++i)
            m_total += m_crossProducts[i * d + i];
        // topEigen() destroys its input, and m_crossProducts is still needed by every fold.
        std::vector<double> copy = m_crossProducts;
        topEigen(copy, int(d), m_a, &m_fullValues, &m_full.loadings);
    } else {
        // In this branch all n × d centred values are held in memory, placed by each block's first
        // row.
        m_centred.assign(n * d, 0.0);
        m_train([&](quint64 first, quint64 count, const float *rows) {
            for (quint64 r = 0; r < count; ++r)
                for (quint64 j = 0; j < d; ++j)
                    m_centred[(first + r) * d + j] = double(rows[r * d + j]) - m_mean[j];
        });
        m_gramMatrix.assign(n * n, 0.0);
        cblas_dsyrk(CblasRowMajor, CblasUpper, CblasNoTrans, int(n), int(d), 1.0, m_centred.data(), int(d), 0.0,
                    m_gramMatrix.data(), int(n));
        // dsyrk filled only the upper triangle. foldModelFromGram reads arbitrary (row, column)
        // pairs, so the lower triangle is mirrored here.
        for (quint64 i = 0; i < n; ++i) {
            m_total += m_gramMatrix[i * n + i];
            for (quint64 j = 0; j < i; ++j)
                m_gramMatrix[i * n + j] = m_gramMatrix[j * n + i];
        }
        std::vector<double> copy = m_gramMatrix, vectors;
        topEigen(copy, int(n), m_a, &m_fullValues, &vectors);
        // Loadings from the Gram eigenvectors: P = Xᵀ U S⁻¹.
        std::vector<double> weights(n * quint64(m_a), 0.0);
        for (int c = 0; c < m_a; ++c) {
            const double s = std::sqrt(m_fullValues[size_t(c)]);
            // Components whose eigenvalue is at most 1e-14 of the total keep zero weights, so
            // their loading rows stay zero instead of amplifying rounding noise.
            if (s > 0 && m_fullValues[size_t(c)] > 1e-14 * m_total)
                for (quint64 i = 0; i < n; ++i)
                    weights[i * quint64(m_a) + quint64(c)] = vectors[size_t(c) * n + i] / s;
        }
        m_full.loadings.assign(quint64(m_a) * d, 0.0);
        // Weightsᵀ (a × n) times the centred spectra (n × d) gives the loadings component-major, a
        // rows of d.
        cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, m_a, int(d), int(n), 1.0, weights.data(), m_a,
                    m_centred.data(), int(d), 0.0, m_full.loadings.data(), int(d));
    }
    m_full.mean = m_mean;
    m_full.components = m_a;
}

Model Validation::foldModel(int fold)
{
    return m_gram ? foldModelFromGram(fold) : foldModelFromCrossProducts(fold);
}

Model Validation::foldModelFromCrossProducts(int fold)
{
    const quint64 d = m_d;
    // The fold's own cross products about the mean of all spectra, and its
    // sum of deviations from that mean.
    std::vector<double> own(d * d, 0.0), sum(d, 0.0), scratch;
    std::vector<float> gathered;
    m_train([&](quint64 first, quint64 count, const float *rows) {
        // Only this fold's rows of the block are copied, so the products below cover the left-out
        // spectra alone.
        gathered.clear();
        for (quint64 r = 0; r < count; ++r) {
            if (m_folds[first + r] != fold)
                continue;
            gathered.insert(gathered.end(), rows + r * d, rows + (r + 1) * d);
        }
        // The max with 1 only keeps the division defined. run() has already refused d = 0.
        const quint64 taken = gathered.size() / std::max<quint64>(d, 1);
        for (quint64 r = 0; r < taken; ++r)
            for (quint64 j = 0; j < d; ++j)
                sum[j] += double(gathered[r * d + j]) - m_mean[j];
        PcaBlocks::addCentredProducts(gathered.data(), taken, d, m_mean.data(), own.data(), scratch);
    });
    // The deviations of all spectra from their mean sum to zero, so the kept spectra's sum is
    // −sum. For example, n = 10 and a fold of 2 whose deviations in one element add to 4 give kept
    // = 8 and δ = −0.5 there.
    const double kept = double(m_n - m_foldSizes[size_t(fold)]);
    // The other spectra's mean lies δ from the mean of all: δ = −sum / kept;
    // about their own mean their cross products lose kept δ δᵀ.
    std::vector<double> delta(d);
    for (quint64 j = 0; j < d; ++j)
        delta[j] = -sum[j] / kept;
    std::vector<double> matrix(d * d, 0.0);
    // Only the upper triangle is formed, which is the part topEigen() reads.
    for (quint64 i = 0; i < d; ++i)
        for (quint64 j = i; j < d; ++j)
            matrix[i * d + j] = m_crossProducts[i * d + j] - own[i * d + j] - kept * delta[i] * delta[j];
    // Released before the decomposition so it is not held alongside the matrix being decomposed.
    own.clear();
    own.shrink_to_fit();
    Model model;
    std::vector<double> values;
    topEigen(matrix, int(d), m_a, &values, &model.loadings);
    model.mean.resize(d);
    for (quint64 j = 0; j < d; ++j)
        model.mean[j] = m_mean[j] + delta[j];
    model.components = m_a;
    return model;
}

Model Validation::foldModelFromGram(int fold)
{
    const quint64 n = m_n, d = m_d;
    std::vector<quint64> kept;
    for (quint64 i = 0; i < n; ++i)
        if (m_folds[i] != fold)
            kept.push_back(i);
    const quint64 m = kept.size();
    // The kept spectra's Gram matrix about their own mean: the shared one
    // centred on both sides.
    std::vector<double> rowMeans(m, 0.0);
    double grand = 0;
    for (quint64 a = 0; a < m; ++a) {
        const double *row = m_gramMatrix.data() + kept[a] * n;
        for (quint64 b = 0; b < m; ++b)
            rowMeans[a] += row[kept[b]];
        rowMeans[a] /= double(m);
        grand += rowMeans[a];
    }
    grand /= double(m);
    std::vector<double> matrix(m * m);
    double total = 0;
    for (quint64 a = 0; a < m; ++a) {
        const double *row = m_gramMatrix.data() + kept[a] * n;
        for (quint64 b = 0; b < m; ++b)
            matrix[a * m + b] = row[kept[b]] - rowMeans[a] - rowMeans[b] + grand;
        total += matrix[a * m + a];
    }
    std::vector<double> values, vectors;
    topEigen(matrix, int(m), m_a, &values, &vectors);
    // P = Xᵀ U S⁻¹ over the kept spectra (U is orthogonal to the ones, so the
    // mean need not be taken off X first); the left-out rows weigh nothing.
    std::vector<double> weights(n * quint64(m_a), 0.0);
    for (int c = 0; c < m_a; ++c) {
        const double value = values[size_t(c)];
        // Written as a negation so that a NaN eigenvalue is skipped as well.
        if (!(value > 1e-14 * total))
            continue; // no variance left in this direction
        const double s = std::sqrt(value);
        for (quint64 a = 0; a < m; ++a)
            weights[kept[a] * quint64(m_a) + quint64(c)] = vectors[size_t(c) * m + a] / s;
    }
    Model model;
    model.components = m_a;
    model.loadings.assign(quint64(m_a) * d, 0.0);
    // The product runs over all n stored rows. Only the kept rows carry weight, so no separate
    // copy of the kept spectra is made.
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, m_a, int(d), int(n), 1.0, weights.data(), m_a,
                m_centred.data(), int(d), 0.0, model.loadings.data(), int(d));
    model.mean = m_mean;
    // The centred rows are deviations from the mean of all spectra, so adding the mean of the kept
    // ones gives the kept spectra's own mean.
    for (quint64 j = 0; j < d; ++j) {
        double sum = 0;
        for (quint64 a = 0; a < m; ++a)
            sum += m_centred[kept[a] * d + j];
        model.mean[j] += sum / double(m);
    }
    return model;
}

void Validation::pressOfFold(int fold, const Model &model, Curve *curve, std::vector<Spread> *spreads)
{
    const quint64 d = m_d;
    const int a = m_a;
    // The inflation factors depend only on the fold's loadings, so they are computed once per
    // fold, not per block.
    const std::vector<double> table = inflation(model, d);
    std::vector<double> foldPress(size_t(a + 1), 0.0), rowPress;
    std::vector<float> gathered;
    m_train([&](quint64 first, quint64 count, const float *rows) {
        gathered.clear();
        for (quint64 r = 0; r < count; ++r) {
            if (m_folds[first + r] == fold)
                gathered.insert(gathered.end(), rows + r * d, rows + (r + 1) * d);
        }
        const quint64 taken = gathered.size() / std::max<quint64>(d, 1);
        pressBlock(gathered.data(), taken, d, model, table, &rowPress);
        // The block's row PRESS values are added in row order, so the fold sum does not depend on
        // how pressBlock split the rows among threads.
        for (quint64 r = 0; r < taken; ++r)
            for (int c = 0; c <= a; ++c)
                foldPress[size_t(c)] += rowPress[r * quint64(a + 1) + quint64(c)];
    });
    // The fold's PRESS per element feeds the spread, so the standard error measures variation
    // between folds. For example, a fold of 5 spectra at 200 wavelengths divides by 1000.
    const double elements = double(m_foldSizes[size_t(fold)]) * double(d);
    for (int c = 0; c <= a; ++c) {
        curve->press[size_t(c)] += foldPress[size_t(c)];
        (*spreads)[size_t(c)].add(foldPress[size_t(c)] / elements);
    }
}

Result Validation::run(const Sweep &test, quint64 testRows)
{
    const quint64 n = m_n, d = m_d;
    const int k = m_options.folds;
    // A fold count of 0 means no cross-validation. Only 1, or a count above the number of spectra,
    // is refused.
    if (d == 0)
        refuse(QStringLiteral("the spectra have no wavelengths"));
    if (k != 0 && k < 2)
        refuse(QStringLiteral("cross-validation needs at least 2 folds, not %1").arg(k));
    if (k > 0 && quint64(k) > n)
        refuse(QStringLiteral("%1 folds need at least %1 spectra; there are %2").arg(k).arg(n));
    if (n < 3)
        refuse(QStringLiteral("validation needs at least 3 spectra; there are %1").arg(n));
    if (m_options.maxComponents < 1)
        refuse(QStringLiteral("the largest number of components to validate must be at least 1"));

    // The smallest number of spectra any fold leaves to fit on. Without folds it stays n.
    quint64 fewestKept = n;
    if (k > 0) {
        m_folds = folds(n, k, m_options.split, m_options.seed);
        m_foldSizes.assign(size_t(k), 0);
        for (int fold : m_folds)
            ++m_foldSizes[size_t(fold)];
        for (quint64 size : m_foldSizes)
            fewestKept = std::min(fewestKept, n - size);
    }
    // Every model must have its components: a fold's model is fitted on the
    // spectra the fold leaves, which span one direction fewer than there are.
    m_a = int(std::min<quint64>({quint64(m_options.maxComponents), d, fewestKept - 1, n - 1}));
    if (m_a < 1)
        refuse(QStringLiteral("too few spectra: each fold leaves %1 to fit a model on").arg(fewestKept));
    m_gram = n < d;

    computeMean();
    report(0.05);
    fitAll();
    report(0.2);

    Result result;
    result.maxComponents = m_a;
    result.samples = n;
    result.wavelengths = d;
    // Entry c is the training residual sum of squares after c components: the total less the first
    // c eigenvalues. Entry 0 is the total itself, and rounding is clamped at zero.
    result.calibration.resize(size_t(m_a + 1));
    double explained = 0;
    for (int c = 0; c <= m_a; ++c) {
        if (c > 0)
            explained += m_fullValues[size_t(c - 1)];
        result.calibration[size_t(c)] = std::max(0.0, m_total - explained);
    }

    // The folds advance progress from 0.2 up to 0.9 when a test set follows, or up to 1.0
    // otherwise. The test pass itself reports nothing until the final 1.0.
    const double share = testRows > 0 ? 0.7 : 0.8;
    if (k > 0) {
        Curve curve;
        curve.press.assign(size_t(m_a + 1), 0.0);
        // Every spectrum is left out exactly once, so the summed PRESS covers all n × d elements.
        curve.elements = double(n) * double(d);
        std::vector<Spread> spreads(size_t(m_a + 1));
        for (int fold = 0; fold < k; ++fold) {
            const Model model = foldModel(fold);
            pressOfFold(fold, model, &curve, &spreads);
            report(0.2 + share * double(fold + 1) / double(k));
        }
        for (const Spread &spread : spreads)
            curve.standardError.push_back(spread.standardError());
        curve.total = m_total;
        result.crossValidation = std::move(curve);
    }
    if (testRows > 0) {
        Curve curve;
        curve.press.assign(size_t(m_a + 1), 0.0);
        curve.elements = double(testRows) * double(d);
        std::vector<Spread> spreads(size_t(m_a + 1));
        const std::vector<double> table = inflation(m_full, d);
        std::vector<double> rowPress, offset(d, 0.0);
        // Test spectra are scored against the full model with the same leave-one-element-out
        // inflation. Their spread is taken per spectrum, not per fold.
        test([&](quint64 first, quint64 count, const float *rows) {
            pressBlock(rows, count, d, m_full, table, &rowPress);
            for (quint64 r = 0; r < count; ++r)
                for (quint64 j = 0; j < d; ++j)
                    offset[j] += double(rows[r * d + j]) - m_full.mean[j];
            for (quint64 r = 0; r < count; ++r) {
                for (int c = 0; c <= m_a; ++c) {
                    const double value = rowPress[r * quint64(m_a + 1) + quint64(c)];
                    // Non-finite test values are found through their PRESS and reported with a
                    // one-based spectrum number.
                    if (!std::isfinite(value))
                        refuse(QStringLiteral("test spectrum %1 holds a value that is not a finite number")
                                   .arg(first + r + 1));
                    curve.press[size_t(c)] += value;
                    spreads[size_t(c)].add(value / double(d));
                }
            }
        });
        for (const Spread &spread : spreads)
            curve.standardError.push_back(spread.standardError());
        // About the test spectra's own mean: their sum about the training
        // mean less n‖x̄_test − x̄‖².
        double shift = 0;
        for (double value : offset)
            shift += value * value;
        // For example, one wavelength, test values 3 and 5, and a training mean of 0 give press[0]
        // = 34 and offset = 8. The shift is 64 / 2 = 32, leaving 2, which is the sum about the
        // test mean of 4.
        curve.total = std::max(0.0, curve.press[0] - shift / double(testRows));
        result.test = std::move(curve);
    }
    // The cross-validation curve is preferred. The test curve decides only when there are no
    // folds.
    if (result.crossValidation)
        result.suggested = suggest(*result.crossValidation, &result.stillFalling);
    else if (result.test)
        result.suggested = suggest(*result.test, &result.stillFalling);
    report(1.0);
    return result;
}

} // namespace

QString splitName(Split split)
{
    return SplitNames.at(int(split));
}

std::optional<Split> splitFromName(const QString &name)
{
    // Matching is exact and case-sensitive. Unknown names give no value.
    const int index = SplitNames.indexOf(name);
    if (index < 0)
        return std::nullopt;
    return Split(index);
}

// With n = 7 and k = 3, venetian deals folds 0,1,2,0,1,2,0 and contiguous deals 0,0,0,1,1,2,2.
// Random deals round-robin along a shuffled order, so its fold sizes equal venetian's.
std::vector<int> folds(quint64 n, int k, Split split, quint64 seed)
{
    std::vector<int> fold(n, 0);
    if (k < 1)
        return fold;
    switch (split) {
    case Split::Venetian:
        for (quint64 i = 0; i < n; ++i)
            fold[i] = int(i % quint64(k));
        break;
    case Split::Contiguous:
        for (quint64 i = 0; i < n; ++i)
            fold[i] = int(i * quint64(k) / n);
        break;
    case Split::Random: {
        std::vector<quint64> order(n);
        for (quint64 i = 0; i < n; ++i)
            order[i] = i;
        std::mt19937_64 random(seed);
        // A Fisher–Yates shuffle: position i − 1 swaps with a uniform index in [0, i − 1]. The
        // draws come from below(), so a seed yields the same folds with any standard library.
        for (quint64 i = n; i > 1; --i)
            std::swap(order[i - 1], order[below(random, i - 1)]);
        for (quint64 i = 0; i < n; ++i)
            fold[order[i]] = int(i % quint64(k));
        break;
    }
    }
    return fold;
}

// Applies a one-standard-error rule among one or more components; it returns 0 only when there is
// nothing to choose from. For example, per-element PRESS of 5.0, 2.1 and 2.0 with a standard error
// of 0.2 at three components gives a bound of 2.2, so two components are suggested.
int suggest(const Curve &curve, bool *stillFalling)
{
    const int a = int(curve.press.size()) - 1;
    if (a < 1 || !(curve.elements > 0))
        return 0;
    int best = 1;
    for (int c = 2; c <= a; ++c)
        if (curve.press[size_t(c)] < curve.press[size_t(best)])
            best = c;
    const double bound =
        curve.press[size_t(best)] / curve.elements + curve.standardError.at(size_t(best));
    int chosen = best;
    for (int c = 1; c <= best; ++c) {
        if (curve.press[size_t(c)] / curve.elements <= bound) {
            chosen = c;
            break;
        }
    }
    // Flags that the minimum lies at the largest count tested and the curve is still falling
    // there, so more components might help.
    if (stillFalling)
        *stillFalling = best == a && a > 1 && curve.press[size_t(a)] < curve.press[size_t(a - 1)];
    return chosen;
}

Result validate(const Sweep &train, quint64 n, quint64 d, const Sweep &test, quint64 testRows, const Options &options,
                const Progress &progress)
{
    // A fresh object for each call, since run() may be called only once per Validation.
    Validation validation(train, n, d, options, progress);
    return validation.run(test, testRows);
}

} // namespace PcaValidation
