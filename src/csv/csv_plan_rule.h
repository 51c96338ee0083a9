#pragma once
// The balanced plan over CSV record ends, written once for every way of
// reading: in memory or through a byte source, on one thread or with a grid
// of block summaries made by several.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/io_error.h"
#include "csv/csv_machine.h"
#include "quarnel_core.h"
#include "scanner/partition_rule.h"
#include "scanner/scanner.h"

namespace quarnel {

// Points that cut a file into blocks (the first is 0, increasing, all below
// the length), each block's summary, and the state at each point.
struct CsvGrid {
  std::vector<std::uint64_t> points;
  std::vector<CsvBlockSummary> summaries;
  std::vector<std::uint8_t> states;
};

// The most blocks a threaded plan summarises: each summary costs a few
// hundred bytes, whatever the request.
inline constexpr std::uint64_t kCsvMaxGrid = 16384;
// Each part of a threaded plan is cut into this many blocks at least, so that
// a plan of few targets still has blocks to share.
inline constexpr std::uint64_t kCsvBlocksPerPart = 8;

// The grid of a threaded plan over `total` bytes with `parts` parts: the
// targets of the request (when there are at most kCsvMaxGrid of them), and
// kCsvBlocksPerPart equal blocks per part, so that each part's stretch
// [partition_target(total, i, parts), ...) is a run of whole blocks.
inline std::vector<std::uint64_t> csv_grid_points(std::uint64_t total, std::uint64_t requested,
                                                  std::uint64_t parts) {
  const std::uint64_t count = std::min(requested, total);
  const std::uint64_t even = std::min(total, parts * kCsvBlocksPerPart);
  std::vector<std::uint64_t> points;
  if (count <= kCsvMaxGrid) {
    for (std::uint64_t j = 0; j < count; ++j) {
      points.push_back(partition_target(total, j, count));
    }
  } else {
    for (std::uint64_t j = 0; j < kCsvMaxGrid; ++j) {
      points.push_back(partition_target(total, j, kCsvMaxGrid));
    }
  }
  for (std::uint64_t j = 0; j < even; ++j) {
    points.push_back(partition_target(total, j, even));
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

// How many parts a threaded plan uses: at most `threads` and the processors,
// and none smaller than min_part bytes. 1 means no threads.
inline std::uint64_t csv_parts(std::uint64_t threads, std::uint64_t total, std::uint64_t min_part,
                               std::uint64_t processors) {
  if (threads <= 1) {
    return 1;
  }
  const std::uint64_t by_size = total / std::max<std::uint64_t>(min_part, 1);
  return std::max<std::uint64_t>(1, std::min({threads, processors, by_size}));
}

// A plan of two or more ranges over a file that reaches CsvMachine::kRefused
// is refused with kCsvRefusal; a plan of one range (nothing cut) stands.
inline Result<std::vector<ByteRange>> refuse_if_cut(std::vector<ByteRange> ranges,
                                                    std::uint8_t state_at_end) {
  if (ranges.size() >= 2 && state_at_end == CsvMachine::kRefused) {
    return IoError::no_exact_csv_cut(kCsvRefusal);
  }
  return ranges;
}

// The plan of a file that holds none of the bytes that need the machine
// (csv_needs_machine): every line terminator ends a record, unless a byte
// order mark follows it. Written once for the bytes in memory and for a
// source read near its targets. terminator_before(p): whether byte p - 1 is
// the terminator; end_from(t): the end of the first terminator at or after
// t, total when there is none; mark_at(p): whether the mark's three bytes
// start at p. Each gives nullopt after a failed read, and so does the plan.
template <class TerminatorBefore, class EndFrom, class MarkAt>
std::optional<std::vector<ByteRange>> plain_csv_plan_with(std::uint64_t total,
                                                          std::uint64_t requested_partitions,
                                                          TerminatorBefore&& terminator_before,
                                                          EndFrom&& end_from, MarkAt&& mark_at) {
  auto record_end_at = [&](std::uint64_t p) -> std::optional<bool> {
    if (p < 1 || p >= total) {
      return false;
    }
    const std::optional<bool> terminated = terminator_before(p);
    if (!terminated || !*terminated || total - p < 3) {
      return terminated;
    }
    const std::optional<bool> mark = mark_at(p);
    if (!mark) {
      return std::nullopt;
    }
    return !*mark;
  };
  auto find_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    for (std::uint64_t i = t; i < total;) {
      const std::optional<std::uint64_t> end = end_from(i);
      if (!end || *end >= total) {
        return end;
      }
      const std::optional<bool> ends = record_end_at(*end);
      if (!ends) {
        return std::nullopt;
      }
      if (*ends) {
        return *end;
      }
      i = *end;
    }
    return total;
  };
  return scan_partitions(total, requested_partitions, record_end_at, find_from);
}

// The byte whose every occurrence ends a record in such a file.
inline std::uint8_t plain_csv_terminator(const CsvDialect& d) noexcept {
  return static_cast<std::uint8_t>(d.lineterminator < 0 ? '\n' : d.lineterminator);
}

// reader.scan(from, to, state, min_pos) -> std::optional<CsvScan>: the
// machine's scan over [from, to) of the file, nullopt after a failed read,
// whose reason reader.take_failure() gives. With a grid (one with points),
// the plan starts each target from the known state at the grid point at or
// before it and passes over whole blocks that the summaries show to hold no
// record end. Where the dialect can reach kRefused, the state at the end of
// the file is needed too: the bytes after the last record end the plan uses
// are passed over as well (through the summaries where there are some).
template <class Reader>
Result<std::vector<ByteRange>> plan_csv_with(const CsvMachine& machine, std::uint64_t total,
                                             std::uint64_t requested_partitions, Reader& reader,
                                             const CsvGrid& grid) {
  std::uint64_t pos = 0;
  std::uint8_t state = CsvMachine::kFileStart;
  // The block of the grid that holds x.
  auto block_of = [&](std::uint64_t x) -> std::uint64_t {
    return static_cast<std::uint64_t>(std::upper_bound(grid.points.begin(), grid.points.end(), x) -
                                      grid.points.begin()) -
           1;
  };
  auto block_end = [&](std::uint64_t k) {
    return k + 1 < grid.points.size() ? grid.points[k + 1] : total;
  };
  // The first record end at or after t, total when there is none.
  auto first_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    if (!grid.points.empty()) {
      const std::uint64_t k = block_of(t);
      if (grid.points[k] > pos) {
        pos = grid.points[k];
        state = grid.states[k];
      }
    }
    if (pos < t) {
      if (!reader.scan(pos, t, state, kNoRecordEnd)) {
        return std::nullopt;
      }
      pos = t;
    }
    while (pos < total) {
      std::uint64_t limit = total;
      if (!grid.points.empty()) {
        const std::uint64_t k = block_of(pos);
        limit = block_end(k);
        if (pos == grid.points[k]) {
          const CsvBlockSummary& s = grid.summaries[k];
          const std::uint8_t lag = CsvMachine::pending_lag(state);
          const bool pending_counts = s.keeps_pending[state] != 0 && pos - lag >= t;
          if (!pending_counts && s.first_end[state] == kNoRecordEnd) {
            state = s.end_state[state];
            pos = limit;
            continue;
          }
        }
      }
      const std::optional<CsvScan> r = reader.scan(pos, limit, state, t);
      if (!r) {
        return std::nullopt;
      }
      pos += r->consumed;
      if (r->record_end != kNoRecordEnd) {
        return r->record_end;
      }
    }
    const std::optional<std::uint64_t> pending = machine.pending_at_end(state, total);
    return pending && *pending >= t ? *pending : total;
  };
  std::uint64_t asked = kNoRecordEnd;
  std::uint64_t answer = 0;
  auto ends_at = [&](std::uint64_t t) -> std::optional<bool> {
    const std::optional<std::uint64_t> found = first_from(t);
    if (!found) {
      return std::nullopt;
    }
    asked = t;
    answer = *found;
    return answer == t;
  };
  auto find_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    if (asked == t) {
      return answer;
    }
    return first_from(t);
  };
  std::optional<std::vector<ByteRange>> ranges =
      scan_partitions(total, requested_partitions, ends_at, find_from);
  if (!ranges) {
    return reader.take_failure();
  }
  if (ranges->size() < 2 || !machine.can_refuse()) {
    return std::move(*ranges);
  }
  while (pos < total && state != CsvMachine::kRefused) {
    std::uint64_t limit = total;
    if (!grid.points.empty()) {
      const std::uint64_t k = block_of(pos);
      limit = block_end(k);
      if (pos == grid.points[k]) {
        state = grid.summaries[k].end_state[state];
        pos = limit;
        continue;
      }
    }
    if (!reader.scan(pos, limit, state, kNoRecordEnd)) {
      return reader.take_failure();
    }
    pos = limit;
  }
  return refuse_if_cut(std::move(*ranges), state);
}

}  // namespace quarnel
