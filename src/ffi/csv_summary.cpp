/*
 * Summarises blocks of CSV bytes into fixed-size records and composes such records into a plan
 * without seeing the bytes again. Each record is encoded with its offset, length, dialect and the
 * machine's table fingerprint, and is decoded against the dialect and fingerprint of the composing
 * call. The composing call wants the records in order, covering the total without gaps, with a
 * block starting at each partition target. A third path plans bytes held in memory directly.
 * Arguments are checked before any work, and the first failed check decides the error.
 */
#include "ffi/csv_summary.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csv/csv_dialect.h"
#include "csv/csv_machine.h"
#include "csv/csv_summary_format.h"
#include "ffi/export_helpers.h"
#include "ffi/plan_object.h"
#include "ffi/plan_options.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace quarnel::ffi {

namespace {

// The 2 is written out in the text, while the check compares with MMAP_ENGINE_RULE_CSV; the two
// must be kept in step.
constexpr const char* kRuleNotCsv = "options rule must be 2 (csv) for CSV summaries";
constexpr const char* kDataIsNull = "data is null";
constexpr const char* kOutIsNull = "out is null";
constexpr const char* kOutTooSmall = "out_size is smaller than mmap_engine_csv_summary_size()";
constexpr const char* kOffsetOverflows = "offset + length exceeds 2^64 - 1";
constexpr const char* kSummariesIsNull = "summaries is null";
constexpr const char* kTooManySummaries = "count * mmap_engine_csv_summary_size() exceeds 2^64 - 1";

// The accepted options of a CSV summary call, or the text of the first check
// that fails.
const char* read_csv_options(const MmapEnginePlanOptions* options,
                             MmapEnginePlanOptions& accepted) noexcept {
  // The options are read first because the rule is then taken from accepted, not from the host's
  // pointer.
  if (const char* bad = read_plan_options(options, accepted)) {
    return bad;
  }
  return accepted.rule == MMAP_ENGINE_RULE_CSV ? nullptr : kRuleNotCsv;
}

// An empty problem leaves a trailing space, as in "summary 3 ", to which the coverage message
// below appends its own words.
std::string numbered(const char* what, std::uint64_t index, const char* problem) {
  return std::string(what) + " " + std::to_string(index) + " " + problem;
}

}  // namespace

std::uint64_t csv_summary_size() noexcept { return kCsvSummaryBytes; }

std::int32_t summarize_csv_bytes(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset,
                                 const MmapEnginePlanOptions* options, std::uint8_t* out,
                                 std::uint64_t out_size) {
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_csv_options(options, accepted)) {
    return fail(bad, std::int32_t{-1});
  }
  // Null data is accepted with length 0, so an empty block can be summarised.
  if (data == nullptr && length > 0) {
    return fail(kDataIsNull, std::int32_t{-1});
  }
  if (out == nullptr) {
    return fail(kOutIsNull, std::int32_t{-1});
  }
  if (out_size < kCsvSummaryBytes) {
    return fail(kOutTooSmall, std::int32_t{-1});
  }
  // ~offset equals 2^64 - 1 - offset, so the test cannot wrap as offset + length could. With
  // offset 2^64 - 10, a length of 9 passes and 10 is refused.
  if (length > ~offset) {
    return fail(kOffsetOverflows, std::int32_t{-1});
  }
  const CsvMachine machine(machine_dialect(accepted.csv));
  // An empty block gets a default span, so a pointer that may be null is never paired with a
  // length.
  const ByteSpan block = length == 0 ? ByteSpan{} : ByteSpan(data, length);
  encode_csv_summary(summarize_csv_block(machine, block, offset), offset, length, accepted.csv,
                     machine.table_fingerprint(), out);
  return 0;
}

MmapEnginePlan* plan_from_csv_summaries(std::uint64_t total, const std::uint8_t* summaries,
                                        std::uint64_t count, const MmapEnginePlanOptions* options) {
  // A typed null, so that fail returns a plan pointer.
  constexpr MmapEnginePlan* kFailed = nullptr;
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_csv_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  if (const char* bad = check_count(accepted)) {
    return fail(bad, kFailed);
  }
  if (summaries == nullptr && count > 0) {
    return fail(kSummariesIsNull, kFailed);
  }
  // Past this no buffer of summaries can exist, and the offset of the last
  // would wrap.
  if (count > ~std::uint64_t{0} / kCsvSummaryBytes) {
    return fail(kTooManySummaries, kFailed);
  }
  const CsvMachine machine(machine_dialect(accepted.csv));
  const std::uint64_t fingerprint = machine.table_fingerprint();
  // Grown as summaries are read, not reserved from `count`: the count is the
  // host's word, the summaries read so far are what is there.
  std::vector<std::uint64_t> starts;
  std::vector<CsvBlockSummary> decoded;
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    DecodedCsvSummary d;
    if (const char* bad =
            decode_csv_summary(summaries + i * kCsvSummaryBytes, accepted.csv, fingerprint, d)) {
      // Bad record bytes are reported as InvalidData, and the number tells the host which summary
      // to make again. The temporary string lives until fail has returned.
      return fail(numbered("summary", i, bad).c_str(), kFailed, ErrorKind::InvalidData);
    }
    // covered never exceeds total, so the subtraction cannot wrap. With total 100 and covered 60,
    // the next summary must start at 60 and may hold at most 40 bytes.
    if (d.offset != covered || d.length > total - covered) {
      const std::string text = numbered("summary", i, "") + "covers [" + std::to_string(d.offset) +
                               ", " + std::to_string(d.offset + d.length) + "), not the bytes from " +
                               std::to_string(covered) + " on: summaries must cover [0, total) in order";
      return fail(text.c_str(), kFailed);
    }
    // starts and decoded grow together: entry i of both belongs to summary i, which
    // compose_csv_blocks relies on.
    starts.push_back(d.offset);
    decoded.push_back(d.summary);
    covered += d.length;
  }
  // Catches summaries that stop short. With total 0 and no summaries, 0 equals 0 and the call goes
  // on.
  if (covered != total) {
    const std::string text = "the summaries cover [0, " + std::to_string(covered) + "), not [0, " +
                             std::to_string(total) + ")";
    return fail(text.c_str(), kFailed);
  }
  // A summary stands for its whole block, so a target within one has no state of its own to start
  // from.
  if (const std::optional<std::uint64_t> t =
          first_target_inside_a_block(total, accepted.requested_partitions, starts)) {
    const std::string text = "the partition target at " + std::to_string(*t) +
                             " starts no summarised block: give a block starting at each target";
    return fail(text.c_str(), kFailed);
  }
  return finish_plan(compose_csv_blocks(machine, total, accepted.requested_partitions, starts, decoded));
}

// Takes the general options check, not the CSV one, so other rules are accepted here too.
MmapEnginePlan* plan_bytes_in_memory(const std::uint8_t* data, std::uint64_t length,
                                     const MmapEnginePlanOptions* options) {
  constexpr MmapEnginePlan* kFailed = nullptr;
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_plan_options(options, accepted)) {
    return fail(bad, kFailed);
  }
  if (data == nullptr && length > 0) {
    return fail(kDataIsNull, kFailed);
  }
  if (const char* bad = check_count(accepted)) {
    return fail(bad, kFailed);
  }
  if (const char* bad = check_quote(accepted)) {
    return fail(bad, kFailed);
  }
  // Planned as a file of these bytes would be; bytes in memory never fail to
  // be read.
  const SpanSource source(length == 0 ? ByteSpan{} : ByteSpan(data, length));
  return finish_plan(plan_source(source, accepted));
}

}  // namespace quarnel::ffi
