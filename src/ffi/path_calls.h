#pragma once
// The bodies of the two path planning exports of ffi/exports.cpp: the checks
// in the export's order, the plan over the source the mode names, and the -2
// protocol when out_capacity is too small. None catches: the export's guard
// does.

#include <cstdint>

#include "quarnel_core.h"

namespace quarnel::ffi {

// mmap_engine_plan_partition_ranges.
std::int32_t plan_partition_ranges(const char* path, std::uint64_t requested_partitions,
                                   const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                   std::int32_t source_mode, std::uint64_t window_bytes,
                                   ByteRange* out_ranges, std::uint64_t ranges_capacity,
                                   std::uint64_t* out_count);

// mmap_engine_plan_partition_ranges_quoted.
std::int32_t plan_partition_ranges_quoted(const char* path, std::uint64_t requested_partitions,
                                          const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                          std::uint8_t quote, std::int32_t source_mode,
                                          std::uint64_t window_bytes, std::uint32_t threads,
                                          ByteRange* out, std::uint64_t out_capacity,
                                          std::uint64_t* out_count);

}  // namespace quarnel::ffi
