// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcapredictnode.h"

#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/rowblocks.h"
#include "data/scopedmapping.h"
#include "diagnostics/pcadiagnostics.h"
#include "framework/computationaborted.h"
#include "framework/memorybudget.h"
#include "libsgraph/infoexception.h"
#include "nodes/pcablocks.h"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const QString MeanKey = QStringLiteral("mean");
constexpr double ProductShare = 0.9;

} // namespace

PCAPredictNode::PCAPredictNode()
{
    connect(&m_multiplication, &AlgorithmOperation::progressChanged, &m_multiplication,
            [this](double p) { setComputationProgress(p * ProductShare); }, Qt::DirectConnection);
    connect(&m_outputCopy, &AlgorithmOperation::progressChanged, &m_outputCopy,
            [this](double p) { setComputationProgress(p * (1 - ProductShare) + ProductShare); },
            Qt::DirectConnection);
    m_outputCopy.copyParts = MatrixCopyParts(0x3f);
    m_multiplication.transposeA = true;
}

PCAPredictNode::~PCAPredictNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PCAPredictNode::portGroups()
{
    libsgraph::PortGroup parameters;
    parameters.properties.append(m_components.descriptor());

    libsgraph::PortGroup model;
    model.inputs = QStringList{QStringLiteral("1inputModel(Matrix)")};
    model.inputInfo.insert(
        QStringLiteral("inputModel"),
        portInfo(QStringLiteral("Model/Loadings input"),
                 QStringLiteral("Preferably loadings output from the Calculate PCA node.")));
    model.properties.append(caption(QStringLiteral("Model/Loadings")));

    const libsgraph::PortGroup scored =
        ComponentsParameter::scoredDataGroup(QStringLiteral("2output(Matrix)"), QStringLiteral("output"));

    libsgraph::PortGroup data;
    data.inputs = QStringList{QStringLiteral("1inputData(Matrix)")};
    data.inputInfo.insert(
        QStringLiteral("inputData"),
        portInfo(QStringLiteral("Data input"),
                 QStringLiteral("Dataset containing spectra whose intensities will be used in "
                                "conjunction to the loadings to calculate principal component "
                                "scores.")));
    data.properties.append(caption(QStringLiteral("Data")));
    return {parameters, model, scored, data};
}

void PCAPredictNode::valueChanged(QString key, QVariant value)
{
    m_components.valueChanged(this, key, value);
}

void PCAPredictNode::computationStarted()
{
    CommonNode::computationStarted();
    std::lock_guard<std::mutex> lock(m_inputsMutex);
    m_data.reset();
    m_model.reset();
}

void PCAPredictNode::stopComputation()
{
    CommonNode::stopComputation();
    m_multiplication.stop();
    m_outputCopy.stop();
}

void PCAPredictNode::inputData(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_inputsMutex);
        m_data = m;
        if (!m_model || !m_data)
            return;
    }
    startComputation();
}

void PCAPredictNode::inputModel(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_inputsMutex);
        m_model = m;
        if (!m_model || !m_data)
            return;
    }
    startComputation();
}

void PCAPredictNode::startComputation()
{
    if (processEvents(true))
        startRun([this] { runComputation(); });
}

void PCAPredictNode::runComputation()
{
    const QString prefix = QStringLiteral("Error in PCAPredict: ");
    try {
        Matrix model, data;
        {
            std::lock_guard<std::mutex> lock(m_inputsMutex);
            model = m_model;
            data = m_data;
        }
        if (!model || !data)
            return; // forgotten by a new computation in the meantime
        requireIntact(model);
        requireIntact(data);
        if (!model->metadata().hasColumn(MeanKey))
            throw new std::runtime_error("Input model is not valid model. Valid model has 'mean' "
                                         "metadata needed for computation.");
        // Projecting spectra on loadings of another wavelength axis gives
        // numbers that look like scores and mean nothing.
        CalibrationMatch::require(model, data);

        MatrixCache *matrixCache = cache();
        // Never more score columns than the model has components (the
        // product's columns), and the key says how many, so a new number
        // gives a new output.
        const quint64 scoreColumns = std::min<quint64>(m_components.value(), model->samples());
        const quint64 n = data->samples(), d = data->wavelengths();
        // The scores come from the spectra and the model again, summed in
        // double: the product holds data x model in single precision, whose
        // rounding is that of the projection of the whole spectrum, which a
        // baseline far from zero makes many times larger than the score left
        // after the mean is taken off.
        std::vector<double> loadings(scoreColumns * d);
        // (Loadings of another length fail the product, before any projection.)
        if (!loadings.empty() && model->wavelengths() == d) {
            const ScopedMapping rows(model, 0, 0, scoreColumns * d);
            std::copy(rows.data(), rows.data() + scoreColumns * d, loadings.begin());
        }
        // The projections of count spectra from first, into to (count x
        // scoreColumns). A spectrum with a value that is no number has no
        // score; it is refused, as Calculate PCA refuses it.
        auto project = [&](const float *from, quint64 first, quint64 count, double *to) {
            // Not finite: the exponent bits all set, an integer test that
            // vectorises (std::isfinite did not).
            std::uint32_t notFinite = 0;
            for (quint64 i = 0; i < count * d; ++i) {
                std::uint32_t bits;
                std::memcpy(&bits, from + i, sizeof bits);
                notFinite |= std::uint32_t((bits & 0x7f800000u) == 0x7f800000u);
            }
            if (notFinite) {
                const quint64 at =
                    quint64(std::find_if(from, from + count * d, [](float v) { return !std::isfinite(v); }) - from);
                throw std::runtime_error(QStringLiteral("The input holds a value that is not a finite "
                                                        "number (%1, wavelength %2).")
                                             .arg(spectrumName(data, first + at / d))
                                             .arg(at % d + 1)
                                             .toStdString());
            }
            PcaDiagnostics::projections(from, count, d, loadings.data(), int(scoreColumns), to);
        };

        // When the product is computed, the projections of all the spectra
        // are taken from its read of them (one read of the spectra instead of
        // two), where they fit in a quarter of the memory budget.
        std::vector<double> projected;
        bool projectedAll = false;
        const Matrix product = matrixCache->getOrCreate(
            QVector<Matrix>{model, data}, QStringLiteral("PCAPredictMultiplication"), [&](Matrix result) {
                m_multiplication.matrixA = model;
                m_multiplication.matrixB = data;
                m_multiplication.resultMatrix = result;
                const bool keep = scoreColumns > 0 && n > 0
                                  && double(n) * double(scoreColumns) * sizeof(double)
                                         <= double(MemoryBudget::of(dependencyInjector())) / 4;
                // It refers to this run's locals: gone however the product ends.
                const ScopeDestroyTrigger forget([this] { m_multiplication.rowsOfBRead = nullptr; });
                if (keep) {
                    projected.resize(n * scoreColumns);
                    m_multiplication.rowsOfBRead = [&](const float *rows, quint64 first, quint64 count) {
                        project(rows, first, count, projected.data() + first * scoreColumns);
                    };
                }
                m_multiplication.start();
                projectedAll = keep;
            });
        processEvents(false);

        const Matrix result = matrixCache->getOrCreate(
            product, QStringLiteral("PCAPredictOutput:%1").arg(scoreColumns), [&](Matrix out) {
                // The intensities are the spectra's: shared by a second name of
                // their data file where the system allows (a hard link),
                // copied where not.
                const bool shared = out->linkDataFrom(*data);
                m_outputCopy.copyParts = shared ? MatrixCopyParts(CopyWavelengthCount | CopySampleCount | CopyHeader
                                                                  | CopyMetadata)
                                                : MatrixCopyParts(0x3f);
                m_outputCopy.sourceMatrix = data;
                m_outputCopy.destinationMatrix = out;
                m_outputCopy.start();

                const MetadataTable &modelTable = model->metadata();
                const int meanColumn = modelTable.keys().indexOf(MeanKey);
                QVector<double> means;
                for (quint64 c = 0; c < scoreColumns; ++c)
                    means.append(modelTable.cell(int(c), meanColumn).toDouble());
                QVector<int> columns;
                for (quint64 c = 0; c < scoreColumns; ++c)
                    columns.append(out->metadata().columnIndex(ComponentsParameter::scoreColumn(c + 1)));

                if (out->samples() == 0 || scoreColumns == 0)
                    return;
                MetadataTable &table = out->metadata();
                auto describe = [&](const double *scores, quint64 first, quint64 count) {
                    for (quint64 r = 0; r < count; ++r) {
                        for (quint64 c = 0; c < scoreColumns; ++c)
                            table.value(int(first + r), columns.at(int(c))) =
                                scores[r * scoreColumns + c] - means.at(int(c));
                    }
                };
                if (projectedAll) {
                    describe(projected.data(), 0, n);
                    return;
                }
                const quint64 rowsPerBlock = PcaBlocks::rowsPerBlock(d);
                std::vector<double> scores(rowsPerBlock * scoreColumns);
                forEachRowBlock(*data, rowsPerBlock, [&](const float *from, quint64 first, quint64 count) {
                    project(from, first, count, scores.data());
                    describe(scores.data(), first, count);
                });
            });
        setComputationProgress(1.0);
        Q_EMIT output(result);
    } catch (ComputationAborted *aborted) {
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
        // A stop noticed inside an operation ends the run as quietly as one
        // noticed between them.
    } catch (const libsgraph::InfoException &e) {
        Q_EMIT info(QString::fromUtf8(e.what()));
    } catch (std::exception *e) {
        Q_EMIT error(prefix + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(QStringLiteral("Unknown error in PCAPredict node"));
    }
}
