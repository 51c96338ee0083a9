// Quote bytes: how many lie in a span, and where the first record end is
// once their parity is known. The count is the one pass a quote-aware plan
// makes over a file, so it is written for the compiler to vectorise.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "scanner/scanner.h"

namespace quarnel {
namespace {

using CountFn = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, std::uint8_t);

// The count adds 1 per match to one of kLanes 8-bit counters, in a plain loop
// over kLanes bytes that compilers turn into vector compares and adds. 255
// steps are the most a counter takes before it would wrap, so each run of at
// most 255 steps is summed into 64 bits.
constexpr std::uint64_t kLanes = 64;
constexpr std::uint64_t kStepsPerFold = 255;

[[gnu::always_inline]] inline std::uint64_t count_in_lanes(const std::uint8_t* p, std::uint64_t n,
                                                           std::uint8_t byte) {
  std::uint64_t total = 0;
  std::uint64_t i = 0;
  while (n - i >= kLanes) {
    const std::uint64_t steps = std::min<std::uint64_t>((n - i) / kLanes, kStepsPerFold);
    std::uint8_t lanes[kLanes] = {};
    for (std::uint64_t s = 0; s < steps; ++s, i += kLanes) {
      for (std::uint64_t k = 0; k < kLanes; ++k) {
        lanes[k] = static_cast<std::uint8_t>(lanes[k] + (p[i + k] == byte ? 1 : 0));
      }
    }
    for (const std::uint8_t lane : lanes) {
      total += lane;
    }
  }
  for (; i < n; ++i) {
    total += p[i] == byte ? 1 : 0;
  }
  return total;
}

std::uint64_t count_bytes_portable(const std::uint8_t* p, std::uint64_t n, std::uint8_t byte) {
  return count_in_lanes(p, n, byte);
}

#if defined(__x86_64__)

// The same loop on 32-byte vectors, where the processor has them.
__attribute__((target("avx2"))) std::uint64_t count_bytes_avx2(const std::uint8_t* p, std::uint64_t n,
                                                               std::uint8_t byte) {
  return count_in_lanes(p, n, byte);
}

CountFn pick_count() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? count_bytes_avx2 : count_bytes_portable;
}

#else

CountFn pick_count() noexcept { return count_bytes_portable; }

#endif

}  // namespace

std::uint64_t count_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept {
  // Chosen once, on first use; the initialisation of a local static is
  // thread-safe.
  static const CountFn count = pick_count();
  return count(span.data(), span.size(), byte);
}

std::uint64_t count_byte_in_slice_portable(ByteSpan span, std::uint8_t byte) noexcept {
  return count_bytes_portable(span.data(), span.size(), byte);
}

bool delimiter_holds_quote(ByteSpan delimiter, std::uint8_t quote) noexcept {
  return !delimiter.empty() && std::memchr(delimiter.data(), quote, delimiter.size()) != nullptr;
}

std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, ByteSpan delimiter,
                                                    std::uint8_t quote, bool odd) noexcept {
  if (delimiter.empty() || delimiter.size() > span.size()) {
    return std::nullopt;  // nothing to prepare: no delimiter fits
  }
  return find_quoted_record_end(span, PatternSearcher(delimiter), quote, odd);
}

std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, const PatternSearcher& delimiter,
                                                    std::uint8_t quote, bool odd) noexcept {
  const std::uint64_t length = span.size();
  std::uint64_t pos = 0;
  // The first delimiter at or after some earlier pos: still the first at or
  // after pos while it lies at pos or beyond, so it is sought again only
  // once the quotes have carried pos past it.
  std::optional<std::uint64_t> next_delimiter;
  bool sought = false;
  while (pos < length) {
    if (odd) {
      const std::optional<std::uint64_t> closing = find_byte_in_slice(span.subspan(pos), quote);
      if (!closing) {
        return std::nullopt;
      }
      pos += *closing + 1;
      odd = false;
      continue;
    }
    if (!sought || (next_delimiter && *next_delimiter < pos)) {
      const std::optional<std::uint64_t> d = delimiter.find(span.subspan(pos));
      next_delimiter = d ? std::optional<std::uint64_t>(pos + *d) : std::nullopt;
      sought = true;
    }
    if (!next_delimiter) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> opening =
        find_byte_in_slice(span.subspan(pos, *next_delimiter - pos), quote);
    if (!opening) {
      return next_delimiter;  // no quote before it: the parity there is even
    }
    pos += *opening + 1;
    odd = true;
  }
  return std::nullopt;
}

}  // namespace quarnel
