// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "nodes/modeldatanode.h"
#include "classification/plsda.h"
#include "nodes/plscalibratenode.h"

#include <mutex>

// "PLS-DA Train": PLS Calibrate of the indicators of a class column (see
// PlsDa): its ports, outputs and parameters less "responses" and "scale_y",
// and "class_column" and "rule" ("largest" or "bayes"). The model carries the
// header member "plsda" (the classes in the order of the model's responses,
// the rule and its thresholds); the fitted output the spectra's metadata,
// "CLASS_membership" per class and "assigned", with cross-validation
// "CLASS_cv_membership" and "assigned_cv", then "T2", "Q", "flag" and the
// scores; the validation
// the share of spectra assigned to another class than their own:
// "misassigned_calibration", "misassigned_cv", "misassigned_test".
class PLSDATrainNode : public PLSCalibrateNode
{
    Q_OBJECT

public:
    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

protected:
    QStringList responsesFor(const Parameters &parameters, const Matrix &training) const override;
    std::vector<double> valuesOf(const Matrix &data, const QStringList &responses, const QString &which) const override;
    QString title() const override { return QStringLiteral("PLS-DA Train"); }
    QString keyPrefix() const override;
    void completeModel(const Matrix &model, const Calibrated &made) override;
    void completeFitted(const Matrix &fitted, const Calibrated &made) override;
    void completeValidation(const Matrix &validation, const Calibrated &made) override;
    std::function<void()> runFor(const Matrix &training, const Matrix &test) override;

private:
    // The classes, rule and (Bayes) thresholds of a model of that many
    // components, fitted on its training memberships.
    PlsDa::Model modelOf(const Calibrated &made, int components) const;

    struct Own
    {
        QString classColumn;
        QString rule = QStringLiteral("largest");
    };
    Own m_own; // under m_mutex
    Own m_run; // the running computation's (runs never overlap)
};

// "PLS-DA Classify": the memberships of a PLS-DA model (from PLS-DA Train, on
// "1inputModel(Matrix)") for the spectra on "1inputData(Matrix)", on
// "2output(Matrix)": their metadata, "CLASS_membership" per class,
// "assigned" by the model's rule, then "T2", "Q" and "flag" of the X part.
// Cached.
class PLSDAClassifyNode : public PLSPredictNode
{
    Q_OBJECT

public:
    PLSDAClassifyNode();
    ~PLSDAClassifyNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in PLS-DA Classify: "); }
};
