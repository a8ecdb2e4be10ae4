// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/plans.h"
#include "engine/result.h"
#include "engine/session.h"

#include "data/matrix.h"
#include "figures/plsfigures.h"
#include "regression/plsmodel.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace Engine {

// chemtk pls: responses calibrated from spectra by PLS regression (SIMPLS),
// validated for every number of components.
struct PlsOptions
{
    InputOptions input;
    QStringList responses;         // --y
    std::optional<int> components; // none: the suggested number
    ValidationOptions validation;
    bool scaleY = false;
    int intervals = 0;        // interval PLS over that many intervals (with --validate); 0: none
    double intervalWidth = 0; // or over intervals this wide, in the wavelengths' units; 0: none
    QString select;    // "vip:T": the wavelengths of VIP ≥ T cross-validated alone (with --validate)
    QString confidence = QStringLiteral("0.95, 0.99"); // of the X part's T2 and Q limits
    std::optional<QString> chain;
    FigureOptions figures;

    void check() const;
};

// The calibration: the model (with its chain), the training spectra fitted
// (and cross-validated), the validation table and, from it, the model's
// statistics at its size.
class PlsResult : public FolderResult
{
public:
    QString inputName;
    QString unit;
    quint64 spectra = 0; // the training spectra
    QStringList responses;
    std::optional<QString> chain;
    Matrix model, fitted, validation;
    Matrix fittedChain;
    Matrix test; // the test spectra as the model took them (treated), or null
    Pls::Model pls;
    QString idColumn;
    FigureOptions figureOptions;

    // The validation's record: suggested_components, rule, chosen_by, ...
    QVariantMap record() const;
    // coefficients.csv: per number of components and response the
    // coefficients over the (treated) wavelengths, then the VIP of the model.
    QByteArray coefficientsCsv() const;
    // The validation table's row of the model's size: per response its
    // statistics.
    QJsonObject statistics() const;
    // Whether the size suggested is the largest tried and the error it was
    // suggested by still falls there: more components may do better.
    bool stillFalling() const;
    // The interval PLS record (the validation's header member "intervals"),
    // empty without one.
    QVariantMap intervals() const;
    // The selection by VIP (the validation's header member "selection"),
    // empty without one.
    QVariantMap selection() const;
    // The test spectra's measured and predicted values of the first
    // response, by the model (none without a test set).
    Figures::OtherPredictions testPredictions() const;

    QJsonObject summary() const override;
    QString text() const override;
    QVector<FigureItem> figures() const override;
    void write(OutputFolder &folder) const override;
};

// What the calibration graph gives (PLS Calibrate's, or PLS-DA Train's with
// a class column in the plan): its three outputs, the fitted chain (null
// without one) and the test spectra as the model took them (treated by the
// chain; null without a test set).
struct CalibrationRun
{
    Matrix model, fitted, validation, fittedChain, test;
};
// Runs plan (its responses or class column set) with the validation, size,
// confidence and chain given, on the training spectra and a test set (or
// null). Throws Unfinished when the run does not finish.
CalibrationRun runCalibration(Session &session, Plans::PlsGraph plan, const ValidationOptions &validation,
                              std::optional<int> components, const QString &confidence,
                              const std::optional<QString> &chain, const Matrix &input, const Matrix &test);

class PlsAnalysis
{
public:
    explicit PlsAnalysis(const PlsOptions &options);
    QStringList inputs() const;
    QStringList files() const;
    PlsResult run(Session &session) const;

private:
    PlsOptions m_options;
};

} // namespace Engine
