#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QString>
#include <QStringList>

// Pictures drawn with the library's chart widgets, rendered offscreen. Each
// is written to file (a staged file, see StagedOutputs); messages name
// shownName, the file the user asked for.
namespace Plots {

// The spectra (up to the first 50) on the wavelength axis.
void spectra(const Matrix &dataset, const QString &file, const QString &shownName);
// PC1 against PC2 of a scored dataset; the axis titles carry the variance %.
// With limits, Hotelling's T² ellipse of the first level is drawn too.
void scores(const Matrix &scored, const Matrix &loadings, const QString &file, const QString &shownName,
            const PcaDiagnostics::Limits *limits = nullptr);
// T² against Q of spectra with diagnostics, with the first level's limits;
// flagged spectra are labelled.
void influence(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &file,
               const QString &shownName);
// The first components' loadings as spectra.
void loadings(const Matrix &loadings, int components, const QString &file, const QString &shownName);
// The variance % of the first components.
void scree(const Matrix &loadings, const QString &file, const QString &shownName);

// The names of the pictures of `chemtk pca --plots` in its output folder.
const QStringList &pcaFiles();

} // namespace Plots
