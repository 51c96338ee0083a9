#pragma once
// The body of mmap_engine_plan_reader: a plan over bytes the host reads for
// the library through a callback.

#include <cstdint>

#include "quarnel_core.h"

namespace quarnel::ffi {

// Checks, in order: "read is null", then those of mmap_engine_plan_path from
// "options is null" on (source_mode is not looked at), then plans the
// options' rule over a CallbackSource of `size` bytes and returns the plan,
// or nullptr with "range planning failed: " and the callback's failure.
MmapEnginePlan* plan_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                            const MmapEnginePlanOptions* options);

}  // namespace quarnel::ffi
