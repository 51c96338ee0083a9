#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "scanner/internal_error.h"
#include "scanner/scanner.h"

namespace quarnel {
namespace {

// Targets sit at partition_target(length, j, count).
// `ends_at(t)` says whether a delimiter ends exactly at t, which keeps t as the
// boundary; `find_from(t)` gives the position, relative to t, of the first
// delimiter that begins at or after t.
template <class EndsAt, class FindFrom>
std::vector<ByteRange> scan_partitions(std::uint64_t length, std::uint64_t requested_partitions,
                                       std::uint64_t delimiter_length, EndsAt ends_at,
                                       FindFrom find_from) {
  if (length == 0 || requested_partitions == 0) {
    return {};
  }
  if (requested_partitions == 1) {
    return {ByteRange{0, length}};
  }

  const std::uint64_t count = std::min(requested_partitions, length);
  // Not reserved for count - 1: long records swallow targets, and a request
  // far above the number of records would otherwise allocate for nothing.
  std::vector<std::uint64_t> boundaries;
  std::uint64_t prev = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    const std::uint64_t t = partition_target(length, j, count);
    if (t <= prev) {
      continue;  // an earlier boundary already passed this target
    }
    std::uint64_t boundary = t;
    if (!ends_at(t)) {
      const std::optional<std::uint64_t> found = find_from(t);
      if (!found) {
        // No record end after t: this partition runs to the end of the span
        // and every later target lies inside it.
        boundaries.push_back(length);
        break;
      }
      boundary = t + *found + delimiter_length;
    }
    boundaries.push_back(boundary);
    prev = boundary;
  }
  return ranges_from_boundaries(length, boundaries);
}

}  // namespace

std::uint64_t partition_target(std::uint64_t length, std::uint64_t j, std::uint64_t count) noexcept {
  // length * j can pass 2^64 for a large file and many partitions.
  static_assert(sizeof(void*) == 8, "quarnel_core needs a 64-bit target");
  __extension__ typedef unsigned __int128 u128;
  return static_cast<std::uint64_t>(static_cast<u128>(length) * j / count);
}

std::vector<ByteRange> find_partition_boundaries(ByteSpan span, std::uint64_t requested_partitions,
                                                 std::uint8_t delimiter) {
  return scan_partitions(
      span.size(), requested_partitions, 1, [&](std::uint64_t t) { return span[t - 1] == delimiter; },
      [&](std::uint64_t t) { return find_byte_in_slice(span.subspan(t), delimiter); });
}

std::vector<ByteRange> find_partition_boundaries_pattern(ByteSpan span,
                                                         std::uint64_t requested_partitions,
                                                         ByteSpan delimiter) {
  if (delimiter.size() == 1) {
    return find_partition_boundaries(span, requested_partitions, delimiter[0]);
  }
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  const std::uint64_t m = delimiter.size();
  const PatternSearcher searcher(delimiter);  // prepared once for every target
  return scan_partitions(
      span.size(), requested_partitions, m,
      [&](std::uint64_t t) {
        return t >= m && std::memcmp(span.data() + (t - m), delimiter.data(), m) == 0;
      },
      [&](std::uint64_t t) { return searcher.find(span.subspan(t)); });
}

std::vector<ByteRange> ranges_from_boundaries(std::uint64_t total,
                                              std::span<const std::uint64_t> boundaries) {
  std::vector<ByteRange> ranges;
  ranges.reserve(boundaries.size() + 1);
  if (boundaries.empty()) {
    ranges.push_back(ByteRange{0, total});
    return ranges;
  }
  std::uint64_t prev = 0;
  for (const std::uint64_t b : boundaries) {
    if (b > prev) {
      ranges.push_back(ByteRange{prev, b});
    }
    prev = b;
  }
  if (boundaries.back() < total) {
    ranges.push_back(ByteRange{boundaries.back(), total});
  }
  return ranges;
}

}  // namespace quarnel
