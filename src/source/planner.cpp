#include "source/planner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "scanner/internal_error.h"
#include "scanner/partition_rule.h"
#include "scanner/scanner.h"

namespace quarnel {
namespace {

// Every forward scan starts this small: most targets meet a delimiter within
// a few records, so reading a whole block first would be wasted.
constexpr std::uint64_t kFirstWindow = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Fills buf from `offset` with as many read_at calls as it takes; stops early
// only when a call returns 0. Returns how many bytes were placed.
Result<std::uint64_t> fill(const ByteSource& source, std::uint64_t offset, std::span<std::uint8_t> buf) {
  std::uint64_t filled = 0;
  while (filled < buf.size()) {
    Result<std::uint64_t> got = source.read_at(offset + filled, buf.subspan(filled));
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() == 0) {
      break;
    }
    if (got.value() > buf.size() - filled) {
      // Searching past what was placed would read beyond the scratch buffer.
      throw InternalError("byte source reported more bytes than its buffer holds");
    }
    filled += got.value();
  }
  return filled;
}

}  // namespace

Result<std::vector<ByteRange>> plan_partition_boundaries(const ByteSource& source,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint8_t> delimiter,
                                                         std::uint64_t block_size) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  if (const std::optional<std::span<const std::uint8_t>> whole = source.as_slice()) {
    return find_partition_boundaries_pattern(*whole, requested_partitions, delimiter);
  }

  const std::uint64_t total = source.len();
  if (requested_partitions == 0 || total == 0) {
    return std::vector<ByteRange>{};
  }
  if (requested_partitions == 1) {
    return std::vector<ByteRange>{ByteRange{0, total}};
  }

  const std::uint64_t delim_len = delimiter.size();
  // A window keeps the last L - 1 bytes for the next, so a window of about L
  // would move on a byte at a time. Delimiters as long as the block get
  // windows of 2L instead, each moving on by more than half its length.
  const bool long_delimiter = delim_len >= block_size;
  const std::uint64_t scratch_len =
      long_delimiter ? saturating_add(delim_len, delim_len) : std::max(block_size, delim_len);
  const std::uint64_t first_window =
      long_delimiter ? scratch_len : std::min(scratch_len, std::max(kFirstWindow, delim_len));
  // No read goes past the end: the look back happens only for L < total, and
  // a window never reaches beyond it. A small file gets a small buffer, and
  // nothing is zero-filled.
  std::uint64_t buffer_len = std::min(scratch_len, total);
  std::unique_ptr<std::uint8_t[]> scratch = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_len);
  std::span<std::uint8_t> buf(scratch.get(), buffer_len);
  std::optional<IoError> failure;

  auto ends_at = [&](std::uint64_t target) -> std::optional<bool> {
    if (target < delim_len) {
      return false;
    }
    Result<std::uint64_t> filled = fill(source, target - delim_len, buf.first(delim_len));
    if (!filled) {
      failure = std::move(filled).error();
      return std::nullopt;
    }
    return filled.value() == delim_len && std::memcmp(buf.data(), delimiter.data(), delim_len) == 0;
  };

  auto find_from = [&](std::uint64_t target) -> std::optional<std::uint64_t> {
    // The length is asked again so that a source that has shrunk ends the
    // scan instead of being read past its end.
    const std::uint64_t current = source.len();
    std::uint64_t pos = target;
    std::uint64_t window = first_window;
    while (pos < current) {
      const std::uint64_t want = std::min(current - pos, window);
      if (want > buffer_len) {
        // Only a source that has grown since open asks for more than its
        // first length; it is read as it always was.
        buffer_len = want;
        scratch = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_len);
        buf = std::span<std::uint8_t>(scratch.get(), buffer_len);
      }
      Result<std::uint64_t> got_or = fill(source, pos, buf.first(want));
      if (!got_or) {
        failure = std::move(got_or).error();
        return std::nullopt;
      }
      const std::uint64_t got = got_or.value();
      if (got == 0) {
        break;  // nothing more at pos: as if no delimiter followed
      }
      if (const std::optional<std::uint64_t> i = find_pattern_in_slice(buf.first(got), delimiter)) {
        return std::min(total, saturating_add(saturating_add(pos, *i), delim_len));
      }
      if (saturating_add(pos, got) >= current) {
        break;
      }
      // Keep the last L - 1 bytes in view so that a delimiter straddling the
      // window's end is seen whole in the next one.
      const std::uint64_t advance = got > delim_len - 1 ? got - (delim_len - 1) : 0;
      pos = saturating_add(pos, std::max<std::uint64_t>(advance, 1));
      window = window > scratch_len / 2 ? scratch_len : 2 * window;
    }
    return total;  // no delimiter after this target: the rest is one range
  };

  std::optional<std::vector<ByteRange>> ranges =
      scan_partitions(total, requested_partitions, ends_at, find_from);
  if (!ranges) {
    return std::move(*failure);
  }
  return std::move(*ranges);
}

}  // namespace quarnel
