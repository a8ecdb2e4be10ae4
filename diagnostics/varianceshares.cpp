// SPDX-License-Identifier: BSD-3-Clause
#include "diagnostics/varianceshares.h"

#include <algorithm>
#include <cstdio>

namespace VarianceShares {

// Returns each eigenvalue's percent of their sum, each rounded to float before summing and
// dividing, as the table prints them; eigenvalues 3 and 1 give 75 and 25.
std::vector<double> of(const std::vector<double> &eigenvalues)
{
    double total = 0;
    for (double value : eigenvalues)
        total += double(float(value));
    std::vector<double> shares(eigenvalues.size(), 0.0);
    // When the sum is zero, negative or NaN, every share stays 0 rather than dividing by it.
    if (!(total > 0))
        return shares;
    for (size_t c = 0; c < eigenvalues.size(); ++c)
        shares[c] = double(float(eigenvalues[c])) / total * 100.0;
    return shares;
}

QString table(const std::vector<double> &eigenvalues, int shown, const QString &rest)
{
    const std::vector<double> shares = of(eigenvalues);
    QString text;
    char line[128];
    std::snprintf(line, sizeof line, "%9s %14s %11s %13s\n", "component", "eigenvalue", "variance %", "cumulative %");
    text += QString::fromLatin1(line);
    double cumulative = 0;
    // A negative shown counts as none, and a larger one is capped: shown 5 of 3 eigenvalues prints
    // three rows.
    const size_t count = std::min(eigenvalues.size(), size_t(std::max(shown, 0)));
    for (size_t c = 0; c < count; ++c) {
        cumulative += shares[c];
        std::snprintf(line, sizeof line, "%9zu %14.6g %11.3f %13.3f\n", c + 1, double(float(eigenvalues[c])),
                      shares[c], cumulative);
        text += QString::fromLatin1(line);
    }
    // Only when rows were cut does a note give the full count and the rest text.
    if (count < eigenvalues.size()) {
        text += QStringLiteral("(%1 components in all; see %2)\n").arg(eigenvalues.size()).arg(rest);
    }
    return text;
}

} // namespace VarianceShares
