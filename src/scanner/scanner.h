#pragma once
// Searches and boundary scans over bytes already in memory. Pure functions:
// no I/O, no state; they read their span and build a new vector, so any
// number of threads may run them over the same bytes.
//
// A range list (the result of every scan) starts at 0, each range starts where
// the previous one ended, the last ends at the span's length, no range is
// empty, and every range but the last ends just after a delimiter. An empty
// span gives an empty list.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarnel_core.h"

namespace quarnel {

using ByteSpan = std::span<const std::uint8_t>;

// Lowest i with span[i] == byte: the C library's memchr, which reads no page
// that the span does not touch.
std::optional<std::uint64_t> find_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept;

// Lowest i with span[i, i + pattern.size()) == pattern. Not found for an
// empty pattern or one longer than the span. Linear in the span whatever the
// bytes; prepares the pattern anew on each call (see PatternSearcher).
std::optional<std::uint64_t> find_pattern_in_slice(ByteSpan span, ByteSpan pattern) noexcept;

// The pattern search with its pattern prepared once, for scans that search
// many spans for the same pattern: preparing costs O(pattern length), a
// search O(span length) at most, and neither allocates.
//
// A search is Two-Way string matching (Crochemore and Perrin): the pattern is
// cut at a critical point into a left and a right part; the right part is
// compared forward and the left part backward, and the cut lets every
// mismatch shift the pattern far enough that no byte is looked at more than
// about twice. In front of it, a filter looks for the first bytes of the right
// part (two to four) in 16-byte vectors (8-byte words without SSE2), so that
// on ordinary data the search runs at memory speed and verifies few
// candidates. Reads nothing outside the span or the pattern.
//
// Borrows the pattern, which must outlive the searcher. Immutable after
// construction: any number of threads may search with one searcher.
class PatternSearcher {
 public:
  explicit PatternSearcher(ByteSpan pattern) noexcept;

  // As find_pattern_in_slice(span, pattern).
  std::optional<std::uint64_t> find(ByteSpan span) const noexcept;
  // The same search with the portable word filter in place of the vector
  // one; the results are identical. For tests and benchmarks.
  std::optional<std::uint64_t> find_with_words(ByteSpan span) const noexcept;
  // The pattern's length.
  std::uint64_t size() const noexcept { return length_; }

 private:
  template <class Filter>
  std::optional<std::uint64_t> search(ByteSpan span) const noexcept;

  const std::uint8_t* pattern_;
  std::uint64_t length_;
  std::uint64_t split_ = 0;      // the right part starts here
  std::uint64_t period_ = 1;     // the shift after a left-part mismatch
  bool periodic_ = false;        // whether the left part repeats within the period
  std::uint64_t filter_at_ = 0;  // the filter checks filter_len_ bytes from here
  std::uint64_t filter_len_ = 0;
};

// Size-driven chunks: each runs at least chunk_size bytes (0 counts as 1)
// past its start, then to just after the first delimiter that begins at or
// after start + chunk_size.
std::vector<ByteRange> find_chunk_boundaries(ByteSpan span, std::uint64_t chunk_size,
                                             std::uint8_t delimiter);
// Throws InternalError for an empty delimiter, before anything else.
std::vector<ByteRange> find_chunk_boundaries_pattern(ByteSpan span, std::uint64_t chunk_size,
                                                     ByteSpan delimiter);

// Balanced partitions: targets at floor(length * j / count), count =
// min(requested_partitions, length), each moved to just after the next
// delimiter; a delimiter ending exactly at a target keeps the target. At most
// count ranges; empty for an empty span or a request of 0.
std::vector<ByteRange> find_partition_boundaries(ByteSpan span, std::uint64_t requested_partitions,
                                                 std::uint8_t delimiter);
// A one-byte delimiter behaves as find_partition_boundaries; an empty one
// throws InternalError, before the span or the request is looked at.
std::vector<ByteRange> find_partition_boundaries_pattern(ByteSpan span,
                                                         std::uint64_t requested_partitions,
                                                         ByteSpan delimiter);

// The number of bytes equal to `byte` in the span. Runs on the widest vector
// instructions the processor offers, chosen once at run time;
// count_byte_in_slice_portable is the same loop built for the baseline
// processor, with the same results.
std::uint64_t count_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept;
std::uint64_t count_byte_in_slice_portable(ByteSpan span, std::uint8_t byte) noexcept;

// Whether `quote` occurs in the delimiter, which a quote-aware plan refuses:
// the parity where such a delimiter begins would differ from where it ends.
bool delimiter_holds_quote(ByteSpan delimiter, std::uint8_t quote) noexcept;

// Quote-aware record ends: an occurrence of `delimiter` that begins at i is a
// record end when the quote bytes before i are even in number. With `odd`
// telling whether an odd number of them lie before the span, the lowest i
// such that the whole delimiter lies inside the span at i and is a record
// end. `delimiter` is not empty and does not contain `quote`.
std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, ByteSpan delimiter,
                                                    std::uint8_t quote, bool odd) noexcept;
// The same with the delimiter prepared once, for scans of many spans.
std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, const PatternSearcher& delimiter,
                                                    std::uint8_t quote, bool odd) noexcept;

// The j-th of `count` equal fractions of `length`, floor(length * j / count),
// exact for every 64-bit length: the product is formed in 128 bits and the
// quotient fits back. For 0 < j < count <= length it lies in [1, length - 1].
std::uint64_t partition_target(std::uint64_t length, std::uint64_t j, std::uint64_t count) noexcept;

// Turns end offsets (non-decreasing, none above total, total >= 1) into a
// range list from 0 to total; repeated or zero boundaries add no empty range.
std::vector<ByteRange> ranges_from_boundaries(std::uint64_t total,
                                              std::span<const std::uint64_t> boundaries);

}  // namespace quarnel
