#pragma once
// CRC-32 of gzip (the reflected polynomial 0xEDB88320), with zlib's
// convention: crc32_update(crc32_update(0, a), b) is the CRC of a then b.
// On x86-64 processors with carry-less multiplication the bulk is folded
// 64 bytes at a time (several times zlib's table-driven speed, which made a
// third of a one-thread index's time); elsewhere, and for the last bytes,
// zlib's crc32. Both give the same value.

#include <cstddef>
#include <cstdint>

namespace quarnel::inflate {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;

// The table-driven path alone, for tests.
std::uint32_t crc32_portable(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept;

}  // namespace quarnel::inflate
