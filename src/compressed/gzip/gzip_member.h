#pragma once
// The checkpoints of one gzip member over its bytes in memory: its header
// read (gzip_header.h), its deflate data indexed by our own decoder
// (deflate/deflate_index.h, on one thread or several), its trailer checked.

#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "deflate/deflate_index.h"

namespace quarnel {

struct GzipCheckpoints {
  // As DeflateCheckpoints', with bit offsets from the member's first byte.
  std::vector<inflate::InflateCheckpoint> checkpoints;
  std::uint64_t size = 0;        // decompressed bytes, checked against ISIZE
  std::uint32_t crc32 = 0;       // of the decompressed bytes, checked against the trailer
  std::uint64_t member_end = 0;  // bytes of the member: header, deflate data and trailer
};

// build_one_member_gzip_checkpoints(member, spacing, threads): the
// checkpoints of the gzip member at the start of `member` (bytes after its
// trailer are not read, and member_end says where they begin), as
// inflate::build_deflate_checkpoints makes them on `threads` threads.
//
// Errors (IoError::invalid_data), in the order they are checked: "not a
// gzip member" (the magic bytes), "gzip member uses an unknown compression
// method", "gzip member has reserved flags set", "truncated gzip header",
// then the first fault in the deflate data, as the decoder words it
// ("truncated deflate data", "corrupt deflate data: ..."), then "truncated
// gzip trailer", "gzip member's CRC-32 does not match its data", "gzip
// member's length does not match its data".
//
// Thread rule and memory: those of build_deflate_checkpoints.
Result<GzipCheckpoints> build_one_member_gzip_checkpoints(std::span<const std::uint8_t> member,
                                                          std::uint64_t spacing, unsigned threads,
                                                          const inflate::IndexTuning& tuning = {});

}  // namespace quarnel
