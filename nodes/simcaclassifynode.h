// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/modeldatanode.h"

// "SIMCA Classify": judges the spectra on "1inputData(Matrix)" by every class
// model of "1inputModel(Matrix)" (the output of SIMCA Train; the spectra on
// its wavelengths). Publishes on "2output(Matrix)" the spectra's metadata
// (no intensities) with, per class, "<class>_h" (h/h0), "<class>_q" (q/q0),
// "<class>_f" and "<class>_decision" ("in", "extreme" or "out"), then
// "accepted": the classes that accept the spectrum, separated by "; ", empty
// when none does. Progress per class; cached.
class SIMCAClassifyNode : public ModelDataNode
{
    Q_OBJECT

public:
    SIMCAClassifyNode();
    ~SIMCAClassifyNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;

Q_SIGNALS:
    void output(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in SIMCA Classify: "); }
};
