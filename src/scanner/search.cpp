#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/scanner.h"

namespace quarnel {
namespace {

// A byte repeated in every byte of a word is the byte times this.
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;

// How far ahead of its filter the pattern search asks for memory.
constexpr std::uint64_t kPrefetchAhead = 4096;

// Eight bytes at an 8-aligned address, the first of them least significant.
// memcpy keeps the load free of aliasing trouble; compilers turn it into one
// aligned move.
inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) {
    w = __builtin_bswap64(w);
  }
  return w;
}

}  // namespace

std::optional<std::uint64_t> find_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept {
  // The C library's memchr beat every loop written here (bench/search_bench.cpp),
  // in cache and when called once per short record.
  if (span.empty()) {
    return std::nullopt;
  }
  const void* hit = std::memchr(span.data(), byte, span.size());
  if (hit == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - span.data());
}

std::optional<std::uint64_t> find_pattern_in_slice(ByteSpan span, ByteSpan pattern) noexcept {
  // Checked before the pattern is prepared, so that nothing is read then.
  if (pattern.empty() || pattern.size() > span.size()) {
    return std::nullopt;
  }
  return PatternSearcher(pattern).find(span);
}

namespace {

// The start of the maximal suffix of x under the byte order (or, with
// `reversed`, under the reversed order), and the period of that suffix; the
// suffix starts at `start + 1` (start == kNone for the whole pattern).
// Crochemore and Perrin's linear-time computation, in constant space.
struct MaximalSuffix {
  std::uint64_t start;
  std::uint64_t period;
};

constexpr std::uint64_t kNone = ~std::uint64_t{0};

// The most pattern bytes the filter checks at each alignment. Each one costs
// a load and a comparison per vector, and lets a candidate that fails the
// right part move on by one more byte: with K bytes, text built to pass the
// filter as often as it can still leaves K + 1 bytes per verification.
constexpr std::uint64_t kMaxFilter = 4;

MaximalSuffix maximal_suffix(const std::uint8_t* x, std::uint64_t m, bool reversed) noexcept {
  std::uint64_t ms = kNone;  // + k wraps to the intended index
  std::uint64_t j = 0;
  std::uint64_t k = 1;
  std::uint64_t p = 1;
  while (j + k < m) {
    const std::uint8_t a = x[j + k];
    const std::uint8_t b = x[ms + k];
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j;
      j = ms + 1;
      k = 1;
      p = 1;
    }
  }
  return {ms, p};
}

// The first j in [from, m) with x[j] != y[j], or m; eight bytes per step.
inline std::uint64_t first_mismatch(const std::uint8_t* x, const std::uint8_t* y, std::uint64_t from,
                                    std::uint64_t m) noexcept {
  std::uint64_t j = from;
  while (m - j >= 8) {
    const std::uint64_t d = load_word(x + j) ^ load_word(y + j);
    if (d != 0) {
      return j + static_cast<std::uint64_t>(std::countr_zero(d)) / 8;
    }
    j += 8;
  }
  while (j < m && x[j] == y[j]) {
    ++j;
  }
  return j;
}

// The filters: for the alignments start .. start + kWidth - 1, bit
// a - start of the mask is set when the K bytes at a + filter_at equal the
// pattern's K filter bytes. `p` points at start + filter_at, and the bytes
// from p to p + kWidth + K - 2 lie inside the span.

// Portable: eight alignments per step. Here the zero-byte test must be exact
// in every byte, not only the lowest, so it takes the form that never
// borrows across bytes: (x & 0x7F) + 0x7F sets a byte's high bit exactly when
// its low seven bits are not all zero.
template <std::size_t K>
struct WordFilter {
  static constexpr std::uint64_t kWidth = 8;
  using Needle = std::array<std::uint64_t, K>;
  static Needle needle(const std::uint8_t* bytes) noexcept {
    Needle n{};
    for (std::size_t k = 0; k < K; ++k) {
      n[k] = kLowBits * bytes[k];
    }
    return n;
  }
  static std::uint64_t zero_bytes(std::uint64_t x) noexcept {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    return ~(((x & kLow7) + kLow7) | x | kLow7);
  }
  static std::uint64_t mask(const std::uint8_t* p, const Needle& n) noexcept {
    std::uint64_t all = zero_bytes(load_word(p) ^ n[0]) & zero_bytes(load_word(p + 1) ^ n[1]);
    if (all == 0) {
      return 0;  // the common case: the other filter bytes need not be loaded
    }
    for (std::size_t k = 2; k < K; ++k) {
      all &= zero_bytes(load_word(p + k) ^ n[k]);
    }
    // Gathers the high bit of byte k into bit 56 + k: the products of the
    // distinct bytes land on distinct bits, so nothing carries.
    return ((all >> 7) * 0x0102040810204080ULL) >> 56;
  }
};

#if defined(__SSE2__)
// SSE2 is part of every x86-64 processor: 64 alignments per step in four
// 16-byte vectors, which are tested together before their masks are gathered.
template <std::size_t K>
struct VectorFilter {
  static constexpr std::uint64_t kWidth = 64;
  // A plain array: std::array of a vector type drops its alignment attribute.
  struct Needle {
    __m128i byte[K];
    const __m128i& operator[](std::size_t k) const noexcept { return byte[k]; }
  };
  static Needle needle(const std::uint8_t* bytes) noexcept {
    Needle n{};
    for (std::size_t k = 0; k < K; ++k) {
      n.byte[k] = _mm_set1_epi8(static_cast<char>(bytes[k]));
    }
    return n;
  }
  static __m128i equal(const std::uint8_t* p, const __m128i& byte) noexcept {
    return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte);
  }
  // The first two filter bytes, then the others only where those matched.
  static __m128i pair(const std::uint8_t* p, const Needle& n) noexcept {
    return _mm_and_si128(equal(p, n[0]), equal(p + 1, n[1]));
  }
  static __m128i rest(const std::uint8_t* p, const Needle& n, __m128i all) noexcept {
    for (std::size_t k = 2; k < K; ++k) {
      all = _mm_and_si128(all, equal(p + k, n[k]));
    }
    return all;
  }
  static std::uint64_t bits(__m128i v) noexcept {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
  }
  static std::uint64_t mask(const std::uint8_t* p, const Needle& n) noexcept {
    const __m128i e0 = pair(p, n);
    const __m128i e1 = pair(p + 16, n);
    const __m128i e2 = pair(p + 32, n);
    const __m128i e3 = pair(p + 48, n);
    const __m128i any = _mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3));
    if (_mm_movemask_epi8(any) == 0) {
      return 0;
    }
    return bits(rest(p, n, e0)) | bits(rest(p + 16, n, e1)) << 16 | bits(rest(p + 32, n, e2)) << 32 |
           bits(rest(p + 48, n, e3)) << 48;
  }
};
#else
template <std::size_t K>
using VectorFilter = WordFilter<K>;
#endif

}  // namespace

PatternSearcher::PatternSearcher(ByteSpan pattern) noexcept
    : pattern_(pattern.data()), length_(pattern.size()) {
  const std::uint64_t m = length_;
  if (m < 2) {
    return;  // searched with the byte search, or never found
  }
  // The critical cut: the later start of the two maximal suffixes.
  const MaximalSuffix forward = maximal_suffix(pattern_, m, false);
  const MaximalSuffix backward = maximal_suffix(pattern_, m, true);
  const MaximalSuffix cut = (forward.start + 1 > backward.start + 1) ? forward : backward;
  split_ = cut.start + 1;
  // The right part has period cut.period, so split_ + period <= m. The left
  // part repeating one period on means the whole pattern has that period; a
  // failed match then keeps what it knows of the next alignment. Otherwise
  // any shift up to max(left, right) + 1 is safe.
  if (std::memcmp(pattern_, pattern_ + cut.period, split_) == 0) {
    periodic_ = true;
    period_ = cut.period;
  } else {
    period_ = std::max(split_, m - split_) + 1;
  }
  // The filter takes the first bytes of the right part: a candidate that
  // passes them and fails later in the right part moves on by more than the
  // filter's length. A shorter right part takes the pattern's last bytes.
  filter_len_ = std::min<std::uint64_t>(m, kMaxFilter);
  filter_at_ = split_ + filter_len_ <= m ? split_ : m - filter_len_;
}

std::optional<std::uint64_t> PatternSearcher::find(ByteSpan span) const noexcept {
  switch (filter_len_) {
    case 2: return search<VectorFilter<2>>(span);
    case 3: return search<VectorFilter<3>>(span);
    default: return search<VectorFilter<kMaxFilter>>(span);
  }
}

std::optional<std::uint64_t> PatternSearcher::find_with_words(ByteSpan span) const noexcept {
  switch (filter_len_) {
    case 2: return search<WordFilter<2>>(span);
    case 3: return search<WordFilter<3>>(span);
    default: return search<WordFilter<kMaxFilter>>(span);
  }
}

template <class Filter>
std::optional<std::uint64_t> PatternSearcher::search(ByteSpan span) const noexcept {
  const std::uint64_t n = span.size();
  const std::uint64_t m = length_;
  if (m == 0 || m > n) {
    return std::nullopt;
  }
  if (m == 1) {
    return find_byte_in_slice(span, pattern_[0]);
  }
  const std::uint8_t* x = pattern_;
  const std::uint8_t* y = span.data();
  const std::uint64_t last = n - m;  // the last alignment at which the pattern fits
  const std::uint64_t ell = split_;
  const std::uint64_t f = filter_at_;
  const std::uint64_t k = filter_len_;
  const std::uint64_t known = f == ell ? k : 0;
  const typename Filter::Needle needle = Filter::needle(x + f);
  constexpr std::uint64_t kWidth = Filter::kWidth;

  // The alignments [block, covered) have been filtered; bit k of `bits` is a
  // candidate at block + k not yet passed.
  std::uint64_t block = 0;
  std::uint64_t covered = 0;
  std::uint64_t bits = 0;
  std::uint64_t i = 0;
  // In the periodic case, the bytes [0, memory) of the pattern are known to
  // match at alignment i.
  std::uint64_t memory = 0;
  for (;;) {
    if (memory == 0) {
      // The next alignment from i on that passes the filter; those skipped
      // cannot match. i >= block holds whenever i < covered.
      const std::uint64_t rest = i < covered ? bits & (~std::uint64_t{0} << (i - block)) : 0;
      if (rest != 0) {
        i = block + static_cast<std::uint64_t>(std::countr_zero(rest));
        bits = rest;
      } else {
        i = std::max(i, covered);
        for (;;) {
          if (i > last) {
            return std::nullopt;
          }
          if (last - i < kWidth - 1) {
            // Fewer alignments left than one filter step: byte by byte.
            while (i <= last && std::memcmp(y + i + f, x + f, k) != 0) {
              ++i;
            }
            if (i > last) {
              return std::nullopt;
            }
            block = i;
            covered = i + 1;
            bits = 1;
            break;
          }
          if (last - i > kPrefetchAhead) {
            __builtin_prefetch(y + i + kPrefetchAhead);
          }
          const std::uint64_t mask = Filter::mask(y + i + f, needle);
          if (mask != 0) {
            block = i;
            covered = i + kWidth;
            bits = mask;
            i += static_cast<std::uint64_t>(std::countr_zero(mask));
            break;
          }
          i += kWidth;
        }
      }
    } else if (i > last) {
      return std::nullopt;
    }

    // A candidate the filter passed has the filter bytes matched already.
    const std::uint64_t from = memory == 0 ? ell + known : std::max(ell, memory);
    const std::uint64_t j = first_mismatch(x, y + i, from, m);
    if (j < m) {
      i += j - ell + 1;
      memory = 0;
      continue;
    }
    if (periodic_) {
      if (memory >= ell || std::memcmp(x + memory, y + i + memory, ell - memory) == 0) {
        return i;
      }
      i += period_;
      memory = m - period_;
    } else {
      if (std::memcmp(x, y + i, ell) == 0) {
        return i;
      }
      i += period_;
    }
  }
}

}  // namespace quarnel
