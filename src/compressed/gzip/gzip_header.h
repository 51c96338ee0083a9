#pragma once
// The one reader of a gzip member's header (RFC 1952), for everything that
// looks at one: the member index, the BGZF block chain and the FHCRC check.
//
//   +---+---+---+---+---+---+---+---+---+---+
//   |x1f|x8b| CM|FLG|     MTIME     |XFL| OS|   CM 8: deflate
//   +---+---+---+---+---+---+---+---+---+---+
//   FEXTRA (4): XLEN (2 bytes), then XLEN bytes of subfields
//               {SI1, SI2, LEN (2 bytes), LEN bytes}; BGZF's is "BC" with
//               LEN 2 and BSIZE, the block's size less one
//   FNAME (8), FCOMMENT (16): a zero-terminated string each
//   FHCRC (2): the low 16 bits of the CRC-32 of the header before it
// Flags 0xE0 are reserved.

#include <cstdint>
#include <optional>
#include <span>

#include "common/io_error.h"

namespace quarnel {

struct GzipHeader {
  // The first fault, as the member index words it: "not a gzip member",
  // "gzip member uses an unknown compression method", "gzip member has
  // reserved flags set", "truncated gzip header"; nullptr for none.
  const char* fault = nullptr;
  // The header's bytes through FHCRC, when `fault` is nullptr.
  std::uint64_t size = 0;
  // The block's size from a "BC" subfield when the bytes start a deflate
  // member with FEXTRA (reserved flags are not looked at, nor the fields
  // after the extra field: BGZF looks only at the first 64 bytes).
  std::optional<std::uint32_t> bgzf_size;
};

// Whether `head` (a file's first bytes) starts a gzip member: 1f 8b. A
// method other than deflate is refused: InvalidData "the file is gzip with
// compression method M, not deflate".
Result<bool> gzip_leads(std::span<const std::uint8_t> head);

// Reads the header at the start of `bytes`; reads nothing past them.
GzipHeader read_gzip_header(std::span<const std::uint8_t> bytes) noexcept;

// The offset of the deflate data after the member's header, or the header's
// fault (IoError::invalid_data with the texts above).
Result<std::uint64_t> gzip_header_size(std::span<const std::uint8_t> member);

// Whether the member at the start of `bytes`, whose header is `header_size`
// bytes, carries a header CRC (FHCRC) that does not match: our decoder skips
// it, zlib checks it.
bool header_crc_wrong(std::span<const std::uint8_t> bytes, std::uint64_t header_size);

}  // namespace quarnel
