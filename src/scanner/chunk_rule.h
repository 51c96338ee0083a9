#pragma once
// The size-driven chunk rule, written once for every way of reading a file:
// only the step that looks at bytes differs between them.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "quarnel_core.h"

namespace quarnel {

// Upper bound on the ranges reserved before a scan. The scan can never yield
// more than floor(length / s) + 1 chunks, but that bound follows the span's
// length, not its delimiters: with s = 1 over a 3 GiB file it would ask for
// 48 GiB up front and fail although a handful of chunks come out. Reserving at
// most this many and letting the vector grow beyond keeps the common case to
// one allocation and the rare huge result at amortised cost.
inline constexpr std::uint64_t kMaxReservedRanges = 4096;

// One forward pass: each chunk's search starts at start + s (s = chunk_size,
// 0 counting as 1), so the bytes in between are never read.
//   find_from(target) -> std::optional<std::uint64_t>: the end of the first
//                        delimiter that begins at or after target, in
//                        (target, length]; length when there is none;
//                        nullopt when it cannot answer (a failed read, whose
//                        reason its caller keeps), which ends the scan.
template <class FindFrom>
std::optional<std::vector<ByteRange>> scan_chunks(std::uint64_t length, std::uint64_t chunk_size,
                                                  FindFrom&& find_from) {
  std::vector<ByteRange> ranges;
  if (length == 0) {
    return ranges;
  }
  const std::uint64_t s = chunk_size == 0 ? 1 : chunk_size;
  ranges.reserve(std::min(length / s, kMaxReservedRanges - 2) + 2);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t start = 0;
  for (;;) {
    const std::uint64_t target = s > kMax - start ? kMax : start + s;
    std::uint64_t end = length;
    if (target < length) {
      const std::optional<std::uint64_t> found = find_from(target);
      if (!found) {
        return std::nullopt;
      }
      end = *found;
    }
    ranges.push_back(ByteRange{start, end});
    if (end >= length) {
      return ranges;
    }
    start = end;
  }
}

}  // namespace quarnel
