// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What PCA and its prediction write alike; for the analyses' own files.

#include "engine/result.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QPair>
#include <QString>

#include <optional>

namespace Engine {

class OutputFolder;

namespace PcaOutputs {

// The title of the influence figure: T² and Q, or the acceptance plot of
// the data-driven limits.
QString influenceTitle(const PcaDiagnostics::Limits &limits, const QString &inputName);

// The figure of the contributions of the flagged spectra among judged (none
// when no spectrum is flagged). contributions holds two rows per spectrum of
// judged: every spectrum (mode "all") or the flagged ones.
std::optional<FigureItem> contributionsFigure(const Matrix &contributions, const Matrix &judged,
                                              const QString &mode,
                                              const PcaDiagnostics::Limits &limits, bool newSpectra,
                                              const QString &title, const QString &unit,
                                              const QString &how, const QString &idColumn);
// For each spectrum of contributions (two rows each, Q's then T2's), where
// they are largest: the ranges of wavelengths whose contribution reaches
// half the largest (in size), up to three, the largest first; as the
// report's "largest_contributions".
QJsonObject largestContributions(const Matrix &contributions, const QString &idColumn);
// contributions.csv and, with plots, the figure (or, when none is flagged,
// a note that it is not drawn).
void writeContributions(OutputFolder &folder, const Matrix &contributions, bool plots,
                        const FigureItem *figure);
// validation.csv and, with plots, its figure.
void writeValidation(OutputFolder &folder, const Matrix &validation, bool plots,
                     const FigureItem *figure);

// The pair of components a score plot draws, among the model's; InputError
// naming path otherwise.
void requireComponents(QPair<int, int> pcs, const Matrix &loadings, const QString &path);

// The figure written to file among items, or null.
const FigureItem *find(const QVector<FigureItem> &items, const QString &file);

} // namespace PcaOutputs

} // namespace Engine
