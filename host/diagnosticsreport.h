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

} // namespace DiagnosticsReport
