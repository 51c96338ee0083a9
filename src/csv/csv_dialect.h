#pragma once
// The CSV dialect that a CSV plan follows: the keywords of pandas' C parser
// that decide where a record ends, one byte each.

#include <cstdint>

namespace quarnel {

struct CsvDialect {
  std::uint8_t sep = ',';
  std::uint8_t quotechar = '"';
  bool quoting = true;  // false: csv.QUOTE_NONE, quotes are ordinary bytes
  bool doublequote = true;
  std::int16_t escapechar = -1;  // -1: none, else the byte
  std::int16_t comment = -1;     // -1: none
  std::int16_t lineterminator =
      -1;  // -1: \n, \r\n and a lone \r end records; else only that byte (\r is data)
  bool skipinitialspace = false;
  bool skip_blank_lines = true;
};

// nullptr when the record-end machine can express the dialect; otherwise a
// fixed text naming the keyword and why. pandas itself accepts any mix of
// equal bytes (its parser gives them a fixed precedence, which the machine
// follows), so what is refused is what pandas refuses (a sep of \n, a
// non-ASCII sep or quotechar) and what no byte of pandas' could mean: a
// non-ASCII escapechar, comment or lineterminator (more than one byte in
// UTF-8), and a NUL one (pandas reads NUL there as "none").
const char* csv_dialect_problem(const CsvDialect& dialect) noexcept;

}  // namespace quarnel
