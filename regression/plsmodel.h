// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "diagnostics/pcadiagnostics.h"

#include <QStringList>
#include <QVariantMap>

#include <stdexcept>
#include <vector>

// A PLS regression model as it is kept and applied: the responses it
// predicts from spectra (after the model's preprocessing chain, kept beside
// it), and the X-part diagnostics of its scores.
//
// With x̃ the treated spectrum less the training mean, its scores are
// t = Rᵀx̃ (R: the SIMPLS weights, scores of unit length over the training
// spectra), the predicted responses ŷ = ȳ + x̃ᵀB (B the coefficients in
// the responses' units, whether or not they were scaled to fit), T² =
// Σ t_a²/s_a² over the score variances, Q = ‖x̃ − Pt‖² (P the X loadings).
namespace Pls {

class DamagedModel : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Model
{
    QStringList responses;
    int components = 0;
    quint64 samples = 0;
    bool scaledY = false;
    std::vector<double> xMean;        // d
    std::vector<double> yMean, yScale; // m (yScale: what the fit scaled the responses by)
    std::vector<double> weights;      // components x d (R)
    std::vector<double> xLoadings;    // components x d (P)
    std::vector<double> yLoadings;    // components x m (Q, scaled units)
    std::vector<double> coefficients; // m x d, response units (B for the model's components)
    std::vector<double> vip;          // d
    PcaDiagnostics::Limits limits;    // classic T² and Q limits of the X part

    quint64 wavelengths() const { return xMean.size(); }
    int responseCount() const { return responses.size(); }

    QVariantMap toVariant() const;
    // Every member checked; DamagedModel names the member.
    static Model fromVariant(const QVariant &value);

    // For rows spectra on the model's (treated) wavelengths: predictions
    // (rows x responses), T² and Q.
    void apply(const float *rows, quint64 count, double *predicted, double *t2, double *q) const;
};

// Regression statistics of predictions against measured values.
struct Fit
{
    double rmse = 0;  // sqrt(mean squared error)
    double r2 = 0;    // 1 − SSE/SST
    double bias = 0;  // mean(predicted − measured)
    double sep = 0;   // standard deviation of the errors about the bias (n − 1)
};
Fit fitOf(const std::vector<double> &measured, const std::vector<double> &predicted);

} // namespace Pls
