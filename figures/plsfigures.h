// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"

#include <vector>

// The figures of PLS calibrations.
namespace Figures {

// Predicted against measured values of a response (the fitted and, when
// there, cross-validated columns of PLS Calibrate's fitted output), the 1:1
// line, RMSE and R² in the legend, spectra more than 2 RMSE off named (by
// idColumn, else SpectrumNames' rule).
Figure plsPredicted(const Matrix &fitted, const QString &response, const QString &title,
                    const QString &idColumn = QString());
// RMSEC, RMSECV and RMSEP of a response against the number of components,
// the suggested number marked.
Figure plsValidation(const Matrix &validation, const QString &response, const QString &title);
// The regression coefficients of every response (the model's rows) above,
// the VIP below, over the wavelength axis.
Figure plsCoefficients(const Matrix &model, const std::vector<double> &vip, const QString &title,
                       const QString &unit);

} // namespace Figures
