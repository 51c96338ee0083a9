/*
 * Runs the scans and lookups behind a handle, which is an Engine seen through an opaque pointer.
 * open_engine maps the file and gives the Engine away; each scan or partition call then replaces
 * the one table it holds, and get_chunk turns an entry of that table into a pointer and a length
 * inside the mapping. The table is a list of ranges, a fixed size with a count, or nothing. A call
 * that fails leaves the earlier table in place. Since calls on a handle share this table, a scan
 * must not overlap another call on the same handle.
 */
#include "ffi/handle_calls.h"

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "common/saturating.h"
#include "ffi/engine.h"
#include "ffi/export_helpers.h"
#include "mmap/mmap_file.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace quarnel::ffi {

namespace {

constexpr const char* kIndexOutOfBounds = "chunk index out of bounds";

// Rounds up without forming n + d - 1, which could overflow: 10 by 4 gives 2 + 1 = 3, and 8 by 4
// gives 2. d must not be 0, so callers turn a size of 0 into 1 first.
std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Fixed piece `index` of a mapping of `length` bytes, or nullopt when it lies
// outside the mapping (a table that does not match its mapping).
std::optional<ChunkRef> fixed_piece(const Engine& engine, const FixedTable& fixed, std::uint64_t index) {
  const std::uint64_t length = engine.mapping.len();
  const std::uint64_t size = fixed.chunk_size == 0 ? 1 : fixed.chunk_size;
  // An index below the rounded-up quotient makes index * size less than length, so the start
  // computed next lies inside the mapping.
  if (length == 0 || index >= ceil_div(length, size)) {
    return std::nullopt;
  }
  const std::uint64_t start = saturating_mul(index, size);
  std::uint64_t end = saturating_add(start, size);
  // The last piece may be short: with 10 bytes in pieces of 4, piece 2 starts at 8, and its end of
  // 12 is cut to 10, leaving 2 bytes.
  if (end > length) {
    end = length;
  }
  return ChunkRef{engine.mapping.ptr() + start, end - start};
}

}  // namespace

CEngineHandle* open_engine(const char* path) {
  if (path == nullptr) {
    return fail("path is null", static_cast<CEngineHandle*>(nullptr));
  }
  Result<MmapFile> file = MmapFile::try_open(path);
  if (!file) {
    // "failed to open or map file" whatever the cause; the number says which.
    return fail_with("", file.error(), static_cast<CEngineHandle*>(nullptr));
  }
  // Has to come before the move below, after which `file` no longer holds the mapping.
  file.value().advise_sequential();
  // Should this allocation fail, `file` unmaps and closes as the exception
  // leaves.
  auto engine = std::make_unique<Engine>(std::move(file).value());
  // Ownership passes to the host here; nothing after the release can throw, so the Engine cannot
  // be lost on the way out.
  return reinterpret_cast<CEngineHandle*>(engine.release());
}

std::uint64_t scan_fixed(CEngineHandle* handle, std::uint64_t chunk_size) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  Engine& engine = *engine_of(handle);
  const std::uint64_t length = engine.mapping.len();
  if (length == 0) {
    return empty_table(engine);
  }
  const std::uint64_t size = chunk_size == 0 ? 1 : chunk_size;
  // Only the size and the count are stored, whatever the file's length; get_chunk computes a piece
  // when asked. The size kept is the corrected one, so that count and pieces agree.
  engine.table = FixedTable{size, ceil_div(length, size)};
  return table_count(engine.table);
}

std::int32_t get_chunk(const CEngineHandle* handle, std::uint64_t index, ChunkRef* out_chunk) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::int32_t{-1});
  }
  if (out_chunk == nullptr) {
    return fail("out_chunk is null", std::int32_t{-1});
  }
  const Engine& engine = *engine_of(handle);
  // The pointer handed out leads into the mapping, not into the table, so it outlasts a later scan
  // that replaces the table.
  if (const auto* ranges = std::get_if<std::vector<ByteRange>>(&engine.table)) {
    if (index >= ranges->size()) {
      return fail(kIndexOutOfBounds, std::int32_t{-1});
    }
    // The end is exclusive: a range from 4 to 10 gives a length of 6.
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
      return fail("internal error: fixed chunk bounds overflow", std::int32_t{-1}, ErrorKind::Internal);
    }
    *out_chunk = *piece;
    return 0;
  }
  // Reached when there is no table, before the first scan or after one that found nothing: no
  // index is valid then.
  return fail(kIndexOutOfBounds, std::int32_t{-1});
}

std::uint64_t scan_chunks(CEngineHandle* handle, std::uint64_t chunk_size, std::uint8_t delimiter) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  Engine& engine = *engine_of(handle);
  if (engine.mapping.len() == 0) {
    return empty_table(engine);
  }
  // The span points at this function's own parameter, which is enough because the plan is finished
  // before the return.
  return store_chunks(engine, chunk_size, ByteSpan(&delimiter, 1));
}

std::uint64_t scan_chunks_pattern(CEngineHandle* handle, std::uint64_t chunk_size,
                                  const std::uint8_t* delimiter, std::uint64_t delimiter_len) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
    return fail(bad, std::uint64_t{0});
  }
  // Has no test for an empty mapping: should the planner give back an empty list, store_ranges
  // records it as no table.
  return store_chunks(*engine_of(handle), chunk_size, ByteSpan(delimiter, delimiter_len));
}

std::uint64_t partition_records(CEngineHandle* handle, std::uint64_t requested_partitions,
                                std::uint8_t delimiter) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  return store_partitions(*engine_of(handle), requested_partitions, [&](const ByteSource& source) {
    return plan_partition_boundaries(source, requested_partitions, ByteSpan(&delimiter, 1),
                                     kPlanBlockSize);
  });
}

std::uint64_t partition_records_pattern(CEngineHandle* handle, std::uint64_t requested_partitions,
                                        const std::uint8_t* delimiter, std::uint64_t delimiter_len) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  // Runs before store_partitions looks at the mapping, so a bad delimiter fails even on an empty
  // file, where a request of 0 partitions does not.
  if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
    return fail(bad, std::uint64_t{0});
  }
  return store_partitions(*engine_of(handle), requested_partitions, [&](const ByteSource& source) {
    return plan_partition_boundaries(source, requested_partitions, ByteSpan(delimiter, delimiter_len),
                                     kPlanBlockSize);
  });
}

std::uint64_t partition_records_quoted(CEngineHandle* handle, std::uint64_t requested_partitions,
                                       const std::uint8_t* delimiter, std::uint64_t delimiter_len,
                                       std::uint8_t quote, std::uint32_t threads) {
  if (handle == nullptr) {
    return fail(kHandleIsNull, std::uint64_t{0});
  }
  if (const char* bad = check_delimiter(delimiter, delimiter_len)) {
    return fail(bad, std::uint64_t{0});
  }
  // holds_quote reads the delimiter's bytes, so it has to follow check_delimiter. Its verdict is
  // only passed along: store_partitions reports it after the empty mapping and the zero count, so
  // an empty mapping returns 0 without an error even when the delimiter holds the quote.
  return store_partitions(
      *engine_of(handle), requested_partitions,
      [&](const ByteSource& source) {
        return plan_quoted_partitions(source, requested_partitions, ByteSpan(delimiter, delimiter_len),
                                      quote, threads, kPlanBlockSize, kQuoteCountMinPart);
      },
      holds_quote(delimiter, delimiter_len, quote) ? kDelimiterHoldsQuote : nullptr);
}

}  // namespace quarnel::ffi
