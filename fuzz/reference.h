#pragma once
// Plain byte-by-byte answers that the fuzz targets hold the library to, and
// the helpers they share. Nothing here is clever on purpose: each function is
// the contract written as the simplest loop that meets it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "quarnel_core.h"

// The reference loops are left out of coverage: they would only feed the
// fuzzer their own comparisons, and tracing them costs most of the run.
#define QUARNEL_FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))

namespace quarnel::fuzz {

using Bytes = std::vector<std::uint8_t>;
using Ranges = std::vector<ByteRange>;

// Stops the run on a broken promise; libFuzzer keeps the input that did it.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    __builtin_trap();
  }
}

inline std::uint64_t start_of(const ByteRange& r) { return r.start; }
inline std::uint64_t end_of(const ByteRange& r) { return r.end; }
inline std::uint64_t start_of(const std::pair<std::uint64_t, std::uint64_t>& r) { return r.first; }
inline std::uint64_t end_of(const std::pair<std::uint64_t, std::uint64_t>& r) { return r.second; }

// `b` holds (start, end) as ranges or as the test references' pairs.
template <class Other>
QUARNEL_FUZZ_UNTRACED inline bool same(const Ranges& a, const std::vector<Other>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start != start_of(b[i]) || a[i].end != end_of(b[i])) {
      return false;
    }
  }
  return true;
}

QUARNEL_FUZZ_UNTRACED inline bool occurs_at(const std::uint8_t* data, std::uint64_t length,
                                            std::uint64_t at, const Bytes& delimiter) {
  if (delimiter.empty() || at > length || length - at < delimiter.size()) {
    return false;
  }
  for (std::size_t k = 0; k < delimiter.size(); ++k) {
    if (data[at + k] != delimiter[k]) {
      return false;
    }
  }
  return true;
}

// The lowest position at or after `from` where `delimiter` begins.
QUARNEL_FUZZ_UNTRACED inline std::optional<std::uint64_t> first_from(const std::uint8_t* data,
                                                                     std::uint64_t length,
                                                                     std::uint64_t from,
                                                                     const Bytes& delimiter) {
  for (std::uint64_t i = from; i < length; ++i) {
    if (occurs_at(data, length, i, delimiter)) {
      return i;
    }
  }
  return std::nullopt;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Chunks that run at least max(chunk_size, 1) bytes, then to just after the
// first delimiter that begins there or later.
QUARNEL_FUZZ_UNTRACED inline Ranges chunks(const std::uint8_t* data, std::uint64_t length,
                                           std::uint64_t chunk_size, const Bytes& delimiter) {
  Ranges out;
  const std::uint64_t s = chunk_size == 0 ? 1 : chunk_size;
  std::uint64_t start = 0;
  while (start < length) {
    const std::uint64_t target = saturating_add(start, s);
    std::uint64_t end = length;
    if (target < length) {
      if (const auto at = first_from(data, length, target, delimiter)) {
        end = *at + delimiter.size();
      }
    }
    out.push_back(ByteRange{start, end});
    start = end;
  }
  return out;
}

// Balanced partitions: targets at floor(length * j / count); a target that a
// delimiter ends at stays, any other moves to just after the first delimiter
// that begins at or after it, or to the end when there is none.
QUARNEL_FUZZ_UNTRACED inline Ranges partitions(const std::uint8_t* data, std::uint64_t length,
                                               std::uint64_t requested, const Bytes& delimiter) {
  Ranges out;
  if (length == 0 || requested == 0) {
    return out;
  }
  __extension__ typedef unsigned __int128 u128;
  const std::uint64_t count = requested < length ? requested : length;
  const std::uint64_t m = delimiter.size();
  std::uint64_t start = 0;
  for (std::uint64_t j = 1; j < count && start < length; ++j) {
    const auto t = static_cast<std::uint64_t>(static_cast<u128>(length) * j / count);
    if (t <= start) {
      continue;
    }
    std::uint64_t boundary = length;
    if (t >= m && occurs_at(data, length, t - m, delimiter)) {
      boundary = t;
    } else if (const auto at = first_from(data, length, t, delimiter)) {
      boundary = *at + m;
    }
    out.push_back(ByteRange{start, boundary});
    start = boundary;
  }
  if (start < length) {
    out.push_back(ByteRange{start, length});
  }
  return out;
}

// A delimiter: either any fuzz-chosen bytes, or a short unit repeated so that
// the string overlaps itself ("aa", "abab", "aaab" shapes).
inline Bytes consume_delimiter(FuzzedDataProvider& in, std::size_t max_len) {
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, max_len);
  const std::size_t period = in.ConsumeIntegralInRange<std::size_t>(1, length);
  Bytes unit = in.ConsumeBytes<std::uint8_t>(period);
  if (unit.empty()) {
    unit.push_back('\n');
  }
  Bytes delimiter;
  for (std::size_t i = 0; i < length; ++i) {
    delimiter.push_back(unit[i % unit.size()]);
  }
  if (length > 1 && in.ConsumeBool()) {
    delimiter.back() = static_cast<std::uint8_t>(delimiter.back() ^ 1);  // "aaab"
  }
  return delimiter;
}

// Contents built from segments: literal bytes, runs of one byte (long
// stretches without a delimiter from a short input) and copies of the
// delimiter. With `dense` set, literal bytes are folded onto the delimiter's
// bytes and one filler, so that near-misses and overlaps are common.
inline Bytes consume_contents(FuzzedDataProvider& in, const Bytes& delimiter, std::size_t max_total) {
  Bytes out;
  const bool dense = in.ConsumeBool();
  const std::uint8_t filler = in.ConsumeIntegral<std::uint8_t>();
  while (in.remaining_bytes() > 0 && out.size() < max_total) {
    const std::size_t room = max_total - out.size();
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        // Lengths spread evenly over the powers of two: long runs stay
        // possible while most inputs remain quick to run.
        const std::size_t run =
            std::min(room, (std::size_t{1} << in.ConsumeIntegralInRange<int>(0, 18)) +
                               in.ConsumeIntegralInRange<std::size_t>(0, 64));
        out.insert(out.end(), run, in.ConsumeIntegral<std::uint8_t>());
        break;
      }
      case 1:
        for (std::size_t k = 0; k < delimiter.size() && out.size() < max_total; ++k) {
          out.push_back(delimiter[k]);
        }
        break;
      default: {
        const std::size_t want = in.ConsumeIntegralInRange<std::size_t>(1, room < 256 ? room : 256);
        for (std::uint8_t b : in.ConsumeBytes<std::uint8_t>(want)) {
          if (dense) {
            const std::size_t pick = b % (delimiter.size() + 1);
            b = pick < delimiter.size() ? delimiter[pick] : filler;
          }
          out.push_back(b);
        }
        break;
      }
    }
  }
  return out;
}

// A size or count: the small values around every edge, sizes near the
// contents' length, and the largest values.
inline std::uint64_t consume_amount(FuzzedDataProvider& in, std::uint64_t length) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: return in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    case 1: return in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
    case 2: return length + in.ConsumeIntegralInRange<std::uint64_t>(0, 2) - (length > 0 ? 1 : 0);
    case 3: return kMax - in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    case 4: return std::uint64_t{1} << in.ConsumeIntegralInRange<int>(0, 63);
    default: return in.ConsumeIntegral<std::uint64_t>();
  }
}

}  // namespace quarnel::fuzz
