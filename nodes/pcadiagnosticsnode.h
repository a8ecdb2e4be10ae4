// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/modeldatanode.h"

// "PCA Diagnostics": judges new spectra against a model with limits (the
// model output of "PCA Limits", or a chemtk model that carries them).
// Publishes the spectra with "T2", "Q" and "flag" added on "2output(Matrix)";
// T² is judged against the new-spectrum limit. Cached under "PCADiagnostics".
class PCADiagnosticsNode : public ModelDataNode
{
    Q_OBJECT

public:
    PCADiagnosticsNode();
    ~PCADiagnosticsNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;

Q_SIGNALS:
    void output(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in PCA Diagnostics: "); }
};
