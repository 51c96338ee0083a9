/*
 * Plans CSV partitions by the way the source can be read. Contents in memory go straight to
 * find_csv_partitions; otherwise plan_csv_with works through a SourceReader, which feeds the
 * machine piece by piece. With more than one part, threads first summarize the blocks between grid
 * points, and the summaries are composed into states for that same planning step, which needs them
 * all, so a failed part ends the plan first.
 */
#include "source/csv_planner.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/fork_join.h"
#include "scanner/csv_machine.h"
#include "scanner/csv_plan_rule.h"

namespace quarnel {
namespace {

// A search from a target starts with this much: most targets meet a record
// end within a few records.
constexpr std::uint64_t kFirstWindow = 4096;

// The machine's scan over stretches of a source, through one piece reader.
class SourceReader {
 public:
  SourceReader(const CsvMachine& machine, const ByteSource& source, std::uint64_t block_size)
      : machine_(machine),
        reader_(source.piece_reader(std::max<std::uint64_t>(1, std::min(block_size, source.len())))),
        block_size_(std::max<std::uint64_t>(block_size, 1)) {}

  // In the result, consumed counts from `from`, while record_end stays as the machine gave it.
  // nullopt means a read failed and its error waits in failure_. state runs on across pieces and
  // windows, so a record split between them is scanned as one.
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
        // visit cannot be stopped from here, so pieces after a hit are passed over; scanning them
        // would move state on.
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
      // With a block size of 65536 a search's windows run 4096, 8192, 16384 and so on up to 65536.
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

  const std::uint64_t parts = csv_parts(threads, total, min_part, online_processors());
  SourceReader reader(machine, source, block_size);
  if (parts <= 1) {
    return plan_csv_with(machine, total, requested_partitions, reader, CsvGrid{});
  }

  CsvGrid grid;
  grid.points = csv_grid_points(total, requested_partitions, parts);
  // Sized before the threads start: each part then writes only its own blocks' summaries and its
  // own failures slot, so no lock is needed.
  grid.summaries.resize(grid.points.size());
  std::vector<std::optional<IoError>> failures(parts);
  auto work = [&](std::uint64_t i) {
    const std::uint64_t from = partition_target(total, i, parts);
    const std::uint64_t to = i + 1 == parts ? total : partition_target(total, i + 1, parts);
    // The summarizer starts at points[k] but the bytes at `from`, so each part's start has to be a
    // grid point, and the points must ascend.
    auto k = static_cast<std::uint64_t>(std::lower_bound(grid.points.begin(), grid.points.end(), from) -
                                        grid.points.begin());
    auto block_end = [&](std::uint64_t b) {
      return b + 1 < grid.points.size() ? grid.points[b + 1] : total;
    };
    std::optional<CsvBlockSummarizer> summarizer(std::in_place, machine, grid.points[k]);
    std::uint64_t at = from;
    const std::unique_ptr<PieceReader> part_reader = source.piece_reader(
        std::max<std::uint64_t>(1, std::min(std::max<std::uint64_t>(block_size, 1), to - from)));
    Result<bool> read = part_reader->visit(from, to, [&](ByteSpan piece) {
      while (!piece.empty()) {
        // A piece may span blocks: with points 0, 100 and 200, a 150-byte piece at 0 gives 100
        // bytes to the first block, closes it and gives 50 to the second.
        const std::uint64_t n = std::min<std::uint64_t>(piece.size(), block_end(k) - at);
        summarizer->feed(piece.first(n));
        piece = piece.subspan(n);
        at += n;
        if (at == block_end(k)) {
          grid.summaries[k] = summarizer->summary();
          ++k;
          // At the part's end k already names a block of the next part, which is not this thread's
          // to summarize.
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
        // The first pass stores the block cut off, with what it was fed; later ones store
        // summaries of no bytes, so none is left unset for composing.
        grid.summaries[k] = summarizer->summary();
        summarizer.emplace(machine, k + 1 < grid.points.size() ? grid.points[k + 1] : total);
      }
    }
  };
  run_parts(parts, work);
  // Taken in part order, so of several failures the one from the lowest part is returned.
  for (std::optional<IoError>& failure : failures) {
    if (failure) {
      return std::move(*failure);
    }
  }
  grid.states = compose_csv_states(grid.summaries);
  return plan_csv_with(machine, total, requested_partitions, reader, grid);
}

}  // namespace quarnel
