#pragma once

#include "data/matrix.h"

#include <QString>

// Pictures drawn with the library's chart widgets, rendered offscreen.
namespace Plots {

// The spectra (up to the first 50) on the wavelength axis.
void spectra(const Matrix &dataset, const QString &file);
// PC1 against PC2 of a scored dataset; the axis titles carry the variance %.
void scores(const Matrix &scored, const Matrix &loadings, const QString &file);
// The first components' loadings as spectra.
void loadings(const Matrix &loadings, int components, const QString &file);
// The variance % of the first components.
void scree(const Matrix &loadings, const QString &file);

} // namespace Plots
