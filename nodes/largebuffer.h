// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>

// An uninitialised block of doubles for the large working matrices of a
// computation, mapped straight from the system: no pass over the memory is
// spent on zeroing it, and it goes back to the system as soon as it is reset.
class LargeBuffer
{
public:
    LargeBuffer() = default;
    // Throws std::runtime_error when the memory cannot be had.
    explicit LargeBuffer(std::size_t count);
    ~LargeBuffer();
    LargeBuffer(const LargeBuffer &) = delete;
    LargeBuffer &operator=(const LargeBuffer &) = delete;
    LargeBuffer(LargeBuffer &&other) noexcept;
    LargeBuffer &operator=(LargeBuffer &&other) noexcept;

    double *data() const { return m_data; }
    std::size_t size() const { return m_count; }
    // Gives the memory back now.
    void reset();

private:
    double *m_data = nullptr;
    std::size_t m_count = 0;
    void *m_mapping = nullptr;
    std::size_t m_mappedBytes = 0;
};
