#include "csv/csv_planner.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/fork_join.h"
#include "csv/csv_machine.h"
#include "csv/csv_plan_rule.h"
#include "scanner/partition_rule.h"
#include "scanner/scanner.h"
#include "source/planner.h"
#include "source/view_reader.h"

namespace quarnel {
namespace {

// A search from a target starts with this much: most targets meet a record
// end within a few records.
constexpr std::uint64_t kFirstWindow = 4096;

// The threads that read the whole file take views of at most this many
// bytes: a copying reader's buffer then stays in the core's cache between
// the read that fills it and the scan that follows, where a buffer of the
// block's size would go out to memory and back (measured in
// bench/cold_bench.cpp, whose CSV roads plan the 1 GiB sample).
constexpr std::uint64_t kPassPiece = std::uint64_t{256} << 10;

// [from(i), to(i)) of a file of `total` bytes cut into `parts`.
std::uint64_t part_start(std::uint64_t total, std::uint64_t i, std::uint64_t parts) {
  return partition_target(total, i, parts);
}
std::uint64_t part_end(std::uint64_t total, std::uint64_t i, std::uint64_t parts) {
  return i + 1 == parts ? total : partition_target(total, i + 1, parts);
}

// Whether any byte of the source needs the machine, as csv_needs_machine
// says of bytes in memory: part i is read by readers[i] on a thread of its
// own, which stops at its first such byte or once another part has found
// one. Most files hold no quote, escape, comment or lone \r at all, and then
// this pass, at the speed of the reads, is the plan's only pass.
Result<bool> source_needs_machine(std::span<const std::unique_ptr<ViewReader>> readers,
                                  std::uint64_t total, const CsvDialect& dialect) {
  const std::uint64_t parts = readers.size();
  std::atomic<bool> found{false};
  std::vector<std::optional<IoError>> failures(parts);
  auto work = [&](std::uint64_t i) {
    ViewReader& reader = *readers[i];
    const std::uint64_t piece = reader.largest_view(kPassPiece);
    const std::uint64_t to = part_end(total, i, parts);
    for (std::uint64_t at = part_start(total, i, parts);
         at < to && !found.load(std::memory_order_relaxed);) {
      Result<ByteSpan> got = reader.view(at, std::min(piece, to - at), 1);
      if (!got) {
        failures[i] = std::move(got).error();
        found.store(true, std::memory_order_relaxed);  // the others need not go on
        return;
      }
      if (got.value().empty()) {
        return;  // the source has shrunk: as if nothing followed
      }
      if (csv_needs_machine(got.value(), dialect)) {
        found.store(true, std::memory_order_relaxed);
      }
      at += got.value().size();
    }
  };
  run_parts(parts, work);
  for (std::optional<IoError>& failure : failures) {
    if (failure) {
      return std::move(*failure);
    }
  }
  return found.load();
}

// The plain plan (see plain_csv_plan_with) through one reader that reads
// near the targets only.
Result<std::vector<ByteRange>> plain_plan(ViewReader& reader, std::uint64_t total,
                                          std::uint64_t requested_partitions,
                                          const CsvDialect& dialect) {
  const std::uint8_t terminator = plain_csv_terminator(dialect);
  const WalkShape shape = walk_shape(1, reader.largest_view(kFirstWindow));
  std::optional<IoError> failure;
  auto terminator_before = [&](std::uint64_t p) -> std::optional<bool> {
    return kept(delimiter_ends_at(reader, p, ByteSpan(&terminator, 1)), failure);
  };
  auto end_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    return kept(
        walk_forward(
            reader, t, total, 1, shape,
            [&](ByteSpan window) { return find_byte_in_slice(window, terminator); }, [](ByteSpan) {}),
        failure);
  };
  auto mark_at = [&](std::uint64_t p) -> std::optional<bool> {
    static constexpr std::uint8_t kMark[] = {0xEF, 0xBB, 0xBF};
    return kept(delimiter_ends_at(reader, p + 3, ByteSpan(kMark, 3)), failure);
  };
  std::optional<std::vector<ByteRange>> ranges =
      plain_csv_plan_with(total, requested_partitions, terminator_before, end_from, mark_at);
  if (!ranges) {
    return std::move(*failure);
  }
  return std::move(*ranges);
}

// The machine's scan over stretches of a source, through one piece reader.
class SourceReader {
 public:
  SourceReader(const CsvMachine& machine, const ByteSource& source, std::uint64_t block_size)
      : machine_(machine),
        reader_(source.piece_reader(std::max<std::uint64_t>(1, std::min(block_size, source.len())))),
        block_size_(std::max<std::uint64_t>(block_size, 1)) {}

  std::optional<CsvScan> scan(std::uint64_t from, std::uint64_t to, std::uint8_t& state,
                              std::uint64_t min_pos) {
    std::uint64_t pos = from;
    // Passing over a stretch reads it whole; a search reads in windows that
    // double, so that it stops soon after its record end.
    std::uint64_t window = min_pos == kNoRecordEnd ? to - from : std::min(kFirstWindow, block_size_);
    while (pos < to) {
      const std::uint64_t window_end = std::min(to, pos + window);
      std::uint64_t at = pos;
      std::optional<CsvScan> found;
      Result<bool> read = reader_->visit(pos, window_end, [&](ByteSpan piece) {
        if (found) {
          return;
        }
        const CsvScan s = machine_.scan(piece, at, state, min_pos);
        if (s.record_end != kNoRecordEnd) {
          found = CsvScan{at + s.consumed - from, s.record_end};
        }
        at += piece.size();
      });
      if (!read) {
        failure_ = std::move(read).error();
        return std::nullopt;
      }
      if (found) {
        return found;
      }
      if (at < window_end) {
        break;  // the source has shrunk: as if nothing followed
      }
      pos = window_end;
      window = std::min(window * 2, std::max(block_size_, window));
    }
    return CsvScan{to - from, kNoRecordEnd};
  }

  IoError take_failure() { return std::move(*failure_); }

 private:
  const CsvMachine& machine_;
  std::unique_ptr<PieceReader> reader_;
  std::uint64_t block_size_;
  std::optional<IoError> failure_;
};

}  // namespace

Result<std::vector<ByteRange>> plan_csv_partitions(const ByteSource& source,
                                                   std::uint64_t requested_partitions,
                                                   const CsvDialect& dialect, std::uint64_t threads,
                                                   std::uint64_t block_size, std::uint64_t min_part) {
  const CsvMachine machine(dialect);
  if (const std::optional<std::span<const std::uint8_t>> whole = source.as_slice()) {
    return find_csv_partitions(*whole, requested_partitions, dialect, threads, min_part);
  }
  const std::uint64_t total = source.len();
  if (total == 0 || requested_partitions == 0) {
    return std::vector<ByteRange>{};
  }
  if (requested_partitions == 1) {
    return std::vector<ByteRange>{ByteRange{0, total}};
  }

  const std::uint64_t parts = csv_parts(threads_worth_a_pass(source, requested_partitions, threads),
                                        total, min_part, online_processors());
  // The readers of the passes over the whole file are made here, before any
  // thread starts (see grid_parities in source/planner.cpp).
  std::vector<std::unique_ptr<ViewReader>> part_readers(parts);
  for (std::unique_ptr<ViewReader>& r : part_readers) {
    r = source.reader(ReadPlan{.reads = Reads::Everything, .share = parts});
  }
  // On one thread the machine's plan passes over the whole file once; a
  // decoding source goes straight to it, since telling first whether the
  // plain plan would do decodes the file once more (and the plain plan's
  // looks near many targets a third time), where the machine costs less
  // than the decoding.
  const bool decodes = source.decode_starts() != 0;
  if (!decodes || parts > 1) {
    Result<bool> needs = source_needs_machine(part_readers, total, dialect);
    if (!needs) {
      return std::move(needs).error();
    }
    if (!needs.value()) {
      part_readers.clear();
      const std::unique_ptr<ViewReader> near = source.reader(
          ReadPlan{.reads = Reads::NearTargets, .requested_partitions = requested_partitions});
      return plain_plan(*near, total, requested_partitions, dialect);
    }
  }

  SourceReader reader(machine, source, block_size);
  if (parts <= 1) {
    return plan_csv_with(machine, total, requested_partitions, reader, CsvGrid{});
  }

  CsvGrid grid;
  grid.points = csv_grid_points(total, requested_partitions, parts);
  grid.summaries.resize(grid.points.size());
  std::vector<std::optional<IoError>> failures(parts);
  auto work = [&](std::uint64_t i) {
    const std::uint64_t from = part_start(total, i, parts);
    const std::uint64_t to = part_end(total, i, parts);
    auto k = static_cast<std::uint64_t>(std::lower_bound(grid.points.begin(), grid.points.end(), from) -
                                        grid.points.begin());
    auto block_end = [&](std::uint64_t b) {
      return b + 1 < grid.points.size() ? grid.points[b + 1] : total;
    };
    std::optional<CsvBlockSummarizer> summarizer(std::in_place, machine, grid.points[k]);
    std::uint64_t at = from;
    ViewReader& part_reader = *part_readers[i];
    Result<bool> read =
        visit_views(part_reader, from, to, part_reader.largest_view(kPassPiece), [&](ByteSpan piece) {
          while (!piece.empty()) {
            const std::uint64_t n = std::min<std::uint64_t>(piece.size(), block_end(k) - at);
            summarizer->feed(piece.first(n));
            piece = piece.subspan(n);
            at += n;
            if (at == block_end(k)) {
              grid.summaries[k] = summarizer->summary();
              ++k;
              if (k < grid.points.size() && grid.points[k] < to) {
                summarizer.emplace(machine, grid.points[k]);
              }
            }
          }
        });
    if (!read) {
      failures[i] = std::move(read).error();
    } else if (at < to) {
      // The source has shrunk: the blocks left unread hold nothing.
      for (; k < grid.points.size() && grid.points[k] < to; ++k) {
        grid.summaries[k] = summarizer->summary();
        summarizer.emplace(machine, k + 1 < grid.points.size() ? grid.points[k + 1] : total);
      }
    }
  };
  run_parts(parts, work);
  for (std::optional<IoError>& failure : failures) {
    if (failure) {
      return std::move(*failure);
    }
  }
  grid.states = compose_csv_states(grid.summaries);
  return plan_csv_with(machine, total, requested_partitions, reader, grid);
}

}  // namespace quarnel
