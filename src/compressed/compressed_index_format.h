#pragma once
// A CompressedIndex as bytes: written once (say, beside the file), read back
// by every worker. Little-endian whatever the machine; versioned; every field
// is checked on the way in, and a CRC-32 covers the whole, so a corrupt or
// foreign index is refused rather than trusted.
//
// Layout, version 2:
//   "QRNLINDX"  u32 version  u8 compression (2 gzip, 3 zstd)
//   u8 flags (bit 0: gzip members are BGZF blocks)  2 zero bytes
//   u64 compressed size  u32 head CRC  u32 tail CRC
//   u64 decompressed size  u64 spacing  u64 checkpoint count
//   per checkpoint: u64 in_bit  u64 out  u8 kind  3 zero bytes
//                   u32 window length  u32 deflated length
//                   u64 member_out  u32 member_crc  the deflated window
//   u32 CRC-32 of everything before it
// Version 1 is the same without member_out and member_crc; it is still read
// (member_checks false), and never written.

#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "compressed/compressed_index.h"

namespace quarnel {

inline constexpr std::uint32_t kIndexFormatVersion = 2;
// The oldest version deserialize_index reads.
inline constexpr std::uint32_t kOldestIndexFormatVersion = 1;

std::vector<std::uint8_t> serialize_index(const CompressedIndex& index);

// Errors (InvalidData), the first that applies: "index is too short (N
// bytes)", "not a quarnel index (its first bytes are not \"QRNLINDX\")",
// "index version V is not one this library reads (it reads 1 and 2)", "index CRC
// does not match: the index is corrupt", "index names an unknown
// compression C", "index has flags it cannot have (F)", "index has non-zero
// reserved bytes", "index checkpoint
// count N does not fit its length", "index checkpoint I runs past the
// index's end", "index checkpoint I has an unknown kind K", "index
// checkpoint 0 is not the start of the file", "index checkpoint I is out of
// order", "index checkpoint I lies past the end of the file", "index
// checkpoint I has a window it cannot have", "index checkpoint I has
// member counts it cannot have", "index checkpoint I's window is corrupt",
// "index has N bytes after its last checkpoint". What the fields claim
// beyond these checks (where a checkpoint's output starts, its member's
// count and CRC, the decompressed size) is checked by the reads against what
// the compressed file carries: compressed_source.h.
Result<CompressedIndex> deserialize_index(std::span<const std::uint8_t> bytes);

}  // namespace quarnel
