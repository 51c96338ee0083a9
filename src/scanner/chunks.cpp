/*
 * Cuts an in-memory span into chunks that end just past a delimiter. Both functions hand the
 * shared scan a search step, which turns a match relative to the target into an absolute end.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/internal_error.h"
#include "scanner/chunk_rule.h"
#include "scanner/scanner.h"

namespace quarnel {

std::vector<ByteRange> find_chunk_boundaries(ByteSpan span, std::uint64_t chunk_size,
                                             std::uint8_t delimiter) {
  const std::uint64_t length = span.size();
  // The dereference holds because this step answers with a position or length, never nullopt.
  return *scan_chunks(length, chunk_size, [&](std::uint64_t target) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> i = find_byte_in_slice(span.subspan(target), delimiter);
    // For "ab\ncd\n" and chunk_size 1, target 1 finds i = 1, so the chunk ends at 1 + 1 + 1 = 3.
    return i ? target + *i + 1 : length;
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
  const std::uint64_t length = span.size();
  return *scan_chunks(length, chunk_size, [&](std::uint64_t target) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> i = searcher.find(span.subspan(target));
    // A delimiter that begins before target is not matched, even if it ends after it.
    return i ? target + *i + delimiter.size() : length;
  });
}

}  // namespace quarnel
