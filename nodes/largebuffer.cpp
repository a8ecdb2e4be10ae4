// SPDX-License-Identifier: BSD-3-Clause
#include "nodes/largebuffer.h"

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <utility>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

constexpr std::size_t HugePage = std::size_t(2) << 20;

} // namespace

LargeBuffer::LargeBuffer(std::size_t count)
    : m_count(count)
{
    if (count == 0)
        return;
    const std::size_t bytes = count * sizeof(double);
    if (bytes / sizeof(double) != count || bytes > SIZE_MAX - HugePage)
        throw std::runtime_error("Not enough memory for the computation.");
    // Huge pages where the block is large enough: the first touch of every
    // 4 KB page is a fault, and on virtual machines a costly one (about 5 us
    // each, 0.2 s for 160 MB); a 2 MB page is one fault. The block starts on
    // a 2 MB boundary so that the kernel can back it with whole huge pages.
    const bool huge = bytes >= HugePage;
    m_mappedBytes = huge ? bytes + HugePage : bytes;
    void *memory = mmap(nullptr, m_mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        throw std::runtime_error("Not enough memory for the computation (" + std::to_string(bytes >> 20)
                                 + " MB more were needed).");
    m_mapping = memory;
    auto address = reinterpret_cast<std::uintptr_t>(memory);
    if (huge) {
        address = (address + HugePage - 1) & ~std::uintptr_t(HugePage - 1);
        madvise(reinterpret_cast<void *>(address), bytes, MADV_HUGEPAGE);
    }
    m_data = reinterpret_cast<double *>(address);
    // Taken now, so that running out of memory is this exception rather than
    // a kill in the middle of the computation. Kernels before 5.14 do not
    // know the advice; their pages come on first use.
    if (madvise(m_data, bytes, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) {
        reset();
        throw std::runtime_error("Not enough memory for the computation (" + std::to_string(bytes >> 20)
                                 + " MB more were needed).");
    }
}

LargeBuffer::~LargeBuffer()
{
    reset();
}

LargeBuffer::LargeBuffer(LargeBuffer &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_count(std::exchange(other.m_count, 0))
    , m_mapping(std::exchange(other.m_mapping, nullptr))
    , m_mappedBytes(std::exchange(other.m_mappedBytes, 0))
{
}

LargeBuffer &LargeBuffer::operator=(LargeBuffer &&other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_count = std::exchange(other.m_count, 0);
        m_mapping = std::exchange(other.m_mapping, nullptr);
        m_mappedBytes = std::exchange(other.m_mappedBytes, 0);
    }
    return *this;
}

void LargeBuffer::reset()
{
    if (m_mapping)
        munmap(m_mapping, m_mappedBytes);
    m_mapping = nullptr;
    m_mappedBytes = 0;
    m_data = nullptr;
    m_count = 0;
}
