// The record-end machine: its states, the rules that step them, the table
// built from those, and the scan that steps through the table only where a
// byte can change the state (classified by csv_classify.h).

#include "csv/csv_machine.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/internal_error.h"
#include "csv/csv_classify.h"

namespace quarnel {

using csv_classify::BlockMasks;
using csv_classify::Classifier;
using csv_classify::MaskFn;

namespace {

// The parser's states. Those up to kLC follow pandas' tokenizer by name; the
// others are what the tokenizer keeps elsewhere:
//   kFileStart, kBom1, kBom2  the first bytes of the file, where a byte order
//                             mark is skipped;
//   kLineStart                a line starts here, and a cut here would be a
//                             record end (pandas' START_RECORD);
//   kRecordStart              START_RECORD where no record ends (after the
//                             mark at the file's start);
//   kPending1, kPending2      a record end one or two bytes back waits: the
//                             bytes since could begin a byte order mark;
//   kBlank + x                WHITESPACE_LINE: a line of blanks so far, which
//                             is skipped if it ends now, and otherwise read
//                             again from its start as fields, which leaves
//                             the parser in state x.
static_assert(CsvMachine::kFileStart == 0);  // the first of the states below
constexpr std::uint8_t kBom1 = 1;
constexpr std::uint8_t kBom2 = 2;
constexpr std::uint8_t kRecordStart = 3;
constexpr std::uint8_t kLineStart = 4;
constexpr std::uint8_t kPending1 = 5;
constexpr std::uint8_t kPending2 = 6;
constexpr std::uint8_t kStartField = 7;
constexpr std::uint8_t kInField = 8;
constexpr std::uint8_t kEscaped = 9;
constexpr std::uint8_t kInQuoted = 10;
constexpr std::uint8_t kEscapeInQuoted = 11;
constexpr std::uint8_t kQuoteInQuoted = 12;
constexpr std::uint8_t kComment = 13;      // EAT_COMMENT: the rest of a record's line
constexpr std::uint8_t kLineComment = 14;  // EAT_LINE_COMMENT: a line that starts with the comment byte
constexpr std::uint8_t kCrLf = 15;         // EAT_CRNL: after a \r that ends a record
constexpr std::uint8_t kCrLfSkip = 16;     // EAT_CRNL_NOP: after a \r that ends a skipped line
constexpr std::uint8_t kBlank = 17;        // + one of the seven states below
constexpr std::uint8_t kBlankShadows[] = {kStartField,     kInField,       kEscaped, kInQuoted,
                                          kEscapeInQuoted, kQuoteInQuoted, kComment};
// WHITESPACE_LINE on a line that starts just after a lone \r (or after the
// separator that such a \r swallowed): pandas 1.5 reads such a line, when a
// field turns up, again from the last \n before it, lines earlier, and
// repeats the rows between (pandas 3 reads it from its own start). No cut can
// mirror that, so the plan refuses the file: kRefused holds for the rest of
// it.
constexpr std::uint8_t kBlankAfterCr = 24;
constexpr std::uint8_t kLineStartAfterCr = 25;  // kLineStart after a swallowed separator
static_assert(kBlank + sizeof kBlankShadows == kBlankAfterCr);
static_assert(CsvMachine::kRefused == 26 && kCsvStates == 27);

constexpr std::uint8_t kBomBytes[3] = {0xEF, 0xBB, 0xBF};

// One step of the parser.
struct Step {
  std::uint8_t next;
  bool ends_before;  // a record ends just before this byte (the byte is read again as a new line)
};

class Rules {
 public:
  explicit Rules(const CsvDialect& d) : d_(d) {}

  Step step(std::uint8_t s, std::uint8_t c) const {
    if (s >= kBlank && s < kBlankAfterCr) {
      return blank_line(kBlankShadows[s - kBlank], c);
    }
    switch (s) {
      case kRecordStart: return {record_start(c), false};
      case kLineStart: return {record_start(c), true};
      case kStartField: return {start_field(c), false};
      case kInField: return {in_field(c), false};
      case kEscaped: return {kInField, false};
      case kInQuoted: return {in_quoted(c), false};
      case kEscapeInQuoted: return {kInQuoted, false};
      case kQuoteInQuoted:
        if (quote(c)) return {kInQuoted, false};
        if (c == d_.sep) return {kStartField, false};
        if (terminator(c)) return {kLineStart, false};
        if (carriage(c)) return {kCrLf, false};
        return {kInField, false};
      case kComment:
        if (terminator(c)) return {kLineStart, false};
        if (carriage(c)) return {kCrLf, false};
        return {kComment, false};
      case kLineComment:
        if (terminator(c)) return {kLineStart, false};
        if (carriage(c)) return {kCrLfSkip, false};
        return {kLineComment, false};
      case kCrLf:
        // Only with the default line ends, so the byte is \n itself.
        if (c == '\n') return {kLineStart, false};
        // The record ends and the separator ends the next one's first, empty
        // field, whatever else the byte is; a cut before it is sound only if
        // a line that starts with it reads it as that separator too.
        if (c == d_.sep) return {kStartField, separator_at_line_start()};
        return {line_after_cr(c), true};
      case kCrLfSkip:
        if (c == '\n') return {kLineStart, false};           // swallowed
        if (c == d_.sep) return {kLineStartAfterCr, false};  // swallowed
        return {line_after_cr(c), true};
      case kLineStartAfterCr: return {line_after_cr(c), true};
      case kBlankAfterCr:
        if (terminator(c)) return {kLineStart, false};
        if (carriage(c)) return {kCrLfSkip, false};
        if (blank(c) && c != d_.sep) return {kBlankAfterCr, false};
        return {CsvMachine::kRefused, false};
      case CsvMachine::kRefused: return {CsvMachine::kRefused, false};
      default: throw InternalError("csv machine: no rule for this state");
    }
  }

  std::uint8_t record_start(std::uint8_t c) const {
    if (terminator(c)) return kLineStart;  // a blank line: skipped, or an empty record
    if (carriage(c)) return d_.skip_blank_lines ? kCrLfSkip : kCrLf;
    if (comment(c)) return kLineComment;
    if (blank(c) && c != d_.sep && d_.skip_blank_lines) return blank_state(start_field(c));
    return start_field(c);
  }

  // The start of a line that follows a lone \r: as any, but a line of blanks
  // there is one that pandas may read again from lines before.
  std::uint8_t line_after_cr(std::uint8_t c) const {
    const std::uint8_t s = record_start(c);
    return s >= kBlank ? kBlankAfterCr : s;
  }

  // Whether a line that starts with the separator reads it as an empty first
  // field: no byte that a line or field start looks at before the separator
  // is the same byte.
  bool separator_at_line_start() const {
    const std::uint8_t c = d_.sep;
    return !comment(c) && !carriage(c) && !quote(c) && !escape(c) && !(d_.skipinitialspace && c == ' ');
  }

  std::uint8_t start_field(std::uint8_t c) const {
    if (terminator(c)) return kLineStart;
    if (carriage(c)) return kCrLf;
    if (quote(c)) return kInQuoted;
    if (escape(c)) return kEscaped;
    if (d_.skipinitialspace && c == ' ') return kStartField;
    if (c == d_.sep) return kStartField;
    if (comment(c)) return kComment;
    return kInField;
  }

  std::uint8_t in_field(std::uint8_t c) const {
    if (terminator(c)) return kLineStart;
    if (carriage(c)) return kCrLf;
    if (escape(c)) return kEscaped;
    if (c == d_.sep) return kStartField;
    if (comment(c)) return kComment;
    return kInField;
  }

  std::uint8_t in_quoted(std::uint8_t c) const {
    if (escape(c)) return kEscapeInQuoted;
    if (quote(c)) return d_.doublequote ? kQuoteInQuoted : kInField;
    return kInQuoted;
  }

  // A line of blanks so far; `shadow` is the state its blanks would leave
  // when read as fields.
  Step blank_line(std::uint8_t shadow, std::uint8_t c) const {
    if (terminator(c)) return {kLineStart, false};
    if (carriage(c)) return {kCrLfSkip, false};
    if (blank(c) && c != d_.sep) return {blank_state(step(shadow, c).next), false};
    return {step(shadow, c).next, false};
  }

  static std::uint8_t blank_state(std::uint8_t shadow) {
    for (std::size_t k = 0; k < sizeof kBlankShadows; ++k) {
      if (kBlankShadows[k] == shadow) {
        return static_cast<std::uint8_t>(kBlank + k);
      }
    }
    throw InternalError("csv machine: a blank line reached an unexpected state");
  }

 private:
  bool terminator(std::uint8_t c) const {
    return d_.lineterminator < 0 ? c == '\n' : c == d_.lineterminator;
  }
  bool carriage(std::uint8_t c) const { return d_.lineterminator < 0 && c == '\r'; }
  bool quote(std::uint8_t c) const { return d_.quoting && c == d_.quotechar; }
  bool escape(std::uint8_t c) const { return d_.escapechar >= 0 && c == d_.escapechar; }
  bool comment(std::uint8_t c) const { return d_.comment >= 0 && c == d_.comment; }
  static bool blank(std::uint8_t c) { return c == ' ' || c == '\t'; }

  const CsvDialect& d_;
};

constexpr std::uint8_t entry(std::uint8_t next, int code) {
  return static_cast<std::uint8_t>(next | (code << 5));
}

// The state after a byte of a class that fixes it. A switch over every
// class, without a default, so that a class added to csv_parity.h without a
// state here fails the build (-Wswitch, an error with -Werror).
constexpr std::uint8_t state_after(ParityClass c) noexcept {
  switch (c) {
    case kParityInField: return kInField;
    case kParityLineEnd: return kLineStart;
    case kParitySep: return kStartField;
    case kParityInQuotes: return kInQuoted;
    case kParityClosing: return kQuoteInQuoted;
  }
  return CsvMachine::kRefused;  // no class: never reached
}
// Each class gives the state its byte leaves, one the parity road enters.
static_assert(state_after(kParityInField) == kInField && state_after(kParityLineEnd) == kLineStart &&
              state_after(kParitySep) == kStartField && state_after(kParityInQuotes) == kInQuoted &&
              state_after(kParityClosing) == kQuoteInQuoted);

// Whether quote parity gives the parser's quoting in this dialect wherever
// the parity road's checks pass: a quote opens a field only at its start and
// a doubled quote is a quote, with no escape, comment or skipped blank that
// could hide or move one, and the bytes the road tells apart all differ.
bool parity_fits(const CsvDialect& d) {
  if (!d.quoting || !d.doublequote || d.escapechar >= 0 || d.comment >= 0 || d.skipinitialspace) {
    return false;
  }
  const int terminator = d.lineterminator < 0 ? '\n' : d.lineterminator;
  std::vector<int> distinct = {d.quotechar, d.sep, terminator};
  if (d.lineterminator < 0) {
    distinct.push_back('\r');
  }
  std::sort(distinct.begin(), distinct.end());
  const bool blank_quote = d.quotechar == ' ' || d.quotechar == '\t';
  const bool blank_terminator = terminator == ' ' || terminator == '\t';
  return std::adjacent_find(distinct.begin(), distinct.end()) == distinct.end() && !blank_quote &&
         !blank_terminator;
}

}  // namespace

CsvMachine::CsvMachine(const CsvDialect& dialect) {
  if (const char* problem = csv_dialect_problem(dialect)) {
    throw InternalError(problem);
  }
  const Rules rules(dialect);
  for (std::uint8_t s = 0; s < kCsvStates; ++s) {
    for (int b = 0; b < 256; ++b) {
      const auto c = static_cast<std::uint8_t>(b);
      std::uint8_t e = 0;
      switch (s) {
        case CsvMachine::kFileStart: e = c == kBomBytes[0] ? kBom1 : rules.record_start(c); break;
        case kBom1: e = c == kBomBytes[1] ? kBom2 : rules.in_field(c); break;
        case kBom2: e = c == kBomBytes[2] ? kRecordStart : rules.in_field(c); break;
        // A pending record end stands unless the mark completes; the mark's
        // bytes are ordinary, so its first byte opened a field. (Every byte
        // of the dialect is ASCII, so no mark byte is special.)
        case kPending1: e = c == kBomBytes[1] ? kPending2 : entry(rules.in_field(c), 2); break;
        case kPending2: e = c == kBomBytes[2] ? kInField : entry(rules.in_field(c), 3); break;
        default: {
          const Step st = rules.step(s, c);
          e = !st.ends_before ? st.next : c == kBomBytes[0] ? kPending1 : entry(st.next, 1);
          break;
        }
      }
      table_[s][b] = e;
    }
  }
  // The states that few bytes leave: the scan looks for those bytes in
  // vectors and steps through the table only there.
  // kRefused first: no byte leaves it, so it costs no vector compare, and a
  // refused file is passed over at memory speed.
  stable_.fill(-1);
  for (std::uint8_t order = 0; order < kCsvStates && stable_count_ < kMaxStable; ++order) {
    const auto s = static_cast<std::uint8_t>(order == 0 ? kRefused : order - 1);
    std::uint8_t exits[256];
    int n = 0;
    for (int b = 0; b < 256 && n <= kMaxValues; ++b) {
      if (table_[s][b] != s) {
        exits[n++] = static_cast<std::uint8_t>(b);
      }
    }
    if (n > kMaxValues) {
      continue;
    }
    int new_values = 0;
    for (int i = 0; i < n; ++i) {
      new_values += std::find(values_.begin(), values_.begin() + value_count_, exits[i]) ==
                            values_.begin() + value_count_
                        ? 1
                        : 0;
    }
    if (value_count_ + new_values > kMaxValues) {
      continue;
    }
    const int k = stable_count_++;
    stable_[s] = static_cast<std::int8_t>(k);
    for (int i = 0; i < n; ++i) {
      auto* at = std::find(values_.begin(), values_.begin() + value_count_, exits[i]);
      if (at == values_.begin() + value_count_) {
        values_[value_count_++] = exits[i];
      }
      value_exits_[at - values_.begin()] |= static_cast<std::uint8_t>(1U << k);
      byte_exits_[exits[i]] |= static_cast<std::uint8_t>(1U << k);
    }
  }
  parity_road_ = parity_fits(dialect);
  can_refuse_ = dialect.lineterminator < 0 && dialect.skip_blank_lines;
  parity_.quote = dialect.quotechar;
  parity_.sep = dialect.sep;
  parity_.carriage = dialect.lineterminator < 0;
  parity_.terminator = static_cast<std::uint8_t>(parity_.carriage ? '\n' : dialect.lineterminator);
}

std::uint8_t CsvMachine::pending_lag(std::uint8_t state) noexcept {
  return state == kPending1 ? 1 : state == kPending2 ? 2 : 0;
}

std::optional<std::uint64_t> CsvMachine::pending_at_end(std::uint8_t state,
                                                        std::uint64_t end) const noexcept {
  const std::uint8_t lag = pending_lag(state);
  if (lag == 0) {
    return std::nullopt;
  }
  return end - lag;
}

bool CsvMachine::parity_entry(std::uint8_t state) noexcept {
  switch (state) {
    case kRecordStart:
    case kLineStart:
    case kStartField:
    case kInField:
    case kInQuoted:
    case kQuoteInQuoted: return true;
    default: return false;
  }
}

// The parity road from state at i: the pass over the blocks it can take, and
// the state where it stops, from the last byte whose class fixes the state
// and the few bytes after it stepped through the table.
CsvMachine::ParityStop CsvMachine::run_parity(const std::uint8_t* p, std::uint64_t n, std::uint64_t i,
                                              std::uint64_t base, std::uint8_t state,
                                              std::uint64_t min_pos, ParityPassFn pass) const noexcept {
  ParityCarry carry;
  carry.inside = state == kInQuoted ? 1 : 0;
  carry.may_open = state == kInField ? 0 : 1;
  carry.after_line_end = state == kLineStart ? 1 : 0;
  // A line end at index k is a record end at base + k + 1.
  const std::uint64_t wanted_from = min_pos <= base ? 0 : min_pos - base - 1;
  const ParityPass r = pass(p, n, i, wanted_from, carry, parity_);
  std::uint64_t at = i;
  std::uint8_t s = state;
  if (r.fixed_at != 0) {
    at = r.fixed_at;
    s = state_after(r.fixed);
  }
  for (; at < r.stop; ++at) {
    s = table_[s][p[at]] & 31;
  }
  return {r.stop, s};
}

template <class Masks>
CsvScan CsvMachine::run(ByteSpan bytes, std::uint64_t base, std::uint8_t& state, std::uint64_t min_pos,
                        Masks&& masks) const noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint64_t n = bytes.size();
  BlockMasks block;
  std::uint8_t s = state;
  std::uint64_t i = 0;
  // The parity road is tried at a block start in a state it can enter, but
  // not again on the block where it stopped: that one is stepped through.
  std::uint64_t parity_from = 0;
  while (i < n) {
    const std::uint64_t at = i & ~std::uint64_t{63};
    // In kLineStart the record end at i is shown by the next byte's step,
    // which the parity road would pass over.
    if (parity_road_ && i == at && i >= parity_from && parity_entry(s) &&
        !(s == kLineStart && base + i >= min_pos)) {
      const ParityStop stop = run_parity(p, n, i, base, s, min_pos, masks.parity);
      parity_from = stop.at + 64;
      if (stop.at != i) {
        i = stop.at;
        s = stop.state;
        continue;
      }
    }
    if (block.base != at) {
      masks.load(at, block);
    }
    if (block.dense) {
      const std::uint64_t end = std::min(n, at + 64);
      for (; i < end; ++i) {
        const std::uint8_t e = table_[s][p[i]];
        s = e & 31;
        if (e >= 32 && base + i + 1 - (e >> 5) >= min_pos) {
          state = s;
          return {i + 1, base + i + 1 - (e >> 5)};
        }
      }
      continue;
    }
    if (const std::int8_t k = stable_[s]; k >= 0) {
      // Skip to the next byte that leaves this state, in this block or a
      // later one.
      const std::uint64_t m = block.bits[k] & (~std::uint64_t{0} << (i - at));
      if (m == 0) {
        i = at + 64;
        continue;
      }
      i = at + static_cast<std::uint64_t>(std::countr_zero(m));
    }
    const std::uint8_t e = table_[s][p[i]];
    s = e & 31;
    ++i;
    if (const unsigned code = e >> 5; code != 0) {
      const std::uint64_t end_at = base + i - code;
      if (end_at >= min_pos) {
        state = s;
        return {i, end_at};
      }
    }
  }
  state = s;
  return {n, kNoRecordEnd};
}

CsvScan CsvMachine::scan(ByteSpan bytes, std::uint64_t base, std::uint8_t& state,
                         std::uint64_t min_pos) const noexcept {
  // Chosen once, on first use; the initialisation of a local static is
  // thread-safe.
  static const MaskFn full = csv_classify::pick_masks();
  static const ParityPassFn parity = pick_parity_pass();
  return run(bytes, base, state, min_pos, Classifier{*this, bytes.data(), bytes.size(), full, parity});
}

CsvScan CsvMachine::scan_portable(ByteSpan bytes, std::uint64_t base, std::uint8_t& state,
                                  std::uint64_t min_pos) const noexcept {
  return run(
      bytes, base, state, min_pos,
      Classifier{*this, bytes.data(), bytes.size(), csv_classify::masks64_plain, parity_pass_portable});
}

// FNV-1a, which is enough to tell tables apart, not to resist anyone.
std::uint64_t CsvMachine::table_fingerprint() const noexcept {
  std::uint64_t h = 0xcbf29ce484222325U;
  for (const auto& row : table_) {
    for (const std::uint8_t entry : row) {
      h = (h ^ entry) * 0x100000001b3U;
    }
  }
  return h;
}

}  // namespace quarnel
