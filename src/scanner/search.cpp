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

inline std::uint64_t zero_byte_bits(std::uint64_t x) noexcept {
  return (x - kLowBits) & ~x & kHighBits;
}

// Eight bytes at an 8-aligned address, the first of them least significant.
// memcpy keeps the load free of aliasing trouble; compilers turn it into one
// aligned move.
inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w;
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

  // Four words per step: one test of the combined bits keeps the loop short;
  // on a hit the words are taken in order so the lowest match still wins.
  while (length - p >= 32) {
    const std::uint64_t b0 = zero_byte_bits(load_word(data + p) ^ pattern);
    const std::uint64_t b1 = zero_byte_bits(load_word(data + p + 8) ^ pattern);
    const std::uint64_t b2 = zero_byte_bits(load_word(data + p + 16) ^ pattern);
    const std::uint64_t b3 = zero_byte_bits(load_word(data + p + 24) ^ pattern);
    if ((b0 | b1 | b2 | b3) != 0) {
      if (b0 != 0) return first_match(p, b0);
      if (b1 != 0) return first_match(p + 8, b1);
      if (b2 != 0) return first_match(p + 16, b2);
      return first_match(p + 24, b3);
    }
    p += 32;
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
