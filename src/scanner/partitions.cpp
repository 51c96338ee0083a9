/*
 * Splits an in-memory span into balanced ranges that end at record ends. The arithmetic places
 * evenly spaced targets and skips those a long record has swallowed; the span functions supply the
 * shared scan with a test at the target and a search from it. The boundaries found then become
 * contiguous ranges.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/internal_error.h"
#include "scanner/partition_rule.h"
#include "scanner/scanner.h"

namespace quarnel {

std::uint64_t partition_target(std::uint64_t length, std::uint64_t j, std::uint64_t count) noexcept {
  // length * j can pass 2^64 for a large file and many partitions.
  static_assert(sizeof(void*) == 8, "quarnel_core needs a 64-bit target");
  __extension__ typedef unsigned __int128 u128;
  // Widening comes before the multiplication, and the division rounds down: length 10, j 3, count
  // 4 gives 30 / 4 = 7. count must not be 0.
  return static_cast<std::uint64_t>(static_cast<u128>(length) * j / count);
}

std::uint64_t first_target_after(std::uint64_t length, std::uint64_t count,
                                 std::uint64_t boundary) noexcept {
  // target(j) > b  <=>  length * j / count >= b + 1  <=>  j >= (b + 1) * count / length.
  __extension__ typedef unsigned __int128 u128;
  const u128 product = (static_cast<u128>(boundary) + 1) * count;
  // Adding length - 1 rounds the division up. For length 10, count 4, boundary 5: (24 + 9) / 10 =
  // 3, whose target is 7, while target 2 is 5 and not past the boundary.
  return static_cast<std::uint64_t>((product + length - 1) / length);
}

std::vector<ByteRange> find_partition_boundaries(ByteSpan span, std::uint64_t requested_partitions,
                                                 std::uint8_t delimiter) {
  const std::uint64_t length = span.size();
  return *scan_partitions(
      length, requested_partitions,
      [&](std::uint64_t t) -> std::optional<bool> { return span[t - 1] == delimiter; },
      [&](std::uint64_t t) -> std::optional<std::uint64_t> {
        const std::optional<std::uint64_t> i = find_byte_in_slice(span.subspan(t), delimiter);
        return i ? t + *i + 1 : length;
      });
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
  const std::uint64_t length = span.size();
  const PatternSearcher searcher(delimiter);  // prepared once for every target
  return *scan_partitions(
      length, requested_partitions,
      [&](std::uint64_t t) -> std::optional<bool> {
        // The length test comes first, since t - m would wrap for a target nearer the start than
        // one delimiter.
        return t >= m && std::memcmp(span.data() + (t - m), delimiter.data(), m) == 0;
      },
      [&](std::uint64_t t) -> std::optional<std::uint64_t> {
        const std::optional<std::uint64_t> i = searcher.find(span.subspan(t));
        return i ? t + *i + m : length;
      });
}

// Boundaries must ascend: prev follows every one, so a step back would make ranges overlap. With
// total 10, boundaries 4, 4, 7 give [0, 4), [4, 7), [7, 10).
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
    // Drops the empty range that a repeated boundary or a leading 0 would make.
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
