// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QPair>
#include <QStringList>

// The figures of principal component models and their diagnostics.
namespace Figures {

// PC x against PC y of a scored dataset (pcs counts from 1; a component it
// has no score column of is projected from its spectra on the loadings); the
// axis titles carry the variance %. With limits, Hotelling's T² ellipse of the first
// level is drawn too (for new spectra when newSpectra). background: scores
// of the model's training spectra ("PC1" ... lists), drawn grey beneath.
Figure scores(const Matrix &scored, const Matrix &loadings, const QString &title,
              QPair<int, int> pcs, const Marking &marking,
              const PcaDiagnostics::Limits *limits = nullptr, bool newSpectra = false,
              const QVariantMap &background = {});
// Classic limits: T² against Q of spectra with diagnostics, with every
// level's limits, on log axes when the values span more than two decades;
// data-driven limits: the acceptance plot, log(1 + h/h0) against
// log(1 + q/q0) with the extreme and outlier boundaries and the three classes
// apart. Flagged spectra are labelled by name (by idColumn, else
// SpectrumNames' rule), labels kept apart.
Figure influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra,
                 const QString &title, const QString &idColumn = QString());
// The first components' loadings as spectra, with a legend.
Figure loadings(const Matrix &loadings, int components, const QString &title, const QString &unit);
// The variance % of up to 30 components and the cumulative %, from 0 to 100;
// modelComponents (when above 0) is marked.
Figure scree(const Matrix &loadings, const QString &title, int modelComponents = 0);

// The Q contributions (above, against the band of ± 2 standard deviations of
// the training spectra's residuals when the limits keep it) and the T²
// contributions (below) of up to 12 flagged spectra, the worst first, on
// the wavelength axis. contributions: two rows per spectrum, Q then T², with
// the spectrum's "T2", "Q" and "flag" (as PCA Contributions writes them);
// names: one per spectrum.
Figure contributions(const Matrix &contributions, const QStringList &names,
                     const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &title,
                     const QString &unit);
// The residual variance per element against the number of components:
// calibration, cross-validation and test set as the PCA Validation output
// has them (with one standard error either side), the suggested number
// marked; a log axis when they span more than two decades.
Figure validation(const Matrix &validation, const QString &title);

} // namespace Figures
