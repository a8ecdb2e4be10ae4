// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "figures/figure.h"

#include "data/matrix.h"

#include <QStringList>
#include <QVector>

#include <optional>
#include <vector>

// The figures of PLS-DA models.
namespace Figures {

// Spectra of another set beside the classified ones (a test set): their
// memberships of the class, their own classes and their names.
struct OtherMemberships
{
    QVector<double> memberships;
    QStringList truth, names;
};

// Every spectrum's membership of one class (the metadata column given, of
// a classified dataset) in the order of the dataset: the class's own
// spectra apart from the others (truth: each spectrum's own class; empty
// when unknown), the test set's after them, and the class's threshold
// dashed when the rule has one.
Figure plsdaMembership(const Matrix &classified, const QString &column, const QString &className,
                       const QStringList &truth, std::optional<double> threshold, const QString &title,
                       const QString &idColumn = QString(), const OtherMemberships &test = {});
// The confusion of assignments: counts[i][j] spectra of class rows[i]
// assigned to columns[j], drawn as discs of area by count with the count
// beside, right ones green, wrong ones red.
Figure plsdaConfusion(const QStringList &rows, const QStringList &columns, const QVector<QVector<int>> &counts,
                      const QString &title);

} // namespace Figures
