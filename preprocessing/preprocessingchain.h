// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>
#include <QVariantMap>
#include <QVector>

#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// A chain of spectral preprocessing steps, fitted on training spectra and
// applied, with the same fitted values, to every spectrum afterwards. Written
// as text, steps separated by commas:
//
//   range:LO-HI[,LO-HI...]  keep the wavelengths inside the ranges (inclusive)
//   snv                     (x - mean) / standard deviation (n - 1), per spectrum
//   msc                     x = a + b r by least squares on the training mean r;
//                           then (x - a) / b
//   sg:W:P:D                Savitzky-Golay: odd window W, order P < W,
//                           derivative D (0, 1 or 2) over evenly spaced
//                           wavelengths; the edges from a polynomial fitted to
//                           the first and last W points (scipy's mode "interp")
//   detrend:P               minus the least-squares polynomial of order P
//   autoscale               (x - the training mean) / the training standard
//                           deviation, at each wavelength
//   pareto                  (x - the training mean) / the square root of that
//   normalize:area          / the area under the spectrum (trapezoids)
//   normalize:max           / the largest absolute value
//   resample:START:END:STEP[:linear|cubic]
//                           onto the wavelengths START, START + STEP, ... up to
//                           END, by straight lines between the neighbouring
//                           wavelengths (or a natural cubic spline); the new
//                           axis must lie within the spectra's: nothing is
//                           extrapolated
//   emsc[:P]                extended multiplicative scatter correction (Martens
//                           and Stark 1991): x = b r + Σ_{k≤P} c_k λ^k by least
//                           squares, r the training mean, λ the axis scaled to
//                           [-1, 1] (P = 2 by default); then (x − Σ c_k λ^k) / b
//   als:LAMBDA:P[:ITER]     minus the asymmetric least squares baseline (Eilers
//                           and Boelens 2005): smoothness LAMBDA on second
//                           differences, points above it weighted P, below it
//                           1 − P, ITER reweightings (10)
//   emsc:P:FILE             the same, with the spectra of FILE modelled too:
//                           a CSV file of wavelengths in its header (after an
//                           optional first column "role") and one spectrum a
//                           line, "interferent" (taken off with the baseline:
//                           (x − Σ c_k λ^k − Σ h_j s_j) / b) or "constituent"
//                           (modelled, so that it does not pass for scatter,
//                           and kept); interferents without a role column.
//                           Its columns must cover the wavelengths the step
//                           works on; the fitted record holds the spectra
//   arpls:LAMBDA[:RATIO]    minus the arPLS baseline (Baek et al. 2015):
//                           logistic weights from the negative residuals,
//                           reweighted until they change by less than RATIO
//                           (0.001) or 100 times
//   osc:RESPONSE:N          orthogonal signal correction (Fearn's direct form
//                           of Wold et al. 1998): the N largest components of
//                           the training spectra that are orthogonal to the
//                           response column RESPONSE taken off, x − Σ_a
//                           ((x − m)·w_a) p_a; fitted with the responses,
//                           so only where the training spectra bring them
//
// (The comma inside "range:" belongs to the range list: a part that reads as
// a range continues the range before it.) Every step works on the wavelengths
// the steps before it left. A wavelength of zero training deviation is
// centred but left unscaled by autoscale and pareto. (Records of autoscale
// and pareto written before they centred keep no means and are applied as
// written: scaled, not centred.)
class PreprocessingChain
{
public:
    // A spectrum that the chain cannot treat (a zero standard deviation in
    // snv, a zero slope in msc, a zero area or maximum): row counts from 0.
    class BadSpectrum : public std::runtime_error
    {
    public:
        BadSpectrum(quint64 row, const QString &what);
        quint64 row() const { return m_row; }
        QString reason() const { return m_reason; }

    private:
        quint64 m_row;
        QString m_reason;
    };

    // A record of a fitted chain that can not be used as it is: a value that
    // is not a finite number (text such as "nan" included), a deviation that
    // is not positive, a member of another length than its wavelengths, a
    // chain text that disagrees with its step records.
    class DamagedRecord : public std::invalid_argument
    {
    public:
        using std::invalid_argument::invalid_argument;
    };

    // Throws std::invalid_argument naming the step it does not understand.
    static PreprocessingChain parse(const QString &text);
    // The chain as kept with a model ("chain", "input_wavelengths" and the
    // fitted values), every member checked; throws DamagedRecord naming the
    // member at fault, or std::invalid_argument for a step this version does
    // not know.
    static PreprocessingChain fromVariant(const QVariant &value);
    QVariantMap toVariant() const;

    QString text() const { return m_text; }
    // What a fit depends on besides the training spectra, for the keys of
    // fitted results: the text, and the checksum of each file a step reads
    // (so that a changed file is fitted anew). Reads those files; throws
    // std::invalid_argument naming one it cannot read.
    QString key() const;
    bool isEmpty() const { return m_steps.empty(); }
    // Whether a step is fitted with the training spectra's responses (osc).
    bool usesResponses() const;

    // The wavelengths the chain starts from; works out every step's axis.
    // Throws std::invalid_argument when a step cannot work on it (no
    // wavelength in a range, uneven spacing for Savitzky-Golay, a window wider
    // than the spectrum, ...).
    void setInputAxis(const std::vector<double> &calibration);
    const std::vector<double> &inputAxis() const { return m_inputAxis; }
    const std::vector<double> &outputAxis() const;

    // Reads blocks of rows of the training spectra, on the input axis:
    // calls back each block (rows, count, index of the first).
    using Blocks = std::function<void(const std::function<void(const float *, quint64, quint64)> &)>;
    // Fits every step that learns from the training spectra, in order, each
    // on the spectra treated by the steps before it. Wavelengths left unscaled
    // for a zero deviation are counted in unscaled().
    // The values of a response column for each training spectrum, in the
    // order the blocks give them (for osc); throws when the column cannot
    // give them.
    using Responses = std::function<std::vector<double>(const QString &column)>;
    void fit(const Blocks &training, const Responses &responses = {});
    bool isFitted() const { return m_fitted; }
    int unscaled() const { return m_unscaled; }

    // Treats rows spectra of the input axis into out (rows x output width),
    // on every core; firstRow is the index of the first (for messages).
    void apply(const float *in, quint64 rows, float *out, quint64 firstRow = 0) const;

private:
    struct Step;
    // Treats one spectrum in place up to (not including) step `until`; work
    // holds it on the input axis and ends on that step's axis.
    void run(std::vector<double> &work, size_t until, quint64 row) const;
    void fitOsc(size_t step, const Blocks &training, const std::vector<double> &mean, quint64 count,
                const std::vector<double> &y);

    QString m_text;
    std::vector<std::shared_ptr<Step>> m_steps;
    std::vector<double> m_inputAxis;
    std::vector<double> m_axisOut;
    bool m_fitted = false;
    int m_unscaled = 0;
};
