// The classifiers of the record-end machine's scan, for each instruction
// set: masks of the bytes that leave each stable state, and the search for
// any byte that needs the machine.

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "csv/csv_classify.h"
#include "csv/csv_machine.h"

namespace quarnel {
namespace csv_classify {

// Turns a table of states per byte into a mask of bytes per state: if byte 5 leaves state 1, bit 5
// of bits[1] is set. Since j is a shift count, n may be at most 64. Bits from n up stay zero, and
// so do the masks of states the machine does not have.
void masks_plain(const CsvMachine& m, const std::uint8_t* p, std::uint64_t n, BlockMasks& out) {
  std::uint64_t bits[CsvMachine::kMaxStable] = {};
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint8_t exits = m.byte_exits_[p[j]];
    for (int k = 0; k < m.stable_count_; ++k) {
      bits[k] |= static_cast<std::uint64_t>((exits >> k) & 1U) << j;
    }
  }
  std::memcpy(out.bits, bits, sizeof bits);
}

void masks64_plain(const CsvMachine& m, const std::uint8_t* p, BlockMasks& out) {
  masks_plain(m, p, 64, out);
}

#if defined(__x86_64__)

// Compares the block with each of the machine's special values instead of looking up each byte. It
// matches masks_plain only while values_ holds every byte that leaves some stable state, with
// value_exits_ in the same order.
__attribute__((target("avx2"))) void masks64_avx2(const CsvMachine& m, const std::uint8_t* p,
                                                  BlockMasks& out) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  std::uint64_t bits[CsvMachine::kMaxStable] = {};
  for (int v = 0; v < m.value_count_; ++v) {
    const __m256i needle = _mm256_set1_epi8(static_cast<char>(m.values_[v]));
    // movemask returns a signed int, so a match at byte 31 makes it negative. The cast to 32
    // unsigned bits keeps that sign from spreading over the upper half, which belongs to hi.
    const std::uint64_t eq =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle))) |
        static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle))))
            << 32;
    const std::uint8_t exits = m.value_exits_[v];
    for (int k = 0; k < m.stable_count_; ++k) {
      if (((exits >> k) & 1U) != 0) {
        bits[k] |= eq;
      }
    }
  }
  std::memcpy(out.bits, bits, sizeof bits);
}

// The same method with four 16-byte vectors: a match at byte 3 of q[2] becomes bit 16 * 2 + 3 =
// 35.
__attribute__((target("sse2"))) void masks64_sse2(const CsvMachine& m, const std::uint8_t* p,
                                                  BlockMasks& out) {
  __m128i q[4];
  for (int i = 0; i < 4; ++i) {
    q[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + std::ptrdiff_t{16} * i));
  }
  std::uint64_t bits[CsvMachine::kMaxStable] = {};
  for (int v = 0; v < m.value_count_; ++v) {
    const __m128i needle = _mm_set1_epi8(static_cast<char>(m.values_[v]));
    std::uint64_t eq = 0;
    for (int i = 0; i < 4; ++i) {
      eq |= static_cast<std::uint64_t>(
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(q[i], needle))))
            << (16 * i);
    }
    const std::uint8_t exits = m.value_exits_[v];
    for (int k = 0; k < m.stable_count_; ++k) {
      if (((exits >> k) & 1U) != 0) {
        bits[k] |= eq;
      }
    }
  }
  std::memcpy(out.bits, bits, sizeof bits);
}

// SSE2 is part of every x86-64 processor, so it is the fallback without a test.
MaskFn pick_masks() noexcept {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return masks64_avx2;
  }
  return masks64_sse2;
}

#else

MaskFn pick_masks() noexcept { return masks64_plain; }

#endif

}  // namespace csv_classify

namespace {

// The bytes that csv_needs_machine looks for (at most four).
struct Trouble {
  std::uint8_t values[4] = {};
  int count = 0;
};

// Gathers the bytes whose presence rules out the plain scan. A negative setting means that the
// dialect has no such byte, and a repeated one takes a single slot, as when quote and escape are
// the same. Four calls to add at most fit the four values.
Trouble trouble_bytes(const CsvDialect& d) {
  Trouble t;
  auto add = [&](int b) {
    if (b >= 0 &&
        std::find(t.values, t.values + t.count, static_cast<std::uint8_t>(b)) == t.values + t.count) {
      t.values[t.count++] = static_cast<std::uint8_t>(b);
    }
  };
  // With quoting off the quote character is ordinary data and must not send the input to the
  // machine.
  if (d.quoting) add(d.quotechar);
  add(d.escapechar);
  add(d.comment);
  // Without a set line terminator, a carriage return also needs the machine.
  if (d.lineterminator < 0) add('\r');
  return t;
}

// One table lookup per byte, whatever the number of values. No bytes or no values gives false.
bool any_plain(const std::uint8_t* p, std::uint64_t n, const Trouble& t) {
  bool table[256] = {};
  for (int v = 0; v < t.count; ++v) {
    table[t.values[v]] = true;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    if (table[p[i]]) {
      return true;
    }
  }
  return false;
}

using AnyFn = bool (*)(const std::uint8_t*, std::uint64_t, const Trouble&);

#if defined(__x86_64__)

// 128 bytes per step: the compares of four vectors are folded before one
// test, so that the loop runs at memory speed.
__attribute__((target("avx2"))) bool any_avx2(const std::uint8_t* p, std::uint64_t n, const Trouble& t) {
  __m256i needles[4];
  for (int v = 0; v < 4; ++v) {
    // Unused slots repeat the first value, so that the inner loop can compare four needles every
    // time: two values a and b give a, b, a, a. Leaving zeros there would report NUL bytes in the
    // data.
    needles[v] = _mm256_set1_epi8(static_cast<char>(t.values[v < t.count ? v : 0]));
  }
  std::uint64_t i = 0;
  // With no values every needle would be zero, so the vector loop is skipped and any_plain answers
  // false from its empty table.
  if (t.count > 0) {
    for (; i + 128 <= n; i += 128) {
      __m256i hit = _mm256_setzero_si256();
      for (int k = 0; k < 4; ++k) {
        const __m256i x = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(p + i + std::uint64_t{32} * static_cast<std::uint64_t>(k)));
        for (int v = 0; v < 4; ++v) {
          hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(x, needles[v]));
        }
      }
      if (!_mm256_testz_si256(hit, hit)) {
        return true;
      }
    }
  }
  // Takes the tail too short for a full step: of 300 bytes, two steps cover 256 and 44 are left.
  // Nothing is read past p + n.
  return any_plain(p + i, n - i, t);
}

// The same search in steps of 64 bytes, with the same filling of unused needles and the same byte
// by byte tail.
__attribute__((target("sse2"))) bool any_sse2(const std::uint8_t* p, std::uint64_t n, const Trouble& t) {
  __m128i needles[4];
  for (int v = 0; v < 4; ++v) {
    needles[v] = _mm_set1_epi8(static_cast<char>(t.values[v < t.count ? v : 0]));
  }
  std::uint64_t i = 0;
  if (t.count > 0) {
    for (; i + 64 <= n; i += 64) {
      __m128i hit = _mm_setzero_si128();
      for (int k = 0; k < 4; ++k) {
        const __m128i x = _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(p + i + std::uint64_t{16} * static_cast<std::uint64_t>(k)));
        for (int v = 0; v < 4; ++v) {
          hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, needles[v]));
        }
      }
      if (_mm_movemask_epi8(hit) != 0) {
        return true;
      }
    }
  }
  return any_plain(p + i, n - i, t);
}

AnyFn pick_any() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? any_avx2 : any_sse2;
}

#else

AnyFn pick_any() noexcept { return any_plain; }

#endif

}  // namespace

bool csv_needs_machine(ByteSpan bytes, const CsvDialect& dialect) noexcept {
  // The processor is asked once, on the first call; initialising a local static is thread-safe, so
  // concurrent first calls are fine.
  static const AnyFn any = pick_any();
  return any(bytes.data(), bytes.size(), trouble_bytes(dialect));
}

// Gives the same answer as csv_needs_machine on any processor, as the vector forms differ only in
// how many bytes they test at once.
bool csv_needs_machine_portable(ByteSpan bytes, const CsvDialect& dialect) noexcept {
  return any_plain(bytes.data(), bytes.size(), trouble_bytes(dialect));
}

}  // namespace quarnel
