// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcanode.h"

#include "diagnostics/modeleigenvalues.h"

#include "data/matrixcache.h"
#include "data/rowblocks.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "framework/dicontainer.h"
#include "framework/iuserinteractor.h"
#include "framework/memorybudget.h"
#include "nodes/largebuffer.h"
#include "nodes/pcablocks.h"
#include "nodes/pcatrainer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QLoggingCategory>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcPca, "chemtk.pca", QtInfoMsg)

namespace {

constexpr quint64 MaxSpectra = 10000;
constexpr quint64 MaxWavelengths = 10000;
constexpr quint64 MaxIntensities = 1000000;

const QString RobustKey = QStringLiteral("robust");
const QString ComputedKey = QStringLiteral("computed");

// How many rows are read or written between two cancellation checks.
constexpr quint64 RowsPerCheck = 64;

bool isEmpty(const Matrix &m)
{
    return m->wavelengths() == 0 || m->samples() == 0;
}

float *calibrationOf(const Matrix &m)
{
    float *calibration = m->calibration();
    if (!calibration && m->wavelengths() > 0)
        throw std::runtime_error(QStringLiteral("Can not map the calibration of %1.")
                                     .arg(m->dataFileName())
                                     .toStdString());
    return calibration;
}

void writeIndexCalibration(const Matrix &m, quint64 count)
{
    float *calibration = calibrationOf(m);
    for (quint64 i = 0; i < count; ++i)
        calibration[i] = float(i);
}

void copyCalibration(const Matrix &target, const Matrix &source, quint64 count)
{
    if (count > 0)
        std::memcpy(calibrationOf(target), calibrationOf(source), count * sizeof(float));
}

// Writes the score dataset (one component per row, one column per spectrum)
// from projections that come a block of spectra at a time. The spectra
// scatter over the whole dataset: written through a mapping, that scatter
// faults pages in again and again once the file outgrows memory, and every
// first touch of a page is a fault. Instead the projections gather in a tile
// of many spectra, written out one component's stretch at a time.
class ScoreTiles
{
public:
    ScoreTiles(const Matrix &scores, quint64 n, quint64 k, quint64 tileBytes)
        : m_file(scores->dataFileName())
        , m_n(n)
        , m_k(k)
        , m_tileRows(
              std::min<quint64>(n, std::max<quint64>(1024, tileBytes / (std::max<quint64>(k, 1) * sizeof(float)))))
        , m_tile(m_tileRows * k)
    {
        if (!m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            throw std::runtime_error(QStringLiteral("The scores can not be written to %1: %2")
                                         .arg(m_file.fileName(), m_file.errorString())
                                         .toStdString());
    }

    // The next count spectra's projections, count x k, row-major.
    void add(const double *projections, quint64 count)
    {
        constexpr quint64 Tile = 64; // rows at a time, so that neither side is walked far
        while (count > 0) {
            const quint64 taken = std::min(count, m_tileRows - m_filled);
            for (quint64 r0 = 0; r0 < taken; r0 += Tile) {
                const quint64 r1 = std::min(taken, r0 + Tile);
                for (quint64 c = 0; c < m_k; ++c) {
                    float *row = m_tile.data() + c * m_tileRows + m_filled;
                    for (quint64 r = r0; r < r1; ++r)
                        row[r] = float(projections[r * m_k + c]);
                }
            }
            m_filled += taken;
            projections += taken * m_k;
            count -= taken;
            if (m_filled == m_tileRows)
                flush();
        }
    }

    // Writes what is gathered; the file is complete once all n have come.
    void flush()
    {
        for (quint64 c = 0; c < m_k && m_filled > 0; ++c) {
            const qint64 bytes = qint64(m_filled * sizeof(float));
            const char *from = reinterpret_cast<const char *>(m_tile.data() + c * m_tileRows);
            // Row 0 of the dataset is its calibration.
            const off_t offset = off_t((m_n + c * m_n + m_start) * sizeof(float));
            if (::pwrite(m_file.handle(), from, size_t(bytes), offset) != bytes)
                throw std::runtime_error(QStringLiteral("The scores can not be written to %1 (is the disk full?)")
                                             .arg(m_file.fileName())
                                             .toStdString());
        }
        m_start += m_filled;
        m_filled = 0;
    }

private:
    QFile m_file;
    const quint64 m_n;
    const quint64 m_k;
    const quint64 m_tileRows;
    std::vector<float> m_tile;
    quint64 m_start = 0;
    quint64 m_filled = 0;
};

} // namespace

PCANode::PCANode() = default;

PCANode::~PCANode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PCANode::portGroups()
{
    libsgraph::PortGroup input;
    input.inputs = QStringList{QStringLiteral("1input(Matrix)")};
    input.inputInfo.insert(QStringLiteral("input"),
                           portInfo(QStringLiteral("Input dataset"),
                                    QStringLiteral("Dataset whose intensities will be used as "
                                                   "inputs for Principal Component Analysis.")));
    input.properties.append(caption(QStringLiteral("Input data")));

    libsgraph::PortGroup loadings;
    loadings.outputs = QStringList{QStringLiteral("2outputLoadings(Matrix)")};
    loadings.outputInfo.insert(
        QStringLiteral("outputLoadings"),
        portInfo(QStringLiteral("Loadings output"),
                 QStringLiteral("Dataset containing loadings as spectra and additional "
                                "information in metadata (e.g. Component number, withdrawn "
                                "variance)")));
    loadings.properties.append(caption(QStringLiteral("Loadings")));

    const libsgraph::PortGroup scored =
        ComponentsParameter::scoredDataGroup(QStringLiteral("2outputData(Matrix)"), QStringLiteral("outputData"));

    libsgraph::PortGroup parameters;
    parameters.properties.append(m_components.descriptor());
    parameters.properties.append(intProperty(ComputedKey, QStringLiteral("Components computed (0: all)"),
                                             qint64(m_computed.load()), 0, 100000));
    parameters.properties.append(textProperty(RobustKey, QStringLiteral("Robust (ROBPCA)"),
                                              m_robust ? QStringLiteral("yes") : QStringLiteral("no"),
                                              {QStringLiteral("no"), QStringLiteral("yes")}));
    return {input, loadings, scored, parameters};
}

void PCANode::valueChanged(QString key, QVariant value)
{
    if (key == ComputedKey) {
        const QVariant old = QVariant::fromValue(m_computed.exchange(value.toULongLong()));
        if (emitValueChanges())
            Q_EMIT valuesChanged(key, old, value);
        return;
    }
    if (key == RobustKey) {
        const bool robust = value.toString() == QLatin1String("yes") || (value.type() == QVariant::Bool && value.toBool());
        const QVariant old = m_robust.exchange(robust) ? QStringLiteral("yes") : QStringLiteral("no");
        if (emitValueChanges())
            Q_EMIT valuesChanged(key, old, value);
        return;
    }
    m_components.valueChanged(this, key, value);
}

void PCANode::updateGuessedHeaders()
{
    MatrixHeader loadingsHeader = MatrixHeader::create();
    for (const char *column : {"component", "eigenvalue", "variance", "mean"})
        loadingsHeader->metadata.columnIndex(QString::fromLatin1(column));
    Q_EMIT guessedOutputLoadingsHeader(loadingsHeader);

    if (m_inputHeader.isNull()) {
        Q_EMIT guessedOutputDataHeader(MatrixHeader());
        return;
    }
    MatrixHeader dataHeader = m_inputHeader.deepCopy();
    const quint64 components = m_components.value();
    for (quint64 j = 1; j <= components; ++j)
        dataHeader->metadata.columnIndex(ComponentsParameter::scoreColumn(j));
    Q_EMIT guessedOutputDataHeader(dataHeader);
}

void PCANode::guessedInputHeader(MatrixHeader header)
{
    if (header.data() == m_inputHeader.data())
        return;
    m_inputHeader = header;
    updateGuessedHeaders();
}

bool PCANode::isLargeInput(quint64 samples, quint64 wavelengths)
{
    return !(wavelengths <= MaxWavelengths && samples <= MaxSpectra
             && samples * wavelengths <= MaxIntensities);
}

QString PCANode::confirmationQuestion(quint64 samples, quint64 wavelengths)
{
    return QStringLiteral("You are going to compute PCA from %1 spectras with each containing %2 "
                          "variables, it will take significant amount of time. Dou you wish to "
                          "continue?")
        .arg(samples)
        .arg(wavelengths);
}

QVector<QVariant> PCANode::cacheKeys() const
{
    // Fewer components computed: other loadings, scores and scored data (the
    // eigenvalues are all there either way).
    const quint64 computed = publishedComponents();
    if (computed > 0) {
        QVector<QVariant> keys = allComponentKeys();
        const QString top = QStringLiteral(":top%1").arg(computed);
        for (int i : {0, 2, 3})
            keys[i] = keys[i].toString() + top;
        return keys;
    }
    return allComponentKeys();
}

quint64 PCANode::publishedComponents() const
{
    const quint64 computed = m_computed.load();
    return computed > 0 ? std::max(computed, m_components.value()) : 0;
}

QVector<QVariant> PCANode::allComponentKeys() const
{
    if (m_robust) {
        // A robust model depends on how many components are robust.
        const QString robust = QStringLiteral(":robpca:%1").arg(m_components.value());
        return {QStringLiteral("pca_eigenvectors") + robust, QStringLiteral("pca_eigenvalues") + robust,
                QStringLiteral("pca_scores") + robust, QStringLiteral("pca_output:%1").arg(m_components.value()) + robust};
    }
    return {QStringLiteral("pca_eigenvectors"), QStringLiteral("pca_eigenvalues"),
            QStringLiteral("pca_scores"),
            QStringLiteral("pca_output:%1").arg(m_components.value())};
}

bool PCANode::allResultsCached(const Matrix &m)
{
    MatrixCache *matrixCache = cache();
    const QVector<QVariant> keys = cacheKeys();
    return std::all_of(keys.cbegin(), keys.cend(),
                       [&](const QVariant &key) { return matrixCache->contains(m, key); });
}

void PCANode::input(Matrix m)
{
    if (!processEvents(true))
        return;
    if (m.isNull()) {
        Q_EMIT error(QStringLiteral("PCA needs an input dataset, but none was given."));
        return;
    }

    const quint64 samples = m->samples();
    const quint64 wavelengths = m->wavelengths();
    // An exception must not leave a slot: it would end the host's event loop.
    try {
        requireIntact(m);
        if (isLargeInput(samples, wavelengths) && !allResultsCached(m)) {
            if (!dependencyInjector())
                throw std::runtime_error("DIContainer not set.");
            IUserInteractor *user = dependencyInjector()->get<IUserInteractor>();
            const QString title = QStringLiteral("Confirmation");
            if (!user->question(confirmationQuestion(samples, wavelengths), title)) {
                Q_EMIT info(QStringLiteral("Computation aborted"));
                return;
            }
        }
    } catch (const std::exception &e) {
        Q_EMIT error(QString::fromUtf8(e.what()));
        return;
    }

    startRun([this, m] { runComputation(m); });
}

void PCANode::runComputation(Matrix m)
{
    try {
        m_inputMatrix = m;
        const QVector<QVariant> keys = cacheKeys();
        QElapsedTimer whole;
        whole.start();
        const QVector<Matrix> results = cache()->getOrCreate(
            m_inputMatrix, keys, [this](QVector<Matrix> r) { fillResults(std::move(r)); });
        qCDebug(lcPca, "through the cache: %.3f s", double(whole.nsecsElapsed()) / 1e9);
        m_loadings = results.at(0);
        m_eigenvalues = results.at(1);
        m_scores = results.at(2);
        computeVariance(m_eigenvalues);
        setComputationProgress(0.99);
        Q_EMIT outputLoadings(m_loadings);
        Q_EMIT outputData(results.at(3));
        setComputationProgress(1.0);
    } catch (ComputationAborted *aborted) {
        delete aborted;
    } catch (const std::exception &e) {
        Q_EMIT error(QString::fromUtf8(e.what()));
    } catch (std::exception *e) {
        Q_EMIT error(DataFile::describe(*e));
        delete e;
    } catch (...) {
        Q_EMIT error(QStringLiteral("Unknown error in PCA Node"));
    }
}

void PCANode::computeVariance(Matrix eigenvalues)
{
    m_variancePercent.resize(0);
    const quint64 count = eigenvalues->wavelengths();
    if (count == 0)
        return;
    const ScopedMapping row(eigenvalues, 0, 0);
    // In double: a float sum of many eigenvalues drifts in the sixth digit,
    // and the shares would not add up to 100.
    double total = 0;
    for (quint64 i = 0; i < count; ++i)
        total += row[i];
    for (quint64 i = 0; i < count; ++i)
        m_variancePercent.append(float(double(row[i]) / total * 100.0));
}

void PCANode::fillResults(QVector<Matrix> results)
{
    if (results.size() != 4)
        throw std::runtime_error("Internal error PCA1228, please contact technical support.");
    const Matrix input = m_inputMatrix;
    if (input.isNull())
        throw std::runtime_error("PCA needs an input dataset, but none was given.");
    const Matrix loadings = results.at(0);
    const Matrix eigenvalues = results.at(1);
    const Matrix scores = results.at(2);
    const Matrix output = results.at(3);
    const quint64 n = input->samples();
    const quint64 d = input->wavelengths();
    QElapsedTimer timer;
    timer.start();
    auto stage = [&timer](const char *name) {
        qCDebug(lcPca, "%s: %.3f s", name, double(timer.nsecsElapsed()) / 1e9);
        timer.restart();
    };

    // The one double-precision copy of the input: centred by the training and
    // used again for the projection.
    LargeBuffer data;
    const bool robust = m_robust;
    PcaTrainer trainer;
    // Inputs whose copy in doubles (and the projections beside it) would not
    // fit the memory budget are streamed: the means, the cross products and
    // the projections each from a sweep over blocks of the mapped input.
    bool streamed = false;
    auto nonFinite = [this, &input](quint64 first, quint64 at, quint64 d) {
        return std::runtime_error(QStringLiteral("The input holds a value that is not a finite number (%1, "
                                                 "wavelength %2).")
                                      .arg(spectrumName(input, first + at / d))
                                      .arg(at % d + 1)
                                      .toStdString());
    };
    // The scored spectra's metadata (the input's columns and a score column
    // per component) is held whole whatever the budget; the numbers get what
    // it leaves.
    const quint64 tables =
        MemoryBudget::tableBytes(n, quint64(input->metadata().columnCount()) + quint64(m_components.value()));
    const quint64 budget = MemoryBudget::of(dependencyInjector());
    const quint64 numbersBudget = budget > tables ? budget - tables : 0;
    if ((isEmpty(eigenvalues) || isEmpty(scores) || isEmpty(loadings)) && n >= 2 && d > 0) {
        // Tables of a few MB are not worth a word, whatever the budget.
        if (tables > budget && tables > (quint64(16) << 20))
            Q_EMIT info(QStringLiteral("The metadata of the %1 scored spectra needs about %2 in memory, more than "
                                       "the budget of %3; it is held whole, beside the computation.")
                            .arg(n)
                            .arg(MemoryBudget::text(tables), MemoryBudget::text(budget)));
        const double needed = n >= d ? 8.0 * (2.0 * double(n) * double(d) + 2.0 * double(d) * double(d))
                                     : 8.0 * (double(n) * double(d) + 3.0 * double(n) * double(n));
        if (needed > double(numbersBudget) && robust) {
            Q_EMIT info(QStringLiteral("Robust PCA of %1 spectra of %2 wavelengths is computed in memory and needs "
                                       "about %3, more than the budget of %4.")
                            .arg(n)
                            .arg(d)
                            .arg(MemoryBudget::text(quint64(needed)), MemoryBudget::text(budget)));
        } else if (needed > double(numbersBudget)) {
            if (n >= d) {
                streamed = true;
                qCDebug(lcPca, "streaming: %.0f MB needed in memory, budget %.0f MB (%.0f MB for the numbers)",
                        needed / 1048576.0, double(budget) / 1048576.0, double(numbersBudget) / 1048576.0);
            } else {
                Q_EMIT info(QStringLiteral("PCA of %1 spectra of %2 wavelengths (fewer spectra than wavelengths) "
                                           "is computed in memory and needs about %3, more than the budget of %4.")
                                .arg(n)
                                .arg(d)
                                .arg(MemoryBudget::text(quint64(needed)), MemoryBudget::text(budget)));
            }
        }
    }
    // Only the eigenvectors published are formed (see below): all, or as
    // many as asked (never fewer than the scored data's score columns).
    const quint64 computed = publishedComponents();
    trainer.setWanted(qint64(computed));
    if (streamed && (isEmpty(eigenvalues) || isEmpty(scores) || isEmpty(loadings))) {
        const quint64 rowsPerBlock = PcaBlocks::rowsPerBlock(d);
        std::vector<double> sums(d, 0.0);
        forEachRowBlock(*input, rowsPerBlock, [&](const float *rows, quint64 first, quint64 count) {
            const qint64 bad = PcaBlocks::addColumnSums(rows, count, d, sums.data());
            if (bad >= 0)
                throw nonFinite(first, quint64(bad), d);
            setComputationProgress(0.25 * double(first + count) / double(n));
            processEvents(false);
        });
        std::vector<double> mean(d);
        for (quint64 i = 0; i < d; ++i)
            mean[i] = sums[i] / double(n);
        stage("streaming: the means");
        std::vector<double> crossProducts(d * d, 0.0);
        std::vector<double> scratch;
        forEachRowBlock(*input, rowsPerBlock, [&](const float *rows, quint64 first, quint64 count) {
            PcaBlocks::addCentredProducts(rows, count, d, mean.data(), crossProducts.data(), scratch);
            setComputationProgress(0.25 + 0.35 * double(first + count) / double(n));
            processEvents(false);
        });
        stage("streaming: the cross products");
        trainer.trainFromCrossProducts(std::move(mean), std::move(crossProducts), qint64(n), qint64(d));
        setComputationProgress(0.65);
        processEvents(false);
        stage("streaming: the decomposition");
    } else if (isEmpty(eigenvalues) || isEmpty(scores) || isEmpty(loadings)) {
        if (n < 2)
            throw std::runtime_error(QStringLiteral("PCA needs at least two spectra, but the "
                                                    "input has %1.").arg(n).toStdString());
        data = LargeBuffer(n * d);
        stage("working memory");
        // Blocks of rows of a few megabytes, and a loop the compiler can
        // vectorise (the check for non-finite values included).
        forEachRowBlock(*input, PcaBlocks::rowsPerBlock(d), [&](const float *from, quint64 first, quint64 count) {
            double *to = data.data() + first * d;
            // Not finite: the exponent bits all set. Integer tests the
            // compiler vectorises, where std::isfinite kept it scalar.
            std::uint32_t notFinite = 0;
            for (quint64 i = 0; i < count * d; ++i) {
                to[i] = from[i];
                std::uint32_t bits;
                std::memcpy(&bits, from + i, sizeof bits);
                notFinite |= std::uint32_t((bits & 0x7f800000u) == 0x7f800000u);
            }
            if (notFinite)
                throw nonFinite(first, quint64(std::find_if(from, from + count * d, [](float v) { return !std::isfinite(v); })
                                               - from),
                                d);
            setComputationProgress(0.5 * double(first + count) / double(n));
            processEvents(false);
        });
        setComputationProgress(0.5);
        processEvents(false);
        stage("reading the input");
        const auto step = [this, &stage](double done) {
            setComputationProgress(0.5 + 0.2 * done);
            processEvents(false);
            stage("training step");
        };
        if (robust) {
            Robpca::Options options;
            options.components = int(m_components.value());
            try {
                trainer.trainRobust(data.data(), qint64(n), qint64(d), options, step);
            } catch (const std::invalid_argument &e) {
                throw std::runtime_error(QStringLiteral("Robust PCA: %1.").arg(QString::fromUtf8(e.what())).toStdString());
            }
        } else {
            trainer.train(data.data(), qint64(n), qint64(d), step);
        }
        processEvents(false);
    }
    const quint64 k = quint64(trainer.components());
    const std::vector<double> &vectors = trainer.eigenvectors();
    const quint64 formed = quint64(trainer.vectorColumns()); // the columns of vectors
    // The components published; the projection and the loadings shrink with
    // them, the eigenvalues stay whole.
    const quint64 kOut = computed > 0 ? std::min(k, computed) : k;
    std::vector<double> firstVectors; // d x kOut, row-major, when fewer
    if (kOut < formed) {
        firstVectors.resize(d * kOut);
        for (quint64 i = 0; i < d; ++i)
            std::copy(vectors.begin() + std::ptrdiff_t(i * formed), vectors.begin() + std::ptrdiff_t(i * formed + kOut),
                      firstVectors.begin() + std::ptrdiff_t(i * kOut));
    }
    const std::vector<double> &published = kOut < formed ? firstVectors : vectors;

    if (isEmpty(eigenvalues)) {
        eigenvalues->setSamples(1);
        eigenvalues->setWavelengths(k);
        mergeHeader(eigenvalues, input);
        writeIndexCalibration(eigenvalues, k);
        const ScopedMapping row(eigenvalues, 0, 0);
        for (quint64 i = 0; i < k; ++i)
            row[i] = float(trainer.eigenvalues()[i]);
    }
    computeVariance(eigenvalues);

    // The score dataset: one component per row, one column per spectrum,
    // and the means of the raw projections in its metadata.
    const auto prepareScores = [&] {
        scores->setWavelengths(n);
        scores->setSamples(kOut);
        mergeHeader(scores, input);
        writeIndexCalibration(scores, n);
    };
    const auto describeScores = [&](const std::vector<double> &means) {
        const ScopedMapping eigenvalueRow(eigenvalues, 0, 0);
        MetadataTable &table = scores->metadata();
        const int componentColumn = table.columnIndex(QStringLiteral("component"));
        const int meanColumn = table.columnIndex(QStringLiteral("mean"));
        const int varianceColumn = table.columnIndex(QStringLiteral("variance"));
        const int eigenvalueColumn = table.columnIndex(QStringLiteral("eigenvalue"));
        for (quint64 c = 0; c < kOut; ++c) {
            table.value(int(c), componentColumn) = QVariant::fromValue(c + 1);
            table.value(int(c), meanColumn) = means[c];
            table.value(int(c), varianceColumn) = m_variancePercent.value(int(c));
            table.value(int(c), eigenvalueColumn) = eigenvalueRow[c];
        }
    };
    // The scores are the projections of the centred spectra, and "mean" the
    // projection of the mean spectrum (which the mean of the raw projections
    // equals): centring before the product keeps each score exact to its own
    // rounding however far the spectra sit from zero.
    if (isEmpty(scores) && streamed) {
        // The scores, block by block, into the score dataset.
        const std::vector<double> means = PcaBlocks::meanProjection(trainer.mean(), published, kOut);
        prepareScores();
        {
            const quint64 tileBytes = std::clamp<quint64>(numbersBudget / 4, quint64(16) << 20, quint64(256) << 20);
            ScoreTiles tiles(scores, n, kOut, tileBytes);
            std::vector<double> projections, scratch;
            forEachRowBlock(*input, PcaBlocks::rowsPerBlock(d), [&](const float *rows, quint64 first, quint64 count) {
                projections.resize(count * kOut);
                PcaBlocks::project(rows, count, d, trainer.mean().data(), published.data(), kOut, projections.data(),
                                   scratch);
                tiles.add(projections.data(), count);
                setComputationProgress(0.65 + 0.1 * double(first + count) / double(n));
                processEvents(false);
            });
            tiles.flush();
        }
        stage("streaming: the projections");
        describeScores(means);
    } else if (isEmpty(scores)) {
        const std::vector<double> means = PcaBlocks::meanProjection(trainer.mean(), published, kOut);
        prepareScores();
        // The tile and the block of projections are kept to a few MB: the
        // first touch of every 4 KB page of a fresh buffer is a fault (about
        // 10 us on a virtual machine, 0.08 s for two 16 MB buffers), while
        // stretches of some thousand scores already make pwrite efficient.
        ScoreTiles tiles(scores, n, kOut, quint64(4) << 20);
        const std::vector<double> &centred = trainer.centredProjections();
        // The Gram road gives the projections of the columns it formed,
        // which are the published ones.
        if (!centred.empty() && kOut == formed) {
            tiles.add(centred.data(), n); // n x kOut, row-major
        } else {
            // The training left the data centred: projected a block of rows
            // at a time, which needs no n x k buffer beside the data.
            const quint64 rowsPerProduct =
                std::min<quint64>(n, std::max<quint64>(256, (quint64(2) << 20) / (kOut * sizeof(double))));
            std::vector<double> projections(rowsPerProduct * kOut);
            for (quint64 first = 0; first < n; first += rowsPerProduct) {
                const quint64 count = std::min(rowsPerProduct, n - first);
                cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(count), int(kOut), int(d), 1.0,
                            data.data() + first * d, int(d), published.data(), int(kOut), 0.0, projections.data(),
                            int(kOut));
                tiles.add(projections.data(), count);
                setComputationProgress(0.7 + 0.05 * double(first + count) / double(n));
                processEvents(false);
            }
        }
        tiles.flush();
        // On its way to the disk while the rest is made: the cache waits for
        // it before the result counts as stored.
        scores->startWriteback();
        data.reset();
        stage("projection");
        describeScores(means);
    }
    // Not needed any more; the rest writes from the mapped datasets.
    data.reset();
    setComputationProgress(0.75);
    stage("scores");

    if (isEmpty(loadings)) {
        loadings->setWavelengths(d);
        loadings->setSamples(kOut);
        mergeHeader(loadings, input);
        copyCalibration(loadings, input, d);
        if (kOut < k) {
            // The limits and the variance shares need those beyond the
            // loadings too.
            const ScopedMapping eigenvalueRow(eigenvalues, 0, 0);
            ModelEigenvalues::keepAll(loadings, std::vector<double>(eigenvalueRow.data(),
                                                                    eigenvalueRow.data() + eigenvalues->wavelengths()));
        }
        for (quint64 c = 0; c < kOut; ++c) {
            loadings->metadataValue(int(c), QStringLiteral("component")) = QVariant::fromValue(c + 1);
            for (const char *column : {"eigenvalue", "variance", "mean"}) {
                const QString key = QString::fromLatin1(column);
                loadings->metadataValue(int(c), key) = scores->metadataValue(int(c), key);
            }
        }
        if (const std::optional<Robpca::Model> &fit = trainer.robust()) {
            QVariantList centre;
            for (double value : fit->mean)
                centre.append(value);
            loadings->headerValue(RobustKey) =
                QVariantMap{{QStringLiteral("method"), QStringLiteral("ROBPCA")},
                            {QStringLiteral("components"), fit->components},
                            {QStringLiteral("h"), double(fit->h)},
                            {QStringLiteral("alpha"), 0.75},
                            {QStringLiteral("directions"), fit->directions},
                            {QStringLiteral("center"), centre},
                            {QStringLiteral("score_cutoff"), fit->scoreCutoff},
                            {QStringLiteral("orthogonal_cutoff"), fit->orthogonalCutoff}};
        }
        // Row c of the loadings is column c of V: transposed in tiles.
        const ScopedMapping block(loadings, 0, 0, kOut * d);
        block.prepareForWriting(kOut * d);
        constexpr quint64 Tile = 64;
        for (quint64 c0 = 0; c0 < kOut; c0 += Tile) {
            const quint64 c1 = std::min(kOut, c0 + Tile);
            for (quint64 i = 0; i < d; ++i) {
                const double *vectorRow = vectors.data() + i * formed;
                for (quint64 c = c0; c < c1; ++c)
                    block[c * d + i] = float(vectorRow[c]);
            }
            processEvents(false);
        }
    }
    trainer = PcaTrainer();
    setComputationProgress(0.8);
    stage("loadings");

    if (isEmpty(output)) {
        // The intensities are the input's: shared where the system allows.
        carryIntensities(output, input);
        output->metadata().assign(input->metadata());
        mergeHeader(output, input);

        // Never more score columns than there are components.
        const quint64 scoreColumns = std::min<quint64>(m_components.value(), scores->samples());
        QVector<int> columns;
        for (quint64 j = 0; j < scoreColumns; ++j)
            columns.append(output->metadata().columnIndex(ComponentsParameter::scoreColumn(j + 1)));
        const quint64 scoreCount = scores->wavelengths();
        const ScopedMapping scoreBlock(scores, 0, 0, scoreColumns * scoreCount);
        for (quint64 r = 0; r < n; ++r) {
            for (quint64 j = 0; j < scoreColumns; ++j)
                output->metadata().value(int(r), columns.at(int(j))) = scoreBlock[j * scoreCount + r];
            if (r % RowsPerCheck == 0) {
                setComputationProgress(0.8 + 0.19 * double(r) / double(n));
                processEvents(false);
            }
        }
    }
    stage("scored data");
}
