// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "data/matrix.h"

// A range of a dataset's intensities, mapped for as long as the object lives:
// the mapping is handed back however the scope is left, exceptions included.
class ScopedMapping
{
public:
    ScopedMapping(Matrix matrix, quint64 firstWavelength, quint64 sample,
                  quint64 count = DataFile::AllWavelengths)
        : m_matrix(std::move(matrix))
        , m_data(m_matrix->map(firstWavelength, sample, count))
    {
    }
    ~ScopedMapping()
    {
        if (m_data)
            m_matrix->unmap(m_data);
    }
    ScopedMapping(const ScopedMapping &) = delete;
    ScopedMapping &operator=(const ScopedMapping &) = delete;

    float *data() const { return m_data; }
    // Faults the whole range in for writing at once, where the system can,
    // instead of one page at a time as the writes reach it.
    void prepareForWriting(quint64 count) const;
    float &operator[](quint64 index) const { return m_data[index]; }

private:
    Matrix m_matrix;
    float *m_data;
};
