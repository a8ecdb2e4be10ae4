// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"

#include <QStringList>
#include <QVariantMap>
#include <QVector>

#include <vector>

// The figures of PLS calibrations.
namespace Figures {

// Predicted against measured values of a response (the fitted and, when
// there, cross-validated columns of PLS Calibrate's fitted output), the 1:1
// line, RMSE and R² in the legend, spectra more than 2 RMSE off named (by
// idColumn, else SpectrumNames' rule).
// Spectra of another set beside the fitted ones (a test set): their
// measured and predicted values and their names.
struct OtherPredictions
{
    QVector<double> measured, predicted;
    QStringList names;
};

Figure plsPredicted(const Matrix &fitted, const QString &response, const QString &title,
                    const QString &idColumn = QString(), const OtherPredictions &test = {});
// What a model predicts of new spectra: against their measured values where
// they carry the response (RMSEP and R² in the legend), else spectrum by
// spectrum.
Figure plsPredictions(const Matrix &predicted, const QString &response, const QString &title,
                      const QString &idColumn = QString());
// RMSEC, RMSECV and RMSEP of a response against the number of components,
// the suggested number marked.
Figure plsValidation(const Matrix &validation, const QString &response, const QString &title);
// The regression coefficients of every response (the model's rows) above,
// the VIP below, over the wavelength axis.
Figure plsCoefficients(const Matrix &model, const std::vector<double> &vip, const QString &title,
                       const QString &unit);

// Interval PLS: the RMSECV of each interval alone (bars, right axis; the
// chosen ones coloured) over the mean spectrum (left axis), and the RMSECV of
// the whole spectrum dashed.
Figure plsIntervals(const std::vector<double> &axis, const std::vector<double> &mean, const QVariantMap &intervals,
                    double wholeRmsecv, const QString &title, const QString &unit);

} // namespace Figures
