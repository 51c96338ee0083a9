#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"

namespace quarnel {

// The threads worth a pass over all of `source` before a plan of
// `requested_partitions`, of the `threads` asked for: the calling thread
// alone for a decoding source whose targets outnumber its places to start
// from (ByteSource::decode_starts), since the plan's own looks near them
// then decode about the whole file again and the threads' pass only adds a
// second; `threads` otherwise.
std::uint64_t threads_worth_a_pass(const ByteSource& source, std::uint64_t requested_partitions,
                                   std::uint64_t threads) noexcept;

// Balanced partitions of any ByteSource, with the contract of
// find_partition_boundaries_pattern, through one reader of the source (see
// ByteSource::reader): only the L bytes before each target and the stretch
// from each target to the next delimiter are looked at, in windows that
// start at min(S, max(4096, L)) bytes and double up to S, the block size for
// a reader that copies and max(block_size, 4 MiB) for one that lends bytes
// in place; a delimiter with 2L > S is sought in windows of 2L. The
// delimiter is prepared for searching once per plan.
// Throws InternalError for an empty delimiter. A read error ends the plan
// with that error and no ranges.
Result<std::vector<ByteRange>> plan_partition_boundaries(const ByteSource& source,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint8_t> delimiter,
                                                         std::uint64_t block_size);

// Size-driven chunks of any ByteSource, with the contract of
// find_chunk_boundaries_pattern: from each chunk's target (start +
// chunk_size) the source is read forward in the windows of
// plan_partition_boundaries. Throws InternalError for an empty delimiter. A
// read error ends the scan with that error and no ranges.
Result<std::vector<ByteRange>> plan_chunk_boundaries(const ByteSource& source, std::uint64_t chunk_size,
                                                     ByteSpan delimiter, std::uint64_t block_size);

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

// The same over any ByteSource, through its readers: the look backs, forward
// windows and counts of the calling thread go through one reader, and each
// counting thread has one of its own (a windowed source's readers then map
// window_bytes / threads each, so the plan's mappings stay within about one
// window whatever `threads` is). A read error ends the plan with that error
// and no ranges.
Result<std::vector<ByteRange>> plan_quoted_partitions(const ByteSource& source,
                                                      std::uint64_t requested_partitions,
                                                      std::span<const std::uint8_t> delimiter,
                                                      std::uint8_t quote, std::uint64_t threads,
                                                      std::uint64_t block_size, std::uint64_t min_part);

}  // namespace quarnel
