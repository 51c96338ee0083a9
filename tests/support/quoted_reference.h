#pragma once
// The quote-aware partition rule written as the plainest loop that meets it,
// one byte at a time, for the tests and the fuzz target to hold the library
// to; and CSV-like contents that exercise it.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "balanced_reference.h"

namespace quarnel::testing {

using QuotedRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Balanced partitions where a delimiter that begins at i ends a record only
// when the quote bytes in [0, i) are even in number.
inline QuotedRanges reference_quoted_partitions(const std::string& data, std::uint64_t requested,
                                                const std::string& delimiter, char quote) {
  const std::uint64_t length = data.size();
  const std::uint64_t m = delimiter.size();
  std::vector<std::uint8_t> odd_before(length + 1, 0);  // Q(p) mod 2
  for (std::uint64_t p = 0; p < length; ++p) {
    odd_before[p + 1] = odd_before[p] ^ (data[p] == quote ? 1 : 0);
  }
  auto record_end_at = [&](std::uint64_t i) {
    return i + m <= length && data.compare(i, m, delimiter) == 0 && odd_before[i] == 0;
  };
  // The first record end at or after each position, so that a request of
  // one target per byte stays quick.
  std::vector<std::uint64_t> next_end(length + 1, length);
  for (std::uint64_t i = length; i-- > 0;) {
    next_end[i] = record_end_at(i) ? i : next_end[i + 1];
  }
  return reference_balanced_by(length, requested, [&](std::uint64_t t) {
    if (t >= m && record_end_at(t - m)) {
      return t;
    }
    return next_end[t] < length ? next_end[t] + m : length;
  });
}

inline void append(std::string& out, std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    out.append(piece);
  }
}

// CSV-like records ended by `delimiter`: plain fields, quoted fields that hold
// the delimiter, carriage returns and line feeds, doubled (escaped) quotes,
// and now and then a stray quote that unbalances the rest of the file.
inline std::string csv_like(std::mt19937_64& rng, std::size_t size, const std::string& delimiter,
                            char quote, double stray = 0.002) {
  std::string out;
  const std::string q(1, quote);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  while (out.size() < size) {
    const int fields = 1 + static_cast<int>(rng() % 5);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) {
        out += ',';
      }
      switch (rng() % 6) {
        case 0: out += std::to_string(rng() % 100000); break;
        case 1: append(out, {q, "line one", delimiter, "line two", q}); break;
        case 2: append(out, {q, "say ", q, q, "hi", q, q, " \r\n ok", q}); break;
        case 3: append(out, {q, std::string(rng() % 40, 'x'), "\n\r\n", delimiter, q}); break;
        case 4: append(out, {q, q}); break;  // an empty quoted field
        default: out.append(rng() % 30, static_cast<char>('a' + static_cast<int>(rng() % 26))); break;
      }
      if (unit(rng) < stray) {
        out += q;
      }
    }
    out += delimiter;
  }
  out.resize(size);
  return out;
}

}  // namespace quarnel::testing
