#pragma once
// The balanced partition rule, written once for every way of reading a file:
// in memory or through a byte source, unquoted or quote-aware. Only the two
// steps that look at bytes differ between them.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarnel_core.h"
#include "scanner/scanner.h"

namespace quarnel {

// The smallest j with partition_target(length, j, count) > boundary, for
// boundary < length and 0 < count <= length: ceil((boundary + 1) * count /
// length), exact in 128 bits. count or more when no target lies past it.
std::uint64_t first_target_after(std::uint64_t length, std::uint64_t count,
                                 std::uint64_t boundary) noexcept;

// Targets sit at partition_target(length, j, count), count =
// min(requested_partitions, length).
//   ends_at(t)   -> std::optional<bool>: whether a record end finishes exactly
//                   at t, which keeps t as the boundary;
//   find_from(t) -> std::optional<std::uint64_t>: the end of the first record
//                   end that begins at t or later, in (t, length]; length when
//                   there is none.
// A step that cannot answer (a failed read, whose reason its caller keeps)
// returns nullopt, and the scan stops with nullopt. Each boundary is found
// once: the next target looked at is the first one past it, so a request far
// above the number of records costs no more than one per record.
template <class EndsAt, class FindFrom>
std::optional<std::vector<ByteRange>> scan_partitions(std::uint64_t length,
                                                      std::uint64_t requested_partitions,
                                                      EndsAt&& ends_at, FindFrom&& find_from) {
  if (length == 0 || requested_partitions == 0) {
    return std::vector<ByteRange>{};
  }
  if (requested_partitions == 1) {
    return std::vector<ByteRange>{ByteRange{0, length}};
  }

  const std::uint64_t count = requested_partitions < length ? requested_partitions : length;
  // Not reserved for count - 1: long records swallow targets, and a request
  // far above the number of records would otherwise allocate for nothing.
  std::vector<std::uint64_t> boundaries;
  // partition_target(length, 1, count) >= 1, so the first target is j = 1.
  for (std::uint64_t j = 1; j < count;) {
    const std::uint64_t t = partition_target(length, j, count);
    const std::optional<bool> keeps = ends_at(t);
    if (!keeps) {
      return std::nullopt;
    }
    std::uint64_t boundary = t;
    if (!*keeps) {
      const std::optional<std::uint64_t> found = find_from(t);
      if (!found) {
        return std::nullopt;
      }
      boundary = *found;
    }
    boundaries.push_back(boundary);
    if (boundary >= length) {
      break;  // the rest is one range, and every later target lies inside it
    }
    j = first_target_after(length, count, boundary);
  }
  return ranges_from_boundaries(length, boundaries);
}

}  // namespace quarnel
