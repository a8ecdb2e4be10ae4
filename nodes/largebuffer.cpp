// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/largebuffer.h"

#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <utility>

LargeBuffer::LargeBuffer(std::size_t count)
    : m_count(count)
{
    if (count == 0)
        return;
    const std::size_t bytes = count * sizeof(double);
    if (bytes / sizeof(double) != count)
        throw std::runtime_error("Not enough memory for the computation.");
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED)
        throw std::runtime_error("Not enough memory for the computation (" + std::to_string(bytes >> 20)
                                 + " MB more were needed).");
    m_data = static_cast<double *>(memory);
}

LargeBuffer::~LargeBuffer()
{
    reset();
}

LargeBuffer::LargeBuffer(LargeBuffer &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_count(std::exchange(other.m_count, 0))
{
}

LargeBuffer &LargeBuffer::operator=(LargeBuffer &&other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_count = std::exchange(other.m_count, 0);
    }
    return *this;
}

void LargeBuffer::reset()
{
    if (m_data)
        munmap(m_data, m_count * sizeof(double));
    m_data = nullptr;
    m_count = 0;
}
