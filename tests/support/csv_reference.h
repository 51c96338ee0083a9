#pragma once
// pandas' C parser's line handling written as the plainest loop, one byte at
// a time, with its own back-tracking (a line of blanks that turns out to hold
// a field is read again from its start), for the tests and the fuzz target to
// hold the record-end machine to; and random CSV over the bytes that matter.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "balanced_reference.h"
#include "common/io_error.h"
#include "csv/csv_dialect.h"
#include "csv/csv_machine.h"

namespace quarnel::testing {

using CsvRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What the reference finds in a file: the positions p, 0 < p < length,
// where a parse of [p, length) alone goes on as the whole file's parse does
// (the parser stands at the start of a line there, and no byte order mark
// follows); and whether it met a line that pandas 1.5 reads again from lines
// before (a line of blanks, just after a lone \r, that goes on with a
// field), where it stopped: no cut is exact in such a file.
struct CsvReference {
  std::vector<std::uint64_t> ends;
  bool refused = false;
};

inline CsvReference reference_csv(const std::string& data, const CsvDialect& d) {
  enum St {
    kRecord,
    kField,
    kEscaped,
    kIn,
    kQuoted,
    kEscQuoted,
    kQuoteQuoted,
    kCrnl,
    kCrnlNop,
    kComment,
    kLineComment,
    kBlankLine
  };
  const auto u = [](char c) { return static_cast<unsigned char>(c); };
  const auto term = [&](unsigned c) {
    return d.lineterminator < 0 ? c == '\n' : static_cast<int>(c) == d.lineterminator;
  };
  const auto carriage = [&](unsigned c) { return d.lineterminator < 0 && c == '\r'; };
  const auto quote = [&](unsigned c) { return d.quoting && c == d.quotechar; };
  const auto esc = [&](unsigned c) { return d.escapechar >= 0 && static_cast<int>(c) == d.escapechar; };
  const auto comment = [&](unsigned c) { return d.comment >= 0 && static_cast<int>(c) == d.comment; };
  const auto blank = [](unsigned c) { return c == ' ' || c == '\t'; };
  const std::string bom = "\xEF\xBB\xBF";

  std::vector<std::uint64_t> starts;  // where a new line begins
  const std::uint64_t n = data.size();
  std::uint64_t i = data.compare(0, 3, bom) == 0 ? 3 : 0;
  std::uint64_t line_start = i;
  // The line at line_start follows a byte other than \n (a lone \r, or the
  // separator that one swallowed), and not the file's start: pandas looks
  // for the \n before it, lines back, to read it again.
  bool after_lone_cr = false;
  const std::uint64_t file_start = i;
  bool refused = false;
  St st = kRecord;
  auto new_line = [&](std::uint64_t at) {
    starts.push_back(at);
    line_start = at;
    after_lone_cr = d.lineterminator < 0 && at > file_start && data[at - 1] != '\n';
  };
  while (i < n && !refused) {
    const unsigned c = u(data[i]);
    switch (st) {
      case kRecord:
        if (term(c)) {
          new_line(i + 1);
        } else if (carriage(c)) {
          st = d.skip_blank_lines ? kCrnlNop : kCrnl;
        } else if (comment(c)) {
          st = kLineComment;
        } else if (blank(c) && c != d.sep && d.skip_blank_lines) {
          st = kBlankLine;
        } else {
          st = kField;
          continue;  // the same byte, as the start of a field
        }
        break;
      case kBlankLine:
        if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnlNop;
        } else if (!(blank(c) && c != d.sep)) {
          // pandas reads the line again as fields, from the last \n before
          // it: after a lone \r, that is lines earlier.
          refused = after_lone_cr;
          i = line_start;
          st = kField;
          continue;
        }
        break;
      case kField:
        if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnl;
        } else if (quote(c)) {
          st = kQuoted;
        } else if (esc(c)) {
          st = kEscaped;
        } else if ((d.skipinitialspace && c == ' ') || c == d.sep) {
          // a skipped blank, or an empty field: still at a field's start
        } else if (comment(c)) {
          st = kComment;
        } else {
          st = kIn;
        }
        break;
      case kEscaped: st = kIn; break;
      case kIn:
        if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnl;
        } else if (esc(c)) {
          st = kEscaped;
        } else if (c == d.sep) {
          st = kField;
        } else if (comment(c)) {
          st = kComment;
        }
        break;
      case kQuoted:
        if (esc(c)) {
          st = kEscQuoted;
        } else if (quote(c)) {
          st = d.doublequote ? kQuoteQuoted : kIn;
        }
        break;
      case kEscQuoted: st = kQuoted; break;
      case kQuoteQuoted:
        if (quote(c)) {
          st = kQuoted;
        } else if (c == d.sep) {
          st = kField;
        } else if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnl;
        } else {
          st = kIn;
        }
        break;
      case kComment:
        if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnl;
        }
        break;
      case kLineComment:
        if (term(c)) {
          st = kRecord;
          new_line(i + 1);
        } else if (carriage(c)) {
          st = kCrnlNop;
        }
        break;
      case kCrnl:
        if (c == '\n') {
          st = kRecord;
          new_line(i + 1);
        } else if (c == d.sep) {
          // The separator ends the new record's first, empty field; a parse
          // that starts here would read it first as a comment, a line end, a
          // quote, an escape or a skipped blank if it is one.
          if (!comment(c) && !carriage(c) && !quote(c) && !esc(c) && !(d.skipinitialspace && c == ' ')) {
            new_line(i);
          }
          st = kField;
        } else {
          new_line(i);
          st = kRecord;
          continue;  // read again as the start of a line
        }
        break;
      case kCrnlNop:
        if (c == '\n' || c == d.sep) {
          st = kRecord;
          new_line(i + 1);  // swallowed
        } else {
          new_line(i);
          st = kRecord;
          continue;
        }
        break;
    }
    ++i;
  }
  CsvReference out;
  out.refused = refused;
  for (const std::uint64_t p : starts) {
    if (p > 0 && p < n && data.compare(p, 3, bom) != 0 && (out.ends.empty() || out.ends.back() != p)) {
      out.ends.push_back(p);
    }
  }
  return out;
}

inline std::vector<std::uint64_t> reference_csv_record_ends(const std::string& data,
                                                            const CsvDialect& d) {
  return reference_csv(data, d).ends;
}

// The balanced rule over a set of record ends.
inline CsvRanges reference_balanced(std::uint64_t length, std::uint64_t requested,
                                    const std::vector<std::uint64_t>& ends) {
  return reference_balanced_by(length, requested, [&](std::uint64_t t) {
    const auto it = std::lower_bound(ends.begin(), ends.end(), t);
    return it == ends.end() ? length : *it;
  });
}

// The plan, or nullopt where it would cut a file that the reference refused.
inline std::optional<CsvRanges> reference_csv_plan(const std::string& data, std::uint64_t requested,
                                                   const CsvDialect& d) {
  const CsvReference r = reference_csv(data, d);
  CsvRanges plan = reference_balanced(data.size(), requested, r.ends);
  if (r.refused && plan.size() >= 2) {
    return std::nullopt;
  }
  return plan;
}

// A plan's ranges as pairs, or nullopt where it was refused with
// kCsvRefusal, to compare with reference_csv_plan. Any other failure is
// reported as one range [1, 0), which no plan holds.
inline std::optional<CsvRanges> csv_plan_outcome(const Result<std::vector<ByteRange>>& planned) {
  if (!planned.ok()) {
    if (planned.error().message() == kCsvRefusal) {
      return std::nullopt;
    }
    return CsvRanges{{1, 0}};
  }
  CsvRanges out;
  for (const ByteRange& r : planned.value()) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// Dialects: every combination of the keywords' usual choices (index < 256),
// then the collisions that move record ends after a lone \r (a separator that
// is also the escape, quote or comment byte, or a blank that a field start
// skips, index < 264), and above that random bytes for each, so that they
// collide.
inline CsvDialect csv_dialect_number(std::uint64_t k, std::mt19937_64& rng) {
  CsvDialect d;
  if (k >= 256 && k < 264) {
    d.skip_blank_lines = (k & 1) == 0;
    switch ((k - 256) / 2) {
      case 0:
        d.sep = '\\';
        d.escapechar = '\\';
        d.quoting = rng() % 2 == 0;
        break;
      case 1: d.sep = '"'; break;
      case 2:
        d.sep = '#';
        d.comment = '#';
        break;
      default:
        d.sep = rng() % 2 == 0 ? ' ' : '\t';
        d.skipinitialspace = true;
        break;
    }
    return d;
  }
  if (k < 256) {
    d.sep = (k & 1) != 0 ? '\t' : ',';
    d.quoting = (k & 2) == 0;
    d.doublequote = (k & 4) == 0;
    d.escapechar = (k & 8) != 0 ? '\\' : -1;
    d.comment = (k & 16) != 0 ? '#' : -1;
    d.lineterminator = (k & 32) != 0 ? ';' : -1;
    d.skipinitialspace = (k & 64) != 0;
    d.skip_blank_lines = (k & 128) == 0;
    return d;
  }
  const char pool[] = {',', '"', '\\', '#', ';', ' ', '\t', '\r', 'a'};
  auto pick = [&] { return static_cast<std::uint8_t>(pool[rng() % sizeof pool]); };
  d.sep = pick();
  d.quotechar = pick();
  d.quoting = rng() % 4 != 0;
  d.doublequote = rng() % 2 == 0;
  d.escapechar = static_cast<std::int16_t>(rng() % 2 == 0 ? -1 : pick());
  d.comment = static_cast<std::int16_t>(rng() % 2 == 0 ? -1 : pick());
  d.lineterminator = static_cast<std::int16_t>(rng() % 3 != 0 ? -1 : (rng() % 2 == 0 ? '\r' : pick()));
  d.skipinitialspace = rng() % 2 == 0;
  d.skip_blank_lines = rng() % 2 == 0;
  return d;
}

// Random bytes over the ones that matter to some dialect, with the mark's
// bytes in order now and then.
inline std::string csv_noise(std::mt19937_64& rng, std::size_t size) {
  static const std::string alphabet = ",\"\\#;\n\r \ta\t\n,\"";
  std::string out;
  while (out.size() < size) {
    if (rng() % 40 == 0) {
      out += "\xEF\xBB\xBF";
    } else if (rng() % 60 == 0) {
      out += "\xEF\xBB";
    } else {
      out += alphabet[rng() % alphabet.size()];
    }
  }
  out.resize(size);
  return out;
}

// CSV as writers make it in `d` (fields quoted where they hold a special
// byte, quotes doubled, \r\n or the terminator between records, blank lines),
// with about one fault in every `fault_every` bytes that quote parity alone
// would misread: a quote inside an unquoted field, bytes after a closing
// quote, blanks before a quote, a lone \r, a byte order mark after a line end.
inline std::string csv_mostly_wellformed(std::mt19937_64& rng, std::size_t size, const CsvDialect& d,
                                         std::uint64_t fault_every) {
  const char q = static_cast<char>(d.quotechar);
  const char sep = static_cast<char>(d.sep);
  const std::string line_end = d.lineterminator >= 0
                                   ? std::string(1, static_cast<char>(d.lineterminator))
                                   : (rng() % 2 == 0 ? "\r\n" : "\n");
  const std::string inner = std::string("ab ") + sep + q + q + line_end + "\r\n";
  std::string out;
  while (out.size() < size) {
    if (fault_every != 0 && rng() % fault_every < 8) {
      static const char* const faults[] = {"x\"y",           "\"a\"b\"", "  \"",           "\r",
                                           "\n\xEF\xBB\xBF", "\n\xEF",   "\r\xEF\xBB\xBF", "\"\"\"",
                                           " \t\n"};
      std::string f = faults[rng() % (sizeof faults / sizeof faults[0])];
      std::replace(f.begin(), f.end(), '"', q);
      out += f;
    }
    const std::uint64_t fields = 1 + rng() % 5;
    for (std::uint64_t k = 0; k < fields; ++k) {
      if (k > 0) {
        out += sep;
      }
      switch (rng() % 4) {
        case 0: break;  // empty
        case 1:
          for (std::uint64_t n = 1 + rng() % 12; n > 0; --n) {
            out += "abcdefg \t"[rng() % 9];
          }
          break;
        default: {
          out += q;
          for (std::uint64_t n = rng() % 16; n > 0; --n) {
            const char c = inner[rng() % inner.size()];
            out += c;
            if (c == q) {
              out += q;
            }
          }
          out += q;
        }
      }
    }
    out += line_end;
    if (rng() % 16 == 0) {
      out += line_end;  // a blank line
    }
  }
  out.resize(size);
  return out;
}

}  // namespace quarnel::testing
