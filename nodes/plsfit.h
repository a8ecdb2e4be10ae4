// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "nodes/pcavalidation.h"
#include "regression/plsmodel.h"

#include <functional>
#include <optional>
#include <vector>

// PLS regression by SIMPLS (de Jong, "SIMPLS: an alternative approach to
// partial least squares regression", Chemometrics and Intelligent
// Laboratory Systems 18 (1993) 251–263), which needs only the cross
// products XᵀX and XᵀY of the centred data: they are summed over blocks of
// rows as the PCA sums its own, and a cross-validation's training parts
// are the whole less each fold's (recentred by a rank-one correction), so
// K folds cost one pass over the data. For one response SIMPLS gives the
// model NIPALS gives.
namespace PlsFit {

// Centred cross products of n spectra (d wavelengths) and their responses
// (m; scaled when the caller scaled them).
struct Products
{
    quint64 n = 0, d = 0, m = 0;
    std::vector<double> xMean, yMean;
    std::vector<double> xx; // d x d, full
    std::vector<double> xy; // d x m
    std::vector<double> yy; // m x m
};

struct Components
{
    int count = 0;               // found (fewer than asked when the rank runs out)
    std::vector<double> R, P, Q; // count x d, count x d, count x m; scores tᵀt = 1
    std::vector<double> xExplained, yExplained; // per component, fractions of the total
};

// Up to maxComponents SIMPLS components.
Components simpls(const Products &products, int maxComponents);
// The coefficients (m x d, row k for response k) of the first a components,
// in the units the responses were fitted in (scaled with scaleY).
std::vector<double> coefficients(const Components &components, int a, quint64 d, quint64 m);
// Wold's variable importance in projection of a components, on the NIPALS
// weights W (unit length) of the products: VIP_j = sqrt(d Σ_a SSY_a w_aj² /
// Σ_a SSY_a), SSY_a = t_aᵀt_a ‖q_a‖², so Σ VIP² = d.
std::vector<double> vip(const Products &products, int a);

// Visits the spectra and their responses in blocks: visit(first row, rows,
// spectra (rows x d floats), responses (rows x m doubles)).
using Visit = std::function<void(quint64, quint64, const float *, const double *)>;
using Sweep = std::function<void(const Visit &)>;

struct Options
{
    int maxComponents = 20;
    int folds = 0; // 0: no cross-validation
    PcaValidation::Split split = PcaValidation::Split::Venetian;
    quint64 seed = 0;
    bool scaleY = false;
};

// What calibration gives: the products of all spectra, the components, and
// for every A = 1 … amax the fitted and (with folds) cross-validated
// predictions of every spectrum, in original units: fitted[A − 1][i·m + k].
struct Calibration
{
    Products all;
    std::vector<double> yScale; // m, 1 without scaling
    Components components;
    int amax = 0;
    std::vector<std::vector<double>> fitted, crossValidated;
    std::vector<double> measured; // n x m
    // Per A: the standard error, across folds, of the mean squared error in
    // scaled units (averaged over the responses).
    std::vector<double> cvStandardError;
    std::vector<double> cvMeanSquared; // per A, scaled units
};

// The coefficients of the first a components in the responses' own units:
// ŷ = ȳ + Bᵀ(x − x̄).
std::vector<double> responseCoefficients(const Calibration &calibration, int a);

// Throws std::invalid_argument for fewer than 3 spectra, more folds than
// spectra, a response without spread; progress may throw to stop.
Calibration calibrate(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                      const std::function<void(double)> &progress = {});

// The model of a components of a calibration, with the X-part limits at
// the levels given.
Pls::Model model(const Calibration &calibration, int components, const QStringList &responses,
                 const QVector<double> &levels, const Sweep &sweep);

// Interval PLS (Nørgaard et al., Applied Spectroscopy 54 (2000) 413–419):
// the wavelengths cut into count intervals of (near) equal width, each
// cross-validated alone, then intervals added one at a time, always the one
// whose addition lowers the error most, while it falls. The error of a set
// of wavelengths is the smallest cross-validated root mean squared error
// over the sizes tried (scaled units with scaleY, averaged over the
// responses). options.folds must be above 0.
struct Intervals
{
    std::vector<std::pair<quint64, quint64>> bounds; // per interval, its first and last column
    std::vector<double> rmsecv;                      // per interval alone
    std::vector<int> components;                     // its best size
    std::vector<int> selected;                       // intervals chosen, in order of choice
    double selectedRmsecv = 0;
    int selectedComponents = 0;
};
Intervals intervals(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options, int count,
                    const std::function<void(double)> &progress = {});
// The same over intervals given by their first and last columns (in order,
// together covering the columns once).
Intervals intervals(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                    const std::vector<std::pair<quint64, quint64>> &bounds,
                    const std::function<void(double)> &progress = {});
// Intervals of the axis (d wavelengths, ascending or descending) each
// spanning less than width in its units, from the first wavelength on: a
// new interval begins at the first wavelength width or more from the
// start of the one before; the last takes what is left. Throws
// std::invalid_argument for a width that gives fewer than two intervals.
std::vector<std::pair<quint64, quint64>> intervalsOfWidth(const float *axis, quint64 d, double width);

// The smallest cross-validated root mean squared error (as intervals()
// measures it) of a model of the given columns alone, and its size.
std::pair<double, int> crossValidatedError(const Sweep &sweep, quint64 n, quint64 d, quint64 m, const Options &options,
                                           const std::vector<quint64> &columns);

} // namespace PlsFit
