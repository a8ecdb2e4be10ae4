// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/modeldatanode.h"
#include "diagnostics/pcadiagnostics.h"

#include <QVector>

#include <mutex>

// "PCA Limits": fits the outlier diagnostics of a PCA model on its training
// spectra. Takes the loadings of "Calculate PCA" on "1inputModel(Matrix)" and
// the spectra it was trained on on "1inputData(Matrix)" (its scored data
// will do), and publishes the model with its limits (the loadings with the
// header member "diagnostics", see PcaDiagnostics::Limits) on
// "2outputModel(Matrix)" and the spectra with "T2", "Q" and "flag" added on
// "2outputData(Matrix)".
//
// Parameters: "components" (A, the components the model keeps), "confidence"
// (the levels, e.g. "0.95, 0.99"; the first one flags), "method"
// ("classic", "data-driven" or "robust": the cut-offs of ROBPCA's outlier
// map) and "estimation" ("classic" or "robust": how data-driven limits
// estimate their parameters). Both results are cached under keys that carry
// them. A model of Calculate PCA's robust form is centred on its robust
// centre, and keeps at most its robust components.
class PCALimitsNode : public ModelDataNode
{
    Q_OBJECT

public:
    PCALimitsNode();
    ~PCALimitsNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputModel(Matrix m);
    void outputData(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in PCA Limits: "); }

private:
    std::mutex m_parametersMutex;
    int m_components = 5;
    QString m_confidence = QStringLiteral("0.95, 0.99");
    QString m_method = QStringLiteral("classic");
    QString m_estimation = QStringLiteral("classic");
};
