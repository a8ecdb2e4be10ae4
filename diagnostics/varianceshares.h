// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

#include <vector>

// The share of the total variance that each component carries, as every
// program of the toolkit reports it: from the eigenvalues as a model stores
// them (single precision), summed and divided in double, so that the shares
// printed by chemtk and chemtk-mpi agree and the cumulative share ends at 100.
namespace VarianceShares {

// Each eigenvalue (rounded to single precision first) as a percentage of
// their sum; every share is 0 when the sum is not positive.
std::vector<double> of(const std::vector<double> &eigenvalues);

// The table printed after an analysis: component, eigenvalue, variance % and
// cumulative %, for the first `shown` components, then a line counting them
// all when there are more, and where the rest is found.
QString table(const std::vector<double> &eigenvalues, int shown, const QString &rest);

} // namespace VarianceShares
