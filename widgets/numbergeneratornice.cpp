// SPDX-License-Identifier: BSD-3-Clause
#include "widgets/numbergeneratornice.h"

#include <cmath>
#include <utility>

// Splits x into a fraction in [1, 10) times a power of ten and snaps the fraction; for x = 23 the
// fraction 2.3 gives 20 when rounding and 50 otherwise. x must be positive for log10 to give a
// finite exponent.
double NumberGeneratorNice::nice(double x, bool round)
{
    const double exponent = std::floor(std::log10(x));
    const double power = std::pow(10.0, exponent);
    const double fraction = x / power;
    double factor;
    if (round)
        factor = fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10;
    else
        factor = fraction <= 1 ? 1 : fraction <= 2 ? 2 : fraction <= 5 ? 5 : 10;
    return factor * power;
}

double NumberGeneratorNice::at(int index) const
{
    // Negative indexes are clamped to 0.
    return at(quint64(index < 0 ? 0 : index));
}

double NumberGeneratorNice::at(quint64 index) const
{
    // Indexes past the stored values return niceMaximum.
    return index < quint64(m_values.size()) ? m_values.at(int(index)) : m_niceMaximum;
}

void NumberGeneratorNice::generate()
{
    m_values.clear();
    double start = m_start;
    double end = m_end;
    // Leaves no values and zeroes every result, so count() is 0.
    if (!std::isfinite(start) || !std::isfinite(end) || m_requestedCount == 0) {
        m_spacing = m_niceRange = m_niceMinimum = m_niceMaximum = 0;
        return;
    }
    if (end < start)
        std::swap(start, end);
    // A start and end both at 20 become 19 and 21.
    if (end == start) {
        // Flat data still needs an axis: a width of a tenth of the value
        // (or 1 around zero), centred on it.
        const double half = start == 0 ? 0.5 : std::abs(start) * 0.05;
        start -= half;
        end += half;
    }
    // n values span n - 1 intervals; a single requested value still uses one interval.
    const quint64 steps = m_requestedCount > 1 ? m_requestedCount - 1 : 1;

    // For 0 to 95 with 11 values: steps is 10, niceRange is nice(95) = 100, spacing is nice(10) =
    // 10, the bounds are 0 and 100, and the values are 0, 10, …, 100.
    m_niceRange = nice(end - start, false);
    m_spacing = nice(m_niceRange / double(steps), true);
    m_niceMinimum = std::floor(start / m_spacing) * m_spacing;
    m_niceMaximum = std::ceil(end / m_spacing) * m_spacing;
    m_values.reserve(int(m_requestedCount));
    // Exactly requestedCount values are produced, so the last one need not equal niceMaximum.
    for (quint64 i = 0; i < m_requestedCount; ++i)
        m_values.append(m_niceMinimum + double(i) * m_spacing);
}
