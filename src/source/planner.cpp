#include "source/planner.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/fork_join.h"
#include "common/internal_error.h"
#include "scanner/chunk_rule.h"
#include "scanner/partition_rule.h"
#include "scanner/quote_parity.h"
#include "scanner/scanner.h"
#include "source/view_reader.h"

namespace quarnel {
namespace {

// The most grid points a threaded count records: their parities cost a byte
// each, whatever the request.
constexpr std::uint64_t kMaxGridPoints = 65536;

// A count reads through views of at most this many bytes: a copying reader's
// buffer, and no more.
constexpr std::uint64_t kCountBuffer = std::uint64_t{256} << 10;

// How many parts a threaded count uses: at most `threads` and the online
// processors, and none smaller than min_part bytes. 1 means no grid.
std::uint64_t count_parts(std::uint64_t threads, std::uint64_t total, std::uint64_t min_part) {
  if (threads <= 1) {
    return 1;
  }
  const std::uint64_t by_size = total / std::max<std::uint64_t>(min_part, 1);
  return std::max<std::uint64_t>(1, std::min({threads, online_processors(), by_size}));
}

void check_quoted_arguments(ByteSpan delimiter, std::uint8_t quote) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  if (delimiter_holds_quote(delimiter, quote)) {
    throw InternalError(kDelimiterHoldsQuote);
  }
}

// The quotes in [a, b), counted through the reader's views.
Result<std::uint64_t> count_quotes(ViewReader& reader, std::uint64_t a, std::uint64_t b,
                                   std::uint8_t quote) {
  std::uint64_t n = 0;
  Result<bool> read = visit_views(reader, a, b, reader.largest_view(kCountBuffer),
                                  [&](ByteSpan piece) { n += count_byte_in_slice(piece, quote); });
  if (!read) {
    return std::move(read).error();
  }
  return n;
}

// Makes a reader for one counting thread; `share` of them read at once.
using ReaderMaker = std::function<std::unique_ptr<ViewReader>(std::uint64_t share)>;

// The quote parities at the grid points, each part counted by a reader of
// its own, on a thread of its own. The readers are made here, before any
// thread starts: a thread that allocates gets an arena of its own from the
// C library, tens of MiB of address space that a plan near its limit may
// not have.
Result<std::vector<std::uint8_t>> grid_parities(const QuoteGrid& grid, const ReaderMaker& make_reader,
                                                std::uint8_t quote) {
  std::vector<std::uint8_t> parities(grid.points, 0);
  std::vector<std::uint8_t> part_odd(grid.parts, 0);
  std::vector<std::optional<IoError>> failures(grid.parts);
  std::vector<std::unique_ptr<ViewReader>> readers(grid.parts);
  for (std::unique_ptr<ViewReader>& reader : readers) {
    reader = make_reader(grid.parts);
  }
  auto work = [&](std::uint64_t i) {
    ViewReader* const reader = readers[i].get();
    std::uint64_t at = grid.part_start(i);
    std::uint64_t n = 0;
    auto count_to = [&](std::uint64_t g) {
      if (!failures[i]) {
        if (const std::optional<std::uint64_t> c =
                kept(count_quotes(*reader, at, g, quote), failures[i])) {
          n += *c;
        }
      }
      at = g;
    };
    grid.each_point(at, grid.part_end(i), [&](std::uint64_t k, std::uint64_t g) {
      count_to(g);
      parities[k] = (n & 1) != 0 ? 1 : 0;
    });
    count_to(grid.part_end(i));
    part_odd[i] = (n & 1) != 0 ? 1 : 0;
  };
  run_parts(grid.parts, work);
  for (std::optional<IoError>& failure : failures) {
    if (failure) {
      return std::move(*failure);
    }
  }
  grid.chain(parities, part_odd);
  return parities;
}

// The quote-aware partition rule over one reader. A delimiter that begins at
// i ends a record only where the quotes before i are even in number; the
// parity comes from counting as the plan goes, or from a grid counted by
// several threads first when `threads` allows.
Result<std::vector<ByteRange>> quoted_partitions(ViewReader& reader, const ReaderMaker& make_reader,
                                                 std::uint64_t requested_partitions, ByteSpan delimiter,
                                                 std::uint8_t quote, std::uint64_t threads,
                                                 std::uint64_t block_size, std::uint64_t min_part) {
  const std::uint64_t total = reader.len();
  const std::uint64_t m = delimiter.size();
  const PatternSearcher searcher(delimiter);
  const WalkShape shape = walk_shape(m, reader.largest_view(block_size));
  std::optional<IoError> failure;
  QuoteParity parity(total);
  auto count = [&](std::uint64_t a, std::uint64_t b) {
    return kept(count_quotes(reader, a, b, quote), failure);
  };
  // The first step sets the grid up, before the reader maps or reads
  // anything, so requests of 0 and 1 read nothing.
  bool prepared = false;
  auto ready = [&]() {
    if (prepared) {
      return true;
    }
    prepared = true;
    const std::uint64_t parts = count_parts(threads, total, min_part);
    if (parts <= 1) {
      return true;
    }
    const QuoteGrid grid{total, std::min(std::min(requested_partitions, total), kMaxGridPoints), parts};
    std::optional<std::vector<std::uint8_t>> parities =
        kept(grid_parities(grid, make_reader, quote), failure);
    if (!parities) {
      return false;
    }
    parity.set_grid(grid.points, std::move(*parities));
    return true;
  };
  auto ends_at = [&](std::uint64_t t) -> std::optional<bool> {
    if (!ready()) {
      return std::nullopt;
    }
    // A decoding reader counts to t first, so that its views move forward
    // and it decodes nothing twice (find_from asks for the same parity
    // again, which counts nothing more); another looks at the few bytes
    // before t first, and counts only where the delimiter ends there.
    if (reader.decodes() && !parity.odd_at(t, count).has_value()) {
      return std::nullopt;
    }
    const std::optional<bool> delimiter_ends = kept(delimiter_ends_at(reader, t, delimiter), failure);
    if (!delimiter_ends || !*delimiter_ends) {
      return delimiter_ends;
    }
    // The delimiter holds no quote, so the parity where it begins is the
    // parity at t.
    const std::optional<bool> odd = parity.odd_at(t, count);
    if (!odd) {
      return std::nullopt;
    }
    return !*odd;
  };
  auto find_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    std::optional<bool> odd = parity.odd_at(t, count);
    if (!odd) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> end = kept(
        walk_forward(
            reader, t, total, m, shape,
            [&](ByteSpan window) { return find_quoted_record_end(window, searcher, quote, *odd); },
            [&](ByteSpan passed) { *odd = *odd != ((count_byte_in_slice(passed, quote) & 1) != 0); }),
        failure);
    if (end && *end < total) {
      parity.even_at(*end);
    }
    return end;
  };
  std::optional<std::vector<ByteRange>> ranges =
      scan_partitions(total, requested_partitions, ends_at, find_from);
  if (!ranges) {
    return std::move(*failure);
  }
  return std::move(*ranges);
}

}  // namespace

std::uint64_t threads_worth_a_pass(const ByteSource& source, std::uint64_t requested_partitions,
                                   std::uint64_t threads) noexcept {
  const std::uint64_t starts = source.decode_starts();
  return starts != 0 && std::min(requested_partitions, source.len()) > starts ? 1 : threads;
}

Result<std::vector<ByteRange>> plan_partition_boundaries(const ByteSource& source,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint8_t> delimiter,
                                                         std::uint64_t block_size) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  const std::unique_ptr<ViewReader> reader =
      source.reader(ReadPlan{.reads = Reads::NearTargets, .requested_partitions = requested_partitions});
  const std::uint64_t total = reader->len();
  const std::uint64_t m = delimiter.size();
  const PatternSearcher searcher(delimiter);  // prepared once for every target
  const WalkShape shape = walk_shape(m, reader->largest_view(block_size));
  std::optional<IoError> failure;
  std::optional<std::vector<ByteRange>> ranges = scan_partitions(
      total, requested_partitions,
      [&](std::uint64_t t) { return kept(delimiter_ends_at(*reader, t, delimiter), failure); },
      [&](std::uint64_t t) {
        return kept(walk_forward(
                        *reader, t, total, m, shape,
                        [&](ByteSpan window) { return searcher.find(window); }, [](ByteSpan) {}),
                    failure);
      });
  if (!ranges) {
    return std::move(*failure);
  }
  return std::move(*ranges);
}

Result<std::vector<ByteRange>> plan_chunk_boundaries(const ByteSource& source, std::uint64_t chunk_size,
                                                     ByteSpan delimiter, std::uint64_t block_size) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  const std::unique_ptr<ViewReader> reader = source.reader(
      ReadPlan{.reads = Reads::NearTargets, .chunk_size = std::max<std::uint64_t>(chunk_size, 1)});
  const std::uint64_t total = reader->len();
  const std::uint64_t m = delimiter.size();
  const PatternSearcher searcher(delimiter);
  const WalkShape shape = walk_shape(m, reader->largest_view(block_size));
  std::optional<IoError> failure;
  std::optional<std::vector<ByteRange>> ranges = scan_chunks(total, chunk_size, [&](std::uint64_t t) {
    return kept(walk_forward(
                    *reader, t, total, m, shape, [&](ByteSpan window) { return searcher.find(window); },
                    [](ByteSpan) {}),
                failure);
  });
  if (!ranges) {
    return std::move(*failure);
  }
  return std::move(*ranges);
}

std::vector<ByteRange> find_quoted_partitions(ByteSpan bytes, std::uint64_t requested_partitions,
                                              ByteSpan delimiter, std::uint8_t quote,
                                              std::uint64_t threads, std::uint64_t min_part) {
  check_quoted_arguments(delimiter, quote);
  SpanReader reader(bytes);
  // Bytes in memory cannot fail to be read.
  return quoted_partitions(
             reader, [&](std::uint64_t) { return std::make_unique<SpanReader>(bytes); },
             requested_partitions, delimiter, quote, threads, kLargestLentView, min_part)
      .value();
}

Result<std::vector<ByteRange>> plan_quoted_partitions(const ByteSource& source,
                                                      std::uint64_t requested_partitions,
                                                      std::span<const std::uint8_t> delimiter,
                                                      std::uint8_t quote, std::uint64_t threads,
                                                      std::uint64_t block_size, std::uint64_t min_part) {
  check_quoted_arguments(delimiter, quote);
  const ReadPlan plan{.reads = Reads::Everything, .requested_partitions = requested_partitions};
  const std::unique_ptr<ViewReader> reader = source.reader(plan);
  return quoted_partitions(
      *reader,
      [&](std::uint64_t share) {
        ReadPlan part = plan;
        part.share = share;
        return source.reader(part);
      },
      requested_partitions, delimiter, quote,
      threads_worth_a_pass(source, requested_partitions, threads), block_size, min_part);
}

}  // namespace quarnel
