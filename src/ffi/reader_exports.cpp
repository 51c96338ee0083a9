// The export that plans over a host's read callback: one call of
// ffi/plan_reader.h under the guard.

#include "ffi/error_channel.h"
#include "ffi/plan_reader.h"
#include "quarnel_core.h"

using quarnel::ffi::guarded;

extern "C" {

QUARNEL_API MmapEnginePlan* mmap_engine_plan_reader(uint64_t size, mmap_engine_read_fn read,
                                                    void* context,
                                                    const MmapEnginePlanOptions* options) {
  return guarded("internal error: panic in mmap_engine_plan_reader",
                 static_cast<MmapEnginePlan*>(nullptr),
                 [&] { return quarnel::ffi::plan_reader(size, read, context, options); });
}

}  // extern "C"
