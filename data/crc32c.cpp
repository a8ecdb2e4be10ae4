// SPDX-License-Identifier: BSD-3-Clause
#include "data/crc32c.h"

#include <boost/crc.hpp>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace Crc32c {

namespace {

std::uint32_t reflected(std::uint32_t value)
{
    std::uint32_t result = 0;
    for (int bit = 0; bit < 32; ++bit)
        result |= ((value >> bit) & 1u) << (31 - bit);
    return result;
}

#if defined(__x86_64__)
// One chain of crc32 instructions, eight bytes at a time: about 2.7 bytes a
// cycle, well above what the page cache delivers.
__attribute__((target("sse4.2"))) std::uint32_t
extendByInstruction(std::uint32_t crc, const void *data, std::size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    std::uint64_t state = ~crc;
    while (size > 0 && (reinterpret_cast<std::uintptr_t>(bytes) & 7u) != 0) {
        state = _mm_crc32_u8(std::uint32_t(state), *bytes++);
        --size;
    }
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        state = _mm_crc32_u64(state, word);
        bytes += 8;
        size -= 8;
    }
    while (size > 0) {
        state = _mm_crc32_u8(std::uint32_t(state), *bytes++);
        --size;
    }
    return ~std::uint32_t(state);
}

bool hasInstruction()
{
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

} // namespace

std::uint32_t extendPortably(std::uint32_t crc, const void *data, std::size_t size)
{
    // Reflected like the algorithm: Boost takes the starting remainder as it
    // is kept, not as the checksum shows it.
    boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true> computer(
        reflected(~crc));
    computer.process_bytes(data, size);
    return computer.checksum();
}

std::uint32_t extend(std::uint32_t crc, const void *data, std::size_t size)
{
#if defined(__x86_64__)
    if (hasInstruction())
        return extendByInstruction(crc, data, size);
#endif
    return extendPortably(crc, data, size);
}

} // namespace Crc32c
