// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"
#include "data/scopedmapping.h"

#include <QString>
#include <QVector>

#include <vector>

// A dataset's numbers, for comparisons in tests.

// Every intensity, row after row.
inline std::vector<float> allIntensities(const Matrix &m)
{
    const quint64 count = m->samples() * m->wavelengths();
    if (count == 0)
        return {};
    const ScopedMapping all(m, 0, 0, count);
    return std::vector<float>(all.data(), all.data() + count);
}

// The metadata column name of every row, as numbers.
inline QVector<double> metadataColumn(const Matrix &m, const QString &name)
{
    QVector<double> values;
    const int c = m->metadata().keys().indexOf(name);
    for (quint64 r = 0; r < m->samples(); ++r)
        values << m->metadata().cell(int(r), c).toDouble();
    return values;
}
