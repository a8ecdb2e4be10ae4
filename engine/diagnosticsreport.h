// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// What the analyses say about the outlier diagnostics of a run: as text
// (the terminal prints it, the window shows it), and as the machine-readable
// summary (summary.json, --json).
namespace DiagnosticsReport {

// Spectra are named by the identifier column chosen for a run (--id), or,
// when none was chosen (an empty idColumn), by SpectrumNames' rule.

// A spectrum's name ("spectrum N" without an identifier).
QString spectrumName(const Matrix &dataset, quint64 row, const QString &idColumn);

// The limits at each level, how many spectra lie beyond each, and the worst
// five beyond the first level's limits, as lines of text.
QString text(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra, const QString &idColumn);

// The summary of a run: the components (when loadings are given: eigenvalue,
// % and cumulative %), the limits, the number of spectra beyond each and the
// flagged spectra (when a judged dataset is given).
QJsonObject summary(const Matrix &loadings, const Matrix &judged,
                    const std::optional<PcaDiagnostics::Limits> &limits, bool newSpectra, const QString &idColumn);

// The limits the model would have, and the flags they would give the
// training spectra, for every number of components A = 1 ... maxComponents
// (fewer when the model has fewer components with variance): spectra as the
// model saw them, its loadings and its limits (method, levels, mean).
QJsonArray limitsByComponents(const Matrix &spectra, const Matrix &loadings, const PcaDiagnostics::Limits &model,
                              int maxComponents);

// A validation result (the PCA Validation node's output) as summary.json
// has it, and as a table with the suggestion.
QJsonObject validationSummary(const Matrix &validation);
QString validationText(const Matrix &validation);

} // namespace DiagnosticsReport
