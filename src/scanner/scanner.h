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

// Lowest i with span[i] == byte. Reads the span a byte at a time up to an
// 8-byte boundary, then in aligned 64-bit words, and never outside the span.
std::optional<std::uint64_t> find_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept;

// Lowest i with span[i, i + pattern.size()) == pattern. Not found for an
// empty pattern or one longer than the span.
std::optional<std::uint64_t> find_pattern_in_slice(ByteSpan span, ByteSpan pattern) noexcept;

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
// count_byte_in_slice_portable is the plain loop, with the same results.
std::uint64_t count_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept;
std::uint64_t count_byte_in_slice_portable(ByteSpan span, std::uint8_t byte) noexcept;

// Quote-aware record ends: an occurrence of `delimiter` that begins at i is a
// record end when the quote bytes before i are even in number. With `odd`
// telling whether an odd number of them lie before the span, the lowest i
// such that the whole delimiter lies inside the span at i and is a record
// end. `delimiter` is not empty and does not contain `quote`.
std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, ByteSpan delimiter,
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
