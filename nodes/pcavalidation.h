// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <vector>

// How many components a PCA model should keep: the residual variance of
// models of A = 1 ... Amax components on the training spectra themselves
// (calibration), under K-fold cross-validation, and on a test set.
//
// Cross-validation is element-wise (ekf, in the form that predicts each
// held-out element from the others by least squares, as Bro, Kjeldahl,
// Smilde and Kiers compare in Analytical and Bioanalytical Chemistry 390
// (2008) 1241–1251): the rows of one fold are left out, a model is fitted on
// the others, and every element x_j of a left-out spectrum is predicted from
// the spectrum's other wavelengths: its scores are fitted to them by least
// squares and x̂_j rebuilt from those scores. Row-wise cross-validation,
// which projects the whole left-out spectrum, lets each spectrum predict
// itself, so its error only falls as A grows; here x_j never helps to
// predict x_j, so the error rises again once the components describe noise.
//
// With orthonormal loadings P (A columns), p_j the j-th row of P and
// h_j = ‖p_j‖², the least-squares prediction has a closed form: the error of
// the element is e_j / (1 − h_j), e the ordinary residual x̃ − P Pᵀ x̃. So all
// A cost one projection of each spectrum.
//
// The K fold models share one pass over the data: the cross products of all
// spectra about their mean, less those of a fold's spectra, are the fold
// model's (recentred on the fold's mean by a rank-one correction). With fewer
// spectra than wavelengths the Gram matrix is shared the same way.
namespace PcaValidation {

enum class Split { Venetian, Contiguous, Random };

// "venetian", "contiguous", "random"
QString splitName(Split split);
std::optional<Split> splitFromName(const QString &name);

// The fold (0 ... k − 1) of each of n rows: venetian blinds (row i in fold
// i mod k), contiguous blocks, or a shuffle by seed (the same on every
// machine) dealt out as the blinds are.
std::vector<int> folds(quint64 n, int k, Split split, quint64 seed);

// One kind of validation: PRESS (the sum of squared prediction errors) of
// models of A = 0 ... Amax components (index A; A = 0 is the mean alone),
// and the standard error of the mean squared error per element, across
// folds (cross-validation) or across spectra (a test set).
struct Curve
{
    std::vector<double> press;
    std::vector<double> standardError;
    double elements = 0; // spectra × wavelengths predicted
    // The sum of squares of the predicted spectra about their own mean: what
    // the explained percent is of, as R² and Q² of PLS are.
    double total = 0;
};

struct Result
{
    int maxComponents = 0;
    quint64 samples = 0, wavelengths = 0;
    // Residual sum of squares of the model fitted on all spectra, A = 0 ...
    // Amax (index A); index 0 is the total sum of squares about the mean.
    std::vector<double> calibration;
    std::optional<Curve> crossValidation;
    std::optional<Curve> test;
    // The smallest A whose error is within one standard error of the
    // smallest error (cross-validation when done, else the test set); 0
    // without either.
    int suggested = 0;
    // True when the error still falls at Amax: more components might be
    // better.
    bool stillFalling = false;
};

// The smallest A (1 ... Amax) with press[A] / elements within one standard
// error of the smallest; sets *stillFalling when the smallest is at Amax and
// below Amax − 1's.
int suggest(const Curve &curve, bool *stillFalling);

// Visits every row of a dataset in blocks: visit(first row, row count,
// rows of d floats). A sweep may throw to stop.
using Visit = std::function<void(quint64 first, quint64 count, const float *rows)>;
using Sweep = std::function<void(const Visit &visit)>;
// Called with the fraction done; may throw to stop.
using Progress = std::function<void(double)>;

struct Options
{
    int folds = 0;          // 0: no cross-validation
    Split split = Split::Venetian;
    quint64 seed = 0;
    int maxComponents = 20; // at most this many, fewer when the data allow fewer
};

// Validates models of the n training spectra (d wavelengths) reached by
// train, with cross-validation when options.folds > 0 and on the test
// spectra reached by test when testRows > 0. Throws std::invalid_argument
// for folds below 2 or beyond n, too few spectra, no wavelengths, and values
// that are not finite numbers.
Result validate(const Sweep &train, quint64 n, quint64 d, const Sweep &test, quint64 testRows, const Options &options,
                const Progress &progress = {});

} // namespace PcaValidation
