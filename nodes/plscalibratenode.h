// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "nodes/trainingtestnode.h"
#include "nodes/modeldatanode.h"
#include "nodes/plsfit.h"
#include "regression/plsmodel.h"

#include <mutex>
#include <vector>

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
// "scale_y" ("no" or "yes"), "confidence" (the limits' levels), "test" and
// "intervals" (interval PLS, see PlsFit::intervals, with folds: the header
// member "intervals" of the validation output; 0, the default: none), or
// "interval_width" (interval PLS over intervals that wide in the
// wavelengths' units, see PlsFit::intervalsOfWidth; 0, the default: none) and
// "select" ("vip:T": the wavelengths whose VIP reaches T cross-validated
// alone, the header member "selection"; empty, the default: none).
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

protected:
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
        int intervals = 0;        // interval PLS over that many intervals; 0: none
        double intervalWidth = 0; // or over intervals this wide (in the wavelengths' units); 0: none
        QString select;    // "vip:T": the wavelengths of VIP ≥ T cross-validated alone; empty: none
    };

    // What a run made, for a subclass's own results beside the regression's.
    struct Calibrated
    {
        const PlsFit::Calibration &cal;
        const Pls::Model &model;
        int chosen; // the model's components
        const QStringList &responses;
        const std::vector<double> &y; // the training responses, n x m
        const Matrix &test;           // null without a test set
        const std::vector<double> &testY;
        const std::vector<std::vector<double>> &testPredicted; // per A, the test spectra's predictions
    };

    // A subclass calibrates other responses than metadata columns: their
    // names, from the parameters and the training spectra, and their values
    // (n x m) in a set of spectra ("training" or "test").
    virtual QStringList responsesFor(const Parameters &parameters, const Matrix &training) const;
    virtual std::vector<double> valuesOf(const Matrix &data, const QStringList &responses,
                                         const QString &which) const;
    // The node's name in messages, and what its cache keys begin with.
    virtual QString title() const { return QStringLiteral("PLS Calibrate"); }
    virtual QString keyPrefix() const { return QStringLiteral("PLSCalibrate"); }
    // Called as each result is made, before it is stored.
    virtual void completeModel(const Matrix &, const Calibrated &) {}
    virtual void completeFitted(const Matrix &, const Calibrated &) {}
    virtual void completeValidation(const Matrix &, const Calibrated &) {}

    Parameters parameters() const;
    void run(const Matrix &training, const Matrix &test, const Parameters &parameters);
    std::function<void()> runFor(const Matrix &training, const Matrix &test) override;

    Parameters m_parameters; // under m_mutex

private:
    bool testNeeded() const override;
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

    // The PLS model of modelData's header, checked against the spectra's
    // wavelengths; a damaged model or other wavelengths throw.
    Pls::Model plsModelFor(const Matrix &modelData, const Matrix &data) const;
    // Every spectrum of data predicted by model a block at a time, with
    // progress and stops: visit(row, its predictions, T², Q).
    void predictEach(const Pls::Model &model, const Matrix &data,
                     const std::function<void(int, const double *, double, double)> &visit);
};
