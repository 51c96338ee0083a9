// Quote bytes: how many lie in a span, and where the first record end is
// once their parity is known. The count is the one pass a quote-aware plan
// makes over a file, so it runs on the widest vectors the processor has.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "scanner/scanner.h"

namespace quarnel {
namespace {

using CountFn = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, std::uint8_t);

// The vector loops below add a compare's 0xFF (-1) per matching lane to 8-bit
// counters; 255 steps are the most a counter takes before it would wrap, so
// each run of 255 steps is folded into 64-bit sums with a sum of absolute
// differences against zero.
constexpr std::uint64_t kStepsPerFold = 255;

std::uint64_t count_bytes_plain(const std::uint8_t* p, std::uint64_t n, std::uint8_t byte) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    total += p[i] == byte ? 1 : 0;
  }
  return total;
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) std::uint64_t count_bytes_avx2(const std::uint8_t* p, std::uint64_t n,
                                                               std::uint8_t byte) {
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(byte));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  std::uint64_t i = 0;
  while (n - i >= 32) {
    const std::uint64_t steps = std::min<std::uint64_t>((n - i) / 32, kStepsPerFold);
    __m256i counters = zero;
    for (std::uint64_t s = 0; s < steps; ++s, i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(bytes, needle));
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counters, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + count_bytes_plain(p + i, n - i, byte);
}

// Every x86-64 processor has SSE2.
__attribute__((target("sse2"))) std::uint64_t count_bytes_sse2(const std::uint8_t* p, std::uint64_t n,
                                                               std::uint8_t byte) {
  const __m128i needle = _mm_set1_epi8(static_cast<char>(byte));
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;
  std::uint64_t i = 0;
  while (n - i >= 16) {
    const std::uint64_t steps = std::min<std::uint64_t>((n - i) / 16, kStepsPerFold);
    __m128i counters = zero;
    for (std::uint64_t s = 0; s < steps; ++s, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, needle));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, zero));
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  return lanes[0] + lanes[1] + count_bytes_plain(p + i, n - i, byte);
}

CountFn pick_count() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return count_bytes_avx2;
  }
  return count_bytes_sse2;
}

#else

CountFn pick_count() noexcept { return count_bytes_plain; }

#endif

}  // namespace

std::uint64_t count_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept {
  // Chosen once, on first use; the initialisation of a local static is
  // thread-safe.
  static const CountFn count = pick_count();
  return count(span.data(), span.size(), byte);
}

std::uint64_t count_byte_in_slice_portable(ByteSpan span, std::uint8_t byte) noexcept {
  return count_bytes_plain(span.data(), span.size(), byte);
}

std::optional<std::uint64_t> find_quoted_record_end(ByteSpan span, ByteSpan delimiter,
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
      const std::optional<std::uint64_t> d = find_pattern_in_slice(span.subspan(pos), delimiter);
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
