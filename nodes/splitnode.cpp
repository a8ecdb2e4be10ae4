// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/splitnode.h"

#include "algorithms/algorithmoperation.h"
#include "data/datafile.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "nodes/pcablocks.h"
#include "nodes/pcatrainer.h"
#include "nodes/preprocessingwriter.h"
#include "preprocessing/preprocessingchain.h"
#include "sampling/samplesplit.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// Property keys, shared by portGroups and valueChanged.
const QString MethodKey = QStringLiteral("method");
const QString TestKey = QStringLiteral("test");
const QString SeedKey = QStringLiteral("seed");
const QString ComponentsKey = QStringLiteral("components");
const QString ChainKey = QStringLiteral("chain");
// The metadata column written into the third output.
const QString SetColumn = QStringLiteral("set");

// rows of input (in order) into out, with their metadata and the input's
// axis and header.
void copyRows(const Matrix &input, const std::vector<quint64> &rows, const Matrix &out)
{
    // out gets rows.size() samples on the input's width. An empty rows list still copies the axis
    // and the header.
    const quint64 d = input->wavelengths();
    out->setWavelengths(d);
    out->setSamples(rows.size());
    if (d > 0 && input->calibration())
        std::memcpy(out->calibration(), input->calibration(), d * sizeof(float));
    mergeHeader(out, input);
    const MetadataTable &from = input->metadata();
    MetadataTable &to = out->metadata();
    const QStringList keys = from.keys();
    for (size_t r = 0; r < rows.size(); ++r) {
        if (d > 0) {
            // Each spectrum is mapped on its own: d floats from input row rows[r] into output row
            // r.
            const ScopedMapping source(input, 0, rows[r], d);
            const ScopedMapping target(out, 0, r, d);
            std::memcpy(target.data(), source.data(), d * sizeof(float));
        }
        // Metadata is copied by column key, read by index c of the same key list, so the output
        // has the input's columns.
        for (int c = 0; c < keys.size(); ++c)
            to.value(int(r), keys.at(c)) = from.cell(int(rows[r]), c);
    }
}

} // namespace

SplitNode::SplitNode() = default;

SplitNode::~SplitNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> SplitNode::portGroups()
{
    libsgraph::PortGroup input;
    input.inputs = QStringList{QStringLiteral("1input(Matrix)")};
    input.inputInfo.insert(QStringLiteral("input"),
                           portInfo(QStringLiteral("Input dataset"), QStringLiteral("The spectra to split.")));
    input.properties.append(caption(QStringLiteral("Input data")));

    libsgraph::PortGroup outputs;
    outputs.outputs = QStringList{QStringLiteral("2outputCalibration(Matrix)"), QStringLiteral("2outputTest(Matrix)"),
                                  QStringLiteral("2outputData(Matrix)")};
    outputs.outputInfo.insert(QStringLiteral("outputCalibration"),
                              portInfo(QStringLiteral("Calibration set"),
                                       QStringLiteral("The spectra chosen for calibration, with their metadata.")));
    outputs.outputInfo.insert(QStringLiteral("outputTest"),
                              portInfo(QStringLiteral("Test set"),
                                       QStringLiteral("The other spectra, with their metadata.")));
    outputs.outputInfo.insert(QStringLiteral("outputData"),
                              portInfo(QStringLiteral("Spectra with their sets"),
                                       QStringLiteral("Every spectrum, its metadata with the column \"set\".")));
    outputs.properties.append(caption(QStringLiteral("Outputs")));

    libsgraph::PortGroup parameters;
    {
        std::lock_guard<std::mutex> lock(m_parameterMutex);
        parameters.properties.append(textProperty(MethodKey, QStringLiteral("Method"), m_parameters.method,
                                                  SampleSplit::methodNames()));
        parameters.properties.append(textProperty(TestKey, QStringLiteral("Test size"), m_parameters.test));
        // The seed is limited to 0…2147483647 and stored as a number.
        parameters.properties.append(intProperty(SeedKey, QStringLiteral("Seed"), m_parameters.seed, 0, 2147483647));
        parameters.properties.append(textProperty(ChainKey, QStringLiteral("Preprocess for distances"),
                                                  m_parameters.chain));
        parameters.properties.append(
            intProperty(ComponentsKey, QStringLiteral("On scores of (0: spectra)"), m_parameters.components, 0, 100));
    }
    return {input, outputs, parameters};
}

void SplitNode::valueChanged(QString key, QVariant value)
{
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_parameterMutex);
        // Unlike the text parameters, seed and components are stored as numbers. An unknown key
        // returns without a signal.
        if (key == MethodKey) {
            old = m_parameters.method;
            m_parameters.method = value.toString();
        } else if (key == TestKey) {
            old = m_parameters.test;
            m_parameters.test = value.toString();
        } else if (key == SeedKey) {
            old = m_parameters.seed;
            m_parameters.seed = value.toLongLong();
        } else if (key == ChainKey) {
            old = m_parameters.chain;
            m_parameters.chain = value.toString();
        } else if (key == ComponentsKey) {
            old = m_parameters.components;
            m_parameters.components = value.toLongLong();
        } else {
            return;
        }
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

void SplitNode::input(Matrix m)
{
    // When processEvents(true) returns false, the input is dropped without an error.
    if (!processEvents(true))
        return;
    if (m.isNull()) {
        Q_EMIT error(QStringLiteral("Error in Split Spectra: no input dataset was given."));
        return;
    }
    Parameters parameters;
    {
        std::lock_guard<std::mutex> lock(m_parameterMutex);
        // The run works on this copy, so edits made while it runs do not reach it.
        parameters = m_parameters;
    }
    startRun([this, m, parameters] { run(m, parameters); });
}

void SplitNode::run(const Matrix &input, const Parameters &parameters)
{
    const QString prefix = QStringLiteral("Error in Split Spectra: ");
    try {
        requireIntact(input);
        // An unknown method name throws, listing the valid names.
        const std::optional<SampleSplit::Method> method = SampleSplit::methodFromName(parameters.method);
        if (!method)
            throw std::invalid_argument(QStringLiteral("method \"%1\" is not one of %2")
                                            .arg(parameters.method, SampleSplit::methodNames().join(QStringLiteral(", ")))
                                            .toStdString());
        bool ok = false;
        const double size = parameters.test.trimmed().toDouble(&ok);
        if (!ok)
            throw std::invalid_argument(
                QStringLiteral("test size \"%1\" is not a number").arg(parameters.test).toStdString());
        const quint64 n = input->samples(), d = input->wavelengths();
        // The test count is fixed here from n and the parsed size, and both the cache key and the
        // output header use this count.
        const quint64 testCount = SampleSplit::testCount(n, size);
        const qint64 components = parameters.components;
        // Only Random ignores the intensities; every other method measures distances, so it needs
        // wavelengths.
        if (*method != SampleSplit::Method::Random && d == 0)
            throw std::invalid_argument("the input has no wavelengths to measure distances on");

        PreprocessingChain chain;
        if (!parameters.chain.trimmed().isEmpty())
            chain = PreprocessingChain::parse(parameters.chain);
        // The chain is used only for distance methods. With Random it is neither parsed against
        // the axis nor part of the key.
        const bool treat = *method != SampleSplit::Method::Random && !chain.isEmpty();
        if (treat)
            chain.setInputAxis(PreprocessingWriter::axisOf(input));
        // The key holds the method and the resulting test count, so two sizes that give the same
        // count share a result. The seed is added only for Random, and scores only for other
        // methods with components > 0. One key is made per output.
        QString key = QStringLiteral("Split:%1;test=%2").arg(parameters.method).arg(testCount);
        if (*method == SampleSplit::Method::Random)
            key += QStringLiteral(";seed=%1").arg(parameters.seed);
        else if (components > 0)
            key += QStringLiteral(";scores=%1").arg(components);
        if (treat)
            key += QStringLiteral(";chain=") + chain.key();
        const QVector<QVariant> keys{key + QStringLiteral(":calibration"), key + QStringLiteral(":test"),
                                     key + QStringLiteral(":sets")};
        // The lambda runs when the cache misses, and it fills all three outputs.
        const QVector<Matrix> results = cache()->getOrCreate(input, keys, [&](QVector<Matrix> out) {
            std::vector<double> points;
            quint64 p = 0;
            // points holds n rows of p doubles; p is d for raw spectra and stays 0 for Random,
            // where points stays empty.
            if (*method != SampleSplit::Method::Random) {
                points.resize(n * d);
                const quint64 block = PcaBlocks::rowsPerBlock(d);
                for (quint64 first = 0; first < n; first += block) {
                    const quint64 count = std::min(block, n - first);
                    const ScopedMapping rows(input, 0, first, count * d);
                    // Every spectrum must be finite before distances are measured.
                    requireFinite(input, rows.data(), first, count, d);
                    std::copy(rows.data(), rows.data() + count * d, points.begin() + long(first * d));
                    processEvents(false);
                }
                p = d;
                if (treat) {
                    const quint64 block = PcaBlocks::rowsPerBlock(d);
                    // The chain is fitted on all input rows in blocks, together with the input's
                    // responses. A BadSpectrum becomes an error naming the spectrum.
                    chain.fit([&](const std::function<void(const float *, quint64, quint64)> &take) {
                        for (quint64 first = 0; first < n; first += block) {
                            const quint64 count = std::min(block, n - first);
                            const ScopedMapping rows(input, 0, first, count * d);
                            try {
                                take(rows.data(), count, first);
                            } catch (const PreprocessingChain::BadSpectrum &bad) {
                                throw PreprocessingWriter::cannotTreat(*this, input, bad);
                            }
                            processEvents(false);
                        }
                    }, PreprocessingWriter::responsesOf(input));
                    // p becomes the treated width. The float buffer holds one block and is reused
                    // for each block.
                    p = chain.outputAxis().size();
                    std::vector<double> treated(n * p);
                    std::vector<float> out(block * p);
                    for (quint64 first = 0; first < n; first += block) {
                        const quint64 count = std::min(block, n - first);
                        const ScopedMapping rows(input, 0, first, count * d);
                        try {
                            // first is passed so that errors from apply carry the input row.
                            chain.apply(rows.data(), count, out.data(), first);
                        } catch (const PreprocessingChain::BadSpectrum &bad) {
                            throw PreprocessingWriter::cannotTreat(*this, input, bad);
                        }
                        std::copy(out.begin(), out.begin() + long(count * p), treated.begin() + long(first * p));
                        processEvents(false);
                    }
                    points = std::move(treated);
                }
                // The points are replaced by their first a PCA scores; asking for more components
                // than the trainer found throws.
                if (components > 0) {
                    PcaTrainer trainer;
                    trainer.train(points.data(), (long long)n, (long long)p, [this](double) { processEvents(false); });
                    const quint64 a = quint64(components);
                    if (a > quint64(trainer.components()))
                        throw std::invalid_argument(QStringLiteral("%1 spectra of %2 wavelengths have %3 components; "
                                                                   "scores of %4 are asked for")
                                                        .arg(n)
                                                        .arg(p)
                                                        .arg(trainer.components())
                                                        .arg(a)
                                                        .toStdString());
                    // The data are centred in place: their scores are XV.
                    const std::vector<double> &vectors = trainer.eigenvectors();
                    const quint64 k = quint64(trainer.components());
                    std::vector<double> scores(n * a, 0.0);
                    // score(i, c) = Σj points(i, j) · V(j, c), with V stored as one row of k
                    // values per variable. For example, with p = 2, k = 2 and a = 1, score(i, 0) =
                    // x(i,0)·V[0] + x(i,1)·V[2].
                    for (quint64 i = 0; i < n; ++i)
                        for (quint64 j = 0; j < p; ++j)
                            for (quint64 c = 0; c < a; ++c)
                                scores[i * a + c] += points[i * p + j] * vectors[j * k + c];
                    points = std::move(scores);
                    p = a;
                }
                // Preparing the distances ends at 0.2, the choice fills 0.2 to 0.9, and 1.0 is set
                // after the cache returns.
                setComputationProgress(0.2);
            }
            const std::vector<bool> test =
                SampleSplit::choose(points, n, p, testCount, *method, quint64(parameters.seed), [this](double done) {
                    setComputationProgress(0.2 + 0.7 * done);
                    processEvents(false);
                });
            std::vector<quint64> calibrationRows, testRows;
            // Both sets keep the input order of their rows.
            for (quint64 i = 0; i < n; ++i)
                (test[i] ? testRows : calibrationRows).push_back(i);
            copyRows(input, calibrationRows, out.at(0));
            copyRows(input, testRows, out.at(1));
            const Matrix &sets = out.at(2);
            std::vector<quint64> all(n);
            for (quint64 i = 0; i < n; ++i)
                all[i] = i;
            // The third output holds every row, with the set of each written in the "set" column.
            copyRows(input, all, sets);
            MetadataTable &table = sets->metadata();
            const int column = table.columnIndex(SetColumn);
            for (quint64 i = 0; i < n; ++i)
                table.value(int(i), column) = test[i] ? QStringLiteral("test") : QStringLiteral("calibration");
            // The "split" header records the method and both counts as doubles. It adds the seed
            // for Random, or else what the distances were measured on, plus the chain text when
            // the spectra were treated.
            QVariantMap how{{QStringLiteral("method"), parameters.method},
                            {QStringLiteral("test_spectra"), double(testCount)},
                            {QStringLiteral("calibration_spectra"), double(n - testCount)}};
            if (*method == SampleSplit::Method::Random)
                how.insert(QStringLiteral("seed"), double(parameters.seed));
            else
                how.insert(QStringLiteral("on"), components > 0 ? QStringLiteral("scores:%1").arg(components)
                                                                : QStringLiteral("spectra"));
            if (treat)
                how.insert(QStringLiteral("preprocessed_by"), chain.text());
            sets->headerValue(QStringLiteral("split")) = how;
        });
        setComputationProgress(1.0);
        // The three results go out in the order calibration, test, then the spectra with their
        // sets.
        Q_EMIT outputCalibration(results.at(0));
        Q_EMIT outputTest(results.at(1));
        Q_EMIT outputData(results.at(2));
    } catch (ComputationAborted *aborted) {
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
