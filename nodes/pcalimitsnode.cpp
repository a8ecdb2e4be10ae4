// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcalimitsnode.h"

#include "data/calibrationmatch.h"
#include "data/matrixcache.h"
#include "data/scopedmapping.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <stdexcept>

// Stage timings go out through qCDebug on this category, so they only show when debug output is
// enabled for "chemtk.limits".
Q_LOGGING_CATEGORY(lcLimits, "chemtk.limits", QtInfoMsg)

namespace {

// The same keys name the form's properties in portGroups and select the field in valueChanged, so
// a change from the form lands in the matching member.
const QString ComponentsKey = QStringLiteral("components");
const QString ConfidenceKey = QStringLiteral("confidence");
const QString MethodKey = QStringLiteral("method");
const QString EstimationKey = QStringLiteral("estimation");
const QString DiagnosticsMember = QStringLiteral("diagnostics");

// Levels are written with 17 significant digits, enough to tell any two doubles apart, so two
// level lists that differ at all give different cache keys. For example, 0.95 is written as
// 0.94999999999999996, and the parts are joined by commas without spaces.
QString levelsText(const QVector<double> &levels)
{
    QStringList parts;
    for (double level : levels)
        parts << QString::number(level, 'g', 17);
    return parts.join(QLatin1Char(','));
}

} // namespace

PCALimitsNode::PCALimitsNode() = default;

PCALimitsNode::~PCALimitsNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PCALimitsNode::portGroups()
{
    libsgraph::PortGroup parameters;
    {
        // The same mutex guards the writes in valueChanged and the snapshot in compute, so the
        // form never reads a QString while another thread is assigning it.
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        // The form offers 1 to 100, but compute clamps again against the model and the spectra.
        parameters.properties.append(intProperty(ComponentsKey, QStringLiteral("PCs in the model"), m_components, 1, 100));
        parameters.properties.append(textProperty(ConfidenceKey, QStringLiteral("Confidence levels"), m_confidence));
        parameters.properties.append(textProperty(MethodKey, QStringLiteral("Limits"), m_method,
                                                  {QStringLiteral("classic"), QStringLiteral("data-driven"),
                                                   QStringLiteral("robust")}));
        parameters.properties.append(textProperty(EstimationKey, QStringLiteral("Data-driven estimation"),
                                                  m_estimation, {QStringLiteral("classic"), QStringLiteral("robust")}));
    }
    libsgraph::PortGroup model = modelGroup(QStringLiteral("Loadings output from the Calculate PCA node."));
    model.outputs = QStringList{QStringLiteral("2outputModel(Matrix)")};
    model.outputInfo.insert(QStringLiteral("outputModel"),
                            portInfo(QStringLiteral("Model output"),
                                     QStringLiteral("The loadings with the limits of T2 and Q.")));
    libsgraph::PortGroup data =
        dataGroup(QStringLiteral("The spectra the model was trained on (its scored data will do)."));
    data.outputs = QStringList{QStringLiteral("2outputData(Matrix)")};
    data.outputInfo.insert(QStringLiteral("outputData"),
                           portInfo(QStringLiteral("Judged data output"),
                                    QStringLiteral("The spectra with T2, Q and a flag in metadata.")));
    return {parameters, model, data};
}

void PCALimitsNode::valueChanged(QString key, QVariant value)
{
    QVariant old;
    {
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        // Each branch keeps the old value under the lock for the signal below.
        if (key == ComponentsKey) {
            old = m_components;
            m_components = value.toInt();
        } else if (key == ConfidenceKey) {
            old = m_confidence;
            m_confidence = value.toString();
        } else if (key == MethodKey) {
            old = m_method;
            m_method = value.toString();
        } else if (key == EstimationKey) {
            old = m_estimation;
            m_estimation = value.toString();
        } else {
            // An unknown key changes nothing and sends no signal.
            return;
        }
    }
    // The signal is sent after the lock is released.
    if (emitValueChanges())
        Q_EMIT valuesChanged(key, old, value);
}

void PCALimitsNode::compute(const Matrix &model, const Matrix &data)
{
    int components;
    QString confidence, methodText, estimation;
    {
        // The parameters are copied once, so a change during the run cannot mix old and new values
        // within one computation.
        std::lock_guard<std::mutex> lock(m_parametersMutex);
        components = m_components;
        confidence = m_confidence;
        methodText = m_method;
        estimation = m_estimation;
    }
    // The estimation is checked even when the method is not data-driven, where it has no effect.
    if (estimation != QLatin1String("classic") && estimation != QLatin1String("robust"))
        throw std::runtime_error(QStringLiteral("\"%1\" is not an estimation: \"classic\" or \"robust\".")
                                     .arg(estimation)
                                     .toStdString());
    const QVector<double> levels = PcaDiagnostics::parseLevels(confidence);
    // parseLevels returns an empty list when the text does not parse, and that case is reported
    // with an example of valid input.
    if (levels.isEmpty())
        throw std::runtime_error(QStringLiteral("\"%1\" is not a list of confidence levels between 0 and 1, "
                                                "such as \"0.95, 0.99\".")
                                     .arg(confidence)
                                     .toStdString());
    const std::optional<PcaDiagnostics::Method> method = PcaDiagnostics::methodFromName(methodText);
    if (!method)
        throw std::runtime_error(QStringLiteral("\"%1\" is not a kind of limits: \"classic\", \"data-driven\" or "
                                                "\"robust\".")
                                     .arg(methodText)
                                     .toStdString());
    const std::vector<double> eigenvalues = eigenvaluesOf(model);
    if (model->wavelengths() != data->wavelengths())
        throw std::runtime_error(QStringLiteral("The model has %1 wavelengths, the spectra %2.")
                                     .arg(model->wavelengths())
                                     .arg(data->wavelengths())
                                     .toStdString());
    CalibrationMatch::require(model, data);
    const quint64 n = data->samples();
    // At most the components the model computed (its loadings), whatever
    // eigenvalues it keeps beyond them.
    int a = std::min<int>(std::max(components, 1),
                          int(std::min<quint64>({quint64(eigenvalues.size()), model->samples(), n > 0 ? n - 1 : 0})));
    // For example, with 5 components asked, 200 eigenvalues, 5 loadings and n = 4 spectra, a =
    // min(5, min(200, 5, 3)) = 3. With a single spectrum, the bound n − 1 is 0 and the run stops
    // here.
    if (a < 1)
        throw std::runtime_error("Limits need a model of at least one component and more training spectra "
                                 "than components.");
    // The message names whichever bound cut a. Spectra are checked first, as a + 1 == n. Loadings
    // come next, as a equals the model's samples while more eigenvalues exist. Otherwise the bound
    // is the eigenvalue count.
    if (a < components) {
        // n centred spectra span at most n - 1 directions.
        if (quint64(a) + 1 == n)
            Q_EMIT info(QStringLiteral("%1 spectra allow at most %2 component%3; using %2")
                            .arg(n)
                            .arg(a)
                            .arg(a == 1 ? QString() : QStringLiteral("s")));
        else if (quint64(a) == model->samples() && model->samples() < quint64(eigenvalues.size()))
            Q_EMIT info(QStringLiteral("the model has %1 computed components; using %1").arg(a));
        else
            Q_EMIT info(QStringLiteral("the model has %1 components (one per wavelength); using %1").arg(a));
    }
    // Nor more than their numerical rank: a component whose variance is
    // rounding (below 1e-10 of the total, where a residual counts as none)
    // would divide T2 by nothing.
    double total = 0;
    // Negative eigenvalues are left out of the total.
    for (double value : eigenvalues)
        total += std::max(0.0, value);
    int rank = 0;
    // Counting stops at the first eigenvalue at or below the threshold. For example, with {4, 1,
    // 1e-12} the total is about 5, the threshold is about 5e-10, and the rank is 2.
    while (rank < int(eigenvalues.size()) && eigenvalues[size_t(rank)] > 1e-10 * total)
        ++rank;
    // Index rank is valid in the message because a > rank and a is at most the eigenvalue count. A
    // rank of 0 leaves a unchanged.
    if (rank >= 1 && a > rank) {
        Q_EMIT info(QStringLiteral("the spectra span %1 direction%2 above rounding (component %3 has %4 of the total "
                                   "variance); using %1 component%2")
                        .arg(rank)
                        .arg(rank == 1 ? QString() : QStringLiteral("s"))
                        .arg(rank + 1)
                        .arg(std::max(0.0, eigenvalues[size_t(rank)]) / total, 0, 'g', 2));
        a = rank;
    }

    // A robust model is centred on its robust centre, and only its first
    // components are robust.
    const QVariantMap robust = model->header().value(QStringLiteral("robust")).toMap();
    std::vector<double> centre;
    // An empty "robust" map leaves centre empty, and fitLimits then uses the spectra's mean.
    if (!robust.isEmpty()) {
        for (const QVariant &value : robust.value(QStringLiteral("center")).toList())
            centre.push_back(value.toDouble());
        if (centre.size() != model->wavelengths())
            throw std::runtime_error("The robust model is damaged: its centre does not have a value per wavelength.");
        // A missing or zero count reads as 0 and leaves a as it is.
        const int robustComponents = robust.value(QStringLiteral("components")).toInt();
        if (robustComponents >= 1 && a > robustComponents) {
            Q_EMIT info(QStringLiteral("the model has %1 robust component%2; using %1")
                            .arg(robustComponents)
                            .arg(robustComponents == 1 ? QString() : QStringLiteral("s")));
            a = robustComponents;
        }
    }
    // "residuals": the model keeps the training residuals' spread too (models
    // stored without it are made again).
    QString key = QStringLiteral("A=%1;levels=%2;method=%3;residuals").arg(a).arg(levelsText(levels), methodText);
    // Estimation enters the key only for data-driven limits, so changing it under another method
    // finds the same cached results.
    if (estimation == QLatin1String("robust") && *method == PcaDiagnostics::Method::DataDriven)
        key += QStringLiteral(";estimation=robust");
    // These are filled only when fitLimits runs, and they are then reused for the judged spectra.
    std::vector<double> t2, q;
    PcaDiagnostics::Limits limits;
    // This tells a fresh fit from a cache hit on the model: after a hit, the limits are read back
    // from the stored header.
    bool fitted = false;
    QElapsedTimer timer;
    timer.start();
    // Each call logs the time since the previous stage and restarts the clock.
    auto stage = [&timer](const char *name) {
        qCDebug(lcLimits, "%s: %.3f s", name, double(timer.nsecsElapsed()) / 1e9);
        timer.restart();
    };
    auto fitLimits = [&] {
        std::vector<double> mean = centre.empty() ? meanSpectrum(data) : centre;
        stage("mean spectrum");
        setComputationProgress(0.2);
        std::vector<double> variances;
        // Because a is at least 1, a <= n − 1 holds, so n − 1 is never zero here. For example, n =
        // 10 and an eigenvalue of 2.7 give a variance of 3.0.
        for (int c = 0; c < a; ++c)
            variances.push_back(eigenvalues[size_t(c)] * double(n) / double(n - 1));
        std::vector<double> residualSquares;
        distances(data, model, a, mean, variances, &t2, &q, 0.2, 0.6, &residualSquares);
        limits = PcaDiagnostics::fit(eigenvalues, a, double(n), std::move(mean), *method, levels, t2, q,
                                     {estimation == QLatin1String("robust"), 0.01});
        // The band that contributions are read against.
        for (double &square : residualSquares)
            square = std::sqrt(square / double(n - 1));
        limits.residualDeviations = std::move(residualSquares);
        fitted = true;
        stage("T2, Q and the limits");
    };

    MatrixCache *matrixCache = cache();
    // The creator runs only when the cache misses, so fitLimits, and with it fitted, runs only
    // then.
    const Matrix withLimits =
        matrixCache->getOrCreate(QVector<Matrix>{model, data}, QStringLiteral("PCALimitsModel:") + key, [&](Matrix out) {
            fitLimits();
            // The output copies the loadings whole: shape, merged header, calibration, intensities
            // and metadata.
            const quint64 d = model->wavelengths(), k = model->samples();
            out->setWavelengths(d);
            out->setSamples(k);
            mergeHeader(out, model);
            // Empty dimensions skip the copies, and no mapping is made for zero rows.
            if (d > 0) {
                std::copy(model->calibration(), model->calibration() + d, out->calibration());
                if (k > 0) {
                    const ScopedMapping from(model, 0, 0, k * d);
                    const ScopedMapping to(out, 0, 0, k * d);
                    std::copy(from.data(), from.data() + k * d, to.data());
                }
            }
            out->metadata().assign(model->metadata());
            // The limits are stored as the header member that PCA Diagnostics reads back with
            // Limits::fromVariant.
            out->headerValue(DiagnosticsMember) = limits.toVariant();
            stage("model copied");
        });
    stage("model stored");
    processEvents(false);
    // After a model cache hit, the limits come from the stored model, and a model stored without
    // them stops the run.
    if (!fitted) {
        const std::optional<PcaDiagnostics::Limits> stored =
            PcaDiagnostics::Limits::fromVariant(withLimits->header().value(DiagnosticsMember));
        if (!stored)
            throw std::runtime_error("The cached model has no limits.");
        limits = *stored;
    }
    const Matrix judged =
        matrixCache->getOrCreate(QVector<Matrix>{model, data}, QStringLiteral("PCALimitsData:") + key, [&](Matrix out) {
            // After a hit on the model, T² and Q are computed again with the stored mean and
            // variances.
            if (!fitted)
                distances(data, model, a, limits.mean, limits.variances, &t2, &q, 0.6, 0.9);
            // false marks these as the training spectra, where PCA Diagnostics passes true for new
            // ones.
            writeJudged(data, out, t2, q, limits, false);
            stage("spectra judged");
        });
    stage("spectra stored");
    setComputationProgress(1.0);
    // The model is sent before the judged spectra, and both are sent only after progress reaches
    // 1.0.
    Q_EMIT outputModel(withLimits);
    Q_EMIT outputData(judged);
}
