#include "deflate/crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnel::inflate {

std::uint32_t crc32_portable(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(size, std::size_t{1} << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, step));
    data += step;
    size -= step;
  }
  return crc;
}

#if defined(__x86_64__)
namespace {

// Folding: a 128-bit lane a distance d ahead of the data still to come is
// replaced by lo * (x^(d+32) mod P) xor hi * (x^(d-32) mod P), bit-reflected,
// which leaves the remainder of the whole message unchanged. The constants
// are those products for d = 512 (four lanes) and d = 128 (one lane).
constexpr long long kFold512Lo = 0x154442bd4;
constexpr long long kFold512Hi = 0x1c6e41596;
constexpr long long kFold128Lo = 0x1751997d0;
constexpr long long kFold128Hi = 0x0ccaa009e;

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i lane, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// size >= 64. The register value (zlib's crc inverted) goes into the first
// four bytes; the 128 bits left after folding are finished by the table,
// as 16 bytes of message from a register of zero.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc32_folded(std::uint32_t crc,
                                                                    const std::uint8_t* p,
                                                                    std::size_t n) {
  const __m128i k512 = _mm_set_epi64x(kFold512Hi, kFold512Lo);
  const __m128i k128 = _mm_set_epi64x(kFold128Hi, kFold128Lo);
  auto load = [](const std::uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  n -= 64;
  while (n >= 64) {
    x0 = fold(x0, k512, load(p));
    x1 = fold(x1, k512, load(p + 16));
    x2 = fold(x2, k512, load(p + 32));
    x3 = fold(x3, k512, load(p + 48));
    p += 64;
    n -= 64;
  }
  __m128i x = fold(x0, k128, x1);
  x = fold(x, k128, x2);
  x = fold(x, k128, x3);
  while (n >= 16) {
    x = fold(x, k128, load(p));
    p += 16;
    n -= 16;
  }
  alignas(16) std::uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
  const std::uint32_t reg = ~crc32_portable(0xFFFFFFFFU, rest, 16);
  return crc32_portable(~reg, p, n);
}

bool has_clmul() noexcept {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

}  // namespace
#endif

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) noexcept {
#if defined(__x86_64__)
  if (size >= 64 && has_clmul()) {
    return crc32_folded(crc, data, size);
  }
#endif
  return crc32_portable(crc, data, size);
}

}  // namespace quarnel::inflate
