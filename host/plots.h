// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>

// Pictures drawn with the library's chart widgets, rendered offscreen, with a
// title above and a legend or colour bar beside the plot when there is
// something to tell apart. Each is written as PNG and as SVG.
namespace Plots {

// How large the pictures are: size in points; the PNG has dpi / 96 pixels
// per point, the SVG the size in points.
struct Style
{
    QSize size{1000, 620};
    double dpi = 96;
};

// What colours and labels the points or lines: metadata columns, or none;
// and the colours a model keeps for the classes of its columns (column ->
// class -> palette number), so that predict colours them as pca did.
struct Marking
{
    QString colorBy;
    QString label;
    QVariantMap classColours;
};

// A picture ready to be written; the writers name shownName in messages and
// write to file, a staged file (see StagedOutputs).
class Picture
{
public:
    Picture();
    ~Picture();
    Picture(Picture &&) noexcept;
    Picture &operator=(Picture &&) noexcept;

    void writePng(const QString &file, const QString &shownName, const Style &style) const;
    // The drawing as an image (null when one of that size can not be made).
    QImage image(const Style &style) const;
    void writeSvg(const QString &file, const QString &shownName, const Style &style) const;

    struct Content;
    explicit Picture(std::unique_ptr<Content> content);

private:
    std::unique_ptr<Content> m_content;
};

// The first maxSpectra spectra on the wavelength axis; the y axis says what
// a preprocessing chain made of the intensities. Coloured by
// marking.colorBy (a colour ramp spans every spectrum's value, drawn or
// not); without it, up to 12 spectra get a legend of their names.
Picture spectra(const Matrix &dataset, const QString &title, const Marking &marking, const Style &style,
                int maxSpectra = 50);
// PC x against PC y of a scored dataset (pcs counts from 1; a component it
// has no score column of is projected from its spectra on the loadings); the
// axis titles carry the variance %. With limits, Hotelling's T² ellipse of the first
// level is drawn too (for new spectra when newSpectra). background: scores
// of the model's training spectra ("PC1" ... lists), drawn grey beneath.
Picture scores(const Matrix &scored, const Matrix &loadings, const QString &title, QPair<int, int> pcs,
               const Marking &marking, const Style &style, const PcaDiagnostics::Limits *limits = nullptr,
               bool newSpectra = false, const QVariantMap &background = {});
// Classic limits: T² against Q of spectra with diagnostics, with every
// level's limits, on log axes when the values span more than two decades;
// data-driven limits: the acceptance plot, log(1 + h/h0) against
// log(1 + q/q0) with the extreme and outlier boundaries and the three classes
// apart. Flagged spectra are labelled by name, labels kept apart.
Picture influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &title,
                  const Style &style);
// The first components' loadings as spectra, with a legend.
Picture loadings(const Matrix &loadings, int components, const QString &title, const QString &unit,
                 const Style &style);
// The variance % of up to 30 components and the cumulative %, from 0 to 100;
// modelComponents (when above 0) is marked.
Picture scree(const Matrix &loadings, const QString &title, const Style &style, int modelComponents = 0);

// The Q contributions (above, against the band of ± 2 standard deviations of
// the training spectra's residuals when the limits keep it) and the T²
// contributions (below) of up to 12 flagged spectra, the worst first, on
// the wavelength axis. contributions: two rows per spectrum, Q then T², with
// the spectrum's "T2", "Q" and "flag" (as PCA Contributions writes them);
// names: one per spectrum.
Picture contributions(const Matrix &contributions, const QStringList &names, const PcaDiagnostics::Limits &limits,
                      bool newSpectra, const QString &title, const QString &unit, const Style &style);
// The residual variance per element against the number of components:
// calibration, cross-validation and test set as the PCA Validation output
// has them (with one standard error either side), the suggested number
// marked; a log axis when they span more than two decades.
Picture validation(const Matrix &validation, const QString &title, const Style &style);

// A class model's acceptance plot (DD-SIMCA): log(1 + h/h0) against
// log(1 + q/q0) of the spectra of a classified dataset (SIMCA Classify's
// output), with the class's acceptance (extreme) and outlier boundaries.
// membership (one per spectrum: 1 a member of the class, 0 not; empty when
// unknown) marks members and the others apart; members it rejects and
// others it accepts are named.
Picture simcaAcceptance(const Matrix &classified, const QString &className, const PcaDiagnostics::Limits &limits,
                        const QVector<int> &membership, const QString &title, const Style &style);
// Cooman's plot: each spectrum's f of the first class over that class's
// acceptance limit against the same of the second, both classes' acceptance
// (1, dashed) and outlier limits drawn; coloured by truth (the spectra's own
// classes; empty when unknown).
Picture coomans(const Matrix &classified, const QString &first, const PcaDiagnostics::Limits &firstLimits,
                const QString &second, const PcaDiagnostics::Limits &secondLimits, const QStringList &truth,
                const QString &title, const Style &style);

// PLS: predicted against measured values of a response (the fitted and,
// when there, cross-validated columns of PLS Calibrate's fitted output),
// the 1:1 line, RMSE and R² in the legend, spectra more than 2 RMSE off
// named.
Picture plsPredicted(const Matrix &fitted, const QString &response, const QString &title, const Style &style);
// RMSEC, RMSECV and RMSEP of a response against the number of components,
// the suggested number marked.
Picture plsValidation(const Matrix &validation, const QString &response, const QString &title, const Style &style);
// The regression coefficients of every response (the model's rows) above,
// the VIP below, over the wavelength axis.
Picture plsCoefficients(const Matrix &model, const std::vector<double> &vip, const QString &title, const QString &unit,
                        const Style &style);

// The colours of the classes of every column of dataset that holds classes
// (text, or few whole numbers; at most 30 classes): column -> class ->
// palette number, in the classes' order. A model keeps them.
QVariantMap classColours(const Matrix &dataset);

// The axis title of a dataset's wavelengths: its "wavelength_unit" header
// member says which (nm: "Wavelength (nm)", cm-1: "Wavenumber (cm-1)").
QString unitOf(const Matrix &dataset);

// The names of the pictures of `chemtk pca --plots` in its output folder
// (PNG and SVG).
const QStringList &pcaFiles();

} // namespace Plots
