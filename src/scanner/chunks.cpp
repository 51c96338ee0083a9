#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "scanner/internal_error.h"
#include "scanner/scanner.h"

namespace quarnel {
namespace {

// Upper bound on the ranges reserved before a scan. The scan can never yield
// more than floor(length / s) + 1 chunks, but that bound follows the span's
// length, not its delimiters: with s = 1 over a 3 GiB file it would ask for
// 48 GiB up front and fail although a handful of chunks come out. Reserving at
// most this many and letting the vector grow beyond keeps the common case to
// one allocation and the rare huge result at amortised cost.
constexpr std::uint64_t kMaxReservedRanges = 4096;

// One forward pass: each chunk's search starts at start + s, so the bytes in
// between are never read. `find_from(target)` returns the position, relative
// to target, of the first delimiter that begins at or after it.
template <class FindFrom>
std::vector<ByteRange> scan_chunks(std::uint64_t length, std::uint64_t chunk_size,
                                   std::uint64_t delimiter_length, FindFrom find_from) {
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
      if (const std::optional<std::uint64_t> found = find_from(target)) {
        end = target + *found + delimiter_length;
      }
    }
    ranges.push_back(ByteRange{start, end});
    if (end >= length) {
      return ranges;
    }
    start = end;
  }
}

}  // namespace

std::vector<ByteRange> find_chunk_boundaries(ByteSpan span, std::uint64_t chunk_size,
                                             std::uint8_t delimiter) {
  return scan_chunks(span.size(), chunk_size, 1, [&](std::uint64_t target) {
    return find_byte_in_slice(span.subspan(target), delimiter);
  });
}

std::vector<ByteRange> find_chunk_boundaries_pattern(ByteSpan span, std::uint64_t chunk_size,
                                                     ByteSpan delimiter) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  if (delimiter.size() == 1) {
    return find_chunk_boundaries(span, chunk_size, delimiter[0]);
  }
  // Prepared once for the whole scan: each chunk's search would otherwise
  // prepare a long delimiter again.
  const PatternSearcher searcher(delimiter);
  return scan_chunks(span.size(), chunk_size, delimiter.size(),
                     [&](std::uint64_t target) { return searcher.find(span.subspan(target)); });
}

}  // namespace quarnel
