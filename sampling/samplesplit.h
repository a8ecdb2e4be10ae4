// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

// Calibration and test sets chosen from the spectra (or their scores):
//
// - Kennard–Stone (Technometrics 11 (1969) 137–148): the calibration set
//   starts with the two points farthest apart and grows by the point whose
//   distance to the nearest chosen one is largest; what is left is the test
//   set, so the calibration set spans the data.
// - DUPLEX (Snee, Technometrics 19 (1977) 415–428): the farthest pair goes
//   to calibration, the farthest pair of the rest to test, then the two sets
//   take in turn the remaining point farthest from themselves until the test
//   set is full; the rest is calibration. Both sets span the data.
// - random: a uniform draw of the test set from a seed, the same on every
//   machine.
//
// Distances are Euclidean; ties go to the earlier point, so a choice is the
// same on every run.
namespace SampleSplit {

enum class Method { KennardStone, Duplex, Random };

const QStringList &methodNames(); // "kennard-stone", "duplex", "random"
std::optional<Method> methodFromName(const QString &name);
QString methodName(Method method);

// How many of n spectra a test size takes: a fraction when below 1 (rounded,
// at least 1), else a count. std::invalid_argument saying why when it leaves
// fewer than 2 for calibration or no test spectrum, or is not a size.
quint64 testCount(quint64 n, double size);

// For n points of p coordinates (row-major), true for the testCount points
// of the test set. progress (0 to 1) may throw to stop.
std::vector<bool> choose(const std::vector<double> &points, quint64 n, quint64 p, quint64 testCount, Method method,
                         quint64 seed, const std::function<void(double)> &progress = {});

} // namespace SampleSplit
