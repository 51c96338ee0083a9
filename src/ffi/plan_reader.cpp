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
  if (accepted.requested_partitions == 0) {
    return fail(kPartitionsZero, kFailed);
  }
  const std::span<const std::uint8_t> delimiter = plan_delimiter(accepted);
  if (accepted.rule == MMAP_ENGINE_RULE_QUOTE_PARITY &&
      holds_quote(delimiter.data(), delimiter.size(), accepted.csv.quotechar)) {
    return fail(kDelimiterHoldsQuote, kFailed);
  }
  const CallbackSource source(size, read, context);
  return finish_plan(plan_source(source, accepted));
}

}  // namespace quarnel::ffi
