// Block summaries of the record-end machine, their composition, and the
// balanced plan over bytes in memory.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/fork_join.h"
#include "common/internal_error.h"
#include "csv/csv_machine.h"
#include "csv/csv_plan_rule.h"
#include "scanner/partition_rule.h"

namespace quarnel {
namespace {

// Runs are first compared after this many bytes, then after twice as many
// each time, up to kMaxMergeStep: most start states meet within a field or a
// line, and a run that never meets another costs a pass either way.
constexpr std::uint64_t kFirstMergeStep = 64;
constexpr std::uint64_t kMaxMergeStep = std::uint64_t{64} << 10;

}  // namespace

CsvBlockSummarizer::CsvBlockSummarizer(const CsvMachine& machine, std::uint64_t block_start)
    : machine_(machine),
      block_start_(block_start),
      pos_(block_start),
      next_merge_(block_start + kFirstMergeStep),
      merge_step_(kFirstMergeStep) {
  for (std::uint8_t s = 0; s < kCsvStates; ++s) {
    run_of_[s] = s;
    run_state_[s] = s;
    run_found_[s] = 0;
    summary_.end_state[s] = s;
    summary_.first_end[s] = kNoRecordEnd;
    summary_.keeps_pending[s] = 0;
  }
  runs_ = kCsvStates;
}

void CsvBlockSummarizer::feed(ByteSpan piece) {
  std::uint64_t off = 0;
  // A run that starts with a record end pending from before the block shows
  // whether it stands within the block's first two bytes; byte by byte there,
  // before any run has met another, so that run r is start state r.
  while (off < piece.size() && pos_ < block_start_ + 2) {
    for (std::uint8_t r = 0; r < runs_; ++r) {
      const std::uint8_t e = machine_.step(run_state_[r], piece[off]);
      run_state_[r] = e & 31;
      if (const unsigned code = e >> 5; code != 0) {
        if (code - 1 > pos_ - block_start_) {
          summary_.keeps_pending[r] = 1;
        } else if (run_found_[r] == 0) {
          run_found_[r] = 1;
          summary_.first_end[r] = pos_ - (code - 1);
        }
      }
    }
    ++off;
    ++pos_;
  }
  while (off < piece.size()) {
    const std::uint64_t n =
        std::min<std::uint64_t>(piece.size() - off, next_merge_ > pos_ ? next_merge_ - pos_ : 1);
    const ByteSpan segment = piece.subspan(off, n);
    for (std::uint8_t r = 0; r < runs_; ++r) {
      std::uint8_t state = run_state_[r];
      // No byte leaves kRefused, nor does it show a record end: a run in it
      // needs no pass (it would never meet another run, and cost one each
      // block).
      if (state == CsvMachine::kRefused) {
        continue;
      }
      if (run_found_[r] == 0) {
        const CsvScan found = machine_.scan(segment, pos_, state, block_start_);
        if (found.record_end != kNoRecordEnd) {
          run_found_[r] = 1;
          for (std::uint8_t s = 0; s < kCsvStates; ++s) {
            if (run_of_[s] == r) {
              summary_.first_end[s] = found.record_end;
            }
          }
          (void)machine_.scan(segment.subspan(found.consumed), pos_ + found.consumed, state,
                              kNoRecordEnd);
        }
      } else {
        (void)machine_.scan(segment, pos_, state, kNoRecordEnd);
      }
      run_state_[r] = state;
    }
    off += n;
    pos_ += n;
    if (pos_ >= next_merge_) {
      merge();
      merge_step_ = std::min(merge_step_ * 2, kMaxMergeStep);
      next_merge_ = pos_ + merge_step_;
    }
  }
  for (std::uint8_t s = 0; s < kCsvStates; ++s) {
    summary_.end_state[s] = run_state_[run_of_[s]];
  }
}

// Runs in one state that have both found their first record end, or both
// not, go on as one.
void CsvBlockSummarizer::merge() {
  std::array<std::uint8_t, kCsvStates> into{};
  std::uint8_t kept = 0;
  for (std::uint8_t r = 0; r < runs_; ++r) {
    std::uint8_t target = kept;
    for (std::uint8_t q = 0; q < kept; ++q) {
      if (run_state_[q] == run_state_[r] && run_found_[q] == run_found_[r]) {
        target = q;
        break;
      }
    }
    if (target == kept) {
      run_state_[kept] = run_state_[r];
      run_found_[kept] = run_found_[r];
      ++kept;
    }
    into[r] = target;
  }
  for (std::uint8_t s = 0; s < kCsvStates; ++s) {
    run_of_[s] = into[run_of_[s]];
  }
  runs_ = kept;
}

CsvBlockSummary summarize_csv_block(const CsvMachine& machine, ByteSpan block,
                                    std::uint64_t block_start) {
  CsvBlockSummarizer summarizer(machine, block_start);
  summarizer.feed(block);
  return summarizer.summary();
}

std::vector<std::uint8_t> compose_csv_states(std::span<const CsvBlockSummary> summaries) {
  std::vector<std::uint8_t> states;
  states.reserve(summaries.size() + 1);
  std::uint8_t state = CsvMachine::kFileStart;
  states.push_back(state);
  for (const CsvBlockSummary& s : summaries) {
    state = s.end_state[state];
    states.push_back(state);
  }
  states.pop_back();
  return states;
}

Result<std::vector<ByteRange>> compose_csv_plan(const CsvMachine& machine, std::uint64_t total,
                                                std::uint64_t requested_partitions,
                                                std::span<const CsvBlockSummary> summaries) {
  const std::uint64_t count = std::min(requested_partitions, total);
  if (count < 2 || summaries.size() != count) {
    throw InternalError("compose_csv_plan: one summary per target block, for two or more");
  }
  // The blocks start at the targets: one case of the composition over any
  // cut that starts a block at every target.
  std::vector<std::uint64_t> starts(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    starts[j] = partition_target(total, j, count);
  }
  return compose_csv_blocks(machine, total, requested_partitions, starts, summaries);
}

namespace {

// The plan of bytes that hold none that need the machine.
std::vector<ByteRange> plain_csv_plan(ByteSpan bytes, std::uint64_t requested_partitions,
                                      const CsvDialect& d) {
  const std::uint64_t total = bytes.size();
  const std::uint8_t terminator = plain_csv_terminator(d);
  auto terminator_before = [&](std::uint64_t p) -> std::optional<bool> {
    return bytes[p - 1] == terminator;
  };
  auto end_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    const std::optional<std::uint64_t> at = find_byte_in_slice(bytes.subspan(t), terminator);
    return at ? t + *at + 1 : total;
  };
  auto mark_at = [&](std::uint64_t p) -> std::optional<bool> {
    return bytes[p] == 0xEF && bytes[p + 1] == 0xBB && bytes[p + 2] == 0xBF;
  };
  return *plain_csv_plan_with(total, requested_partitions, terminator_before, end_from, mark_at);
}

// Whether any part of `bytes` needs the machine, looked at by `parts`
// threads; each stops at its first such byte, or when another has found one.
bool needs_machine(ByteSpan bytes, const CsvDialect& dialect, std::uint64_t parts) {
  constexpr std::uint64_t kStep = std::uint64_t{1} << 20;
  const std::uint64_t total = bytes.size();
  std::atomic<bool> found{false};
  auto work = [&](std::uint64_t i) {
    const std::uint64_t from = partition_target(total, i, parts);
    const std::uint64_t to = i + 1 == parts ? total : partition_target(total, i + 1, parts);
    for (std::uint64_t at = from; at < to && !found.load(std::memory_order_relaxed); at += kStep) {
      if (csv_needs_machine(bytes.subspan(at, std::min(kStep, to - at)), dialect)) {
        found.store(true, std::memory_order_relaxed);
      }
    }
  };
  run_parts(parts, work);
  return found.load();
}

struct MemoryReader {
  const CsvMachine& machine;
  ByteSpan bytes;
  std::optional<CsvScan> scan(std::uint64_t from, std::uint64_t to, std::uint8_t& state,
                              std::uint64_t min_pos) const {
    return machine.scan(bytes.subspan(from, to - from), from, state, min_pos);
  }
  // Bytes in memory are never failed to be read.
  static IoError take_failure() {
    return IoError::internal("csv plan: bytes in memory failed to be read");
  }
};

}  // namespace

Result<std::vector<ByteRange>> find_csv_partitions(ByteSpan bytes, std::uint64_t requested_partitions,
                                                   const CsvDialect& dialect, std::uint64_t threads,
                                                   std::uint64_t min_part) {
  const CsvMachine machine(dialect);
  const std::uint64_t total = bytes.size();
  MemoryReader reader{machine, bytes};
  const std::uint64_t parts = csv_parts(threads, total, min_part, online_processors());
  if (requested_partitions >= 2 && !needs_machine(bytes, dialect, parts)) {
    return plain_csv_plan(bytes, requested_partitions, dialect);
  }
  if (parts <= 1 || requested_partitions < 2) {
    return plan_csv_with(machine, total, requested_partitions, reader, CsvGrid{});
  }
  CsvGrid grid;
  grid.points = csv_grid_points(total, requested_partitions, parts);
  grid.summaries.resize(grid.points.size());
  auto work = [&](std::uint64_t i) {
    const std::uint64_t from = partition_target(total, i, parts);
    const std::uint64_t to = i + 1 == parts ? total : partition_target(total, i + 1, parts);
    auto k = static_cast<std::uint64_t>(std::lower_bound(grid.points.begin(), grid.points.end(), from) -
                                        grid.points.begin());
    for (; k < grid.points.size() && grid.points[k] < to; ++k) {
      const std::uint64_t end = k + 1 < grid.points.size() ? grid.points[k + 1] : total;
      grid.summaries[k] = summarize_csv_block(
          machine, bytes.subspan(grid.points[k], end - grid.points[k]), grid.points[k]);
    }
  };
  run_parts(parts, work);
  grid.states = compose_csv_states(grid.summaries);
  return plan_csv_with(machine, total, requested_partitions, reader, grid);
}

}  // namespace quarnel
