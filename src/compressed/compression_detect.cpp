/*
 * Decides how a file is to be read from its leading bytes. The readable forms are tried first,
 * through their table of rows, then the signatures of forms to refuse; bytes that match neither
 * count as uncompressed. The overload taking a file reads the head and hands it on, while
 * resolve_compression reads it itself, because it needs the bytes again to word a mismatch.
 */
#include "compressed/compression_detect.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "compressed/compression_forms.h"

namespace quarnel {
namespace {

struct Signature {
  const char* name;
  std::array<std::uint8_t, 6> magic;
  // How many bytes of `magic` count; the rest is zero fill. The final 0x00 of xz is part of its
  // signature, hence 6.
  std::size_t len;
};

// The forms users meet that this library does not read, named in the refusal
// so that nobody wonders why a plan came back wrong.
constexpr std::array<Signature, 7> kRefused{{
    {"zip", {0x50, 0x4b, 0x03, 0x04}, 4},
    {"zip", {0x50, 0x4b, 0x05, 0x06}, 4},
    {"bzip2", {0x42, 0x5a, 0x68}, 3},
    {"xz", {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}, 6},
    {"lz4", {0x04, 0x22, 0x4d, 0x18}, 4},
    {"lzip", {0x4c, 0x5a, 0x49, 0x50}, 4},
    {"compress (.Z)", {0x1f, 0x9d}, 2},
}};

bool starts_with(std::span<const std::uint8_t> head, const std::uint8_t* magic, std::size_t len) {
  return head.size() >= len && std::memcmp(head.data(), magic, len) == 0;
}

std::string hex_head(std::span<const std::uint8_t> head) {
  if (head.empty()) {
    return "it is empty";
  }
  std::string text = "it starts with";
  for (std::size_t i = 0; i < std::min<std::size_t>(head.size(), 4); ++i) {
    char byte[4];
    // A space, two hex digits and the terminating NUL fill the four chars exactly.
    std::snprintf(byte, sizeof byte, " %02x", head[i]);
    text += byte;
  }
  return text;
}

}  // namespace

const char* compression_name(Compression form) noexcept {
  const CompressionForm* row = compression_form(form);
  return row == nullptr ? "none" : row->name;
}

Result<Compression> detect_compression(std::span<const std::uint8_t> head) {
  for (const CompressionForm& form : compression_forms()) {
    Result<bool> leads = form.leads(head);
    if (!leads) {
      return std::move(leads).error();
    }
    if (leads.value()) {
      return form.id;
    }
  }
  for (const Signature& s : kRefused) {
    if (starts_with(head, s.magic.data(), s.len)) {
      return IoError::limit(std::string("the file is ") + s.name +
                            "-compressed, which this library does not read (it reads gzip and zstd)");
    }
  }
  return Compression::None;
}

Result<Compression> detect_compression(const ByteSource& file) {
  std::array<std::uint8_t, kDetectBytes> head{};
  Result<std::uint64_t> got = read_fully(file, 0, head);
  if (!got) {
    return std::move(got).error();
  }
  // Passes on just the bytes read, since the zero fill after a short file is not its content.
  return detect_compression(std::span<const std::uint8_t>(head.data(), got.value()));
}

Result<Compression> resolve_compression(const ByteSource& file, std::optional<Compression> wanted) {
  // Decided before any read, so even a file that detection would refuse can be taken as it is.
  if (wanted == Compression::None) {
    return Compression::None;
  }
  std::array<std::uint8_t, kDetectBytes> head{};
  Result<std::uint64_t> got = read_fully(file, 0, head);
  if (!got) {
    return std::move(got).error();
  }
  const std::span<const std::uint8_t> bytes(head.data(), got.value());
  Result<Compression> found = detect_compression(bytes);
  // A refusal outranks a mismatch: a bzip2 file asked for as gzip gets the bzip2 message.
  if (!wanted || !found) {
    return found;
  }
  // Reached too when nothing was detected: a file of "a,b\n" asked for as gzip is reported as
  // starting with 61 2c 62 0a.
  if (found.value() != *wanted) {
    return IoError::invalid_data(std::string("compression is ") + compression_name(*wanted) +
                                 ", but the file is not " + compression_name(*wanted) + " (" +
                                 hex_head(bytes) + ")");
  }
  return found;
}

}  // namespace quarnel
