#pragma once
// A CSV block summary as plain bytes: what a host ships between processes
// and machines so that summaries made anywhere compose into the one plan.
// The layout, all numbers little-endian, is in csv_summary_format.cpp; a
// summary names the library's interface version and a fingerprint of the
// machine's table, so that only one build composes what it summarised, and
// ends with a CRC-32 of the bytes before it, so that one damaged on the way
// is refused, not composed. The checksum guards against accidents only: a
// summary forged with its checksum recomputed still meets every field
// check, which is what keeps a lie from moving a cut out of its block.

#include <cstddef>
#include <cstdint>

#include "csv/csv_machine.h"
#include "quarnel_core.h"

namespace quarnel {

// The size of one encoded summary: fixed for this library, whatever the
// block or the dialect.
inline constexpr std::size_t kCsvSummaryBytes = 56 + 10 * std::size_t{kCsvStates};

// Writes the kCsvSummaryBytes of the summary `s` of the block [offset,
// offset + length) of a file read with `dialect`, whose machine's
// table_fingerprint() is `fingerprint`, checksum included.
void encode_csv_summary(const CsvBlockSummary& s, std::uint64_t offset, std::uint64_t length,
                        const MmapEngineCsvDialect& dialect, std::uint64_t fingerprint,
                        std::uint8_t* out) noexcept;

// One summary read back.
struct DecodedCsvSummary {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  CsvBlockSummary summary;
};

// Writes the checksum of the first kCsvSummaryBytes - 4 bytes at `summary`
// into its last 4: what encode_csv_summary does last, and what a fuzzer does after
// changing a field, so that the field checks, not the checksum, meet the lie.
void seal_csv_summary(std::uint8_t* summary) noexcept;

// Reads the kCsvSummaryBytes at `in` for a plan with `dialect` and a machine
// of `fingerprint`, checking the checksum, then every field against what a
// summary of its block can hold. Returns nullptr with `out` filled, or why
// it is refused, in this order: "is not a CSV summary of this library"
// (the magic), "was made by another build of the library (another version
// or other tables): summarise and compose with one build" (another format),
// "is damaged: its checksum does not match", then "was made by another
// build ..." (another state count, version or table), "was made for another
// dialect", "does not hold what a summary of its block can: a state, a
// record end or a pending end outside the block".
const char* decode_csv_summary(const std::uint8_t* in, const MmapEngineCsvDialect& dialect,
                               std::uint64_t fingerprint, DecodedCsvSummary& out) noexcept;

}  // namespace quarnel
