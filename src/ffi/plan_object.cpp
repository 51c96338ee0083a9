/*
 * Turns plan options into byte ranges and returns them either as a heap object the host holds or
 * through a handle's store. Both entry points first have read_plan_options build a local copy
 * called accepted, and later steps read that copy instead of the host's struct. plan_source picks
 * the planner by rule and serves every kind of source, while finish_plan turns the outcome into an
 * object or a recorded failure. The accessors at the end read a finished plan and accept null.
 */
#include "ffi/plan_object.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "csv/csv_planner.h"
#include "ffi/export_helpers.h"
#include "ffi/plan_options.h"
#include "source/planner.h"

namespace quarnel::ffi {

const char* check_count(const MmapEnginePlanOptions& options) noexcept {
  return options.requested_partitions == 0 ? kPartitionsZero : nullptr;
}

// Only quote parity is tested, because the CSV rule takes its separator from the dialect and the
// plain delimiter rule gives quotes no meaning. Call it after read_plan_options, which fills in
// and checks the delimiter read here.
const char* check_quote(const MmapEnginePlanOptions& options) noexcept {
  const std::span<const std::uint8_t> delimiter = plan_delimiter(options);
  return options.rule == MMAP_ENGINE_RULE_QUOTE_PARITY &&
                 holds_quote(delimiter.data(), delimiter.size(), options.csv.quotechar)
             ? kDelimiterHoldsQuote
             : nullptr;
}

Result<std::vector<ByteRange>> plan_source(const ByteSource& source,
                                           const MmapEnginePlanOptions& options) {
  if (options.rule == MMAP_ENGINE_RULE_CSV) {
    // No delimiter is passed: for this rule read_plan_options returns before it defaults or checks
    // one, so it may still be null.
    return plan_csv_partitions(source, options.requested_partitions, machine_dialect(options.csv),
                               options.threads, kPlanBlockSize, kQuoteCountMinPart);
  }
  if (options.rule == MMAP_ENGINE_RULE_QUOTE_PARITY) {
    return plan_quoted_partitions(source, options.requested_partitions, plan_delimiter(options),
                                  options.csv.quotechar, options.threads, kPlanBlockSize,
                                  kQuoteCountMinPart);
  }
  // read_plan_options refuses rules above 2, so what reaches this point is rule 0, the plain
  // delimiter.
  return plan_partition_boundaries(source, options.requested_partitions, plan_delimiter(options),
                                   kPlanBlockSize);
}

MmapEnginePlan* finish_plan(Result<std::vector<ByteRange>> planned) {
  if (!planned) {
    return fail_with("range planning failed: ", planned.error(), static_cast<MmapEnginePlan*>(nullptr));
  }
  // release() hands ownership to the caller. A plan with no ranges is still a non-null object, so
  // null means failure alone.
  return std::make_unique<MmapEnginePlan>(MmapEnginePlan{std::move(planned).value()}).release();
}

MmapEnginePlan* plan_path(const char* path, const MmapEnginePlanOptions* options) {
  constexpr MmapEnginePlan* kFailed = nullptr;
  if (path == nullptr) {
    return fail("path is null", kFailed);
  }
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_plan_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  if (const char* bad = check_count(accepted)) {
    return fail(bad, kFailed);
  }
  if (!valid_source_mode(accepted.source_mode)) {
    return fail(kSourceModeInvalid, kFailed);
  }
  if (const char* bad = check_quote(accepted)) {
    return fail(bad, kFailed);
  }
  // The path's bytes are opened as they are, as by the other path exports.
  return finish_plan(
      plan_with_source(std::string_view(path), accepted.source_mode, accepted.window_bytes,
                       [&](const ByteSource& source) { return plan_source(source, accepted); }));
}

std::uint64_t partition_with_options(CEngineHandle* handle, const MmapEnginePlanOptions* options) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_plan_options(options, accepted)) {
    return fail(bad, std::uint64_t{0});
  }
  // Unlike plan_path, this does not call check_count or return early on the quote check; the count
  // and the quote's failure text both go to store_partitions.
  return store_partitions(
      *engine_of(handle), accepted.requested_partitions,
      [&](const ByteSource& source) { return plan_source(source, accepted); }, check_quote(accepted));
}

std::uint64_t plan_count(const MmapEnginePlan* plan) noexcept {
  return plan == nullptr ? 0 : plan->ranges.size();
}

// data() of an empty vector may be non-null, so emptiness is mapped to null here: the pointer is
// null exactly when plan_count gives 0. It points into the plan's own vector and is valid only
// while the plan lives.
const ByteRange* plan_ranges(const MmapEnginePlan* plan) noexcept {
  return plan == nullptr || plan->ranges.empty() ? nullptr : plan->ranges.data();
}

}  // namespace quarnel::ffi
