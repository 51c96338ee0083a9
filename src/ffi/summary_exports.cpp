// The exports of plans made in pieces: CSV block summaries, the plan composed
// from them, and plans of bytes in memory. Each is one call of a function of
// ffi/csv_summary.h under the guard.

#include <cstdint>

#include "ffi/csv_summary.h"
#include "ffi/error_channel.h"
#include "quarnel_core.h"

using quarnel::ffi::guarded;

extern "C" {

// Runs outside the guard, so csv_summary_size must not throw: nothing here would turn an exception
// into a failure value.
QUARNEL_API std::uint64_t mmap_engine_csv_summary_size(void) { return quarnel::ffi::csv_summary_size(); }

QUARNEL_API std::int32_t mmap_engine_csv_summarize(const std::uint8_t* data, std::uint64_t length,
                                                   std::uint64_t offset,
                                                   const MmapEnginePlanOptions* options,
                                                   std::uint8_t* out, std::uint64_t out_size) {
  // The guard's fallback is -1 because this export returns a status, not an object; the summary
  // itself goes to `out`. Capturing by reference suits a body that uses the arguments during the
  // call.
  return guarded("internal error: panic in mmap_engine_csv_summarize", std::int32_t{-1}, [&] {
    return quarnel::ffi::summarize_csv_bytes(data, length, offset, options, out, out_size);
  });
}

QUARNEL_API MmapEnginePlan* mmap_engine_plan_csv_summaries(std::uint64_t total,
                                                           const std::uint8_t* summaries,
                                                           std::uint64_t count,
                                                           const MmapEnginePlanOptions* options) {
  // The plan comes from the summaries and the total alone, with no data bytes passed. The cast
  // gives the fallback the same pointer type as the lambda's result, which a bare nullptr would
  // not have.
  return guarded(
      "internal error: panic in mmap_engine_plan_csv_summaries", static_cast<MmapEnginePlan*>(nullptr),
      [&] { return quarnel::ffi::plan_from_csv_summaries(total, summaries, count, options); });
}

QUARNEL_API MmapEnginePlan* mmap_engine_plan_bytes(const std::uint8_t* data, std::uint64_t length,
                                                   const MmapEnginePlanOptions* options) {
  // Pointer and length are passed on unchecked at this level, and the buffer must stay readable
  // until the call returns.
  return guarded("internal error: panic in mmap_engine_plan_bytes",
                 static_cast<MmapEnginePlan*>(nullptr),
                 [&] { return quarnel::ffi::plan_bytes_in_memory(data, length, options); });
}

}  // extern "C"
