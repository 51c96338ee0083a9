#pragma once
// What the export files share: the checks and texts that several exports
// make, the handle's table updates, and opening the source a path plan
// names. Checks and plumbing only, like the exports themselves.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ffi/engine.h"
#include "ffi/error_channel.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace quarnel::ffi {

inline constexpr std::uint64_t kLargestDelimiter = std::numeric_limits<std::int64_t>::max();
inline constexpr std::uint64_t kPlanBlockSize = 1 << 20;
// A quote count hands no thread less than this: below it, starting the thread
// costs more than the count.
inline constexpr std::uint64_t kQuoteCountMinPart = 4 << 20;

inline constexpr const char* kHandleIsNull = "handle is null";
inline constexpr const char* kDelimiterLenZero = "delimiter_len must be > 0";
inline constexpr const char* kDelimiterIsNull = "delimiter is null";
inline constexpr const char* kDelimiterTooLong = "delimiter_len exceeds supported range";
inline constexpr const char* kPartitionsZero = "requested_partitions must be > 0";
inline constexpr const char* kDelimiterHoldsQuote = "delimiter must not contain the quote byte";

inline Engine* engine_of(CEngineHandle* handle) { return reinterpret_cast<Engine*>(handle); }
inline const Engine* engine_of(const CEngineHandle* handle) {
  return reinterpret_cast<const Engine*>(handle);
}

// The count of a table: what every scan export returns after storing one.
inline std::uint64_t table_count(const ChunkLayout& table) {
  if (const auto* ranges = std::get_if<std::vector<ByteRange>>(&table)) {
    return ranges->size();
  }
  if (const auto* fixed = std::get_if<FixedTable>(&table)) {
    return fixed->count;
  }
  return 0;
}

// Replaces the handle's table with a scan's result, without copying it. An
// empty list is stored as no table.
inline std::uint64_t store_ranges(Engine& engine, std::vector<ByteRange> ranges) {
  if (ranges.empty()) {
    engine.table = std::monostate{};
  } else {
    engine.table = std::move(ranges);
  }
  return table_count(engine.table);
}

inline std::uint64_t empty_table(Engine& engine) {
  engine.table = std::monostate{};
  return 0;
}

// The delimiter checks shared by every export that takes a byte string; the
// text of the first that fails, or nullptr.
inline const char* check_delimiter(const std::uint8_t* delimiter, std::uint64_t delimiter_len) {
  if (delimiter_len == 0) {
    return kDelimiterLenZero;
  }
  if (delimiter == nullptr) {
    return kDelimiterIsNull;
  }
  if (delimiter_len > kLargestDelimiter) {
    return kDelimiterTooLong;
  }
  return nullptr;
}

// A failure of the call: an argument check's unless `kind` says otherwise.
template <class R>
inline R fail(const char* text, R sentinel, ErrorKind kind = ErrorKind::InvalidArgument) {
  set_error(text, kind);
  return sentinel;
}

// The failure of a step below: `prefix` ("range planning failed: ", say)
// and the error's text, with its number and the kind kind_of gives it.
template <class R>
inline R fail_with(std::string_view prefix, const IoError& error, R sentinel) {
  std::string text(prefix);
  text += error.to_string();
  set_error(text, kind_of(error), error.os_code());
  return sentinel;
}

// The tail the partition exports share: scan(source) plans the handle's
// mapping. An empty mapping stores no table before the count is looked at,
// so a request of 0 on it is no failure; `refused`, when set, is the text of
// a check made after the count's. A mapping never fails to be read, but a
// CSV plan may refuse the bytes: "range planning failed: " and why, the
// table kept.
template <class Scan>
inline std::uint64_t store_partitions(Engine& engine, std::uint64_t requested_partitions, Scan scan,
                                      const char* refused = nullptr) {
  if (engine.mapping.len() == 0) {
    return empty_table(engine);
  }
  if (requested_partitions == 0) {
    return fail(kPartitionsZero, std::uint64_t{0});
  }
  if (refused != nullptr) {
    return fail(refused, std::uint64_t{0});
  }
  auto planned = scan(MappingSource(engine.mapping));
  if (!planned) {
    return fail_with("range planning failed: ", planned.error(), std::uint64_t{0});
  }
  return store_ranges(engine, std::move(planned).value());
}

// The size-driven chunks of the handle's mapping, stored as its table.
inline std::uint64_t store_chunks(Engine& engine, std::uint64_t chunk_size, ByteSpan delimiter) {
  // A mapping is read in place and never fails to be read.
  return store_ranges(
      engine, plan_chunk_boundaries(MappingSource(engine.mapping), chunk_size, delimiter, kPlanBlockSize)
                  .value());
}

// Whether a quote-aware export must refuse the delimiter.
inline bool holds_quote(const std::uint8_t* delimiter, std::uint64_t delimiter_len, std::uint8_t quote) {
  return delimiter_holds_quote(ByteSpan(delimiter, delimiter_len), quote);
}

inline constexpr const char* kSourceModeInvalid =
    "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";

inline bool valid_source_mode(std::int32_t mode) {
  return mode == MMAP_ENGINE_SOURCE_MMAP || mode == MMAP_ENGINE_SOURCE_WINDOWED ||
         mode == MMAP_ENGINE_SOURCE_PREAD;
}

// Opens the byte source that `mode` names, runs plan(source) on it, and
// releases the source before returning.
template <class Plan>
quarnel::Result<std::vector<ByteRange>> plan_with_source(std::string_view path, std::int32_t mode,
                                                         std::uint64_t window_bytes, Plan plan) {
  auto run = [&](auto opened) -> quarnel::Result<std::vector<ByteRange>> {
    if (!opened) {
      return std::move(opened).error();
    }
    return plan(opened.value());
  };
  switch (mode) {
    case MMAP_ENGINE_SOURCE_MMAP: return run(MmapSource::open(path));
    case MMAP_ENGINE_SOURCE_WINDOWED: return run(WindowedMmapSource::open(path, window_bytes));
    default: return run(PreadSource::open(path));
  }
}

}  // namespace quarnel::ffi
