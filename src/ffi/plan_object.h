#pragma once
// The record behind an MmapEnginePlan, and the steps of the options exports:
// run a plan of accepted options over a source or a handle's mapping, and
// turn its outcome into a plan object or a failure.

#include <cstdint>
#include <vector>

#include "mmap/io_error.h"
#include "quarnel_core.h"
#include "source/byte_source.h"

// The ranges of one plan, planned once. Immutable once built: any number of
// threads may read it.
struct MmapEnginePlan {
  std::vector<ByteRange> ranges;
};

namespace quarnel::ffi {

// The checks after read_plan_options that need no source, each the text of
// its failure or nullptr: the count, then (path plans check the mode here)
// the quote of rule 1.
const char* check_count(const MmapEnginePlanOptions& options) noexcept;
const char* check_quote(const MmapEnginePlanOptions& options) noexcept;

// The plan that accepted `options` (read_plan_options) ask for, over any
// source. A read error ends the plan with that error.
Result<std::vector<ByteRange>> plan_source(const ByteSource& source,
                                           const MmapEnginePlanOptions& options);

// A plan object holding the planned ranges; or, for an IoError, nullptr with
// the text "range planning failed: " and the error's text and number.
MmapEnginePlan* finish_plan(Result<std::vector<ByteRange>> planned);

// The body of mmap_engine_plan_path: checks in their order, opens the source
// the mode names, plans, finishes.
MmapEnginePlan* plan_path(const char* path, const MmapEnginePlanOptions* options);

// The body of mmap_engine_partition_with_options.
std::uint64_t partition_with_options(CEngineHandle* handle, const MmapEnginePlanOptions* options);

std::uint64_t plan_count(const MmapEnginePlan* plan) noexcept;
const ByteRange* plan_ranges(const MmapEnginePlan* plan) noexcept;

}  // namespace quarnel::ffi
