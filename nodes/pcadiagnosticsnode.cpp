// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/pcadiagnosticsnode.h"

#include "data/calibrationmatch.h"
#include "data/matrixcache.h"

#include <stdexcept>

PCADiagnosticsNode::PCADiagnosticsNode() = default;

PCADiagnosticsNode::~PCADiagnosticsNode()
{
    finishRuns();
}

QVector<libsgraph::PortGroup> PCADiagnosticsNode::portGroups()
{
    libsgraph::PortGroup model = modelGroup(QStringLiteral("A model with limits, from the PCA Limits node."));
    libsgraph::PortGroup data = dataGroup(QStringLiteral("Spectra to judge against the model."));
    data.outputs = QStringList{QStringLiteral("2output(Matrix)")};
    data.outputInfo.insert(QStringLiteral("output"),
                           portInfo(QStringLiteral("Judged data output"),
                                    QStringLiteral("The spectra with T2, Q and a flag in metadata.")));
    return {model, data};
}

// The checks run in order: limits must be present and undamaged, the model, the spectra and the
// limits' mean must have the same wavelength count, the model must have enough loadings, and the
// calibrations must match. Each failure throws its own message before any work begins.
void PCADiagnosticsNode::compute(const Matrix &model, const Matrix &data)
{
    std::optional<PcaDiagnostics::Limits> limits;
    // A member that is present but damaged throws DamagedLimits, rethrown with its message. No
    // member at all gives an empty optional, which is reported below.
    try {
        limits = PcaDiagnostics::Limits::fromVariant(model->header().value(QStringLiteral("diagnostics")));
        if (limits)
            limits->requireFits(model->samples(), model->wavelengths());
    } catch (const PcaDiagnostics::DamagedLimits &e) {
        throw std::runtime_error(QStringLiteral("The model's outlier limits are damaged (%1).")
                                     .arg(QString::fromUtf8(e.what()))
                                     .toStdString());
    }
    if (!limits)
        throw std::runtime_error("The model carries no limits; fit them with the PCA Limits node first.");
    const quint64 d = data->wavelengths();
    // For example, a model of 200 wavelengths stops here against spectra of 201, even when its
    // limits would fit.
    if (model->wavelengths() != d || limits->mean.size() != d)
        throw std::runtime_error(QStringLiteral("The model has %1 wavelengths, the spectra %2.")
                                     .arg(model->wavelengths())
                                     .arg(d)
                                     .toStdString());
    // distances reads limits->components loadings rows, so the model needs at least that many.
    if (model->samples() < quint64(limits->components))
        throw std::runtime_error("The model has fewer loadings than its limits need.");
    CalibrationMatch::require(model, data);

    // The key holds no parameters, only the two inputs and the name, so the same model and spectra
    // always find the same judged result.
    const Matrix judged = cache()->getOrCreate(QVector<Matrix>{model, data}, QStringLiteral("PCADiagnostics"),
                                               [&](Matrix out) {
                                                   std::vector<double> t2, q;
                                                   // 0.0 and 0.7 bound this pass's share of the
                                                   // progress, which is set to 1.0 below.
                                                   distances(data, model, limits->components, limits->mean,
                                                             limits->variances, &t2, &q, 0.0, 0.7);
                                                   writeJudged(data, out, t2, q, *limits, true);
                                               });
    setComputationProgress(1.0);
    Q_EMIT output(judged);
}
