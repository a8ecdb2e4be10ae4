// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "nodes/trainingtestnode.h"

#include <mutex>

// "PCA Validation": how many components a PCA model of the spectra on
// "1input(Matrix)" should keep (see PcaValidation): the residual variance of
// models of 1 ... N components on those spectra (calibration), under K-fold
// element-wise cross-validation, and on the test spectra of
// "1inputTest(Matrix)". Publishes on "2outputValidation(Matrix)" a dataset of
// one row per number of components (no wavelengths) whose metadata hold the
// curves, with the suggested number and the rule in the header member
// "validation". Parameters: "validation" ("cross-validation", "test set" or
// "both"), "folds", "split" ("venetian", "contiguous", "random"), "seed" (of
// the random split) and "components" (N at most). Progress is reported per
// fold; cached under "PCAValidation".
class PCAValidationNode : public TrainingTestNode
{
    Q_OBJECT

public:
    PCAValidationNode();
    ~PCAValidationNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputValidation(Matrix m);

private:
    struct Parameters
    {
        QString validation = QStringLiteral("cross-validation");
        int folds = 10;
        QString split = QStringLiteral("venetian");
        int seed = 0;
        int components = 20;
    };
    bool testNeeded() const override;
    std::function<void()> runFor(const Matrix &training, const Matrix &test) override;
    void run(const Matrix &training, const Matrix &test, const Parameters &parameters);

    Parameters m_parameters;
};
