#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

#include "scanner/scanner.h"

namespace quarnel {
namespace {

// "Has zero byte" word test. In (X - kLowBits) & ~X & kHighBits the lowest set
// bit sits in the first zero byte of X: below that byte the subtraction
// borrows nothing, and a non-zero byte that receives no borrow cannot set its
// high bit in the result. Bits above the first zero byte may be spurious, so
// only the lowest one is trusted.
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// How far ahead of the search the byte search asks for memory.
constexpr std::uint64_t kPrefetchAhead = 4096;

inline std::uint64_t zero_byte_bits(std::uint64_t x) noexcept { return (x - kLowBits) & ~x & kHighBits; }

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

inline std::uint64_t first_match(std::uint64_t p, std::uint64_t bits) noexcept {
  return p + static_cast<std::uint64_t>(std::countr_zero(bits)) / 8;
}

}  // namespace

std::optional<std::uint64_t> find_byte_in_slice(ByteSpan span, std::uint8_t byte) noexcept {
  const std::uint64_t length = span.size();
  if (length == 0) {
    return std::nullopt;
  }
  const std::uint8_t* data = span.data();

  // Single bytes up to the first 8-aligned address, so that every word read
  // below is aligned and lies wholly inside the span.
  std::uint64_t p = 0;
  const auto misalign = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data) % 8);
  if (misalign != 0) {
    const std::uint64_t prologue = std::min<std::uint64_t>(length, 8 - misalign);
    for (; p < prologue; ++p) {
      if (data[p] == byte) {
        return p;
      }
    }
  }

  const std::uint64_t pattern = kLowBits * byte;

  // Eight words (one cache line) per step. The borrow terms of all eight are
  // OR-ed and tested once, which is exact for "some byte matched" because
  // the AND with kHighBits distributes over the OR; on a hit the words are
  // taken again in order so that the lowest match wins.
  //
  // Scalar loads keep few cache misses in flight, so on large spans the
  // loop would wait on memory at a third of the bus's speed; a prefetch hint
  // one page ahead keeps the lines coming. It is issued only while that
  // address still lies inside the span, and a hint never faults anyway.
  while (length - p >= 64) {
    if (length - p > kPrefetchAhead) {
      __builtin_prefetch(data + p + kPrefetchAhead);
    }
    std::uint64_t any = 0;
    for (std::uint64_t k = 0; k < 64; k += 8) {
      const std::uint64_t x = load_word(data + p + k) ^ pattern;
      any |= (x - kLowBits) & ~x;
    }
    if ((any & kHighBits) != 0) {
      for (std::uint64_t k = 0;; k += 8) {
        const std::uint64_t bits = zero_byte_bits(load_word(data + p + k) ^ pattern);
        if (bits != 0) {
          return first_match(p + k, bits);
        }
      }
    }
    p += 64;
  }
  while (length - p >= 8) {
    const std::uint64_t bits = zero_byte_bits(load_word(data + p) ^ pattern);
    if (bits != 0) {
      return first_match(p, bits);
    }
    p += 8;
  }

  for (; p < length; ++p) {
    if (data[p] == byte) {
      return p;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_pattern_in_slice(ByteSpan span, ByteSpan pattern) noexcept {
  const std::uint64_t length = span.size();
  const std::uint64_t m = pattern.size();
  if (m == 0 || m > length) {
    return std::nullopt;
  }
  if (m == 1) {
    return find_byte_in_slice(span, pattern[0]);
  }

  const std::uint64_t last = length - m;
  std::uint64_t from = 0;
  for (;;) {
    const auto offset = find_byte_in_slice(span.subspan(from), pattern[0]);
    if (!offset) {
      return std::nullopt;
    }
    const std::uint64_t candidate = from + *offset;
    if (candidate > last) {
      return std::nullopt;
    }
    if (std::memcmp(span.data() + candidate, pattern.data(), m) == 0) {
      return candidate;
    }
    if (candidate == last) {
      return std::nullopt;
    }
    // Resume one byte past the failed candidate, not past its end:
    // occurrences may overlap, as "aa" does in "aaa".
    from = candidate + 1;
  }
}

}  // namespace quarnel
