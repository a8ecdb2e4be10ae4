// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"

namespace Figures {

// The first maxSpectra spectra on the wavelength axis; the y axis says what
// a preprocessing chain made of the intensities. Coloured by
// marking.colorBy (a colour ramp spans every spectrum's value, drawn or
// not); without it, up to 12 spectra get a legend of their names.
Figure spectra(const Matrix &dataset, const QString &title, const Marking &marking,
               int maxSpectra = 50);

// The axis title of a dataset's wavelengths: its "wavelength_unit" header
// member says which (nm: "Wavelength (nm)", cm-1: "Wavenumber (cm-1)").
// The spectra before a preprocessing chain (above) and after it (below, on
// the same x axis), in the same colours.
Figure spectraBeforeAfter(const Matrix &before, const Matrix &after, const QString &title,
                          const QString &chain, const Marking &marking, int maxSpectra = 50);
QString unitOf(const Matrix &dataset);

} // namespace Figures
