// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "widgets/isequencegenerator.h"

#include <QVector>

// Evenly spaced, rounded values over a range: the step is 1, 2 or 5 times a
// power of ten, and the values start at the lower bound rounded down to a
// multiple of the step. Chart axes take their ticks from it.
class NumberGeneratorNice : public SequenceGeneratorNumericValues<double>
{
public:
    qint64 count() const override { return m_values.size(); }
    // The rounded upper bound when index is not below count().
    double at(int index) const override;
    double at(quint64 index) const;

    // Recomputes the values. A range that is empty, reversed or not finite,
    // or fewer than two requested values, still gives finite values: an empty
    // range is widened around its value and a reversed one is turned round.
    void generate() override;

    quint64 requestedCount() const { return m_requestedCount; }
    void setRequestedCount(quint64 count) { m_requestedCount = count; }
    double spacing() const { return m_spacing; }
    double niceRange() const { return m_niceRange; }
    double niceMinimum() const { return m_niceMinimum; }
    double niceMaximum() const { return m_niceMaximum; }
    const QVector<double> &values() const { return m_values; }

    // 1, 2, 5 or 10 times a power of ten near x (x > 0): the nearest with
    // round, the next one up without.
    static double nice(double x, bool round);

private:
    quint64 m_requestedCount = 100;
    double m_spacing = 0;
    double m_niceRange = 0;
    double m_niceMinimum = 0;
    double m_niceMaximum = 0;
    QVector<double> m_values;
};
