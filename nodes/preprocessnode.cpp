// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/preprocessnode.h"

#include "algorithms/algorithmoperation.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "nodes/pcablocks.h"
#include "nodes/preprocessingwriter.h"
#include "preprocessing/preprocessingchain.h"

#include <algorithm>
#include <stdexcept>

namespace {

const QString ChainKey = QStringLiteral("chain");
const QString PreprocessingMember = QStringLiteral("preprocessing");

} // namespace

PreprocessNode::PreprocessNode() = default;

// finishRuns is called before the members are destroyed, because runs queued by input read m_chain
// under m_parameterMutex.
PreprocessNode::~PreprocessNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PreprocessNode::portGroups()
{
    libsgraph::PortGroup input;
    input.inputs = QStringList{QStringLiteral("1input(Matrix)")};
    input.inputInfo.insert(QStringLiteral("input"),
                           portInfo(QStringLiteral("Input dataset"),
                                    QStringLiteral("The training spectra: the chain is fitted on them and "
                                                   "treats them.")));
    input.properties.append(caption(QStringLiteral("Input data")));

    libsgraph::PortGroup outputs;
    outputs.outputs = QStringList{QStringLiteral("2outputData(Matrix)"), QStringLiteral("2outputPreprocessing(Matrix)")};
    outputs.outputInfo.insert(QStringLiteral("outputData"),
                              portInfo(QStringLiteral("Preprocessed data output"),
                                       QStringLiteral("The treated spectra, with the input's metadata.")));
    outputs.outputInfo.insert(QStringLiteral("outputPreprocessing"),
                              portInfo(QStringLiteral("Preprocessing output"),
                                       QStringLiteral("The fitted chain, for the Apply Preprocessing node.")));
    outputs.properties.append(caption(QStringLiteral("Outputs")));

    libsgraph::PortGroup parameters;
    {
        // Every access to m_chain, here and in valueChanged and run, takes this lock.
        std::lock_guard<std::mutex> lock(m_parameterMutex);
        parameters.properties.append(textProperty(ChainKey, QStringLiteral("Chain"), m_chain));
    }
    return {input, outputs, parameters};
}

void PreprocessNode::valueChanged(QString key, QVariant value)
{
    if (key != ChainKey)
        return;
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_parameterMutex);
        // The old text is taken under the same lock as the write, so the signal reports exactly
        // the value it replaced.
        old = m_chain;
        m_chain = value.toString();
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

void PreprocessNode::input(Matrix m)
{
    // When processEvents(true) returns false, the input is dropped without an error.
    if (!processEvents(true))
        return;
    if (m.isNull()) {
        Q_EMIT error(QStringLiteral("Error in Preprocess: no input dataset was given."));
        return;
    }
    // The lambda copies m, so the dataset stays referenced until run uses it.
    startRun([this, m] { run(m); });
}

void PreprocessNode::run(const Matrix &input)
{
    const QString prefix = QStringLiteral("Error in Preprocess: ");
    try {
        QString text;
        {
            std::lock_guard<std::mutex> lock(m_parameterMutex);
            // The text is copied and the lock released at once. A chain edited during a long run
            // does not change the run in progress.
            text = m_chain;
        }
        requireIntact(input);
        PreprocessingChain chain = PreprocessingChain::parse(text);
        chain.setInputAxis(PreprocessingWriter::axisOf(input));
        // The keys carry the chain as parsed, so that spellings of one chain
        // share their results (and the checksums of the files it reads).
        const QVector<QVariant> keys{QStringLiteral("PreprocessFit:") + chain.key(),
                                     QStringLiteral("PreprocessData:") + chain.key()};
        // The callback receives both cached matrices and fills only the missing parts. A fitted
        // record that already carries "preprocessing" is reused instead of refitted, and the data
        // is written only while it still has zero wavelengths. This covers the case where only one
        // of the two results is already present.
        const QVector<Matrix> results = cache()->getOrCreate(input, keys, [&](QVector<Matrix> r) {
            const Matrix &fitted = r.at(0);
            const Matrix &data = r.at(1);
            if (fitted->header().contains(PreprocessingMember)) {
                // The stored chain replaces the freshly parsed one, so the spectra are treated
                // with the fitted values the fit output publishes.
                chain = PreprocessingChain::fromVariant(fitted->header().value(PreprocessingMember));
            } else {
                const quint64 n = input->samples(), d = input->wavelengths();
                const quint64 block = PcaBlocks::rowsPerBlock(d);
                // The fit pulls the training spectra through this reader. Each block is mapped,
                // handed to take with its row count and first row index, and unmapped before the
                // next, so the whole input is never held at once.
                chain.fit([&](const std::function<void(const float *, quint64, quint64)> &take) {
                    for (quint64 first = 0; first < n && d > 0; first += block) {
                        const quint64 count = std::min(block, n - first);
                        const ScopedMapping rows(input, 0, first, count * d);
                        try {
                            take(rows.data(), count, first);
                        } catch (const PreprocessingChain::BadSpectrum &bad) {
                            // A BadSpectrum is turned into a message that names the spectrum, so
                            // the caught std::exception below reports it.
                            throw PreprocessingWriter::cannotTreat(*this, input, bad);
                        }
                        processEvents(false);
                    }
                }, PreprocessingWriter::responsesOf(input));
                // 0.3 marks the end of the fit; write continues the progress from there to 0.9.
                setComputationProgress(0.3);
                PreprocessingWriter::writeFitted(chain, input, fitted);
            }
            if (data->wavelengths() == 0)
                PreprocessingWriter::write(*this, chain, input, data);
        });
        // The info is read from the cached fit rather than from chain, because the callback does
        // not run when both results were already cached.
        const PreprocessingChain stored =
            PreprocessingChain::fromVariant(results.at(0)->header().value(PreprocessingMember));
        if (stored.unscaled() > 0)
            Q_EMIT info(QStringLiteral("%1 wavelength(s) have no spread in the training spectra and are left "
                                       "unscaled.")
                            .arg(stored.unscaled()));
        setComputationProgress(1.0);
        Q_EMIT outputData(results.at(1));
        Q_EMIT outputPreprocessing(results.at(0));
    } catch (ComputationAborted *aborted) {
        // Exceptions thrown by pointer are owned by the handler and deleted. An abort or a stopped
        // operation ends the run without an error signal.
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
    } catch (std::exception *e) {
        Q_EMIT error(prefix + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(prefix + QStringLiteral("unknown error"));
    }
}
