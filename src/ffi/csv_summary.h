#pragma once
// Plans made in pieces: a CSV block summary as plain bytes that a host can
// ship between processes and machines, the plan composed from such
// summaries, and a plan of bytes the host holds in memory. The bodies of the
// exports in ffi/summary_exports.cpp.

#include <cstdint>

#include "quarnel_core.h"

namespace quarnel::ffi {

// The size of one encoded summary: fixed for this library, whatever the
// block or the dialect.
std::uint64_t csv_summary_size() noexcept;

// The body of mmap_engine_csv_summarize.
std::int32_t summarize_csv_bytes(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset,
                                 const MmapEnginePlanOptions* options, std::uint8_t* out,
                                 std::uint64_t out_size);

// The body of mmap_engine_plan_csv_summaries.
MmapEnginePlan* plan_from_csv_summaries(std::uint64_t total, const std::uint8_t* summaries,
                                        std::uint64_t count, const MmapEnginePlanOptions* options);

// The body of mmap_engine_plan_bytes.
MmapEnginePlan* plan_bytes_in_memory(const std::uint8_t* data, std::uint64_t length,
                                     const MmapEnginePlanOptions* options);

}  // namespace quarnel::ffi
