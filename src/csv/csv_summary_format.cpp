#include "csv/csv_summary_format.h"

#include <array>
#include <cstring>

#include "common/interface_version.h"
#include "deflate/crc32.h"

namespace quarnel {
namespace {

// An encoded summary, all numbers little-endian so that any two machines
// agree on it:
//   0  magic "QCSVSUM" and the format's version byte
//   8  offset of the block in the file (u64)
//  16  length of the block (u64)
//  24  the dialect, as MmapEngineCsvDialect's members in order (12 bytes)
//  36  the number of machine states (u32)
//  40  the library's interface version (u32)
//  44  a fingerprint of the machine's table for the dialect (u64): two builds
//      whose rules differ in any step disagree on it
//  52  per state: end state (u8)
//  +N  per state: whether a pending record end stands (u8)
//  +2N per state: first record end, all ones for none (u64)
//  -4  CRC-32 of every byte before it (u32)
//
// Summaries cross networks and disks, so each carries its checksum: a flip
// in a first record end that keeps it inside its block passes every field
// check and moves a cut. The checksum closes the summary, as gzip's closes
// a member, so that a summary is a CRC-32 code word and every burst of up
// to 32 bits is caught, the checksum's own bits included; in the middle,
// some bursts across its edges would pass. It took the 4 zero bytes that
// stood after the version, so the size stayed; the format byte is 3, so
// that a summary of format 2 reads as another build's, never as damaged.
constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'C', 'S', 'V', 'S', 'U', 'M', 3};
constexpr std::size_t kOffsetAt = 8;
constexpr std::size_t kLengthAt = 16;
constexpr std::size_t kDialectAt = 24;
constexpr std::size_t kDialectBytes = 12;
constexpr std::size_t kStatesAt = 36;
constexpr std::size_t kVersionAt = 40;
constexpr std::size_t kFingerprintAt = 44;
constexpr std::size_t kEndStatesAt = 52;
constexpr std::size_t kKeepsAt = kEndStatesAt + kCsvStates;
constexpr std::size_t kFirstEndsAt = kKeepsAt + kCsvStates;
constexpr std::size_t kChecksumAt = kFirstEndsAt + 8 * std::size_t{kCsvStates};
static_assert(kCsvSummaryBytes == kChecksumAt + 4);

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

constexpr const char* kNotASummary = "is not a CSV summary of this library";
constexpr const char* kOtherBuild =
    "was made by another build of the library (another version or other tables): summarise "
    "and compose with one build";
constexpr const char* kOtherDialect = "was made for another dialect";
constexpr const char* kDamaged = "is damaged: its checksum does not match";
constexpr const char* kInconsistent =
    "does not hold what a summary of its block can: a state, a record end or a pending end "
    "outside the block";

// Every field against what a summary of [offset, offset + length) can hold:
// states in range, record ends inside the block, pending ends only for
// states that have one, an empty block leaving every state as it is, and
// the refused state kept. A summary that passes can neither move a cut out
// of its block nor reorder the plan's ranges.
bool consistent(const DecodedCsvSummary& d) noexcept {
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

std::uint32_t checksum_of(const std::uint8_t* summary) noexcept {
  return inflate::crc32_update(0, summary, kChecksumAt);
}

}  // namespace

void seal_csv_summary(std::uint8_t* summary) noexcept {
  put_u32(summary + kChecksumAt, checksum_of(summary));
}

void encode_csv_summary(const CsvBlockSummary& s, std::uint64_t offset, std::uint64_t length,
                        const MmapEngineCsvDialect& dialect, std::uint64_t fingerprint,
                        std::uint8_t* out) noexcept {
  std::memset(out, 0, kCsvSummaryBytes);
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
  seal_csv_summary(out);
}

const char* decode_csv_summary(const std::uint8_t* in, const MmapEngineCsvDialect& dialect,
                               std::uint64_t fingerprint, DecodedCsvSummary& out) noexcept {
  if (std::memcmp(in, kMagic.data(), 7) != 0) {
    return kNotASummary;
  }
  // Another format has its checksum elsewhere or none: the format byte is
  // looked at first, and every field after the checksum.
  if (in[7] != kMagic[7]) {
    return kOtherBuild;
  }
  if (get_u32(in + kChecksumAt) != checksum_of(in)) {
    return kDamaged;
  }
  // Another number of states, version or table: another build.
  if (get_u32(in + kStatesAt) != kCsvStates || get_u32(in + kVersionAt) != kInterfaceVersion ||
      get_u64(in + kFingerprintAt) != fingerprint) {
    const std::array<std::uint8_t, kDialectBytes> d = dialect_bytes(dialect);
    // The fingerprint covers the dialect too: name the dialect when only it
    // differs.
    if (get_u32(in + kVersionAt) == kInterfaceVersion &&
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

}  // namespace quarnel
