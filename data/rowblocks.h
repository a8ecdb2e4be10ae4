// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/datafile.h"

#include <algorithm>
#include <utility>
#include <vector>

// Calls visit(rows, first, count) for rows begin .. end - 1 of data in order,
// a block of at most rowsPerBlock rows at a time, each read into one buffer
// (count rows of all wavelengths, valid during the call). A sweep by reads
// costs a copy; through a mapping it would cost a page fault for every 4 KB,
// a costly one on virtual machines, and again on every later sweep.
template <class Visit>
void forEachRowBlock(DataFile &data, quint64 begin, quint64 end, quint64 rowsPerBlock, Visit &&visit)
{
    const quint64 d = data.wavelengths();
    if (begin >= end || d == 0)
        return;
    rowsPerBlock = std::max<quint64>(rowsPerBlock, 1);
    std::vector<float> buffer(std::min(rowsPerBlock, end - begin) * d);
    for (quint64 first = begin; first < end; first += rowsPerBlock) {
        const quint64 count = std::min(rowsPerBlock, end - first);
        data.readRows(first, count, buffer.data());
        visit(static_cast<const float *>(buffer.data()), first, count);
    }
}

// All rows of data.
template <class Visit>
void forEachRowBlock(DataFile &data, quint64 rowsPerBlock, Visit &&visit)
{
    forEachRowBlock(data, 0, data.samples(), rowsPerBlock, std::forward<Visit>(visit));
}
