#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mmap/io_error.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"

namespace quarnel {

// Balanced partitions of any ByteSource, with the contract of
// find_partition_boundaries_pattern but without the contents in memory: a
// source that exposes its bytes is handed to the in-memory scan; otherwise
// only the delimiter-length bytes before each target and the stretch from
// each target to the next delimiter are read, in windows that start at
// min(S, max(4096, L)) bytes and double up to S = max(block_size, L); a
// delimiter of L >= block_size bytes is sought in windows of 2L.
// Throws InternalError for an empty delimiter. A read error ends the plan
// with that error and no ranges.
Result<std::vector<ByteRange>> plan_partition_boundaries(const ByteSource& source,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint8_t> delimiter,
                                                         std::uint64_t block_size);

// Quote-aware balanced partitions: the rule above, where a delimiter that
// begins at i counts as a record end only when the bytes equal to `quote` in
// [0, i) are even in number. So a delimiter inside a quoted field (RFC 4180,
// where a doubled quote adds two) never ends a partition, and a stray quote
// makes fewer partitions, never a wrong one.
//
// Knowing the parity at each target takes one pass over the file before it.
// With threads <= 1 the calling thread counts as it goes; with more, at most
// `threads` threads (no more than the online processors, and none for less
// than min_part bytes) are started and joined within the call, each counting
// one part of the file in place or through a buffer of its own, and the
// parities at up to 65536 grid points (the targets themselves, for requests
// up to that) are combined afterwards. The result never depends on the
// number of threads. Requests of 0 and 1 and empty sources read nothing.
// Throws InternalError for an empty delimiter or one holding the quote byte,
// before anything else.
std::vector<ByteRange> find_quoted_partitions(ByteSpan bytes, std::uint64_t requested_partitions,
                                              ByteSpan delimiter, std::uint8_t quote,
                                              std::uint64_t threads, std::uint64_t min_part);

// The same over any ByteSource: one that exposes its bytes is handed to
// find_quoted_partitions; otherwise the look backs and forward windows are
// those of plan_partition_boundaries, and a read error ends the plan with
// that error and no ranges.
Result<std::vector<ByteRange>> plan_quoted_partitions(const ByteSource& source,
                                                      std::uint64_t requested_partitions,
                                                      std::span<const std::uint8_t> delimiter,
                                                      std::uint8_t quote, std::uint64_t threads,
                                                      std::uint64_t block_size, std::uint64_t min_part);

}  // namespace quarnel
