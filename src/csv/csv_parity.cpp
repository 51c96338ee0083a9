// The parity road's pass: one loop over 64-byte blocks, compiled once per
// instruction set with that set's classifier inlined into it.

#include "csv/csv_parity.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarnel {
namespace {

// Bit j stands for byte j of the block.
struct Masks {
  std::uint64_t quote = 0;
  std::uint64_t sep = 0;
  std::uint64_t terminator = 0;
  std::uint64_t carriage = 0;  // 0 unless ParityBytes::carriage
  std::uint64_t bom = 0;       // 0xEF, the first byte of a UTF-8 byte order mark
  // Bit j: an odd number of quotes among bytes 0..j of the block.
  std::uint64_t odd_quotes = 0;
};

std::uint64_t prefix_xor_portable(std::uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

bool blank(std::uint8_t c, const ParityBytes& b) { return (c == ' ' || c == '\t') && c != b.sep; }

// Blanks and \r outside quotes leave a state that depends on the line before
// them; any other byte's class fixes the state after it.
bool unfixing(std::uint8_t c, const ParityBytes& b) { return blank(c, b) || (b.carriage && c == '\r'); }

struct Portable {
  static void classify(const std::uint8_t* block, const ParityBytes& b, Masks& out) {
    Masks m;
    for (int j = 0; j < 64; ++j) {
      const std::uint8_t c = block[j];
      const std::uint64_t bit = std::uint64_t{1} << j;
      m.quote |= c == b.quote ? bit : 0;
      m.sep |= c == b.sep ? bit : 0;
      m.terminator |= c == b.terminator ? bit : 0;
      m.carriage |= b.carriage && c == '\r' ? bit : 0;
      m.bom |= c == 0xEF ? bit : 0;
    }
    m.odd_quotes = prefix_xor_portable(m.quote);
    out = m;
  }
};

// The pass, for a classifier. Inlined into a function of the classifier's
// instruction set.
template <class Classifier>
ParityPass pass_blocks(const std::uint8_t* p, std::uint64_t n, std::uint64_t i,
                       std::uint64_t wanted_from, ParityCarry carry, const ParityBytes& b) {
  ParityPass out;
  Masks m;
  // Far enough ahead that the next blocks arrive while these are classified:
  // the hardware's own prefetch falls behind this loop.
  constexpr std::uint64_t kAhead = 4096;
  while (n - i > 64) {
    __builtin_prefetch(p + i + kAhead);
    Classifier::classify(p + i, b, m);
    const std::uint64_t inside = m.odd_quotes ^ (std::uint64_t{0} - carry.inside);
    const std::uint64_t line_ends = m.terminator & ~inside;
    const std::uint64_t seps = m.sep & ~inside;
    const std::uint64_t closing = m.quote & ~inside;
    const std::uint64_t opening = m.quote & inside;
    const std::uint64_t fields_start = (line_ends | seps | closing) << 1 | carry.may_open;
    std::uint64_t bad = (opening & ~fields_start) | (m.bom & (line_ends << 1 | carry.after_line_end));
    if (b.carriage) {
      const std::uint64_t then_newline =
          m.terminator >> 1 | static_cast<std::uint64_t>(p[i + 64] == '\n') << 63;
      bad |= m.carriage & ~inside & ~then_newline;
    }
    std::uint64_t wanted = 0;
    if (wanted_from <= i) {
      wanted = line_ends;
    } else if (wanted_from - i < 64) {
      wanted = line_ends & (~std::uint64_t{0} << (wanted_from - i));
    }
    if ((bad | wanted) != 0) {
      break;
    }
    // The last fixing byte: nearly always the block's last, or the \n
    // before a \r.
    int j = 63;
    while (j >= 0 && ((inside >> j) & 1) == 0 && unfixing(p[i + static_cast<std::uint64_t>(j)], b)) {
      --j;
    }
    if (j >= 0) {
      out.fixed_at = i + static_cast<std::uint64_t>(j) + 1;
      // At most one of the four holds the byte; none, an ordinary byte
      // outside quotes.
      out.fixed = static_cast<ParityClass>(((line_ends >> j) & 1) | ((seps >> j) & 1) << 1 |
                                           ((inside >> j) & 1) << 2 | ((closing >> j) & 1) << 3);
    }
    carry.inside = inside >> 63;
    carry.may_open = (line_ends | seps | closing) >> 63;
    carry.after_line_end = line_ends >> 63;
    i += 64;
  }
  out.stop = i;
  return out;
}

#if defined(__x86_64__)

struct Avx2 {
  __attribute__((target("avx2"))) static std::uint64_t equal(__m256i lo, __m256i hi,
                                                             std::uint8_t value) {
    const __m256i needle = _mm256_set1_epi8(static_cast<char>(value));
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle))) |
           static_cast<std::uint64_t>(
               static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle))))
               << 32;
  }

  __attribute__((target("avx2,pclmul"))) static void classify(const std::uint8_t* block,
                                                              const ParityBytes& b, Masks& out) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    out.quote = equal(lo, hi, b.quote);
    out.sep = equal(lo, hi, b.sep);
    out.terminator = equal(lo, hi, b.terminator);
    out.carriage = b.carriage ? equal(lo, hi, '\r') : 0;
    out.bom = equal(lo, hi, 0xEF);
    // Multiplying by all ones without carries xors every lower bit into each.
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(out.quote)),
                                                 _mm_set1_epi8(static_cast<char>(0xFF)), 0);
    out.odd_quotes = static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
};

struct Sse2 {
  static std::uint64_t equal(const __m128i (&q)[4], std::uint8_t value) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(value));
    std::uint64_t bits = 0;
    for (int i = 0; i < 4; ++i) {
      bits |= static_cast<std::uint64_t>(
                  static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(q[i], needle))))
              << (16 * i);
    }
    return bits;
  }

  static void classify(const std::uint8_t* block, const ParityBytes& b, Masks& out) {
    __m128i q[4];
    for (int i = 0; i < 4; ++i) {
      q[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + std::ptrdiff_t{16} * i));
    }
    out.quote = equal(q, b.quote);
    out.sep = equal(q, b.sep);
    out.terminator = equal(q, b.terminator);
    out.carriage = b.carriage ? equal(q, '\r') : 0;
    out.bom = equal(q, 0xEF);
    out.odd_quotes = prefix_xor_portable(out.quote);
  }
};

// flatten: the classifier is inlined into the loop, which it cannot be in a
// function built for the baseline instruction set.
__attribute__((target("avx2,pclmul"), flatten)) ParityPass pass_avx2(const std::uint8_t* p,
                                                                     std::uint64_t n, std::uint64_t i,
                                                                     std::uint64_t wanted_from,
                                                                     ParityCarry carry,
                                                                     const ParityBytes& b) {
  return pass_blocks<Avx2>(p, n, i, wanted_from, carry, b);
}

ParityPass pass_sse2(const std::uint8_t* p, std::uint64_t n, std::uint64_t i, std::uint64_t wanted_from,
                     ParityCarry carry, const ParityBytes& b) {
  return pass_blocks<Sse2>(p, n, i, wanted_from, carry, b);
}

#endif

}  // namespace

ParityPass parity_pass_portable(const std::uint8_t* p, std::uint64_t n, std::uint64_t i,
                                std::uint64_t wanted_from, ParityCarry carry, const ParityBytes& b) {
  return pass_blocks<Portable>(p, n, i, wanted_from, carry, b);
}

ParityPassFn pick_parity_pass() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul")) {
    return pass_avx2;
  }
  return pass_sse2;
#else
  return parity_pass_portable;
#endif
}

}  // namespace quarnel
