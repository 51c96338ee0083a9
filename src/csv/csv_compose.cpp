#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/internal_error.h"
#include "csv/csv_machine.h"
#include "csv/csv_plan_rule.h"
#include "scanner/partition_rule.h"

namespace quarnel {

std::optional<std::uint64_t> first_target_inside_a_block(std::uint64_t total,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint64_t> block_starts) {
  const std::uint64_t count = std::min(requested_partitions, total);
  for (std::uint64_t j = 1; j < count; ++j) {
    const std::uint64_t t = partition_target(total, j, count);
    if (!std::binary_search(block_starts.begin(), block_starts.end(), t)) {
      return t;
    }
  }
  return std::nullopt;
}

Result<std::vector<ByteRange>> compose_csv_blocks(const CsvMachine& machine, std::uint64_t total,
                                                  std::uint64_t requested_partitions,
                                                  std::span<const std::uint64_t> block_starts,
                                                  std::span<const CsvBlockSummary> summaries) {
  if (total == 0 || requested_partitions == 0) {
    return std::vector<ByteRange>{};
  }
  if (requested_partitions == 1) {
    return std::vector<ByteRange>{ByteRange{0, total}};
  }
  if (block_starts.size() != summaries.size() || block_starts.empty() || block_starts.front() != 0 ||
      first_target_inside_a_block(total, requested_partitions, block_starts)) {
    throw InternalError("compose_csv_blocks: blocks from 0 on, one starting at every target");
  }
  const std::uint64_t count = std::min(requested_partitions, total);
  // answers[j]: the first record end at or after target j. Targets from
  // `waiting` up to `live` (those reached so far) have none yet; each record
  // end, in order, answers the waiting ones at or before it.
  std::vector<std::uint64_t> boundaries(count, total);
  std::uint64_t waiting = 1;
  std::uint64_t live = 1;
  auto record_end = [&](std::uint64_t p) {
    while (waiting < live && partition_target(total, waiting, count) <= p) {
      boundaries[waiting++] = p;
    }
  };
  std::uint8_t state = CsvMachine::kFileStart;
  for (std::size_t b = 0; b < summaries.size(); ++b) {
    const std::uint64_t start = block_starts[b];
    const std::uint64_t end = b + 1 < block_starts.size() ? block_starts[b + 1] : total;
    if (start == end) {
      continue;  // an empty block shows nothing and leaves the state as it is
    }
    const CsvBlockSummary& s = summaries[b];
    // A record end pending from the blocks before lies before this block's
    // start, so it cannot answer the target at that start.
    if (s.keeps_pending[state] != 0) {
      record_end(start - CsvMachine::pending_lag(state));
    }
    while (live < count && partition_target(total, live, count) <= start) {
      ++live;
    }
    if (s.first_end[state] != kNoRecordEnd) {
      record_end(s.first_end[state]);
    }
    state = s.end_state[state];
  }
  if (const std::optional<std::uint64_t> pending = machine.pending_at_end(state, total)) {
    record_end(*pending);
  }
  return refuse_if_cut(
      ranges_from_boundaries(total, std::span<const std::uint64_t>(boundaries).subspan(1)), state);
}

}  // namespace quarnel
