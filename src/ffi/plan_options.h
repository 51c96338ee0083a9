#pragma once
// Reading a host's MmapEnginePlanOptions: the struct_size rules, the rule and
// dialect checks, and the delimiter checks, in the order every options export
// makes them. The plan_reader export of a later interface version calls the
// same function.

#include <cstdint>
#include <span>

#include "csv/csv_dialect.h"
#include "quarnel_core.h"

namespace quarnel::ffi {

inline constexpr const char* kOptionsIsNull = "options is null";
inline constexpr const char* kOptionsTooSmall = "options struct_size is too small";
inline constexpr const char* kOptionsUnknownMembers =
    "options has non-zero members this library does not know";
inline constexpr const char* kRuleInvalid = "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)";

// The largest struct_size accepted: room for members of later versions,
// never a size read from garbage.
inline constexpr std::uint64_t kLargestOptions = 4096;
inline constexpr const char* kOptionsTooLarge = "options struct_size is larger than 4096";

// The defaults of MMAP_ENGINE_PLAN_OPTIONS_INIT, for members a host's smaller
// struct does not hold.
MmapEnginePlanOptions default_plan_options() noexcept;

// Copies the members that lie wholly inside host->struct_size bytes over the
// defaults into `out` (delimiter NULL with length 0 becoming "\n"), and
// checks: "options is null", the struct_size rules, the rule, the dialect
// (rule 2), the delimiter (rules 0 and 1). Returns the text of the first
// check that fails, or nullptr with `out` complete. Reads nothing of the host
// past struct_size bytes.
const char* read_plan_options(const MmapEnginePlanOptions* host, MmapEnginePlanOptions& out) noexcept;

// The body of mmap_engine_plan_options_init: the defaults for a host's struct
// of struct_size bytes, zero past the members this library knows. Checks
// "options is null" and the struct_size bounds.
std::int32_t init_plan_options(MmapEnginePlanOptions* options, std::uint64_t struct_size) noexcept;

// The delimiter of options that read_plan_options accepted.
std::span<const std::uint8_t> plan_delimiter(const MmapEnginePlanOptions& options) noexcept;

// The text refusing a dialect for rule 2 (naming the keyword), or nullptr.
const char* csv_rule_problem(const MmapEngineCsvDialect& dialect) noexcept;

// The dialect as the CSV machine takes it; any non-zero flag is true.
CsvDialect machine_dialect(const MmapEngineCsvDialect& dialect) noexcept;

// The feature bits this build has.
std::uint64_t plan_features() noexcept;

}  // namespace quarnel::ffi
