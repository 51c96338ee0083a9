/*
 * Reads and fills an options struct whose size the host states, so hosts built with a shorter or
 * longer struct still work. Reading bounds struct_size, looks at any tail beyond the known
 * members, lays the host's whole members over the defaults, and then checks what the chosen rule
 * uses. Filling goes the other way and keeps the same size bounds, so a struct it has filled
 * passes the size and tail checks when read back unchanged. The small converters give the planners
 * the accepted values in their own types.
 */
#include "ffi/plan_options.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "csv/csv_dialect.h"
#include "ffi/export_helpers.h"

namespace quarnel::ffi {

namespace {

// Static storage matters: accepted options may point at this array long after read_plan_options
// has returned.
constexpr std::uint8_t kNewline[] = {'\n'};

// Where each member a host's struct may hold ends: a struct_size that falls
// inside a member takes that member's default, never part of its bytes.
constexpr std::size_t kMemberEnds[] = {
    offsetof(MmapEnginePlanOptions, rule) + sizeof(std::uint32_t),
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, sep) + 1,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, quotechar) + 1,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, quoting) + 1,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, doublequote) + 1,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, escapechar) + 2,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, comment) + 2,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, lineterminator) + 2,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, skipinitialspace) + 1,
    offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, skip_blank_lines) + 1,
};
// Everything up to and including rule is mandatory; a host may leave out the whole csv member and
// get its defaults.
constexpr std::size_t kSmallestOptions = kMemberEnds[0];
// A member added at the end breaks this build until its end is listed above. It also makes the
// largest possible copy exactly the size of the struct.
static_assert(kMemberEnds[std::size(kMemberEnds) - 1] == sizeof(MmapEnginePlanOptions),
              "every member of MmapEnginePlanOptions is listed, and none is followed by padding");

// How many leading bytes of a host's struct of `struct_size` to take.
std::size_t bytes_to_copy(std::uint64_t struct_size) noexcept {
  std::size_t copy = 0;
  // The last end that fits wins, so the list must stay in ascending order. A struct_size one byte
  // short of the end of escapechar, for example, copies only through doublequote.
  for (const std::size_t end : kMemberEnds) {
    if (end <= struct_size) {
      copy = end;
    }
  }
  return copy;
}

// Call only when struct_size is above the known size and within kLargestOptions: a smaller one
// would give a range that runs backwards, a larger one a scan through unrelated memory.
bool unknown_bytes_are_zero(const MmapEnginePlanOptions* host) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(host);
  return std::all_of(bytes + sizeof(MmapEnginePlanOptions), bytes + host->struct_size,
                     [](unsigned char b) { return b == 0; });
}

}  // namespace

MmapEnginePlanOptions default_plan_options() noexcept {
  const MmapEnginePlanOptions defaults = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  return defaults;
}

CsvDialect machine_dialect(const MmapEngineCsvDialect& dialect) noexcept {
  // Filled by position, so the order must follow the fields of CsvDialect; two swapped neighbours
  // of the same type would still compile.
  return CsvDialect{dialect.sep,
                    dialect.quotechar,
                    dialect.quoting != 0,
                    dialect.doublequote != 0,
                    dialect.escapechar,
                    dialect.comment,
                    dialect.lineterminator,
                    dialect.skipinitialspace != 0,
                    dialect.skip_blank_lines != 0};
}

const char* csv_rule_problem(const MmapEngineCsvDialect& dialect) noexcept {
  // Checks the converted dialect, the same form that plan_source later gives the CSV planner.
  return csv_dialect_problem(machine_dialect(dialect));
}

std::uint64_t plan_features() noexcept {
  return MMAP_ENGINE_FEATURE_PLAN_OBJECTS | MMAP_ENGINE_FEATURE_CSV | MMAP_ENGINE_FEATURE_READ_CALLBACK |
         MMAP_ENGINE_FEATURE_CSV_SUMMARY | MMAP_ENGINE_FEATURE_OPTIONS_INIT |
         MMAP_ENGINE_FEATURE_COMPRESSED | MMAP_ENGINE_FEATURE_ERROR_KIND |
         MMAP_ENGINE_FEATURE_ZSTD_WINDOW_LIMIT;
}

const char* read_plan_options(const MmapEnginePlanOptions* host, MmapEnginePlanOptions& out) noexcept {
  if (host == nullptr) {
    return kOptionsIsNull;
  }
  // Until this test passes only struct_size is read, since a smaller struct may not hold the other
  // members.
  if (host->struct_size < kSmallestOptions) {
    return kOptionsTooSmall;
  }
  if (host->struct_size > kLargestOptions) {
    return kOptionsTooLarge;
  }
  // A longer struct is accepted if its extra bytes are zero; a non-zero one would be a request
  // silently ignored.
  if (host->struct_size > sizeof(MmapEnginePlanOptions) && !unknown_bytes_are_zero(host)) {
    return kOptionsUnknownMembers;
  }
  // The defaults must go in before the copy, which overwrites just the members the host holds.
  // Failures above this line leave `out` untouched.
  out = default_plan_options();
  std::memcpy(&out, host, bytes_to_copy(host->struct_size));
  if (out.rule > MMAP_ENGINE_RULE_CSV) {
    return kRuleInvalid;
  }
  if (out.rule == MMAP_ENGINE_RULE_CSV) {
    return csv_rule_problem(out.csv);
  }
  // Only null with length 0 means the default. Null with another length, or a pointer with length
  // 0, goes to check_delimiter as it came.
  if (out.delimiter == nullptr && out.delimiter_len == 0) {
    out.delimiter = kNewline;
    out.delimiter_len = 1;
  }
  return check_delimiter(out.delimiter, out.delimiter_len);
}

std::int32_t init_plan_options(MmapEnginePlanOptions* options, std::uint64_t struct_size) noexcept {
  if (options == nullptr) {
    return fail(kOptionsIsNull, std::int32_t{-1});
  }
  if (struct_size < kSmallestOptions) {
    return fail(kOptionsTooSmall, std::int32_t{-1});
  }
  if (struct_size > kLargestOptions) {
    return fail(kOptionsTooLarge, std::int32_t{-1});
  }
  // Member by member over zeros, so that no padding byte of the defaults
  // reaches the host.
  const MmapEnginePlanOptions init = default_plan_options();
  MmapEnginePlanOptions defaults;
  std::memset(&defaults, 0, sizeof defaults);
  defaults.requested_partitions = init.requested_partitions;
  defaults.delimiter = init.delimiter;
  defaults.delimiter_len = init.delimiter_len;
  defaults.window_bytes = init.window_bytes;
  defaults.source_mode = init.source_mode;
  defaults.threads = init.threads;
  defaults.rule = init.rule;
  defaults.csv = init.csv;
  // Records the host's size, not this library's, so that reading the struct back never goes past
  // the host's memory.
  defaults.struct_size = struct_size;
  auto* bytes = reinterpret_cast<unsigned char*>(options);
  // With struct_size 8 above the known size, all known bytes are copied and the last 8 zeroed.
  // With a smaller size the copy is cut short and the memset below has length 0.
  const std::size_t known = std::min<std::uint64_t>(struct_size, sizeof defaults);
  std::memcpy(bytes, &defaults, known);
  std::memset(bytes + known, 0, static_cast<std::size_t>(struct_size - known));
  return 0;
}

// Borrows the bytes: copying the options copied the pointer alone, so a host's delimiter must stay
// valid until planning ends.
std::span<const std::uint8_t> plan_delimiter(const MmapEnginePlanOptions& options) noexcept {
  return {options.delimiter, options.delimiter_len};
}

}  // namespace quarnel::ffi
