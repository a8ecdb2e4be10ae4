// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/plscalibratenode.h"

#include "algorithms/algorithmoperation.h"
#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/metadatatable.h"
#include "data/scopedmapping.h"
#include "framework/computationaborted.h"
#include "nodes/pcablocks.h"
#include "nodes/plsfit.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

const QString ResponsesKey = QStringLiteral("responses");
const QString ComponentsKey = QStringLiteral("components");
const QString MaxComponentsKey = QStringLiteral("max_components");
const QString FoldsKey = QStringLiteral("folds");
const QString SplitKey = QStringLiteral("split");
const QString SeedKey = QStringLiteral("seed");
const QString ScaleKey = QStringLiteral("scale_y");
const QString ConfidenceKey = QStringLiteral("confidence");
const QString TestKey = QStringLiteral("test");
const QString IntervalsKey = QStringLiteral("intervals");
const QString IntervalWidthKey = QStringLiteral("interval_width");
const QString SelectKey = QStringLiteral("select");

// The threshold of "vip:T", or 0 for an empty text; throws for anything else.
double vipThreshold(const QString &text)
{
    // An empty selection returns 0, which run reads as "no VIP selection". Otherwise only "vip:T"
    // is accepted, with T finite and above 0. For example, "vip:1.5" gives 1.5. The texts "vip:0",
    // "vip:abc" and "1.5" (no prefix) all throw.
    if (text.isEmpty())
        return 0;
    bool ok = false;
    // For text without the prefix, ok stays false, so the check below throws. `!(threshold > 0)`
    // is also true for NaN, so a NaN threshold is rejected alongside 0 and negatives.
    const double threshold = text.startsWith(QLatin1String("vip:")) ? text.mid(4).toDouble(&ok) : 0;
    if (!ok || !(threshold > 0) || !std::isfinite(threshold))
        throw std::invalid_argument(
            QStringLiteral("\"%1\" is not a selection: vip:T with T above 0, such as vip:1").arg(text).toStdString());
    return threshold;
}

// Neighbouring columns (in order) as runs of wavelengths: [[first, last], ...]
// and the range: step that keeps them.
QPair<QVariantList, QString> rangesOf(const std::vector<quint64> &columns, const float *axis)
{
    // Groups runs of consecutive column indices. The columns must rise for neighbours to merge.
    // For columns {3,4,5,9}, spans is [[axis[3], axis[5]], [axis[9], axis[9]]] and the text is
    // "range:" followed by the two runs.
    QVariantList spans;
    QStringList ranges;
    for (size_t k = 0; k < columns.size(); ++k) {
        size_t last = k;
        // Extends the run for as long as the next column is exactly one more than the current one.
        while (last + 1 < columns.size() && columns[last + 1] == columns[last] + 1)
            ++last;
        double low = axis[columns[k]], high = axis[columns[last]];
        spans.append(QVariant(QVariantList{low, high}));
        // Only the text is put low to high. The span keeps axis order, so on a falling axis it
        // reads [high, low].
        if (low > high)
            std::swap(low, high);
        // The 'g' format with 9 significant digits keeps each float wavelength readable without
        // trailing noise.
        ranges << QStringLiteral("%1-%2").arg(low, 0, 'g', 9).arg(high, 0, 'g', 9);
        // Jumps to the run's last column; the loop's ++k then starts the next run at the first
        // column after it.
        k = last;
    }
    return {spans, QStringLiteral("range:") + ranges.join(QLatin1Char(','))};
}
// This rule text goes into the "validation" record only when cross-validation made the suggestion.
// It states the same one-standard-error choice made in calibrate.
const QString Rule = QStringLiteral("the smallest number of components whose cross-validated mean squared error is "
                                    "within one standard error of the smallest");

// Splits on commas and drops empty parts, then trims each name. For example, "fat, protein,,water"
// gives ["fat","protein","water"]. Trimming comes after the skip, so a part of only spaces
// survives as an empty name.
QStringList responseNames(const QString &text)
{
    QStringList names;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        names << part.trimmed();
    return names;
}

} // namespace

// Names come only from the "responses" parameter. The training matrix is not consulted.
QStringList PLSCalibrateNode::responsesFor(const Parameters &parameters, const Matrix &) const
{
    return responseNames(parameters.responses);
}

// The vector holds one value per sample and response, indexed as [sample * m + response], as run
// reads it. `which` is passed through so the metadata table can tell the training set from the
// test set.
std::vector<double> PLSCalibrateNode::valuesOf(const Matrix &data, const QStringList &names, const QString &which) const
{
    return data->metadata().numbers(names, data->samples(), which);
}

PLSCalibrateNode::PLSCalibrateNode() = default;

// runFor hands out closures that capture `this`. finishRuns is called here, while the node's
// members still exist.
PLSCalibrateNode::~PLSCalibrateNode()
{
    finishRuns();
}

// Builds three groups: the two spectra inputs, the three outputs, and the editable parameters. The
// ranges given here (components 0–100, at most 1–100, folds 0–1000000, seed up to the int maximum)
// are those of the property widgets. valueChanged itself stores any value it is given.
QVector<libsgraph::PortGroup> PLSCalibrateNode::portGroups()
{
    libsgraph::PortGroup inputs;
    inputs.inputs = QStringList{QStringLiteral("1input(Matrix)"), QStringLiteral("1inputTest(Matrix)")};
    inputs.inputInfo.insert(QStringLiteral("input"),
                            portInfo(QStringLiteral("Training spectra"),
                                     QStringLiteral("Spectra with the response columns in their metadata.")));
    inputs.inputInfo.insert(QStringLiteral("inputTest"),
                            portInfo(QStringLiteral("Test spectra"),
                                     QStringLiteral("Spectra treated alike, with the same response columns (used "
                                                    "when \"test\" is \"yes\").")));
    inputs.properties.append(caption(QStringLiteral("Spectra")));
    libsgraph::PortGroup outputs;
    outputs.outputs = QStringList{QStringLiteral("2outputModel(Matrix)"), QStringLiteral("2outputData(Matrix)"),
                                  QStringLiteral("2outputValidation(Matrix)")};
    outputs.outputInfo.insert(QStringLiteral("outputModel"),
                              portInfo(QStringLiteral("Model output"), QStringLiteral("The PLS model.")));
    outputs.outputInfo.insert(QStringLiteral("outputData"),
                              portInfo(QStringLiteral("Fitted output"),
                                       QStringLiteral("Measured, fitted and cross-validated responses, T2, Q and "
                                                      "flag.")));
    outputs.outputInfo.insert(QStringLiteral("outputValidation"),
                              portInfo(QStringLiteral("Validation output"),
                                       QStringLiteral("One row per number of components.")));
    outputs.properties.append(caption(QStringLiteral("Outputs")));
    libsgraph::PortGroup parameters;
    {
        // The parameters are read under the same mutex valueChanged writes under, so a concurrent
        // edit cannot leave a half-updated set here.
        std::lock_guard<std::mutex> lock(m_mutex);
        const Parameters &p = m_parameters;
        parameters.properties.append(textProperty(ResponsesKey, QStringLiteral("Responses"), p.responses));
        parameters.properties.append(intProperty(ComponentsKey, QStringLiteral("Components (0: suggested)"),
                                                 p.components, 0, 100));
        parameters.properties.append(
            intProperty(MaxComponentsKey, QStringLiteral("Components at most"), p.maxComponents, 1, 100));
        parameters.properties.append(intProperty(FoldsKey, QStringLiteral("Folds (0: none)"), p.folds, 0, 1000000));
        parameters.properties.append(textProperty(SplitKey, QStringLiteral("Split"), p.split,
                                                  {QStringLiteral("venetian"), QStringLiteral("contiguous"),
                                                   QStringLiteral("random")}));
        parameters.properties.append(intProperty(SeedKey, QStringLiteral("Seed"), p.seed, 0, 2147483647));
        parameters.properties.append(textProperty(ScaleKey, QStringLiteral("Scale the responses"), p.scaleY,
                                                  {QStringLiteral("no"), QStringLiteral("yes")}));
        parameters.properties.append(textProperty(ConfidenceKey, QStringLiteral("Confidence levels"), p.confidence));
        parameters.properties.append(textProperty(TestKey, QStringLiteral("Test set"), p.test,
                                                  {QStringLiteral("no"), QStringLiteral("yes")}));
        parameters.properties.append(
            intProperty(IntervalsKey, QStringLiteral("Intervals (iPLS; 0: none)"), p.intervals, 0, 1000));
        // The width is a double shown as text. 17 significant digits let it read back as the same
        // double.
        parameters.properties.append(textProperty(IntervalWidthKey, QStringLiteral("Interval width (iPLS; 0: none)"),
                                                  QString::number(p.intervalWidth, 'g', 17)));
        parameters.properties.append(textProperty(SelectKey, QStringLiteral("Select (vip:T)"), p.select));
    }
    return {inputs, outputs, parameters};
}

// Each known key stores the new value under the lock and keeps the old value for the notification.
// An unknown key returns without emitting. The signal is sent after the lock is released, so a
// slot that calls portGroups or parameters() does not deadlock on the non-recursive std::mutex.
void PLSCalibrateNode::valueChanged(QString key, QVariant value)
{
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Parameters &p = m_parameters;
        if (key == ResponsesKey) {
            old = p.responses;
            p.responses = value.toString();
        } else if (key == ComponentsKey) {
            old = p.components;
            p.components = value.toInt();
        } else if (key == MaxComponentsKey) {
            old = p.maxComponents;
            p.maxComponents = value.toInt();
        } else if (key == FoldsKey) {
            old = p.folds;
            p.folds = value.toInt();
        } else if (key == SplitKey) {
            old = p.split;
            p.split = value.toString();
        } else if (key == SeedKey) {
            old = p.seed;
            p.seed = value.toInt();
        } else if (key == ScaleKey) {
            old = p.scaleY;
            p.scaleY = value.toString();
        } else if (key == ConfidenceKey) {
            old = p.confidence;
            p.confidence = value.toString();
        } else if (key == TestKey) {
            old = p.test;
            p.test = value.toString();
        } else if (key == IntervalsKey) {
            old = p.intervals;
            p.intervals = value.toInt();
        } else if (key == IntervalWidthKey) {
            // The old width is reported as text, in the same form portGroups shows it.
            old = QString::number(p.intervalWidth, 'g', 17);
            p.intervalWidth = value.toString().trimmed().isEmpty() ? 0.0 : value.toDouble();
        } else if (key == SelectKey) {
            old = p.select;
            p.select = value.toString();
        } else {
            return;
        }
    }
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

// Returns a copy taken under the lock, so the caller may use it while the parameters are edited.
PLSCalibrateNode::Parameters PLSCalibrateNode::parameters() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_parameters;
}

// The test input is required only when "test" is exactly "yes".
bool PLSCalibrateNode::testNeeded() const
{
    return m_parameters.test == QLatin1String("yes");
}

std::function<void()> PLSCalibrateNode::runFor(const Matrix &training, const Matrix &test)
{
    // The init-capture copies the parameters now. A later edit therefore does not change a run
    // that is already scheduled, and the Matrix handles are also held by value.
    return [this, training, test, parameters = m_parameters] { run(training, test, parameters); };
}

// The work is done in this order. First the inputs and every parameter are checked, before any
// computation. Then the cache key is built. Then the three outputs are fetched from the cache, and
// whichever is missing is written from one shared, lazily computed State. All failures end in the
// catch blocks below; aborts emit nothing.
void PLSCalibrateNode::run(const Matrix &training, const Matrix &test, const Parameters &parameters)
{
    const QString prefix = QStringLiteral("Error in %1: ").arg(title());
    try {
        requireIntact(training);
        if (test)
            requireIntact(test);
        const QStringList responses = responsesFor(parameters, training);
        if (responses.isEmpty())
            throw std::invalid_argument("no response is named (the parameter \"responses\")");
        // At least one valid confidence level is required. The model's T2/Q limits are built from
        // these levels.
        const QVector<double> levels = PcaDiagnostics::parseLevels(parameters.confidence);
        if (levels.isEmpty())
            throw std::invalid_argument(QStringLiteral("\"%1\" is not a list of confidence levels between 0 and 1")
                                            .arg(parameters.confidence)
                                            .toStdString());
        // The selection is trimmed before parsing, so " vip:1 " is accepted.
        const double vip = vipThreshold(parameters.select.trimmed());
        // A VIP selection is judged by crossValidatedError on the kept columns, so it cannot run
        // without folds.
        if (vip > 0 && parameters.folds == 0)
            throw std::invalid_argument("a selection by VIP is judged by its cross-validated error: it needs folds");
        // Written as `!(w >= 0)` so that NaN fails too, together with negative values. Infinity is
        // caught by isfinite.
        if (!(parameters.intervalWidth >= 0) || !std::isfinite(parameters.intervalWidth))
            throw std::invalid_argument(QStringLiteral("an interval width of %1: it is 0 (none) or above")
                                            .arg(parameters.intervalWidth)
                                            .toStdString());
        // Interval PLS is run either by a count or by a width (see writeValidation). Setting both
        // is refused rather than silently preferring one.
        if (parameters.intervals > 0 && parameters.intervalWidth > 0)
            throw std::invalid_argument("interval PLS takes either a number of intervals or their width, not both");
        const std::optional<PcaValidation::Split> split = PcaValidation::splitFromName(parameters.split);
        if (!split)
            throw std::invalid_argument(
                QStringLiteral("\"%1\" is not a split: \"venetian\", \"contiguous\" or \"random\"").arg(parameters.split).toStdString());
        // n is the number of training spectra, d the number of wavelengths and m the number of
        // responses. The y values form an n × m block, indexed by [sample * m + response].
        const quint64 n = training->samples(), d = training->wavelengths(), m = quint64(responses.size());
        const std::vector<double> y = valuesOf(training, responses, QStringLiteral("training"));
        std::vector<double> testY;
        if (test) {
            // Test predictions apply the training coefficients column by column, so the test
            // spectra need the same wavelength count.
            if (test->wavelengths() != d)
                throw std::invalid_argument(QStringLiteral("the test spectra have %1 wavelengths, the training spectra %2")
                                                .arg(test->wavelengths())
                                                .arg(d)
                                                .toStdString());
            CalibrationMatch::require(training, test);
            testY = valuesOf(test, responses, QStringLiteral("test"));
        }
        PlsFit::Options options;
        options.maxComponents = parameters.maxComponents;
        options.folds = parameters.folds;
        options.split = *split;
        options.seed = quint64(parameters.seed);
        options.scaleY = parameters.scaleY == QLatin1String("yes");
        // folds is 0 for none. One fold is refused, and so is having more folds than spectra. For
        // example, with n = 8 and folds = 10, this throws "10 folds need at least 10 spectra ...
        // there are 8".
        if (options.folds == 1 || (options.folds > 0 && quint64(options.folds) > n))
            throw std::invalid_argument(QStringLiteral("%1 folds need at least %1 spectra (and 2 folds at least); "
                                                       "there are %2")
                                            .arg(options.folds)
                                            .arg(n)
                                            .toStdString());
        // 0 components means "use the suggestion", so it is not bounded here. Otherwise the
        // request may not exceed min(n−1, d). For example, 30 spectra of 200 wavelengths allow at
        // most 29.
        if (parameters.components > 0 && quint64(parameters.components) > std::min(n - 1, d))
            throw std::invalid_argument(QStringLiteral("%1 components are asked for, but %2 spectra of %3 wavelengths "
                                                       "allow at most %4")
                                            .arg(parameters.components)
                                            .arg(n)
                                            .arg(d)
                                            .arg(std::min(n - 1, d))
                                            .toStdString());
        // Returns a function that walks a matrix in row blocks. For each block it maps count × d
        // floats, checks they are finite, and passes visit the first row, the row count, the
        // floats row by row and the values at that first row. When d is 0, no block is visited.
        // The values vector is held by pointer, so it must outlive the sweep; every caller passes
        // y or testY, which live until run returns.
        auto sweepOf = [this, d, m](const Matrix &data, const std::vector<double> *values) -> PlsFit::Sweep {
            return [this, data, values, d, m](const PlsFit::Visit &visit) {
                const quint64 rows = data->samples();
                // The block size is derived from the row length. max(d, 1) keeps the argument
                // above zero.
                const quint64 block = PcaBlocks::rowsPerBlock(std::max<quint64>(d, 1));
                for (quint64 first = 0; first < rows && d > 0; first += block) {
                    const quint64 count = std::min(block, rows - first);
                    const ScopedMapping mapped(data, 0, first, count * d);
                    requireFinite(data, mapped.data(), first, count, d);
                    visit(first, count, mapped.data(), values->data() + first * m);
                    // Events are processed between blocks, so a long sweep stays responsive and
                    // can be interrupted.
                    processEvents(false);
                }
            };
        };
        // The tail: models cached before the coefficients were kept in
        // response units and VIP was taken on NIPALS's weights differ.
        const QString key = QStringLiteral("%1:y=%2;A=%3;max=%4;folds=%5;split=%6;seed=%7;scale=%8;levels=%9;")
                                .arg(keyPrefix(), responses.join(QLatin1Char('\x1f')))
                                .arg(parameters.components)
                                .arg(parameters.maxComponents)
                                .arg(parameters.folds)
                                .arg(parameters.split)
                                .arg(parameters.seed)
                                .arg(parameters.scaleY, parameters.confidence)
                            + QStringLiteral("test=%1;coefficients=response;vip=w").arg(parameters.test)
                            + (parameters.intervals > 0 ? QStringLiteral(";intervals=%1").arg(parameters.intervals)
                                                        : QString())
                            + (parameters.intervalWidth != 0
                                   ? QStringLiteral(";interval_width=%1").arg(parameters.intervalWidth, 0, 'g', 17)
                                   : QString())
                            + (parameters.select.isEmpty() ? QString() : QStringLiteral(";select=") + parameters.select);
        // The training spectra, and the test spectra when there are any, are the cache sources
        // that go with the key.
        QVector<Matrix> sources{training};
        if (test)
            sources.append(test);
        // The three results are cached apart; the calibration runs once for
        // whichever of them is missing.
        struct State
        {
            PlsFit::Calibration cal;
            Pls::Model model;
            int chosen = 0, suggested = 0;
            QString suggestedBy, chosenBy;
            std::vector<std::vector<double>> testPredicted;
        };
        // State stays null until the first writer needs it. If all three outputs come from the
        // cache, calibration never runs. Otherwise it runs once, however many writers call
        // calibrate.
        std::unique_ptr<State> state;
        auto calibrate = [&]() -> State & {
            if (state)
                return *state;
            state = std::make_unique<State>();
            // Calibration takes progress from 0 to 0.8. Building the model brings it to 0.9,
            // interval PLS moves it from 0.9 to 0.99, and the end of run sets 1.0.
            state->cal = PlsFit::calibrate(sweepOf(training, &y), n, d, m, options, [this](double done) {
                setComputationProgress(0.8 * done);
                processEvents(false);
            });
            const PlsFit::Calibration &cal = state->cal;
            const int amax = cal.amax;
            // The suggestion: cross-validation, else the test set.
            std::vector<double> testMse;
            std::vector<std::vector<double>> &testPredicted = state->testPredicted;
            // For each size a + 1 (from 1 to amax), each test spectrum is centred on the training
            // X mean and multiplied by B[a], then the training Y mean is added. B[a] holds the
            // coefficients for a + 1 components, laid out by response then wavelength, because it
            // was filled starting from a = 1.
            if (test) {
                const quint64 nt = test->samples();
                testMse.assign(size_t(amax), 0.0);
                testPredicted.assign(size_t(amax), std::vector<double>(nt * m));
                std::vector<std::vector<double>> B;
                for (int a = 1; a <= amax; ++a)
                    B.push_back(PlsFit::responseCoefficients(cal, a));
                sweepOf(test, &testY)([&](quint64 first, quint64 count, const float *rows, const double *values) {
                    for (quint64 i = 0; i < count; ++i) {
                        for (int a = 0; a < amax; ++a) {
                            for (quint64 k = 0; k < m; ++k) {
                                double sum = 0;
                                for (quint64 j = 0; j < d; ++j)
                                    sum += (double(rows[i * d + j]) - cal.all.xMean[j]) * B[size_t(a)][k * d + j];
                                const double predicted = cal.all.yMean[k] + sum;
                                testPredicted[size_t(a)][(first + i) * m + k] = predicted;
                                // The error is divided by cal.yScale[k] before squaring, so each
                                // response enters the test MSE on that scale.
                                const double e = (predicted - values[i * m + k]) / cal.yScale[k];
                                // Each squared error is divided by nt × m, so after the sweep each
                                // entry is the mean over all test values for that size.
                                testMse[size_t(a)] += e * e / double(nt * m);
                            }
                        }
                    }
                });
            }
            int &suggested = state->suggested;
            QString &suggestedBy = state->suggestedBy;
            // The one-standard-error rule. It finds the smallest CV MSE and adds that size's
            // standard error to get a bar, then takes the first size at or below the bar. For
            // example, MSE {5.0, 2.1, 1.9, 1.8, 1.85} with SE 0.15 at the minimum (index 3) gives
            // a bar of 1.95, so the suggestion is 3.
            if (!cal.cvMeanSquared.empty()) {
                const auto best = std::min_element(cal.cvMeanSquared.begin(), cal.cvMeanSquared.end());
                const double bar = *best + cal.cvStandardError[size_t(best - cal.cvMeanSquared.begin())];
                for (int a = 0; a < amax && !suggested; ++a)
                    if (cal.cvMeanSquared[size_t(a)] <= bar)
                        suggested = a + 1;
                suggestedBy = QStringLiteral("cross-validation");
            } else if (!testMse.empty()) {
                suggested = int(std::min_element(testMse.begin(), testMse.end()) - testMse.begin()) + 1;
                suggestedBy = QStringLiteral("test set");
            }
            // The chosen size is settled in this order. An asked number is clipped to amax. With
            // no asked number, the suggestion is used. With neither, min(5, amax) is used and
            // chosenBy is "default".
            state->chosen = parameters.components > 0 ? std::min(parameters.components, amax)
                                                      : (suggested > 0 ? suggested : std::min(5, amax));
            state->chosenBy = parameters.components > 0 ? QStringLiteral("asked")
                                                        : (suggested > 0 ? suggestedBy : QStringLiteral("default"));
            // amax can be smaller than the bound checked before calibrating, so an asked number
            // that passed that check may still be clipped here. This note says so.
            if (parameters.components > amax)
                Q_EMIT info(QStringLiteral("%1 components are asked for, but the spectra give %2: using %2")
                                .arg(parameters.components)
                                .arg(amax));
            // The final model is built from the calibration at the chosen size, using a fresh
            // sweep over the training spectra.
            state->model = PlsFit::model(cal, state->chosen, responses, levels, sweepOf(training, &y));
            setComputationProgress(0.9);
            return *state;
        };
        // Builds the "validation" header member written on both the model and validation outputs.
        // The rule is Rule for cross-validation, the test-set rule for a test-set suggestion, and
        // empty when nothing was suggested.
        auto record = [&](const State &s) {
            QVariantMap members{{QStringLiteral("method"), QStringLiteral("SIMPLS")},
                                {QStringLiteral("responses"), responses},
                                {QStringLiteral("max_components"), s.cal.amax},
                                {QStringLiteral("training_spectra"), double(n)},
                                {QStringLiteral("suggested_components"), s.suggested},
                                {QStringLiteral("suggested_by"), s.suggestedBy},
                                {QStringLiteral("rule"), s.suggestedBy == QLatin1String("cross-validation")
                                                             ? Rule
                                                             : s.suggestedBy.isEmpty()
                                                             ? QString()
                                                             : QStringLiteral("the smallest error on the test set")},
                                {QStringLiteral("components"), s.chosen},
                                {QStringLiteral("chosen_by"), s.chosenBy},
                                {QStringLiteral("scaled_y"), options.scaleY}};
            // Folds and split are recorded only when cross-validation ran. The seed is recorded
            // only for the random split, because only that split uses it.
            if (options.folds > 0) {
                members.insert(QStringLiteral("folds"), options.folds);
                members.insert(QStringLiteral("split"), parameters.split);
                if (*split == PcaValidation::Split::Random)
                    members.insert(QStringLiteral("seed"), parameters.seed);
            }
            if (test)
                members.insert(QStringLiteral("test_spectra"), double(test->samples()));
            return members;
        };
        // Gathers what the complete* hooks receive. The calibration, model, chosen size, measured
        // values and test predictions all come from the one shared State.
        auto made = [&](const State &s) {
            return Calibrated{s.cal, s.model, s.chosen, responses, y, test, testY, s.testPredicted};
        };
        // The model matrix has one row per response and one column per wavelength. Each row holds
        // the chosen model's coefficients, narrowed to float. The wavelength axis is copied from
        // the training spectra when they have one, which lets the predict node match the axes.
        auto writeModel = [&](const Matrix &modelOut) {
            const State &s = calibrate();
            const Pls::Model &model = s.model;
            modelOut->setWavelengths(d);
            modelOut->setSamples(m);
            if (d > 0 && training->calibration())
                std::copy(training->calibration(), training->calibration() + d, modelOut->calibration());
            mergeHeader(modelOut, training);
            {
                // The mapping is scoped to the coefficient copy alone and released before the
                // metadata and header are written.
                const ScopedMapping rows(modelOut, 0, 0, m * d);
                for (quint64 i = 0; i < m * d; ++i)
                    rows.data()[i] = float(model.coefficients[i]);
            }
            for (quint64 k = 0; k < m; ++k)
                modelOut->metadataValue(int(k), QStringLiteral("response")) = responses.at(int(k));
            // Beside the model's own: the coefficients of every size tried,
            // for coefficients.csv.
            QVariantMap members = model.toVariant();
            QVariantList bySize;
            for (int a = 1; a <= s.cal.amax; ++a) {
                const std::vector<double> B = PlsFit::responseCoefficients(s.cal, a);
                QVariantList rows;
                for (quint64 k = 0; k < m; ++k) {
                    QVariantList row;
                    for (quint64 j = 0; j < d; ++j)
                        row.append(B[k * d + j]);
                    rows.append(QVariant(row));
                }
                bySize.append(QVariant(rows));
            }
            members.insert(QStringLiteral("coefficients_by_components"), bySize);
            modelOut->headerValue(QStringLiteral("pls")) = members;
            modelOut->headerValue(QStringLiteral("validation")) = record(s);
            completeModel(modelOut, made(s));
        };
        // The fitted matrix keeps the training metadata and adds columns for each response
        // (<name>_fitted, and <name>_cv only when cross-validation ran). It also adds T2, Q, flag
        // and LV<a>_score for every size a up to amax. It has one row per training spectrum and no
        // wavelengths.
        auto writeFitted = [&](const Matrix &fitted) {
            const State &s = calibrate();
            const Pls::Model &model = s.model;
            const PlsFit::Calibration &cal = s.cal;
            const int chosen = s.chosen;
            fitted->setWavelengths(0);
            fitted->setSamples(n);
            MetadataTable &table = fitted->metadata();
            table.assign(training->metadata());
            // predicted is only scratch for model.apply. The fitted columns take cal.fitted at the
            // chosen size, while t2 and q come from the chosen model one spectrum at a time.
            std::vector<double> t2(n), q(n), predicted(m);
            sweepOf(training, &y)([&](quint64 first, quint64 count, const float *rows, const double *) {
                for (quint64 i = 0; i < count; ++i)
                    model.apply(rows + i * d, 1, predicted.data(), &t2[first + i], &q[first + i]);
            });
            for (quint64 k = 0; k < m; ++k) {
                const int fittedColumn = table.columnIndex(responses.at(int(k)) + QStringLiteral("_fitted"));
                const int cvColumn = cal.crossValidated.empty()
                    ? -1
                    : table.columnIndex(responses.at(int(k)) + QStringLiteral("_cv"));
                for (quint64 r = 0; r < n; ++r) {
                    // cal.fitted and cal.crossValidated are indexed [size − 1][sample * m +
                    // response].
                    table.value(int(r), fittedColumn) = cal.fitted[size_t(chosen - 1)][r * m + k];
                    if (cvColumn >= 0)
                        table.value(int(r), cvColumn) = cal.crossValidated[size_t(chosen - 1)][r * m + k];
                }
            }
            const int t2Column = table.columnIndex(QStringLiteral("T2"));
            const int qColumn = table.columnIndex(QStringLiteral("Q"));
            const int flagColumn = table.columnIndex(QStringLiteral("flag"));
            for (quint64 r = 0; r < n; ++r) {
                table.value(int(r), t2Column) = t2[r];
                table.value(int(r), qColumn) = q[r];
                table.value(int(r), flagColumn) = PcaDiagnostics::flag(model.limits, t2[r], q[r], false);
            }
            // The X scores of every component found (a component's scores
            // do not depend on how many follow it).
            std::vector<int> scoreColumns;
            for (int a = 1; a <= cal.amax; ++a)
                scoreColumns.push_back(table.columnIndex(QStringLiteral("LV%1_score").arg(a)));
            // Score t_a is the centred spectrum times column a of R, which is stored contiguously
            // at R[a·d, (a+1)·d). For example, component 2's scores use R[d..2d).
            sweepOf(training, &y)([&](quint64 first, quint64 count, const float *rows, const double *) {
                for (quint64 i = 0; i < count; ++i) {
                    for (int a = 0; a < cal.amax; ++a) {
                        double t = 0;
                        const double *r = cal.components.R.data() + size_t(a) * d;
                        for (quint64 j = 0; j < d; ++j)
                            t += (double(rows[i * d + j]) - cal.all.xMean[j]) * r[j];
                        table.value(int(first + i), scoreColumns[size_t(a)]) = t;
                    }
                }
            });
            completeFitted(fitted, made(s));
        };
        // Writes one row per size from 1 to amax, with no wavelengths. Each row holds cumulative
        // explained X and Y, and per response the calibration fit (RMSEC, R2). It also holds the
        // cross-validated fit (RMSECV, Q2, bias) when folds were used, and the test fit (RMSEP,
        // SEP, bias, R2) when there is a test set.
        auto writeValidation = [&](const Matrix &validation) {
            const State &s = calibrate();
            const PlsFit::Calibration &cal = s.cal;
            const int amax = cal.amax;
            const std::vector<std::vector<double>> &testPredicted = s.testPredicted;
            validation->setWavelengths(0);
            validation->setSamples(quint64(amax));
            MetadataTable &rows = validation->metadata();
            double xCumulative = 0, yCumulative = 0;
            for (int a = 1; a <= amax; ++a) {
                const int row = a - 1;
                // The explained fractions are summed over sizes and reported as percentages. For
                // example, xExplained {0.6, 0.25} gives 60 and then 85.
                xCumulative += cal.components.xExplained[size_t(row)];
                yCumulative += cal.components.yExplained[size_t(row)];
                rows.value(row, QStringLiteral("components")) = a;
                rows.value(row, QStringLiteral("x_explained_percent")) = 100 * xCumulative;
                rows.value(row, QStringLiteral("y_explained_percent")) = 100 * yCumulative;
                for (quint64 k = 0; k < m; ++k) {
                    const QString name = responses.at(int(k));
                    // The interleaved n × m values are split into one measured vector and one
                    // predicted vector per response before Pls::fitOf compares them.
                    std::vector<double> measured(n), values(n);
                    for (quint64 r = 0; r < n; ++r) {
                        measured[r] = y[r * m + k];
                        values[r] = cal.fitted[size_t(row)][r * m + k];
                    }
                    const Pls::Fit fit = Pls::fitOf(measured, values);
                    rows.value(row, QStringLiteral("rmsec_") + name) = fit.rmse;
                    rows.value(row, QStringLiteral("r2_") + name) = fit.r2;
                    if (!cal.crossValidated.empty()) {
                        for (quint64 r = 0; r < n; ++r)
                            values[r] = cal.crossValidated[size_t(row)][r * m + k];
                        const Pls::Fit cv = Pls::fitOf(measured, values);
                        rows.value(row, QStringLiteral("rmsecv_") + name) = cv.rmse;
                        rows.value(row, QStringLiteral("q2_") + name) = cv.r2;
                        rows.value(row, QStringLiteral("bias_cv_") + name) = cv.bias;
                    }
                    if (test) {
                        const quint64 nt = test->samples();
                        std::vector<double> tm(nt), tp(nt);
                        for (quint64 r = 0; r < nt; ++r) {
                            tm[r] = testY[r * m + k];
                            tp[r] = testPredicted[size_t(row)][r * m + k];
                        }
                        const Pls::Fit fit = Pls::fitOf(tm, tp);
                        rows.value(row, QStringLiteral("rmsep_") + name) = fit.rmse;
                        rows.value(row, QStringLiteral("sep_") + name) = fit.sep;
                        rows.value(row, QStringLiteral("bias_test_") + name) = fit.bias;
                        rows.value(row, QStringLiteral("r2_test_") + name) = fit.r2;
                    }
                }
                if (!cal.cvStandardError.empty())
                    rows.value(row, QStringLiteral("cv_standard_error")) = cal.cvStandardError[size_t(row)];
            }
            validation->headerValue(QStringLiteral("validation")) = record(s);
            // Interval PLS runs by count when intervals > 0, and otherwise by width.
            // intervalsOfWidth derives the column ranges from the wavelength axis. Progress runs
            // from 0.9 towards 0.99.
            if (parameters.intervals > 0 || parameters.intervalWidth != 0) {
                const float *axis = training->calibration();
                const auto progress = [this](double done) {
                    setComputationProgress(0.9 + 0.09 * done);
                    processEvents(false);
                };
                const PlsFit::Intervals found =
                    parameters.intervals > 0
                        ? PlsFit::intervals(sweepOf(training, &y), n, d, m, options, parameters.intervals, progress)
                        : PlsFit::intervals(sweepOf(training, &y), n, d, m, options,
                                            PlsFit::intervalsOfWidth(axis, d, parameters.intervalWidth), progress);
                // Interval bounds are inclusive column indices, reported as their wavelengths.
                auto span = [&](const std::pair<quint64, quint64> &bounds) {
                    return QVariantList{double(axis[bounds.first]), double(axis[bounds.second])};
                };
                QVariantList bounds, errors, sizes, selected;
                for (size_t i = 0; i < found.bounds.size(); ++i) {
                    bounds.append(QVariant(span(found.bounds[i])));
                    errors.append(found.rmsecv[i]);
                    sizes.append(found.components[i]);
                }
                // The chosen intervals' columns in wavelength order.
                std::vector<int> chosen = found.selected;
                // The chosen intervals are sorted into wavelength order so their columns rise,
                // which rangesOf needs in order to merge neighbours. The order of choice itself is
                // kept separately below.
                std::sort(chosen.begin(), chosen.end());
                std::vector<quint64> columns;
                // Bounds are inclusive, so adjacent intervals merge into one span. For example,
                // chosen intervals [0,9] and [10,19] give columns 0..19 and a single range.
                for (int i : chosen)
                    for (quint64 j = found.bounds[size_t(i)].first; j <= found.bounds[size_t(i)].second; ++j)
                        columns.push_back(j);
                const QPair<QVariantList, QString> joined = rangesOf(columns, axis);
                selected = joined.first;
                QVariantList order;
                // Interval numbers are reported starting from 1.
                for (int i : found.selected)
                    order.append(i + 1);
                QVariantMap record{{QStringLiteral("count"), int(found.bounds.size())},
                                   {QStringLiteral("bounds"), bounds},
                                   {QStringLiteral("rmsecv"), errors},
                                   {QStringLiteral("components"), sizes},
                                   {QStringLiteral("order_of_choice"), order},
                                   {QStringLiteral("selected"), selected},
                                   {QStringLiteral("selected_rmsecv"), found.selectedRmsecv},
                                   {QStringLiteral("selected_components"), found.selectedComponents},
                                   {QStringLiteral("range"), joined.second}};
                // The width is recorded only when intervals were cut by width.
                if (parameters.intervalWidth != 0)
                    record.insert(QStringLiteral("width"), parameters.intervalWidth);
                validation->headerValue(IntervalsKey) = record;
            }
            // Keeps every wavelength whose VIP in the chosen model reaches the threshold, and
            // throws if none does. The throw ends run before any output is emitted. For example, a
            // threshold of 1 with VIP {0.4, 1.2, 1.0, 0.9, 1.5} keeps columns {1, 2, 4}, which
            // give two spans.
            if (vip > 0) {
                std::vector<quint64> columns;
                for (quint64 j = 0; j < d; ++j)
                    if (s.model.vip[j] >= vip)
                        columns.push_back(j);
                if (columns.empty())
                    throw std::invalid_argument(
                        QStringLiteral("no wavelength has a VIP of %1 or more").arg(vip).toStdString());
                // The kept columns are cross-validated on their own. They rise by construction, as
                // rangesOf needs.
                const auto [error, size] = PlsFit::crossValidatedError(sweepOf(training, &y), n, d, m, options, columns);
                const QPair<QVariantList, QString> joined = rangesOf(columns, training->calibration());
                validation->headerValue(SelectKey) =
                    QVariantMap{{QStringLiteral("method"), QStringLiteral("vip")},
                                {QStringLiteral("threshold"), vip},
                                {QStringLiteral("kept"), double(columns.size())},
                                {QStringLiteral("of"), double(d)},
                                {QStringLiteral("selected"), joined.first},
                                {QStringLiteral("range"), joined.second},
                                {QStringLiteral("rmsecv"), error},
                                {QStringLiteral("components"), size}};
            }
            completeValidation(validation, made(s));
        };
        // Each output has its own cache entry, told apart by the key suffix. All three writers
        // share calibrate's State. Nothing is emitted until all three exist, so a failure in any
        // writer sends no output.
        const Matrix modelResult = cache()->getOrCreate(sources, key + QStringLiteral(";model"), writeModel);
        const Matrix fittedResult = cache()->getOrCreate(sources, key + QStringLiteral(";fitted"), writeFitted);
        const Matrix validationResult =
            cache()->getOrCreate(sources, key + QStringLiteral(";validation"), writeValidation);
        setComputationProgress(1.0);
        Q_EMIT outputModel(modelResult);
        Q_EMIT outputData(fittedResult);
        Q_EMIT outputValidation(validationResult);
    } catch (ComputationAborted *aborted) {
        delete aborted;
    } catch (const AlgorithmOperationStopped &) {
    } catch (std::exception *e) {
        // Exceptions thrown by pointer are described through DataFile and then deleted. Those
        // thrown by value report their what() text.
        Q_EMIT error(prefix + DataFile::describe(*e));
        delete e;
    } catch (const std::exception &e) {
        Q_EMIT error(prefix + QString::fromUtf8(e.what()));
    } catch (...) {
        Q_EMIT error(prefix + QStringLiteral("unknown error"));
    }
}

PLSPredictNode::PLSPredictNode() = default;

PLSPredictNode::~PLSPredictNode()
{
    finishRuns();
}

// The model and data groups come from shared helpers. The data group gets this node's single
// output port.
QVector<libsgraph::PortGroup> PLSPredictNode::portGroups()
{
    libsgraph::PortGroup model = modelGroup(QStringLiteral("A PLS model, from the PLS Calibrate node."));
    libsgraph::PortGroup data = dataGroup(QStringLiteral("Spectra on the model's wavelengths, treated as its were."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Predictions output"),
                                    QStringLiteral("Predicted responses, T2, Q, flag and extrapolated.")));
    return {model, data};
}

// Reads the "pls" header member written by the calibrate node. A damaged model is rethrown as
// runtime_error with its message. The wavelength count and calibration must match the spectra,
// because the coefficients are applied column by column.
Pls::Model PLSPredictNode::plsModelFor(const Matrix &modelData, const Matrix &data) const
{
    Pls::Model model;
    try {
        model = Pls::Model::fromVariant(modelData->header().value(QStringLiteral("pls")));
    } catch (const Pls::DamagedModel &e) {
        throw std::runtime_error(QStringLiteral("The PLS model is damaged: %1.").arg(QString::fromUtf8(e.what())).toStdString());
    }
    if (model.wavelengths() != data->wavelengths())
        throw std::runtime_error(QStringLiteral("The model has %1 wavelengths, the spectra %2.")
                                     .arg(model.wavelengths())
                                     .arg(data->wavelengths())
                                     .toStdString());
    CalibrationMatch::require(modelData, data);
    return model;
}

// Applies the model block by block, to count rows at once. For each row, visit gets the row index,
// the m predictions, T2 and Q. Progress reaches 0.95 at the last block.
void PLSPredictNode::predictEach(const Pls::Model &model, const Matrix &data,
                                 const std::function<void(int, const double *, double, double)> &visit)
{
    const quint64 n = data->samples(), d = data->wavelengths(), m = quint64(model.responseCount());
    const quint64 block = PcaBlocks::rowsPerBlock(std::max<quint64>(d, 1));
    std::vector<double> predicted, t2, q;
    for (quint64 first = 0; first < n; first += block) {
        const quint64 count = std::min(block, n - first);
        const ScopedMapping rows(data, 0, first, count * d);
        requireFinite(data, rows.data(), first, count, d);
        // The buffers are resized every block, because the last block can be shorter.
        predicted.resize(count * m);
        t2.resize(count);
        q.resize(count);
        model.apply(rows.data(), count, predicted.data(), t2.data(), q.data());
        for (quint64 i = 0; i < count; ++i)
            visit(int(first + i), predicted.data() + i * m, t2[i], q[i]);
        // max(n, 1) avoids division by zero, although with no spectra the loop never runs.
        setComputationProgress(0.95 * double(first + count) / double(std::max<quint64>(n, 1)));
        processEvents(false);
    }
}

// The output keeps the spectra's metadata and adds <response>_predicted, T2, Q, flag and
// extrapolated. It is cached under "PLSPredict" for this model and these spectra.
void PLSPredictNode::compute(const Matrix &modelData, const Matrix &data)
{
    const Pls::Model model = plsModelFor(modelData, data);
    const quint64 n = data->samples(), m = quint64(model.responseCount());
    const Matrix result = cache()->getOrCreate(QVector<Matrix>{modelData, data}, QStringLiteral("PLSPredict"), [&](Matrix out) {
        out->setWavelengths(0);
        out->setSamples(n);
        MetadataTable &table = out->metadata();
        table.assign(data->metadata());
        std::vector<int> columns;
        for (const QString &name : qAsConst(model.responses))
            columns.push_back(table.columnIndex(name + QStringLiteral("_predicted")));
        const int t2Column = table.columnIndex(QStringLiteral("T2"));
        const int qColumn = table.columnIndex(QStringLiteral("Q"));
        const int flagColumn = table.columnIndex(QStringLiteral("flag"));
        const int outsideColumn = table.columnIndex(QStringLiteral("extrapolated"));
        predictEach(model, data, [&](int r, const double *predicted, double t2, double q) {
            for (quint64 k = 0; k < m; ++k)
                table.value(r, columns[k]) = predicted[k];
            table.value(r, t2Column) = t2;
            table.value(r, qColumn) = q;
            // The flag is derived from the model's T2/Q limits. Any non-empty flag marks the row
            // as extrapolated.
            const QString flag = PcaDiagnostics::flag(model.limits, t2, q, true);
            table.value(r, flagColumn) = flag;
            // A prediction from a spectrum unlike the training ones is an
            // extrapolation of the model.
            table.value(r, outsideColumn) = flag.isEmpty() ? QString() : QStringLiteral("yes");
        });
    });
    // Set only after the cached result exists, so 1.0 also covers a result taken from the cache.
    setComputationProgress(1.0);
    Q_EMIT output(result);
}
