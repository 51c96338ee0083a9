#pragma once
// A CSV block summary as plain bytes: what a host ships between processes
// and machines so that summaries made anywhere compose into the one plan.
// The layout, all numbers little-endian, is in csv_summary_format.cpp; a
// summary names the library's interface version and a fingerprint of the
// machine's table, so that only one build composes what it summarised.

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
// table_fingerprint() is `fingerprint`.
void encode_csv_summary(const CsvBlockSummary& s, std::uint64_t offset, std::uint64_t length,
                        const MmapEngineCsvDialect& dialect, std::uint64_t fingerprint,
                        std::uint8_t* out) noexcept;

// One summary read back.
struct DecodedCsvSummary {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  CsvBlockSummary summary;
};

// Reads the kCsvSummaryBytes at `in` for a plan with `dialect` and a machine
// of `fingerprint`, checking every field against what a summary of its block
// can hold. Returns nullptr with `out` filled, or why it is refused: "is not
// a CSV summary of this library", "was made by another build of the library
// (another version or other tables): summarise and compose with one build",
// "was made for another dialect", "does not hold what a summary of its block
// can: a state, a record end or a pending end outside the block".
const char* decode_csv_summary(const std::uint8_t* in, const MmapEngineCsvDialect& dialect,
                               std::uint64_t fingerprint, DecodedCsvSummary& out) noexcept;

}  // namespace quarnel
