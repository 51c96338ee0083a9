/*
 * Plans over bytes that a host callback supplies, by wrapping the callback as a source and sending
 * it through the same plan_source and finish_plan as a path plan. The callback is handed on only
 * after the options have passed their checks.
 */
#include "ffi/plan_reader.h"

#include "ffi/export_helpers.h"
#include "ffi/plan_object.h"
#include "ffi/plan_options.h"
#include "source/callback_source.h"

namespace quarnel::ffi {

MmapEnginePlan* plan_reader(std::uint64_t size, mmap_engine_read_fn read, void* context,
                            const MmapEnginePlanOptions* options) {
  constexpr MmapEnginePlan* kFailed = nullptr;
  if (read == nullptr) {
    return fail("read is null", kFailed);
  }
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_plan_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  if (const char* bad = check_count(accepted)) {
    return fail(bad, kFailed);
  }
  if (const char* bad = check_quote(accepted)) {
    return fail(bad, kFailed);
  }
  // Lives on the stack for this call alone; the returned plan holds just ranges and keeps neither
  // the callback nor its context.
  const CallbackSource source(size, read, context);
  return finish_plan(plan_source(source, accepted));
}

}  // namespace quarnel::ffi
