#include "ffi/csv_summary.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/export_helpers.h"
#include "ffi/plan_object.h"
#include "ffi/plan_options.h"
#include "scanner/csv_dialect.h"
#include "scanner/csv_machine.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace quarnel::ffi {

namespace {

// An encoded summary, all numbers little-endian so that any two machines
// agree on it:
//   0  magic "QCSVSUM" and the format's version byte
//   8  offset of the block in the file (u64)
//  16  length of the block (u64)
//  24  the dialect, as MmapEngineCsvDialect's members in order (12 bytes)
//  36  the number of machine states (u32)
//  40  the library's interface version (u32), then 4 zero bytes
//  48  a fingerprint of the machine's table for the dialect (u64): two builds
//      whose rules differ in any step disagree on it
//  56  per state: end state (u8)
//  +N  per state: whether a pending record end stands (u8)
//  +2N per state: first record end, all ones for none (u64)
constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'C', 'S', 'V', 'S', 'U', 'M', 2};
constexpr std::size_t kOffsetAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kDialectAt = 24;
constexpr std::size_t kDialectBytes = 12;
constexpr std::size_t kStatesAt = 36;
constexpr std::size_t kVersionAt = 40;
constexpr std::size_t kFingerprintAt = 48;
constexpr std::size_t kEndStatesAt = 56;
constexpr std::size_t kKeepsAt = kEndStatesAt + kCsvStates;
constexpr std::size_t kFirstEndsAt = kKeepsAt + kCsvStates;
constexpr std::size_t kSummaryBytes = kFirstEndsAt + 8 * std::size_t{kCsvStates};

constexpr const char* kRuleNotCsv = "options rule must be 2 (csv) for CSV summaries";
constexpr const char* kDataIsNull = "data is null";
constexpr const char* kOutIsNull = "out is null";
constexpr const char* kOutTooSmall = "out_size is smaller than mmap_engine_csv_summary_size()";
constexpr const char* kOffsetOverflows = "offset + length exceeds 2^64 - 1";
constexpr const char* kSummariesIsNull = "summaries is null";

void put_u64(std::uint8_t* at, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

std::uint64_t get_u64_prefix(const std::uint8_t* at, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | at[i];
  }
  return v;
}

std::uint64_t get_u64(const std::uint8_t* at) noexcept { return get_u64_prefix(at, 8); }

// FNV-1a over every step of the table, in order.
std::uint64_t table_fingerprint(const CsvMachine& machine) noexcept {
  std::uint64_t h = 0xcbf29ce484222325U;
  for (const auto& row : machine.table_) {
    for (const std::uint8_t entry : row) {
      h = (h ^ entry) * 0x100000001b3U;
    }
  }
  return h;
}

void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

std::uint32_t get_u32(const std::uint8_t* at) noexcept {
  return static_cast<std::uint32_t>(get_u64_prefix(at, 4));
}

void put_i16(std::uint8_t* at, std::int16_t v) noexcept {
  const auto u = static_cast<std::uint16_t>(v);
  at[0] = static_cast<std::uint8_t>(u & 0xFF);
  at[1] = static_cast<std::uint8_t>(u >> 8);
}

std::array<std::uint8_t, kDialectBytes> dialect_bytes(const MmapEngineCsvDialect& d) noexcept {
  std::array<std::uint8_t, kDialectBytes> out{};
  out[0] = d.sep;
  out[1] = d.quotechar;
  out[2] = d.quoting != 0 ? 1 : 0;
  out[3] = d.doublequote != 0 ? 1 : 0;
  put_i16(&out[4], d.escapechar);
  put_i16(&out[6], d.comment);
  put_i16(&out[8], d.lineterminator);
  out[10] = d.skipinitialspace != 0 ? 1 : 0;
  out[11] = d.skip_blank_lines != 0 ? 1 : 0;
  return out;
}

void encode(const CsvBlockSummary& s, std::uint64_t offset, std::uint64_t length,
            const MmapEngineCsvDialect& dialect, std::uint64_t fingerprint, std::uint8_t* out) noexcept {
  std::memset(out, 0, kSummaryBytes);
  std::memcpy(out, kMagic.data(), kMagic.size());
  put_u64(out + kOffsetAt, offset);
  put_u64(out + kLengthAt, length);
  const std::array<std::uint8_t, kDialectBytes> d = dialect_bytes(dialect);
  std::memcpy(out + kDialectAt, d.data(), d.size());
  out[kStatesAt] = kCsvStates;
  put_u32(out + kVersionAt, kInterfaceVersion);
  put_u64(out + kFingerprintAt, fingerprint);
  for (std::size_t i = 0; i < kCsvStates; ++i) {
    out[kEndStatesAt + i] = s.end_state[i];
    out[kKeepsAt + i] = s.keeps_pending[i];
    put_u64(out + kFirstEndsAt + 8 * i, s.first_end[i]);
  }
}

// One summary read back.
struct Decoded {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  CsvBlockSummary summary;
};

constexpr const char* kNotASummary = "is not a CSV summary of this library";
constexpr const char* kOtherBuild =
    "was made by another build of the library (another version or other tables): summarise "
    "and compose with one build";
constexpr const char* kOtherDialect = "was made for another dialect";
constexpr const char* kInconsistent =
    "does not hold what a summary of its block can: a state, a record end or a pending end "
    "outside the block";

// Every field against what a summary of [offset, offset + length) can hold:
// states in range, record ends inside the block, pending ends only for
// states that have one, an empty block leaving every state as it is, and
// the refused state kept. A summary that passes can neither move a cut out
// of its block nor reorder the plan's ranges.
bool consistent(const Decoded& d) noexcept {
  const CsvBlockSummary& s = d.summary;
  if (d.length > ~d.offset) {
    return false;
  }
  for (std::uint8_t i = 0; i < kCsvStates; ++i) {
    const std::uint64_t first = s.first_end[i];
    if (first != kNoRecordEnd && (first < d.offset || first - d.offset >= d.length)) {
      return false;
    }
    if (s.keeps_pending[i] != 0 && (CsvMachine::pending_lag(i) == 0 || d.length == 0)) {
      return false;
    }
    if (d.length == 0 && (s.end_state[i] != i || first != kNoRecordEnd)) {
      return false;
    }
  }
  return s.end_state[CsvMachine::kRefused] == CsvMachine::kRefused &&
         s.first_end[CsvMachine::kRefused] == kNoRecordEnd;
}

const char* decode(const std::uint8_t* in, const MmapEngineCsvDialect& dialect,
                   std::uint64_t fingerprint, Decoded& out) noexcept {
  if (std::memcmp(in, kMagic.data(), 7) != 0) {
    return kNotASummary;
  }
  // Another format, number of states, version or table: another build.
  if (in[7] != kMagic[7] || get_u32(in + kStatesAt) != kCsvStates ||
      get_u32(in + kVersionAt) != kInterfaceVersion || get_u32(in + kVersionAt + 4) != 0 ||
      get_u64(in + kFingerprintAt) != fingerprint) {
    const std::array<std::uint8_t, kDialectBytes> d = dialect_bytes(dialect);
    // The fingerprint covers the dialect too: name the dialect when only it
    // differs.
    if (in[7] == kMagic[7] && get_u32(in + kVersionAt) == kInterfaceVersion &&
        std::memcmp(in + kDialectAt, d.data(), d.size()) != 0) {
      return kOtherDialect;
    }
    return kOtherBuild;
  }
  const std::array<std::uint8_t, kDialectBytes> d = dialect_bytes(dialect);
  if (std::memcmp(in + kDialectAt, d.data(), d.size()) != 0) {
    return kOtherDialect;
  }
  out.offset = get_u64(in + kOffsetAt);
  out.length = get_u64(in + kLengthAt);
  for (std::size_t i = 0; i < kCsvStates; ++i) {
    const std::uint8_t next = in[kEndStatesAt + i];
    const std::uint8_t keeps = in[kKeepsAt + i];
    if (next >= kCsvStates || keeps > 1) {
      return kInconsistent;
    }
    out.summary.end_state[i] = next;
    out.summary.keeps_pending[i] = keeps;
    out.summary.first_end[i] = get_u64(in + kFirstEndsAt + 8 * i);
  }
  return consistent(out) ? nullptr : kInconsistent;
}

// The accepted options of a CSV summary call, or the text of the first check
// that fails.
const char* read_csv_options(const MmapEnginePlanOptions* options,
                             MmapEnginePlanOptions& accepted) noexcept {
  if (const char* bad = read_plan_options(options, accepted)) {
    return bad;
  }
  return accepted.rule == MMAP_ENGINE_RULE_CSV ? nullptr : kRuleNotCsv;
}

std::string numbered(const char* what, std::uint64_t index, const char* problem) {
  return std::string(what) + " " + std::to_string(index) + " " + problem;
}

}  // namespace

std::uint64_t csv_summary_size() noexcept { return kSummaryBytes; }

std::int32_t summarize_csv_bytes(const std::uint8_t* data, std::uint64_t length, std::uint64_t offset,
                                 const MmapEnginePlanOptions* options, std::uint8_t* out,
                                 std::uint64_t out_size) {
  MmapEnginePlanOptions accepted{};
  if (const char* bad = read_csv_options(options, accepted)) {
    return fail(bad, std::int32_t{-1});
  }
  if (data == nullptr && length > 0) {
    return fail(kDataIsNull, std::int32_t{-1});
  }
  if (out == nullptr) {
    return fail(kOutIsNull, std::int32_t{-1});
  }
  if (out_size < kSummaryBytes) {
    return fail(kOutTooSmall, std::int32_t{-1});
  }
  if (length > ~offset) {
    return fail(kOffsetOverflows, std::int32_t{-1});
  }
  const CsvMachine machine(machine_dialect(accepted.csv));
  const ByteSpan block = length == 0 ? ByteSpan{} : ByteSpan(data, length);
  encode(summarize_csv_block(machine, block, offset), offset, length, accepted.csv,
         table_fingerprint(machine), out);
  return 0;
}

MmapEnginePlan* plan_from_csv_summaries(std::uint64_t total, const std::uint8_t* summaries,
                                        std::uint64_t count, const MmapEnginePlanOptions* options) {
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
  const CsvMachine machine(machine_dialect(accepted.csv));
  const std::uint64_t fingerprint = table_fingerprint(machine);
  std::vector<std::uint64_t> starts;
  std::vector<CsvBlockSummary> decoded;
  starts.reserve(count);
  decoded.reserve(count);
  std::uint64_t covered = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    Decoded d;
    if (const char* bad = decode(summaries + i * kSummaryBytes, accepted.csv, fingerprint, d)) {
      return fail(numbered("summary", i, bad).c_str(), kFailed, ErrorKind::InvalidData);
    }
    if (d.offset != covered || d.length > total - covered) {
      const std::string text = numbered("summary", i, "") + "covers [" + std::to_string(d.offset) +
                               ", " + std::to_string(d.offset + d.length) + "), not the bytes from " +
                               std::to_string(covered) + " on: summaries must cover [0, total) in order";
      return fail(text.c_str(), kFailed);
    }
    starts.push_back(d.offset);
    decoded.push_back(d.summary);
    covered += d.length;
  }
  if (covered != total) {
    const std::string text = "the summaries cover [0, " + std::to_string(covered) + "), not [0, " +
                             std::to_string(total) + ")";
    return fail(text.c_str(), kFailed);
  }
  if (const std::optional<std::uint64_t> t =
          first_target_inside_a_block(total, accepted.requested_partitions, starts)) {
    const std::string text = "the partition target at " + std::to_string(*t) +
                             " starts no summarised block: give a block starting at each target";
    return fail(text.c_str(), kFailed);
  }
  return finish_plan(compose_csv_blocks(machine, total, accepted.requested_partitions, starts, decoded));
}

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
