// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// What chemtk says about the outlier diagnostics of a run: on the terminal,
// and as the machine-readable summary (summary.json, --json).
namespace DiagnosticsReport {

// The identifier column chosen for this run (--id), or none: then
// SpectrumNames' rule decides.
void setIdColumn(const QString &column);
QString idColumnName();
// The column that names the dataset's spectra (-1: none), and a spectrum's
// name by it ("spectrum N" without one).
int idColumn(const Matrix &dataset);
QString spectrumName(const Matrix &dataset, quint64 row);

// The limits at each level, how many spectra lie beyond each, and the worst
// five beyond the first level's limits.
void print(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra);

// The summary of a run: the components (when loadings are given: eigenvalue,
// % and cumulative %), the limits, the number of spectra beyond each and the
// flagged spectra (when a judged dataset is given).
QJsonObject summary(const Matrix &loadings, const Matrix &judged,
                    const std::optional<PcaDiagnostics::Limits> &limits, bool newSpectra);

// The limits the model would have, and the flags they would give the
// training spectra, for every number of components A = 1 ... maxComponents
// (fewer when the model has fewer components with variance): spectra as the
// model saw them, its loadings and its limits (method, levels, mean).
QJsonArray limitsByComponents(const Matrix &spectra, const Matrix &loadings, const PcaDiagnostics::Limits &model,
                              int maxComponents);

// A validation result (the PCA Validation node's output) as summary.json
// has it, and printed as a table with the suggestion.
QJsonObject validationSummary(const Matrix &validation);
void printValidation(const Matrix &validation);

} // namespace DiagnosticsReport
