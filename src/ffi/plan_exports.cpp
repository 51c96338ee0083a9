// The exports of the options interface: plans made once into an object the
// host frees. Each is one call of a function of ffi/plan_object.h or
// ffi/plan_options.h under the guard.

#include <cstdint>

#include "common/interface_version.h"
#include "ffi/error_channel.h"
#include "ffi/plan_object.h"
#include "ffi/plan_options.h"
#include "quarnel_core.h"

using quarnel::ffi::guarded;

extern "C" {

QUARNEL_API std::uint32_t mmap_engine_interface_version(void) { return quarnel::kInterfaceVersion; }

QUARNEL_API std::uint64_t mmap_engine_features(void) { return quarnel::ffi::plan_features(); }

QUARNEL_API MmapEnginePlan* mmap_engine_plan_path(const char* path,
                                                  const MmapEnginePlanOptions* options) {
  return guarded("internal error: panic in mmap_engine_plan_path", static_cast<MmapEnginePlan*>(nullptr),
                 [&] { return quarnel::ffi::plan_path(path, options); });
}

QUARNEL_API std::uint64_t mmap_engine_partition_with_options(CEngineHandle* handle,
                                                             const MmapEnginePlanOptions* options) {
  return guarded("internal error: panic in mmap_engine_partition_with_options", std::uint64_t{0},
                 [&] { return quarnel::ffi::partition_with_options(handle, options); });
}

QUARNEL_API std::uint64_t mmap_engine_plan_count(const MmapEnginePlan* plan) {
  return quarnel::ffi::plan_count(plan);
}

QUARNEL_API const ByteRange* mmap_engine_plan_ranges(const MmapEnginePlan* plan) {
  return quarnel::ffi::plan_ranges(plan);
}

QUARNEL_API void mmap_engine_plan_free(MmapEnginePlan* plan) { delete plan; }

/* ---- QUARNEL_1.2: options filled by the library ---- */

QUARNEL_API std::int32_t mmap_engine_plan_options_init(MmapEnginePlanOptions* options,
                                                       std::uint64_t struct_size) {
  return guarded("internal error: panic in mmap_engine_plan_options_init", std::int32_t{-1},
                 [&] { return quarnel::ffi::init_plan_options(options, struct_size); });
}

}  // extern "C"
