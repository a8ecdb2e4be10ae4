// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/datafile.h"

#include <algorithm>
#include <vector>

// Calls visit(rows, first, count) for all rows of data in order, a block of
// at most rowsPerBlock rows at a time, each read into one buffer (count rows
// of all wavelengths, valid during the call). A sweep by reads costs a copy;
// through a mapping it would cost a page fault for every 4 KB, a costly one
// on virtual machines, and again on every later sweep.
template <class Visit>
void forEachRowBlock(DataFile &data, quint64 rowsPerBlock, Visit &&visit)
{
    const quint64 n = data.samples(), d = data.wavelengths();
    if (n == 0 || d == 0)
        return;
    rowsPerBlock = std::max<quint64>(rowsPerBlock, 1);
    std::vector<float> buffer(std::min(rowsPerBlock, n) * d);
    for (quint64 first = 0; first < n; first += rowsPerBlock) {
        const quint64 count = std::min(rowsPerBlock, n - first);
        data.readRows(first, count, buffer.data());
        visit(static_cast<const float *>(buffer.data()), first, count);
    }
}
