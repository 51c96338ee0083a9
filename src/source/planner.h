#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mmap/io_error.h"
#include "quarnel_core.h"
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

}  // namespace quarnel
