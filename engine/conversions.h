// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "engine/options.h"
#include "engine/session.h"
#include "figures/figure.h"

#include <QString>

// chemtk import, export and plot: spectra from one form into another, each
// file written whole or not at all.
namespace Engine::Conversions {

// Spectra into a dataset pair at target (.qvi, its .qvd beside): a CSV, or
// the files instruments write (JCAMP-DX, SPC): one or several, globs or
// folders of them (see InstrumentFiles).
void importSpectra(const QStringList &sources, const QString &target, const Csv::ReadOptions &reading);

// The spectra of input (a dataset, or a CSV read as pca reads it) that meet
// its conditions, as a CSV at target; or, for a target ending .jdx or .dx,
// as JCAMP-DX, one block per spectrum with the metadata as labels, its
// ordinates in compression ("affn", the default, or "difdup").
void exportSpectra(const InputOptions &input, const QString &target, Session &session,
                   const QString &compression = QString());

// chemtk plot: the first spectra of a file drawn as a PNG and an SVG.
struct PlotOptions
{
    InputOptions input;
    QString out; // the PNG; the SVG goes beside it
    QString colorBy;
    int maxSpectra = 50; // a colour ramp spans all spectra, drawn or not
    Figures::Style style;

    void check() const;
};
// Draws and writes the picture; the files written (PNG, SVG).
QStringList plotSpectra(const PlotOptions &options, Session &session);

} // namespace Engine::Conversions
