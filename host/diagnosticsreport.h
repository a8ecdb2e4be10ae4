#pragma once

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// What chemtk says about the outlier diagnostics of a run: on the terminal,
// and as the machine-readable summary (summary.json, --json).
namespace DiagnosticsReport {

// How a spectrum is named to the user: the value of the dataset's first
// metadata column (scores and diagnostics left out), or "spectrum N".
QString spectrumName(const Matrix &dataset, quint64 row);

// The limits at each level, how many spectra lie beyond each, and the worst
// five beyond the first level's limits.
void print(const Matrix &judged, const PcaDiagnostics::Limits &limits, bool newSpectra);

// The summary of a run: the components (when loadings are given: eigenvalue,
// % and cumulative %), the limits, the number of spectra beyond each and the
// flagged spectra (when a judged dataset is given).
QJsonObject summary(const Matrix &loadings, const Matrix &judged,
                    const std::optional<PcaDiagnostics::Limits> &limits, bool newSpectra);

} // namespace DiagnosticsReport
