// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "nodes/trainingtestnode.h"
#include "nodes/modeldatanode.h"

#include <mutex>

// "PLS Calibrate": a PLS regression of responses (metadata columns) on the
// spectra of "1input(Matrix)" by SIMPLS (see PlsFit), with K-fold
// cross-validation and, with the parameter "test" "yes", a test set on
// "1inputTest(Matrix)" (treated alike, with the same response columns).
// Publishes the model on "2outputModel(Matrix)" (one row of coefficients
// per response on the spectra's wavelengths; the whole model in the header
// member "pls"), the spectra's metadata with fitted and cross-validated
// responses, T2, Q and flag on "2outputData(Matrix)", and one row per number
// of components with RMSEC, R², RMSECV, Q², bias (and the test set's RMSEP,
// SEP, bias and R²) on "2outputValidation(Matrix)".
//
// Parameters: "responses" (comma separated columns), "components" (0: the
// suggested number), "max_components", "folds" (0: none), "split", "seed",
// "scale_y" ("no" or "yes"), "confidence" (the limits' levels) and "test".
// Cached; progress over the passes and the folds; stoppable.
class PLSCalibrateNode : public TrainingTestNode
{
    Q_OBJECT

public:
    PLSCalibrateNode();
    ~PLSCalibrateNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;
    void valueChanged(QString key, QVariant value) override;

Q_SIGNALS:
    void outputModel(Matrix m);
    void outputData(Matrix m);
    void outputValidation(Matrix m);

private:
    struct Parameters
    {
        QString responses;
        int components = 0;
        int maxComponents = 20;
        int folds = 10;
        QString split = QStringLiteral("venetian");
        int seed = 0;
        QString scaleY = QStringLiteral("no");
        QString confidence = QStringLiteral("0.95, 0.99");
        QString test = QStringLiteral("no");
    };

    bool testNeeded() const override;
    std::function<void()> runFor(const Matrix &training, const Matrix &test) override;
    void run(const Matrix &training, const Matrix &test, const Parameters &parameters);

    Parameters m_parameters;
};

// "PLS Predict": the responses of a PLS model (from PLS Calibrate, on
// "1inputModel(Matrix)") for the spectra on "1inputData(Matrix)" (on the
// model's wavelengths, treated as its were), with T2, Q, flag and
// "extrapolated" ("yes" for a flagged spectrum), on "2output(Matrix)".
// Cached.

class PLSPredictNode : public ModelDataNode
{
    Q_OBJECT

public:
    PLSPredictNode();
    ~PLSPredictNode() override;

    QVector<libsgraph::PortGroup> portGroups() override;

Q_SIGNALS:
    void output(Matrix m);

protected:
    void compute(const Matrix &model, const Matrix &data) override;
    QString errorPrefix() const override { return QStringLiteral("Error in PLS Predict: "); }
};
