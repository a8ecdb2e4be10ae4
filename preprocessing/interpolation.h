// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

// Values on one axis, interpolated at points of another by straight lines
// between the two neighbouring points. The axis may come in any order (a
// wavenumber export runs from high to low); the callers refuse repeated
// points and targets beyond the axis' ends (each with its own message)
// before placing the targets. A target on a point of the axis gets that
// point's value exactly.
class LinearInterpolation
{
public:
    LinearInterpolation() = default;
    explicit LinearInterpolation(const std::vector<double> &axis)
        : m_order(axis.size())
    {
        std::iota(m_order.begin(), m_order.end(), size_t(0));
        std::sort(m_order.begin(), m_order.end(), [&](size_t a, size_t b) { return axis[a] < axis[b]; });
        m_sorted.reserve(axis.size());
        for (size_t i : m_order)
            m_sorted.push_back(axis[i]);
    }

    // The axis in ascending order, and where each of its points came from.
    const std::vector<double> &sorted() const { return m_sorted; }
    const std::vector<size_t> &order() const { return m_order; }

    // Where each target falls: the point of the sorted axis at or before it
    // and how far on to the next (a target a rounding beyond an end is taken
    // at that end). Needs two points or more.
    void place(const std::vector<double> &targets)
    {
        const double low = m_sorted.front(), high = m_sorted.back();
        m_left.resize(targets.size());
        m_fraction.resize(targets.size());
        for (size_t k = 0; k < targets.size(); ++k) {
            const double x = std::clamp(targets[k], low, high);
            size_t i = size_t(std::upper_bound(m_sorted.begin(), m_sorted.end(), x) - m_sorted.begin());
            i = std::clamp<size_t>(i, 1, m_sorted.size() - 1) - 1;
            m_left[k] = i;
            m_fraction[k] = (x - m_sorted[i]) / (m_sorted[i + 1] - m_sorted[i]);
        }
    }
    size_t targets() const { return m_left.size(); }
    size_t left(size_t k) const { return m_left[k]; }
    double fraction(size_t k) const { return m_fraction[k]; }

    // The value at target k of values given in the axis' own order.
    template <typename T>
    double at(const T *values, size_t k) const
    {
        const double a = double(values[m_order[m_left[k]]]);
        const double t = m_fraction[k];
        return t == 0 ? a : a + t * (double(values[m_order[m_left[k] + 1]]) - a);
    }

private:
    std::vector<size_t> m_order;
    std::vector<double> m_sorted;
    std::vector<size_t> m_left;
    std::vector<double> m_fraction;
};
