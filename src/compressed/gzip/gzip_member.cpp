/*
 * Turns one in-memory gzip member into checkpoints: the header's size locates the deflate data,
 * the deflate builder decodes it, and the trailer must confirm the CRC-32 and size it counted
 * before any checkpoint is returned.
 */
#include "compressed/gzip/gzip_member.h"

#include <utility>

#include "compressed/gzip/gzip_header.h"

namespace quarnel {
namespace {

constexpr const char* kTruncatedTrailer = "truncated gzip trailer";
constexpr const char* kCrcMismatch = "gzip member's CRC-32 does not match its data";
constexpr const char* kLengthMismatch = "gzip member's length does not match its data";

// Built byte by byte since a trailer may start at any alignment; 01 02 00 00 gives 513.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

Result<GzipCheckpoints> build_one_member_gzip_checkpoints(std::span<const std::uint8_t> member,
                                                          std::uint64_t spacing, unsigned threads,
                                                          const inflate::IndexTuning& tuning) {
  Result<std::uint64_t> header = gzip_header_size(member);
  if (!header) {
    return std::move(header).error();
  }
  // The start is in bits, so a 10-byte header gives 80; passing the whole member keeps bit offsets
  // relative to its first byte.
  Result<inflate::DeflateCheckpoints> data =
      inflate::build_deflate_checkpoints(member, header.value() * 8, spacing, threads, tuning);
  if (!data) {
    return std::move(data).error();
  }
  GzipCheckpoints index{std::move(data.value().checkpoints), data.value().size, data.value().crc32,
                        data.value().data_end};
  // Must precede the trailer reads, which take 8 bytes from here.
  if (member.size() < index.member_end + 8) {
    return IoError::invalid_data(kTruncatedTrailer);
  }
  const std::uint8_t* trailer = member.data() + index.member_end;
  if (le32(trailer) != index.crc32) {
    return IoError::invalid_data(kCrcMismatch);
  }
  // The trailer holds the size modulo 2^32: 4 GiB + 5 bytes is stored as 5.
  if (le32(trailer + 4) != static_cast<std::uint32_t>(index.size)) {
    return IoError::invalid_data(kLengthMismatch);
  }
  // Until here the end of the deflate data; index_members looks for the next member past the
  // trailer.
  index.member_end += 8;
  return index;
}

}  // namespace quarnel
