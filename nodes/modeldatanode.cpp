// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/modeldatanode.h"

#include "diagnostics/modeleigenvalues.h"

#include "algorithms/algorithmoperation.h"
#include "data/rowblocks.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "framework/memorybudget.h"
#include "nodes/pcablocks.h"
#include "libsgraph/infoexception.h"
#include "diagnostics/pcadiagnostics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

void ModelDataNode::computationStarted()
{
    // The base runs first; then both inputs are dropped so that a new computation waits for a
    // fresh model and fresh spectra.
    CommonNode::computationStarted();
    std::lock_guard<std::mutex> lock(m_inputsMutex);
    m_model.reset();
    m_data.reset();
}

void ModelDataNode::inputModel(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_inputsMutex);
        // Stored under the lock, but start() is called after the lock is released: start() calls
        // processEvents(true), which can deliver the other input slot on this thread, and that
        // slot takes the same non-recursive mutex.
        m_model = m;
        if (!m_model || !m_data)
            return;
    }
    start();
}

void ModelDataNode::inputData(Matrix m)
{
    {
        std::lock_guard<std::mutex> lock(m_inputsMutex);
        // Same as inputModel: whichever input arrives second starts the run, and a new input while
        // both are held starts another.
        m_data = m;
        if (!m_model || !m_data)
            return;
    }
    start();
}

void ModelDataNode::start()
{
    if (processEvents(true))
        startRun([this] { run(); });
}

void ModelDataNode::run()
{
    try {
        Matrix model, data;
        {
            std::lock_guard<std::mutex> lock(m_inputsMutex);
            // Copies are taken under the lock, so compute() keeps working on these even if an
            // input is replaced or cleared while it runs.
            model = m_model;
            data = m_data;
        }
        if (!model || !data)
            return; // forgotten by a new computation in the meantime
        // Both inputs are checked before compute() reads either.
        requireIntact(model);
        requireIntact(data);
        compute(model, data);
        // Set once more after compute(), so the run ends at 1.0 even if compute() stopped short of
        // it.
        setComputationProgress(1.0);
    } catch (ComputationAborted *aborted) {
        // Exceptions thrown by pointer belong to the handler and are deleted here; an abort or a
        // stopped operation ends the run without a message.
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
    } catch (const libsgraph::InfoException &e) {
        // An InfoException becomes an info message, not an error, and gets no error prefix.
        Q_EMIT info(QString::fromUtf8(e.what()));
    } catch (std::exception *e) {
        // A pointer-thrown std::exception is described through DataFile::describe and then
        // deleted; the by-reference handler below takes only the message text.
        Q_EMIT error(errorPrefix() + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(errorPrefix() + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(errorPrefix() + QStringLiteral("unknown error"));
    }
}

libsgraph::PortGroup ModelDataNode::modelGroup(const QString &description)
{
    libsgraph::PortGroup model;
    // The signature "1inputModel(Matrix)" and the port name "inputModel" match the slot
    // inputModel(Matrix).
    model.inputs = QStringList{QStringLiteral("1inputModel(Matrix)")};
    model.inputInfo.insert(QStringLiteral("inputModel"), portInfo(QStringLiteral("Model input"), description));
    model.properties.append(caption(QStringLiteral("Model")));
    return model;
}

libsgraph::PortGroup ModelDataNode::dataGroup(const QString &description)
{
    libsgraph::PortGroup data;
    data.inputs = QStringList{QStringLiteral("1inputData(Matrix)")};
    data.inputInfo.insert(QStringLiteral("inputData"), portInfo(QStringLiteral("Data input"), description));
    data.properties.append(caption(QStringLiteral("Data")));
    return data;
}

std::vector<double> ModelDataNode::meanSpectrum(const Matrix &data)
{
    const quint64 n = data->samples(), d = data->wavelengths();
    std::vector<double> mean(d, 0.0);
    // Walks the dataset in blocks of about 4 MB, adding column sums in double and letting events
    // through between blocks.
    forEachRowBlock(*data, PcaBlocks::rowsPerBlock(d), [&](const float *rows, quint64, quint64 count) {
        PcaBlocks::addColumnSums(rows, count, d, mean.data());
        processEvents(false);
    });
    for (double &value : mean)
        value /= double(std::max<quint64>(n, 1));
    return mean;
}

void ModelDataNode::distances(const Matrix &data, const Matrix &model, int components, const std::vector<double> &mean,
                              const std::vector<double> &variances, std::vector<double> *t2, std::vector<double> *q,
                              double progressFrom, double progressTo, std::vector<double> *residualSquares)
{
    const quint64 n = data->samples(), d = data->wavelengths();
    // Both vectors are sized to n and zeroed before the early return, so callers always get n
    // entries, even when d is 0.
    t2->assign(n, 0.0);
    q->assign(n, 0.0);
    if (residualSquares)
        residualSquares->assign(d, 0.0);
    if (n == 0 || d == 0)
        return;
    // Maps components × d values from the start of the model, the loadings the diagnostics read;
    // for 3 components over 200 wavelengths, that is 600 floats.
    const ScopedMapping loadings(model, 0, 0, quint64(components) * d);
    forEachRowBlock(*data, PcaBlocks::rowsPerBlock(d), [&](const float *rows, quint64 first, quint64 count) {
        // Each block writes T2 and Q at offset first; the residual squares are summed over all
        // blocks into the same d entries.
        PcaDiagnostics::distances(rows, count, d, loadings.data(), components, mean, variances,
                                  t2->data() + first, q->data() + first,
                                  residualSquares ? residualSquares->data() : nullptr);
        // A spectrum with a value that is no number gets no T2 or Q: refused.
        for (quint64 r = 0; r < count; ++r) {
            // Throwing inside the block callback ends the walk; the message names the first
            // offending spectrum of that block.
            if (!std::isfinite((*t2)[first + r]) || !std::isfinite((*q)[first + r]))
                throw std::runtime_error(QStringLiteral("The input holds a value that is not a finite number (%1).")
                                             .arg(spectrumName(data, first + r))
                                             .toStdString());
        }
        // For example, with a range of 0 to 0.4 and n = 1000, progress is 0.1 after the first 250
        // spectra.
        setComputationProgress(progressFrom + (progressTo - progressFrom) * double(first + count) / double(n));
        processEvents(false);
    });
}

std::vector<double> ModelDataNode::eigenvaluesOf(const Matrix &model)
{
    // Checked here so that a model without eigenvalues gets this message rather than failing
    // inside ModelEigenvalues.
    if (!model->metadata().hasColumn(QStringLiteral("eigenvalue")))
        throw std::runtime_error("Input model is not a PCA model: it has no 'eigenvalue' metadata.");
    return ModelEigenvalues::of(model);
}

void ModelDataNode::writeJudged(const Matrix &data, const Matrix &out, const std::vector<double> &t2,
                                const std::vector<double> &q, const PcaDiagnostics::Limits &limits, bool newSpectra)
{
    const quint64 n = data->samples();
    // The judged spectra's metadata is a table of its own, beside the input's
    // (held as long as its dataset is): both whole, whatever the budget.
    const quint64 columns = quint64(data->metadata().columnCount());
    // Three more columns than the input has: "T2", "Q" and "flag".
    const quint64 ownTable = MemoryBudget::tableBytes(n, columns + 3);
    const quint64 inputTable = MemoryBudget::tableBytes(n, columns);
    const quint64 budget = MemoryBudget::of(dependencyInjector());
    // An info message is sent only when both tables together exceed the budget and the new table
    // alone is over 16 MB; for example, 60 MB plus 50 MB against a 100 MB budget sends one.
    if (ownTable + inputTable > budget && ownTable > (quint64(16) << 20))
        Q_EMIT info(QStringLiteral("The metadata of the %1 judged spectra needs about %2 in memory beside the %3 of "
                                   "their input's, more than the budget of %4; both are held whole.")
                        .arg(n)
                        .arg(MemoryBudget::text(ownTable), MemoryBudget::text(inputTable), MemoryBudget::text(budget)));
    // The intensities are the input's: shared where the system allows.
    carryIntensities(out, data);
    mergeHeader(out, data);
    MetadataTable &table = out->metadata();
    table.assign(data->metadata());
    // The column indices are looked up after the input's metadata has been copied, so they are
    // indices in the copied table.
    const int t2Column = table.columnIndex(QStringLiteral("T2"));
    const int qColumn = table.columnIndex(QStringLiteral("Q"));
    const int flagColumn = table.columnIndex(QStringLiteral("flag"));
    for (quint64 r = 0; r < n; ++r) {
        table.value(int(r), t2Column) = t2[r];
        table.value(int(r), qColumn) = q[r];
        // newSpectra is passed to the flag rule, which may judge new spectra differently from
        // training spectra.
        table.value(int(r), flagColumn) = PcaDiagnostics::flag(limits, t2[r], q[r], newSpectra);
    }
}
