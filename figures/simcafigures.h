// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"
#include "diagnostics/pcadiagnostics.h"

#include <QStringList>
#include <QVector>

// The figures of class models (DD-SIMCA).
namespace Figures {

// A class model's acceptance plot: log(1 + h/h0) against log(1 + q/q0) of
// the spectra of a classified dataset (SIMCA Classify's output), with the
// class's acceptance (extreme) and outlier boundaries. membership (one per
// spectrum: 1 a member of the class, 0 not; empty when unknown) marks
// members and the others apart; members it rejects and others it accepts
// are named (by idColumn, else SpectrumNames' rule).
Figure simcaAcceptance(const Matrix &classified, const QString &className,
                       const PcaDiagnostics::Limits &limits, const QVector<int> &membership,
                       const QString &title, const QString &idColumn = QString());
// Cooman's plot: each spectrum's f of the first class over that class's
// acceptance limit against the same of the second, both classes' acceptance
// (1, dashed) and outlier limits drawn; coloured by truth (the spectra's own
// classes; empty when unknown).
Figure coomans(const Matrix &classified, const QString &first,
               const PcaDiagnostics::Limits &firstLimits, const QString &second,
               const PcaDiagnostics::Limits &secondLimits, const QStringList &truth,
               const QString &title);

} // namespace Figures
