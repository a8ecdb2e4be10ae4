// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32C (Castagnoli, the checksum of iSCSI, ext4 and Parquet): by the
// processor's crc32 instruction where it has one (several GB/s), else by
// Boost.CRC's tables.
namespace Crc32c {

// The CRC-32C of size bytes at data following bytes whose CRC-32C was crc:
// extend(extend(0, a), b) is the CRC-32C of a then b; extend(0, …) starts.
std::uint32_t extend(std::uint32_t crc, const void *data, std::size_t size);

// Boost.CRC alone, whatever the processor: what extend() must agree with.
std::uint32_t extendPortably(std::uint32_t crc, const void *data, std::size_t size);

} // namespace Crc32c
