// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcavalidationnode.h"

#include "algorithms/algorithmoperation.h"
#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "nodes/pcablocks.h"
#include "nodes/pcavalidation.h"

#include <QJsonArray>
#include <QVariantList>

#include <algorithm>
#include <stdexcept>

namespace {

// Each key names one property in portGroups and one case in valueChanged. ValidationKey also names
// the record written to the output's header. The three values after the keys are the only kinds of
// validation that run accepts.
const QString ValidationKey = QStringLiteral("validation");
const QString FoldsKey = QStringLiteral("folds");
const QString SplitKey = QStringLiteral("split");
const QString SeedKey = QStringLiteral("seed");
const QString ComponentsKey = QStringLiteral("components");
const QString CrossValidation = QStringLiteral("cross-validation");
const QString TestSet = QStringLiteral("test set");
const QString Both = QStringLiteral("both");

// Stored as the record's "rule" entry so the output itself says how suggested_components was
// chosen from the residual variances.
const QString Rule = QStringLiteral("the smallest number of components whose residual variance is within one "
                                    "standard error of the smallest");

} // namespace

PCAValidationNode::PCAValidationNode() = default;

PCAValidationNode::~PCAValidationNode()
{
    // finishRuns is called in the destructor body, so it runs while m_mutex and m_parameters still
    // exist.
    finishRuns();
}

// Builds three groups: the training and test inputs, the single output, and the parameters. The
// parameters are shown with their current values, and their ranges limit what the editor offers.
QVector<libsgraph::PortGroup> PCAValidationNode::portGroups()
{
    libsgraph::PortGroup inputs;
    inputs.inputs = QStringList{QStringLiteral("1input(Matrix)"), QStringLiteral("1inputTest(Matrix)")};
    inputs.inputInfo.insert(QStringLiteral("input"),
                            portInfo(QStringLiteral("Training spectra"),
                                     QStringLiteral("The spectra the models are fitted on (and cross-validated "
                                                    "on).")));
    inputs.inputInfo.insert(QStringLiteral("inputTest"),
                            portInfo(QStringLiteral("Test spectra"),
                                     QStringLiteral("Spectra on the same wavelengths, treated alike, for the test "
                                                    "set validation.")));
    inputs.properties.append(caption(QStringLiteral("Spectra")));

    libsgraph::PortGroup output;
    output.outputs = QStringList{QStringLiteral("2outputValidation(Matrix)")};
    output.outputInfo.insert(QStringLiteral("outputValidation"),
                             portInfo(QStringLiteral("Validation output"),
                                      QStringLiteral("One row per number of components: the residual variances of "
                                                     "calibration, cross-validation and the test set.")));
    output.properties.append(caption(QStringLiteral("Output")));

    libsgraph::PortGroup parameters;
    {
        // Holding the lock makes the five shown values one consistent set, even if valueChanged
        // writes at the same time.
        std::lock_guard<std::mutex> lock(m_mutex);
        parameters.properties.append(textProperty(ValidationKey, QStringLiteral("Validation"),
                                                  m_parameters.validation, {CrossValidation, TestSet, Both}));
        // The lower bound of 2 keeps the folds valid for validate. The upper bound is wider than
        // any real data, so run still checks folds against the number of spectra.
        parameters.properties.append(intProperty(FoldsKey, QStringLiteral("Folds"), m_parameters.folds, 2, 1000000));
        parameters.properties.append(textProperty(SplitKey, QStringLiteral("Split"), m_parameters.split,
                                                  {QStringLiteral("venetian"), QStringLiteral("contiguous"),
                                                   QStringLiteral("random")}));
        parameters.properties.append(intProperty(SeedKey, QStringLiteral("Seed"), m_parameters.seed, 0, 2147483647));
        parameters.properties.append(
            intProperty(ComponentsKey, QStringLiteral("Components at most"), m_parameters.components, 1, 100));
    }
    return {inputs, output, parameters};
}

// Stores the new value under the lock and keeps the old one for the signal. An unknown key returns
// early, so it changes nothing and emits nothing.
void PCAValidationNode::valueChanged(QString key, QVariant value)
{
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (key == ValidationKey) {
            old = m_parameters.validation;
            m_parameters.validation = value.toString();
        } else if (key == FoldsKey) {
            old = m_parameters.folds;
            m_parameters.folds = value.toInt();
        } else if (key == SplitKey) {
            old = m_parameters.split;
            m_parameters.split = value.toString();
        } else if (key == SeedKey) {
            old = m_parameters.seed;
            m_parameters.seed = value.toInt();
        } else if (key == ComponentsKey) {
            old = m_parameters.components;
            m_parameters.components = value.toInt();
        } else {
            return;
        }
    }
    // The signal is emitted after the lock is released, so a slot that reads the parameters again
    // does not wait on m_mutex.
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

// Any value other than "cross-validation" asks for the test input, so "test set", "both" and an
// unrecognised value all need it.
bool PCAValidationNode::testNeeded() const
{
    return m_parameters.validation != CrossValidation;
}

std::function<void()> PCAValidationNode::runFor(const Matrix &training, const Matrix &test)
{
    // The parameters are captured by value when the run is made, so edits made later through
    // valueChanged do not alter a run that is already queued.
    return [this, training, test, parameters = m_parameters] { run(training, test, parameters); };
}

// First checks every input and parameter, then builds block sweeps over the matrices and gets the
// validation through the cache. It then emits the result. Every failure becomes an error signal
// starting with prefix, except aborts and stops, which end the run silently.
void PCAValidationNode::run(const Matrix &training, const Matrix &test, const Parameters &parameters)
{
    const QString prefix = QStringLiteral("Error in PCA Validation: ");
    try {
        requireIntact(training);
        if (test)
            requireIntact(test);
        const QString &kind = parameters.validation;
        if (kind != CrossValidation && kind != TestSet && kind != Both)
            throw std::invalid_argument(QStringLiteral("\"%1\" is not a kind of validation: \"cross-validation\", "
                                                       "\"test set\" or \"both\".")
                                            .arg(kind)
                                            .toStdString());
        const std::optional<PcaValidation::Split> split = PcaValidation::splitFromName(parameters.split);
        if (!split)
            throw std::invalid_argument(QStringLiteral("\"%1\" is not a split: \"venetian\", \"contiguous\" or "
                                                       "\"random\".")
                                            .arg(parameters.split)
                                            .toStdString());
        const quint64 n = training->samples(), d = training->wavelengths();
        if (test) {
            if (test->wavelengths() != d)
                throw std::invalid_argument(QStringLiteral("The test spectra have %1 wavelengths, the training "
                                                           "spectra %2.")
                                                .arg(test->wavelengths())
                                                .arg(d)
                                                .toStdString());
            CalibrationMatch::require(training, test);
            if (test->samples() == 0)
                throw std::invalid_argument("There are no test spectra.");
        }
        PcaValidation::Options options;
        // "test set" sets folds to 0 so validate skips cross-validation. "cross-validation" and
        // "both" pass on the folds property as it is.
        options.folds = kind == TestSet ? 0 : parameters.folds;
        options.split = *split;
        options.seed = quint64(parameters.seed);
        options.maxComponents = parameters.components;
        // Checked here so the message names both counts; for example, 5 folds with 3 spectra are
        // rejected before any data is read.
        if (options.folds > 0 && quint64(options.folds) > n)
            throw std::invalid_argument(QStringLiteral("%1 folds need at least %1 spectra; there are %2.")
                                            .arg(options.folds)
                                            .arg(n)
                                            .toStdString());

        // Maps the matrix block by block. PcaBlocks::rowsPerBlock sets the block size from the row
        // width. For example, 10 rows in blocks of 4 give visits at rows 0, 4 and 8 with 4, 4 and
        // 2 rows. Each block is checked for non-finite values before visit sees it, and events are
        // processed between blocks.
        auto sweepOf = [this](const Matrix &data) -> PcaValidation::Sweep {
            return [this, data](const PcaValidation::Visit &visit) {
                const quint64 rows = data->samples(), width = data->wavelengths();
                const quint64 block = PcaBlocks::rowsPerBlock(width);
                // With zero wavelengths the sweep visits nothing, so no empty range is ever
                // mapped.
                for (quint64 first = 0; first < rows && width > 0; first += block) {
                    const quint64 count = std::min(block, rows - first);
                    const ScopedMapping mapped(data, 0, first, count * width);
                    requireFinite(data, mapped.data(), first, count, width);
                    visit(first, count, mapped.data());
                    processEvents(false);
                }
            };
        };
        // "explained=own-mean": results cached before the explained percent
        // was taken of the sum about the predicted spectra's mean differ.
        QString key =
            QStringLiteral("PCAValidation:%1;A=%2;explained=own-mean").arg(kind).arg(options.maxComponents);
        if (options.folds > 0) {
            key += QStringLiteral(";folds=%1;split=%2").arg(options.folds).arg(parameters.split);
            if (*split == PcaValidation::Split::Random)
                key += QStringLiteral(";seed=%1").arg(options.seed);
        }
        // The cached result depends on the training matrix and, when one is present, the test
        // matrix.
        QVector<Matrix> sources{training};
        if (test)
            sources.append(test);

        // The lambda fills out with one row per component count and a header record.
        const Matrix result = cache()->getOrCreate(sources, key, [&](Matrix out) {
            const PcaValidation::Result validated = PcaValidation::validate(
                sweepOf(training), n, d, test ? sweepOf(test) : PcaValidation::Sweep(), test ? test->samples() : 0,
                options, [this](double done) {
                    // Validation is scaled to 98% of the progress bar, so 1.0 is reached only when
                    // the output is emitted below.
                    setComputationProgress(0.98 * done);
                    processEvents(false);
                });
            // This can be below options.maxComponents, because validate keeps fewer components
            // when the data allow fewer.
            const int a = validated.maxComponents;
            // The output has no wavelengths; its rows carry only metadata, for A = 1 ... a. The A
            // = 0 (mean-only) row is not written.
            out->setWavelengths(0);
            out->setSamples(quint64(a));
            MetadataTable &table = out->metadata();
            // Calibration residual variance is given per element. For example, 50 spectra of 200
            // wavelengths give 10000 elements, so the row shows calibration[c] / 10000.
            const double elements = double(n) * double(d);
            // Index 0 is the sum of squares about the mean, so the calibration explained percent
            // is taken of it.
            const double total = validated.calibration.at(0);
            // For example, 25 left of a whole of 100 gives 75%. A whole of 0 gives 0 rather than
            // dividing by zero. The result turns negative when the prediction error exceeds the
            // whole.
            auto percent = [](double left, double whole) { return whole > 0 ? 100.0 * (1.0 - left / whole) : 0.0; };
            for (int c = 1; c <= a; ++c) {
                const int row = c - 1;
                table.value(row, QStringLiteral("components")) = c;
                table.value(row, QStringLiteral("calibration_residual_variance")) =
                    validated.calibration[size_t(c)] / elements;
                table.value(row, QStringLiteral("calibration_explained_percent")) =
                    percent(validated.calibration[size_t(c)], total);
                // Cross-validation columns are written only when it ran, and test columns only
                // when a test set was given. Because the condition holds for the whole result,
                // every row has the same columns.
                if (const auto &cv = validated.crossValidation) {
                    // Each curve is divided by its own element count and its own total, not by
                    // n·d, because the test curve counts the test spectra.
                    table.value(row, QStringLiteral("cv_residual_variance")) = cv->press[size_t(c)] / cv->elements;
                    table.value(row, QStringLiteral("cv_explained_percent")) =
                        percent(cv->press[size_t(c)], cv->total);
                    // The standard error is already of the mean squared error per element, so it
                    // is stored without dividing.
                    table.value(row, QStringLiteral("cv_standard_error")) = cv->standardError[size_t(c)];
                }
                if (const auto &t = validated.test) {
                    table.value(row, QStringLiteral("test_residual_variance")) = t->press[size_t(c)] / t->elements;
                    table.value(row, QStringLiteral("test_explained_percent")) = percent(t->press[size_t(c)], t->total);
                    table.value(row, QStringLiteral("test_standard_error")) = t->standardError[size_t(c)];
                }
            }
            // suggested_by follows the same choice as Result.suggested: cross-validation whenever
            // it ran, otherwise the test set.
            QVariantMap record{{QStringLiteral("method"), QStringLiteral("ekf")},
                               {QStringLiteral("validation"), kind},
                               {QStringLiteral("max_components"), a},
                               {QStringLiteral("training_spectra"), double(n)},
                               {QStringLiteral("suggested_components"), validated.suggested},
                               {QStringLiteral("suggested_by"),
                                validated.crossValidation ? CrossValidation : TestSet},
                               {QStringLiteral("rule"), Rule},
                               {QStringLiteral("still_falling"), validated.stillFalling}};
            if (options.folds > 0) {
                record.insert(QStringLiteral("folds"), options.folds);
                record.insert(QStringLiteral("split"), parameters.split);
                if (*split == PcaValidation::Split::Random)
                    record.insert(QStringLiteral("seed"), double(options.seed));
            }
            if (test)
                record.insert(QStringLiteral("test_spectra"), double(test->samples()));
            out->headerValue(ValidationKey) = record;
        });
        // The record is read back from the result's header rather than from validated, so the
        // still-falling note comes from what the output carries.
        const QVariantMap record = result->header().value(ValidationKey).toMap();
        if (record.value(QStringLiteral("still_falling")).toBool())
            Q_EMIT info(QStringLiteral("The error still falls at %1 components: more components may describe the "
                                       "spectra better.")
                            .arg(record.value(QStringLiteral("max_components")).toInt()));
        // Progress reaches 1.0 just before the output is emitted.
        setComputationProgress(1.0);
        Q_EMIT outputValidation(result);
    } catch (ComputationAborted *aborted) {
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
    } catch (std::exception *e) {
        // A std::exception thrown by pointer is described through DataFile and then deleted.
        // Exceptions thrown by value, including the std::invalid_argument checks above and in
        // validate, report what() instead.
        Q_EMIT error(prefix + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(prefix + QStringLiteral("unknown error"));
    }
}
