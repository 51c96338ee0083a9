#pragma once
// Where pandas' C parser ends a record, as a small deterministic machine over
// bytes, and balanced partitions over those places.
//
// A record end is a position p (0 < p < length) at which the parser stands at
// the start of a line, so that parsing [0, p) and [p, length) apart gives the
// rows of the whole: just after a line end that ends a record or a skipped
// (blank, blank-looking or comment) line, or just after a lone \r where the
// parser re-reads the next byte as a new line. Two places look ahead: a lone
// \r that ends a skipped line swallows a \n or a separator right after it
// (so the end lies after that byte), and a UTF-8 byte order mark right after
// a line end would be dropped by a parse that starts there, so such a place
// is no record end.
//
// The machine's state after a byte is a function of the state before it, so a
// stretch of bytes maps every start state to an end state: a block summary.
// Summaries of consecutive blocks compose in order, which lets any number of
// threads or machines each summarise their own block.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "csv/csv_dialect.h"
#include "csv/csv_parity.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"

namespace quarnel {

inline constexpr std::uint8_t kCsvStates = 27;
inline constexpr std::uint64_t kNoRecordEnd = ~std::uint64_t{0};

// Why a CSV plan that would cut a file refuses it: a line that pandas 1.5
// reads from an earlier line end, repeating the rows between.
inline constexpr const char* kCsvRefusal =
    "no exact CSV cut: after a lone \\r line end, a line of blanks goes on with a field, and "
    "pandas 1.5 reads it again from the \\n before the \\r, repeating the rows between; "
    "plan the file as one range";

// What one scan reports: how many bytes it consumed, and the record end it
// stopped at (kNoRecordEnd when it ran to the end of its bytes).
struct CsvScan {
  std::uint64_t consumed = 0;
  std::uint64_t record_end = kNoRecordEnd;
};

// The machine for one dialect: a table of kCsvStates x 256 steps, and for the
// states that most bytes leave unchanged (inside a field, inside quotes, in a
// comment) the few bytes that change them, which the scan looks for in
// vectors. Immutable after construction: any number of threads may scan with
// one machine.
class CsvMachine {
 public:
  // The state before the first byte of a file.
  static constexpr std::uint8_t kFileStart = 0;
  // The state a file reaches where no cut is known to be exact: it holds for
  // the rest of the file, and a plan that would cut such a file refuses it
  // (kCsvRefusal).
  static constexpr std::uint8_t kRefused = kCsvStates - 1;

  // Throws InternalError with csv_dialect_problem's text for a dialect that
  // has a problem.
  explicit CsvMachine(const CsvDialect& dialect);

  // Runs from `state` (updated) over `bytes`, which lie at offset `base` of
  // the file, and stops just after the byte that shows the first record end
  // at or after min_pos (a record end followed by bytes that could be a byte
  // order mark shows only up to two bytes later). Record ends before min_pos
  // are passed over; min_pos = kNoRecordEnd passes over all of them.
  CsvScan scan(ByteSpan bytes, std::uint64_t base, std::uint8_t& state,
               std::uint64_t min_pos) const noexcept;
  // The same with the portable byte classifier in place of the vector one;
  // the results are identical. For tests and benchmarks.
  CsvScan scan_portable(ByteSpan bytes, std::uint64_t base, std::uint8_t& state,
                        std::uint64_t min_pos) const noexcept;

  // The record end still waiting for the bytes after it when the input ends
  // at `end` in `state` (a line end followed by the start of a byte order
  // mark): it stands, since no mark follows.
  std::optional<std::uint64_t> pending_at_end(std::uint8_t state, std::uint64_t end) const noexcept;
  // How far before the current position the record end waiting in `state`
  // lies (1 or 2), or 0 when none waits.
  static std::uint8_t pending_lag(std::uint8_t state) noexcept;
  // Whether the dialect can reach kRefused (lone \r line ends and skipped
  // blank lines).
  bool can_refuse() const noexcept { return can_refuse_; }
  // The table's entry for `byte` in `state`: the next state in the low 5
  // bits; above them 0 for no record end, or 1 + how many bytes before this
  // one the record end lies.
  std::uint8_t step(std::uint8_t state, std::uint8_t byte) const noexcept { return table_[state][byte]; }
  // A fingerprint of every step of the table, in order: two builds whose
  // rules differ in any step disagree on it.
  std::uint64_t table_fingerprint() const noexcept;

 private:
  template <class Masks>
  CsvScan run(ByteSpan bytes, std::uint64_t base, std::uint8_t& state, std::uint64_t min_pos,
              Masks&& masks) const noexcept;

  // Where the parity road stopped: at the start of the block it could not
  // pass (or the last whole block before the end), in this exact state.
  struct ParityStop {
    std::uint64_t at;
    std::uint8_t state;
  };
  ParityStop run_parity(const std::uint8_t* p, std::uint64_t n, std::uint64_t i, std::uint64_t base,
                        std::uint8_t state, std::uint64_t min_pos, ParityPassFn pass) const noexcept;
  static bool parity_entry(std::uint8_t state) noexcept;

 public:
  // Up to this many states are looked through with vectors, by up to
  // kMaxValues distinct bytes.
  static constexpr int kMaxStable = 5;
  static constexpr int kMaxValues = 8;

  // The members below are the machine's own; the vector classifiers
  // (csv_classify.cpp) read the stable states' bytes, and everything else
  // reads the table through step() and table_fingerprint().
  // Entries as step() reads them.
  std::array<std::array<std::uint8_t, 256>, kCsvStates> table_{};
  std::array<std::int8_t, kCsvStates> stable_{};  // index among the stable states, -1 if none
  int stable_count_ = 0;
  std::array<std::uint8_t, kMaxValues> values_{};       // the bytes that leave a stable state
  std::array<std::uint8_t, kMaxValues> value_exits_{};  // bit k: the value leaves stable state k
  int value_count_ = 0;
  std::array<std::uint8_t, 256> byte_exits_{};  // bit k: the byte leaves stable state k
  // Whether the dialect lets blocks pass by quote parity (quotes doubled, no
  // escape, comment or skipped initial space), and the bytes that road needs.
  bool parity_road_ = false;
  bool can_refuse_ = false;
  ParityBytes parity_{};
};

// Whether `bytes` hold a byte that can make the record ends differ from "just
// after every line terminator that no byte order mark follows": a quote (with
// quoting), the escape or comment byte, or \r (with the default line ends).
// Without one, no quoted field, escape, comment or lone \r can exist, and the
// machine's answer is the plain one. Looks through the bytes in vectors
// (portable: the plain loop, with the same result).
bool csv_needs_machine(ByteSpan bytes, const CsvDialect& dialect) noexcept;
bool csv_needs_machine_portable(ByteSpan bytes, const CsvDialect& dialect) noexcept;

// For every state at the start of a block: the state at its end, the first
// record end at or after the block's start that the block shows
// (kNoRecordEnd if none), and whether a record end pending from before the
// block (a state with a pending lag) stands, shown by the block's first
// bytes.
struct CsvBlockSummary {
  std::array<std::uint8_t, kCsvStates> end_state{};
  std::array<std::uint64_t, kCsvStates> first_end{};
  std::array<std::uint8_t, kCsvStates> keeps_pending{};
};

// Summarises one block fed in order, piece by piece, from every start state
// at once: start states whose runs meet in one state go on as one run, so a
// block costs about as many passes as there are states that never meet
// (typically two: inside quotes and outside).
class CsvBlockSummarizer {
 public:
  CsvBlockSummarizer(const CsvMachine& machine, std::uint64_t block_start);
  void feed(ByteSpan piece);
  const CsvBlockSummary& summary() const noexcept { return summary_; }

 private:
  void merge();

  const CsvMachine& machine_;
  std::uint64_t block_start_;
  std::uint64_t pos_;
  CsvBlockSummary summary_;
  // Start state -> run; runs hold the current state and whether their first
  // record end is found.
  std::array<std::uint8_t, kCsvStates> run_of_{};
  std::array<std::uint8_t, kCsvStates> run_state_{};
  std::array<std::uint8_t, kCsvStates> run_found_{};
  std::uint8_t runs_ = 0;
  std::uint64_t next_merge_ = 0;
  std::uint64_t merge_step_ = 0;
};

// The summary of `block`, which starts at offset block_start of the file.
CsvBlockSummary summarize_csv_block(const CsvMachine& machine, ByteSpan block,
                                    std::uint64_t block_start);

// The states at each block start and the plan, from the summaries of the
// blocks [partition_target(total, j, count), partition_target(total, j + 1,
// count)) for j < count, count = min(requested_partitions, total): the
// balanced plan with one target at each block start but the first. For
// requests of 2 or more and total >= 2; summaries.size() must be count.
Result<std::vector<ByteRange>> compose_csv_plan(const CsvMachine& machine, std::uint64_t total,
                                                std::uint64_t requested_partitions,
                                                std::span<const CsvBlockSummary> summaries);
// The same plan from the summaries of blocks of any sizes: block b starts at
// block_starts[b] (the first at 0, increasing) and ends where the next
// starts, the last at total; every target partition_target(total, j, count),
// 0 < j < count = min(requested_partitions, total), must start a block (more
// blocks than targets are welcome). Empty blocks are passed over. Throws
// InternalError when the blocks are not so; first_target_inside_a_block says
// beforehand which target starts no block. A plan of two or more ranges over
// bytes that reach CsvMachine::kRefused fails with kCsvRefusal, here and in
// the plans below.
Result<std::vector<ByteRange>> compose_csv_blocks(const CsvMachine& machine, std::uint64_t total,
                                                  std::uint64_t requested_partitions,
                                                  std::span<const std::uint64_t> block_starts,
                                                  std::span<const CsvBlockSummary> summaries);
// The first target of the plan of `requested_partitions` over `total` bytes
// that is not among block_starts (sorted), or nullopt when each starts one.
std::optional<std::uint64_t> first_target_inside_a_block(std::uint64_t total,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint64_t> block_starts);
// The state at the start of each of the blocks that `summaries` describe, in
// order, the first being kFileStart.
std::vector<std::uint8_t> compose_csv_states(std::span<const CsvBlockSummary> summaries);

// Balanced partitions over CSV record ends: targets at floor(length * j /
// count), count = min(requested_partitions, length), each moved to the first
// record end at or after it (a target that is one stays); at most count
// ranges, none empty. With threads > 1, up to that many threads (no more than
// the online processors, none for less than min_part bytes) summarise parts
// of the file, and the summaries are composed; the result never depends on
// the number of threads. Throws InternalError for a dialect with a problem;
// fails with kCsvRefusal as compose_csv_blocks does.
Result<std::vector<ByteRange>> find_csv_partitions(ByteSpan bytes, std::uint64_t requested_partitions,
                                                   const CsvDialect& dialect, std::uint64_t threads,
                                                   std::uint64_t min_part);

}  // namespace quarnel
