/*
 * Parses the header of a gzip member from bytes already in memory, which may be cut short. Two
 * separate walks run over the same bytes: one checks the fields and finds where the header ends,
 * the other looks for the BGZF block size. read_gzip_header joins their answers, and
 * header_crc_wrong needs the size found by the first walk.
 */
#include "compressed/gzip/gzip_header.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace quarnel {
namespace {

constexpr const char* kNotGzip = "not a gzip member";
constexpr const char* kUnknownMethod = "gzip member uses an unknown compression method";
constexpr const char* kReservedFlags = "gzip member has reserved flags set";
constexpr const char* kTruncatedHeader = "truncated gzip header";

constexpr std::uint8_t kFhcrc = 2;
constexpr std::uint8_t kFextra = 4;

// The caller must have checked that two bytes are there. The 64-bit result keeps sums such as 12 +
// xlen from overflowing.
std::uint64_t le16(const std::uint8_t* p) { return p[0] | std::uint64_t{p[1]} << 8; }

// BSIZE + 1 from the "BC" subfield of the extra field.
std::optional<std::uint32_t> bgzf_size(std::span<const std::uint8_t> head) {
  const std::uint64_t n = head.size();
  if (n < 12 || head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & kFextra) == 0) {
    return std::nullopt;
  }
  const std::uint64_t xlen = le16(&head[10]);
  // Bounded by the bytes at hand as well as by XLEN, since the head may end inside the extra
  // field.
  for (std::uint64_t p = 12; p + 4 <= std::min<std::uint64_t>(n, 12 + xlen);) {
    const std::uint64_t slen = le16(&head[p + 2]);
    if (head[p] == 'B' && head[p + 1] == 'C' && slen == 2 && p + 6 <= n) {
      // A stored 1b 00 is 27, so the block has 28 bytes; ff ff gives 65536, which needs more than
      // 16 bits.
      return static_cast<std::uint32_t>(le16(&head[p + 4]) + 1);
    }
    // Moves on by at least 4 even for an empty subfield, so the loop ends.
    p += 4 + slen;
  }
  return std::nullopt;
}

// The fault of the header, or nullptr with its size in `size`.
const char* header_fault(std::span<const std::uint8_t> member, std::uint64_t& size) {
  // Tests whichever magic bytes are present, so that a short input with wrong ones is called not
  // gzip rather than truncated.
  if ((!member.empty() && member[0] != 0x1F) || (member.size() > 1 && member[1] != 0x8B)) {
    return kNotGzip;
  }
  if (member.size() > 2 && member[2] != 8) {
    return kUnknownMethod;
  }
  if (member.size() > 3 && (member[3] & 0xE0) != 0) {
    return kReservedFlags;
  }
  if (member.size() < 10) {
    return member.size() < 2 ? kNotGzip : kTruncatedHeader;
  }
  const std::uint8_t flags = member[3];
  std::uint64_t at = 10;
  if ((flags & kFextra) != 0) {
    if (member.size() < at + 2) {
      return kTruncatedHeader;
    }
    at += 2 + le16(&member[at]);
  }
  for (const std::uint8_t text : {std::uint8_t{8}, std::uint8_t{16}}) {  // FNAME, FCOMMENT
    if ((flags & text) != 0) {
      while (at < member.size() && member[at] != 0) {
        ++at;
      }
      // Steps over the NUL. Without one, `at` ends past the input: a name unterminated in 20 bytes
      // gives 21, which the last check reports as truncated.
      ++at;
    }
  }
  if ((flags & kFhcrc) != 0) {
    at += 2;
  }
  if (at > member.size()) {
    return kTruncatedHeader;
  }
  size = at;
  return nullptr;
}

}  // namespace

Result<bool> gzip_leads(std::span<const std::uint8_t> head) {
  if (head.size() < 2 || head[0] != 0x1f || head[1] != 0x8b) {
    return false;
  }
  if (head.size() >= 3 && head[2] != 8) {
    return IoError::invalid_data("the file is gzip with compression method " + std::to_string(head[2]) +
                                 ", not deflate");
  }
  return true;
}

// The two results are independent: a head cut off inside a long file name has a fault, yet can
// still give its BGZF size.
GzipHeader read_gzip_header(std::span<const std::uint8_t> bytes) noexcept {
  GzipHeader header;
  header.fault = header_fault(bytes, header.size);
  header.bgzf_size = bgzf_size(bytes);
  return header;
}

Result<std::uint64_t> gzip_header_size(std::span<const std::uint8_t> member) {
  const GzipHeader header = read_gzip_header(member);
  if (header.fault != nullptr) {
    return IoError::invalid_data(header.fault);
  }
  return header.size;
}

// False also when there is nothing to check. The stored value is the low 16 bits of the CRC-32
// over the header bytes before it; 12 is the fixed 10 bytes plus these two.
bool header_crc_wrong(std::span<const std::uint8_t> bytes, std::uint64_t header_size) {
  if (bytes.size() < 4 || (bytes[3] & kFhcrc) == 0 || header_size < 12 || header_size > bytes.size()) {
    return false;
  }
  const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(header_size - 2));
  const std::uint64_t stated = le16(&bytes[header_size - 2]);
  return (crc & 0xffff) != stated;
}

}  // namespace quarnel
