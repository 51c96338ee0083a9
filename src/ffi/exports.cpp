// The C interface. Each export checks its arguments in a fixed order, calls
// into the modules below, and turns the outcome into a sentinel and a text.
// No algorithm lives here.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ffi/engine.h"
#include "ffi/error_channel.h"
#include "ffi/export_helpers.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"

using quarnel::ByteSpan;
using quarnel::ffi::ChunkLayout;
using quarnel::ffi::clear_error;
using quarnel::ffi::Engine;
using quarnel::ffi::FixedTable;
using quarnel::ffi::guarded;
using quarnel::ffi::set_error;
using namespace quarnel::ffi;  // the helpers the export files share

namespace {

constexpr std::uint32_t kAbiVersion = 0x10005;
constexpr std::uint32_t kCapabilities = 0xFF;
constexpr const char* kIndexOutOfBounds = "chunk index out of bounds";

// a * b, or the largest value instead of wrapping.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<std::uint64_t>::max() : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Fixed piece `index` of a mapping of `length` bytes, or nullopt when it lies
// outside the mapping (a table that does not match its mapping).
std::optional<ChunkRef> fixed_piece(const Engine& engine, const FixedTable& fixed, std::uint64_t index) {
  const std::uint64_t length = engine.mapping.len();
  const std::uint64_t size = fixed.chunk_size == 0 ? 1 : fixed.chunk_size;
  if (length == 0 || index >= ceil_div(length, size)) {
    return std::nullopt;
  }
  const std::uint64_t start = saturating_mul(index, size);
  std::uint64_t end = saturating_add(start, size);
  if (end > length) {
    end = length;
  }
  return ChunkRef{engine.mapping.ptr() + start, end - start};
}

// The checks, the plan and the -2 protocol of both path planning exports;
// `quote` is checked last, when there is one.
template <class Plan>
std::int32_t plan_ranges(const char* path, std::uint64_t requested_partitions,
                         const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                         const std::uint8_t* quote, std::int32_t source_mode, std::uint64_t window_bytes,
                         ByteRange* out_ranges, std::uint64_t ranges_capacity, std::uint64_t* out_count,
                         Plan plan) {
  if (path == nullptr) {
    return fail("path is null", std::int32_t{-1});
  }
  if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
    return fail(bad, std::int32_t{-1});
  }
  if (out_count == nullptr) {
    return fail("out_count is null", std::int32_t{-1});
  }
  if (out_ranges == nullptr && ranges_capacity != 0) {
    return fail("out_ranges is null with non-zero capacity", std::int32_t{-1});
  }
  if (requested_partitions == 0) {
    return fail(kPartitionsZero, std::int32_t{-1});
  }
  if (!valid_source_mode(source_mode)) {
    return fail(kSourceModeInvalid, std::int32_t{-1});
  }
  if (quote != nullptr && holds_quote(delimiter, delimiter_len, *quote)) {
    return fail(kDelimiterHoldsQuote, std::int32_t{-1});
  }
  // A quote-aware plan counts the quotes of the whole file before its last
  // target.
  const Reads reads = quote == nullptr ? Reads::NearTargets : Reads::Everything;
  // The path's bytes are opened as they are: a POSIX name need not be
  // UTF-8, and rewriting it would name a different file.
  quarnel::Result<std::vector<ByteRange>> planned = plan_with_source(
      std::string_view(path), source_mode, window_bytes, requested_partitions, reads, plan);
  if (!planned) {
    std::string text = "range planning failed: ";
    text += planned.error().to_string();
    return fail(text.c_str(), std::int32_t{-1}, planned.error().os_code());
  }
  const std::vector<ByteRange>& ranges = planned.value();
  *out_count = ranges.size();
  if (ranges.size() > ranges_capacity) {
    return -2;
  }
  if (!ranges.empty()) {
    std::memcpy(out_ranges, ranges.data(), ranges.size() * sizeof(ByteRange));
  }
  return 0;
}

}  // namespace

extern "C" {

QUARNEL_API std::uint32_t mmap_engine_abi_version(void) { return kAbiVersion; }

QUARNEL_API std::uint32_t mmap_engine_capabilities(void) { return kCapabilities; }

QUARNEL_API const char* mmap_engine_last_error(void) { return quarnel::ffi::last_error(); }

QUARNEL_API std::int32_t mmap_engine_last_os_error(void) { return quarnel::ffi::last_os_error(); }

QUARNEL_API CEngineHandle* mmap_engine_open(const char* path) {
  return guarded("internal error: panic in mmap_engine_open", static_cast<CEngineHandle*>(nullptr),
                 [&]() -> CEngineHandle* {
                   if (path == nullptr) {
                     return fail("path is null", static_cast<CEngineHandle*>(nullptr));
                   }
                   quarnel::Result<quarnel::MmapFile> file = quarnel::MmapFile::try_open(path);
                   if (!file) {
                     return fail("failed to open or map file", static_cast<CEngineHandle*>(nullptr),
                                 file.error().os_code());
                   }
                   file.value().advise_sequential();
                   // Should this allocation fail, `file` unmaps and closes as
                   // the exception leaves.
                   auto engine = std::make_unique<Engine>(std::move(file).value());
                   return reinterpret_cast<CEngineHandle*>(engine.release());
                 });
}

QUARNEL_API void mmap_engine_free(CEngineHandle* handle) {
  // Deleting null is a no-op; the error text is left alone either way.
  delete engine_of(handle);
}

QUARNEL_API std::uint64_t mmap_engine_scan_fixed(CEngineHandle* handle, std::uint64_t chunk_size) {
  return guarded("internal error: panic in mmap_engine_scan_fixed", std::uint64_t{0},
                 [&]() -> std::uint64_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::uint64_t{0});
                   }
                   Engine& engine = *engine_of(handle);
                   const std::uint64_t length = engine.mapping.len();
                   if (length == 0) {
                     return empty_table(engine);
                   }
                   const std::uint64_t size = chunk_size == 0 ? 1 : chunk_size;
                   engine.table = FixedTable{size, ceil_div(length, size)};
                   return table_count(engine.table);
                 });
}

QUARNEL_API std::int32_t mmap_engine_get_chunk(const CEngineHandle* handle, std::uint64_t index,
                                               ChunkRef* out_chunk) {
  return guarded("internal error: panic in mmap_engine_get_chunk", std::int32_t{-1},
                 [&]() -> std::int32_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::int32_t{-1});
                   }
                   if (out_chunk == nullptr) {
                     return fail("out_chunk is null", std::int32_t{-1});
                   }
                   const Engine& engine = *engine_of(handle);
                   if (const auto* ranges = std::get_if<std::vector<ByteRange>>(&engine.table)) {
                     if (index >= ranges->size()) {
                       return fail(kIndexOutOfBounds, std::int32_t{-1});
                     }
                     const ByteRange& range = (*ranges)[index];
                     *out_chunk = ChunkRef{engine.mapping.ptr() + range.start, range.end - range.start};
                     return 0;
                   }
                   if (const auto* fixed = std::get_if<FixedTable>(&engine.table)) {
                     if (index >= fixed->count) {
                       return fail(kIndexOutOfBounds, std::int32_t{-1});
                     }
                     const std::optional<ChunkRef> piece = fixed_piece(engine, *fixed, index);
                     if (!piece) {
                       return fail("internal error: fixed chunk bounds overflow", std::int32_t{-1});
                     }
                     *out_chunk = *piece;
                     return 0;
                   }
                   return fail(kIndexOutOfBounds, std::int32_t{-1});
                 });
}

QUARNEL_API std::uint64_t mmap_engine_scan_chunks_ex(CEngineHandle* handle, std::uint64_t chunk_size,
                                                     std::uint8_t delimiter) {
  return guarded(
      "internal error: panic in mmap_engine_scan_chunks", std::uint64_t{0}, [&]() -> std::uint64_t {
        if (handle == nullptr) {
          return fail(kHandleIsNull, std::uint64_t{0});
        }
        Engine& engine = *engine_of(handle);
        if (engine.mapping.len() == 0) {
          return empty_table(engine);
        }
        const quarnel::SparseScan sparse(engine.mapping, chunk_size);
        return store_ranges(
            engine, quarnel::find_chunk_boundaries(engine.mapping.as_slice(), chunk_size, delimiter));
      });
}

QUARNEL_API std::uint64_t mmap_engine_scan_chunks(CEngineHandle* handle, std::uint64_t chunk_size) {
  return mmap_engine_scan_chunks_ex(handle, chunk_size, '\n');
}

QUARNEL_API std::uint64_t mmap_engine_scan_chunks_pattern(CEngineHandle* handle,
                                                          std::uint64_t chunk_size,
                                                          const std::uint8_t* delimiter,
                                                          std::uint64_t delimiter_len) {
  return guarded("internal error: panic in mmap_engine_scan_chunks_pattern", std::uint64_t{0},
                 [&]() -> std::uint64_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::uint64_t{0});
                   }
                   if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
                     return fail(bad, std::uint64_t{0});
                   }
                   Engine& engine = *engine_of(handle);
                   const quarnel::SparseScan sparse(engine.mapping, chunk_size);
                   return store_ranges(engine, quarnel::find_chunk_boundaries_pattern(
                                                   engine.mapping.as_slice(), chunk_size,
                                                   ByteSpan(delimiter, delimiter_len)));
                 });
}

QUARNEL_API std::uint64_t mmap_engine_partition_records(CEngineHandle* handle,
                                                        std::uint64_t requested_partitions,
                                                        std::uint8_t delimiter) {
  return guarded("internal error: panic in mmap_engine_partition_records", std::uint64_t{0},
                 [&]() -> std::uint64_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::uint64_t{0});
                   }
                   return store_partitions(*engine_of(handle), requested_partitions, Reads::NearTargets,
                                           [&](ByteSpan bytes) {
                                             return quarnel::find_partition_boundaries(
                                                 bytes, requested_partitions, delimiter);
                                           });
                 });
}

QUARNEL_API std::uint64_t mmap_engine_partition_records_pattern(CEngineHandle* handle,
                                                                std::uint64_t requested_partitions,
                                                                const std::uint8_t* delimiter,
                                                                std::uint64_t delimiter_len) {
  return guarded("internal error: panic in mmap_engine_partition_records_pattern", std::uint64_t{0},
                 [&]() -> std::uint64_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::uint64_t{0});
                   }
                   if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
                     return fail(bad, std::uint64_t{0});
                   }
                   return store_partitions(*engine_of(handle), requested_partitions, Reads::NearTargets,
                                           [&](ByteSpan bytes) {
                                             return quarnel::find_partition_boundaries_pattern(
                                                 bytes, requested_partitions,
                                                 ByteSpan(delimiter, delimiter_len));
                                           });
                 });
}

QUARNEL_API std::int32_t mmap_engine_plan_partition_ranges(
    const char* path, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::int32_t source_mode, std::uint64_t window_bytes,
    ByteRange* out_ranges, std::uint64_t ranges_capacity, std::uint64_t* out_count) {
  return guarded("internal error: panic in mmap_engine_plan_partition_ranges", std::int32_t{-1},
                 [&]() -> std::int32_t {
                   return plan_ranges(path, requested_partitions, delimiter, delimiter_len, nullptr,
                                      source_mode, window_bytes, out_ranges, ranges_capacity, out_count,
                                      [&](const quarnel::ByteSource& source) {
                                        return quarnel::plan_partition_boundaries(
                                            source, requested_partitions,
                                            ByteSpan(delimiter, delimiter_len), kPlanBlockSize);
                                      });
                 });
}

QUARNEL_API std::uint64_t mmap_engine_partition_records_quoted(
    CEngineHandle* handle, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::uint8_t quote, std::uint32_t threads) {
  return guarded("internal error: panic in mmap_engine_partition_records_quoted", std::uint64_t{0},
                 [&]() -> std::uint64_t {
                   if (handle == nullptr) {
                     return fail(kHandleIsNull, std::uint64_t{0});
                   }
                   if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
                     return fail(bad, std::uint64_t{0});
                   }
                   return store_partitions(
                       *engine_of(handle), requested_partitions, Reads::Everything,
                       [&](ByteSpan bytes) {
                         return quarnel::find_quoted_partitions(bytes, requested_partitions,
                                                                ByteSpan(delimiter, delimiter_len),
                                                                quote, threads, kQuoteCountMinPart);
                       },
                       holds_quote(delimiter, delimiter_len, quote) ? kDelimiterHoldsQuote : nullptr);
                 });
}

QUARNEL_API std::int32_t mmap_engine_plan_partition_ranges_quoted(
    const char* path, std::uint64_t requested_partitions, const std::uint8_t* delimiter,
    std::uint64_t delimiter_len, std::uint8_t quote, std::int32_t source_mode,
    std::uint64_t window_bytes, std::uint32_t threads, ByteRange* out, std::uint64_t out_capacity,
    std::uint64_t* out_count) {
  return guarded("internal error: panic in mmap_engine_plan_partition_ranges_quoted", std::int32_t{-1},
                 [&]() -> std::int32_t {
                   return plan_ranges(path, requested_partitions, delimiter, delimiter_len, &quote,
                                      source_mode, window_bytes, out, out_capacity, out_count,
                                      [&](const quarnel::ByteSource& source) {
                                        return quarnel::plan_quoted_partitions(
                                            source, requested_partitions,
                                            ByteSpan(delimiter, delimiter_len), quote, threads,
                                            kPlanBlockSize, kQuoteCountMinPart);
                                      });
                 });
}

}  // extern "C"
