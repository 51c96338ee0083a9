// The scanner's searches against the C library's and a byte-at-a-time loop.
// The searched byte is absent, so every search reads its whole span. Then the
// pattern search on common delimiters over record-like text, against memmem
// and against the search it replaced (first byte, then a full comparison at
// each candidate), and on inputs built to make a search quadratic.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "scanner/scanner.h"

namespace {

using quarnel::ByteSpan;

// A buffer of `size` bytes of 'a' starting `align` bytes past a 64-byte
// boundary. Owns its memory.
class Haystack {
 public:
  // aligned_alloc and free: no container promises a 64-byte-aligned start.
  Haystack(std::size_t size, std::size_t align)
      : size_(size),
        align_(align),
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc)
        memory_(static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + align + 63) / 64 * 64 + 64))) {
    std::memset(memory_, 'a', size + align);
  }
  ~Haystack() { std::free(memory_); }  // NOLINT(cppcoreguidelines-no-malloc)
  Haystack(const Haystack&) = delete;
  Haystack& operator=(const Haystack&) = delete;

  const std::uint8_t* data() const { return memory_ + align_; }
  std::size_t size() const { return size_; }
  ByteSpan span() const { return {data(), size_}; }

 private:
  std::size_t size_;
  std::size_t align_;
  std::uint8_t* memory_;
};

[[gnu::noinline]] std::optional<std::uint64_t> naive_find(ByteSpan span, std::uint8_t byte) {
  for (std::uint64_t i = 0; i < span.size(); ++i) {
    if (span[i] == byte) return i;
  }
  return std::nullopt;
}

void Args(benchmark::internal::Benchmark* b) {
  for (const long size : {4L << 10, 256L << 10, 64L << 20}) {
    for (const long align : {0L, 3L}) {
      b->Args({size, align});
    }
  }
  b->ArgNames({"bytes", "align"});
}

void BM_FindByte_quarnel(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto r = quarnel::find_byte_in_slice(h.span(), '\n');
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindByte_quarnel)->Apply(Args);

void BM_FindByte_memchr(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    const void* r = std::memchr(h.data(), '\n', h.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindByte_memchr)->Apply(Args);

void BM_FindByte_naive(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto r = naive_find(h.span(), '\n');
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindByte_naive)->Apply(Args);

// The aligned-word search that find_byte_in_slice was before it called
// memchr, kept here as the baseline.
constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr std::uint64_t kPrefetchAhead = 4096;
inline std::uint64_t zero_byte_bits(std::uint64_t x) noexcept { return (x - kLowBits) & ~x & kHighBits; }
inline std::uint64_t load_word(const std::uint8_t* p) noexcept {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}
inline std::uint64_t first_match(std::uint64_t p, std::uint64_t bits) noexcept {
  return p + static_cast<std::uint64_t>(std::countr_zero(bits)) / 8;
}

[[gnu::noinline]] std::optional<std::uint64_t> previous_words_find(ByteSpan span,
                                                                   std::uint8_t byte) noexcept {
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

void BM_FindByte_words(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto r = previous_words_find(h.span(), '\n');
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindByte_words)->Apply(Args);

// Splitting 256 MiB of records of 60 to 140 bytes into lines, one search per
// line: short searches, where the set-up of each counts.
const std::vector<std::uint8_t>& lines_256m() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(std::size_t{256} << 20, 'a');
    std::uint64_t state = 7;
    for (std::size_t at = 0;;) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      at += 60 + (state >> 33) % 81;
      if (at >= out.size()) break;
      out[at] = '\n';
    }
    return out;
  }();
  return bytes;
}

template <std::optional<std::uint64_t> (*Find)(ByteSpan, std::uint8_t)>
void BM_SplitLines(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = lines_256m();
  for (auto _ : state) {
    std::uint64_t lines = 0;
    for (std::uint64_t at = 0; at < bytes.size(); ++lines) {
      const std::optional<std::uint64_t> i = Find(ByteSpan(bytes).subspan(at), '\n');
      at = i ? at + *i + 1 : bytes.size();
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
std::optional<std::uint64_t> split_memchr(ByteSpan s, std::uint8_t b) {
  const void* r = std::memchr(s.data(), b, s.size());
  return r == nullptr ? std::nullopt
                      : std::optional<std::uint64_t>(static_cast<const std::uint8_t*>(r) - s.data());
}
BENCHMARK(BM_SplitLines<quarnel::find_byte_in_slice>)
    ->Name("BM_SplitLines_quarnel")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitLines<previous_words_find>)
    ->Name("BM_SplitLines_words")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SplitLines<split_memchr>)->Name("BM_SplitLines_memchr")->Unit(benchmark::kMillisecond);

// Counting a byte (the quote count): the run-time choice, the portable loop
// built for the baseline processor, and the plain one-byte-at-a-time loop
// that was the portable count before. The counted byte is absent.
[[gnu::noinline]] std::uint64_t previous_plain_count(ByteSpan span, std::uint8_t byte) {
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < span.size(); ++i) {
    total += span[i] == byte ? 1 : 0;
  }
  return total;
}

#if defined(__x86_64__)
// The AVX2 intrinsics that count_byte_in_slice ran before the lane loop.
__attribute__((target("avx2"))) std::uint64_t previous_avx2_count(ByteSpan span, std::uint8_t byte) {
  const std::uint8_t* p = span.data();
  const std::uint64_t n = span.size();
  const __m256i needle = _mm256_set1_epi8(static_cast<char>(byte));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;
  std::uint64_t i = 0;
  while (n - i >= 32) {
    const std::uint64_t steps = std::min<std::uint64_t>((n - i) / 32, 255);
    __m256i counters = zero;
    for (std::uint64_t s = 0; s < steps; ++s, i += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(bytes, needle));
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counters, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + previous_plain_count(span.subspan(i), byte);
}
#endif

template <std::uint64_t (*Count)(ByteSpan, std::uint8_t)>
void BM_Count(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto r = Count(h.span(), '"');
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
std::uint64_t count_quarnel(ByteSpan s, std::uint8_t b) { return quarnel::count_byte_in_slice(s, b); }
std::uint64_t count_portable(ByteSpan s, std::uint8_t b) {
  return quarnel::count_byte_in_slice_portable(s, b);
}
BENCHMARK(BM_Count<count_quarnel>)->Name("BM_CountByte_quarnel")->Apply(Args);
BENCHMARK(BM_Count<count_portable>)->Name("BM_CountByte_portable")->Apply(Args);
BENCHMARK(BM_Count<previous_plain_count>)->Name("BM_CountByte_previous_plain")->Apply(Args);
#if defined(__x86_64__)
BENCHMARK(BM_Count<previous_avx2_count>)->Name("BM_CountByte_previous_avx2")->Apply(Args);
#endif

// Patterns: range(1) picks "\r\n" (0) or an 8-byte delimiter (1). Neither
// pattern's first byte occurs in the haystack.
std::string_view pattern_of(std::int64_t which) {
  return which == 0 ? std::string_view("\r\n") : std::string_view("|#END#|\n");
}

void PatternArgs(benchmark::internal::Benchmark* b) {
  for (const long size : {256L << 10, 64L << 20}) {
    for (const long which : {0L, 1L}) {
      b->Args({size, which});
    }
  }
  b->ArgNames({"bytes", "delim8"});
}

void BM_FindPattern_quarnel(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), 0);
  const std::string_view p = pattern_of(state.range(1));
  const ByteSpan pattern(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  for (auto _ : state) {
    auto r = quarnel::find_pattern_in_slice(h.span(), pattern);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindPattern_quarnel)->Apply(PatternArgs);

void BM_FindPattern_memmem(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), 0);
  const std::string_view p = pattern_of(state.range(1));
  for (auto _ : state) {
    const void* r = ::memmem(h.data(), h.size(), p.data(), p.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindPattern_memmem)->Apply(PatternArgs);

// The pattern search this library had before: the first byte, then the whole
// pattern at each hit. Kept here to compare in the same run.
[[gnu::noinline]] std::optional<std::uint64_t> previous_find(ByteSpan span, ByteSpan pattern) {
  const std::uint64_t length = span.size();
  const std::uint64_t m = pattern.size();
  if (m == 0 || m > length) return std::nullopt;
  if (m == 1) return quarnel::find_byte_in_slice(span, pattern[0]);
  const std::uint64_t last = length - m;
  std::uint64_t from = 0;
  for (;;) {
    const auto offset = quarnel::find_byte_in_slice(span.subspan(from), pattern[0]);
    if (!offset) return std::nullopt;
    const std::uint64_t candidate = from + *offset;
    if (candidate > last) return std::nullopt;
    if (std::memcmp(span.data() + candidate, pattern.data(), m) == 0) return candidate;
    if (candidate == last) return std::nullopt;
    from = candidate + 1;
  }
}

ByteSpan bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 64 MiB of records of 60 to 140 bytes ending in '\n': CSV-like lines, or
// JSON objects one per line. None of the delimiters below occurs in them, so
// each search reads the whole text; their first bytes mostly do.
const std::string& records(bool json) {
  static const auto make = [](bool as_json) {
    std::string text;
    text.reserve((std::size_t{64} << 20) + 256);
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t id = 1; text.size() < (std::size_t{64} << 20); ++id) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const std::size_t pad = 20 + (state >> 33) % 81;
      if (as_json) {
        text += "{\"id\":" + std::to_string(id) + ",\"name\":\"customer-" + std::to_string(state >> 50) +
                "\",\"note\":\"" + std::string(pad, 'x') + "\"}\n";
      } else {
        text += std::to_string(id) + ",customer-" + std::to_string(state >> 50) + "," +
                std::to_string((state >> 20) % 10000) + "," + std::string(pad, 'y') + "\n";
      }
    }
    text.resize(std::size_t{64} << 20);
    return text;
  };
  static const std::string csv = make(false);
  static const std::string jsonl = make(true);
  return json ? jsonl : csv;
}

struct Common {
  const char* name;
  std::string_view pattern;
  bool json;
};
constexpr Common kCommon[] = {
    {"crlf", "\r\n", false},
    {"blank_line", "\n\n", false},
    {"json_records", "},\n{", true},
    {"marker16", "\n--rec-7f3a9c--\n", false},
};

void CommonArgs(benchmark::internal::Benchmark* b) {
  for (long which = 0; which < 4; ++which) b->Arg(which);
  b->ArgName("delim");
}

template <class Find>
void run_common(benchmark::State& state, Find find) {
  const Common& c = kCommon[state.range(0)];
  const std::string& text = records(c.json);
  const ByteSpan hay = bytes_of(text);
  const ByteSpan pattern(reinterpret_cast<const std::uint8_t*>(c.pattern.data()), c.pattern.size());
  for (auto _ : state) {
    auto r = find(hay, pattern);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(c.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hay.size()));
}

void BM_Common_quarnel(benchmark::State& state) { run_common(state, quarnel::find_pattern_in_slice); }
BENCHMARK(BM_Common_quarnel)->Apply(CommonArgs);
void BM_Common_words(benchmark::State& state) {
  run_common(state, [](ByteSpan hay, ByteSpan pattern) {
    return quarnel::PatternSearcher(pattern).find_with_words(hay);
  });
}
BENCHMARK(BM_Common_words)->Apply(CommonArgs);
void BM_Common_previous(benchmark::State& state) { run_common(state, previous_find); }
BENCHMARK(BM_Common_previous)->Apply(CommonArgs);
void BM_Common_memmem(benchmark::State& state) {
  run_common(state, [](ByteSpan hay, ByteSpan pattern) {
    return ::memmem(hay.data(), hay.size(), pattern.data(), pattern.size());
  });
}
BENCHMARK(BM_Common_memmem)->Apply(CommonArgs);

// The previous search on the run of 'a' of BM_FindPattern_quarnel, where the
// pattern's first byte never occurs: its best case.
void BM_FindPattern_previous(benchmark::State& state) {
  const Haystack h(static_cast<std::size_t>(state.range(0)), 0);
  const std::string_view p = pattern_of(state.range(1));
  const ByteSpan pattern(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  for (auto _ : state) {
    auto r = previous_find(h.span(), pattern);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_FindPattern_previous)->Apply(PatternArgs);

// Hostile inputs: 16 MB of text and a pattern that never occurs in it but
// nearly does at every position.
struct Hostile {
  const char* name;
  std::string text_unit;  // repeated to 16 MB
  std::string pattern;
};
const std::vector<Hostile>& hostile() {
  static const std::vector<Hostile> cases = {
      {"a_run/a8191_b", "a", std::string(8191, 'a') + "b"},
      {"a_run/ab", "a", "ab"},
      {"a_run/b_a8191", "a", "b" + std::string(8191, 'a')},
      {"a_run/a4095_b_a4095", "a", std::string(4095, 'a') + "b" + std::string(4095, 'a')},
      {"ab_run/ab4095_c", "ab",
       [] {
         std::string p;
         for (int i = 0; i < 4095; ++i) p += "ab";
         return p + "c";
       }()},
      {"aac_run/caab", "aac", "caab"},
      {"ac_run/bab", "ac", "bab"},
      {"a_run/aab", "a", "aab"},
      {"aaac_run/caaab", "aaac", "caaab"},
      {"aaaac_run/caaaab", "aaaac", "caaaab"},
      {"aaaaac_run/caaaaab", "aaaaac", "caaaaab"},
  };
  return cases;
}

const std::string& hostile_text(const std::string& unit) {
  static std::vector<std::pair<std::string, std::string>> made;
  for (const auto& [u, text] : made) {
    if (u == unit) return text;
  }
  std::string text;
  text.reserve(16'000'000 + unit.size());
  while (text.size() < 16'000'000) text += unit;
  text.resize(16'000'000);
  made.emplace_back(unit, std::move(text));
  return made.back().second;
}

void HostileArgs(benchmark::internal::Benchmark* b) {
  for (long which = 0; which < static_cast<long>(hostile().size()); ++which) b->Arg(which);
  b->ArgName("case");
}

template <class Find>
void run_hostile(benchmark::State& state, Find find) {
  const Hostile& c = hostile()[static_cast<std::size_t>(state.range(0))];
  const ByteSpan hay = bytes_of(hostile_text(c.text_unit));
  const ByteSpan pattern = bytes_of(c.pattern);
  for (auto _ : state) {
    auto r = find(hay, pattern);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(c.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hay.size()));
}

void BM_Hostile_quarnel(benchmark::State& state) { run_hostile(state, quarnel::find_pattern_in_slice); }
BENCHMARK(BM_Hostile_quarnel)->Apply(HostileArgs)->Unit(benchmark::kMillisecond);
void BM_Hostile_words(benchmark::State& state) {
  run_hostile(state, [](ByteSpan hay, ByteSpan pattern) {
    return quarnel::PatternSearcher(pattern).find_with_words(hay);
  });
}
BENCHMARK(BM_Hostile_words)->Apply(HostileArgs)->Unit(benchmark::kMillisecond);
// Only the cheap cases: the previous search needs seconds for the others.
void BM_Hostile_previous(benchmark::State& state) { run_hostile(state, previous_find); }
BENCHMARK(BM_Hostile_previous)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("case")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Size-driven chunks of at least 1 byte over the 16 MB run of 'a' with the
// delimiter a^8191 b: one search per chunk, so the delimiter is prepared once
// per scan, not once per chunk.
void BM_Hostile_chunks1(benchmark::State& state) {
  const Hostile& c = hostile()[static_cast<std::size_t>(state.range(0))];
  const ByteSpan hay = bytes_of(hostile_text(c.text_unit));
  const ByteSpan pattern = bytes_of(c.pattern);
  for (auto _ : state) {
    auto r = quarnel::find_chunk_boundaries_pattern(hay, 1, pattern);
    benchmark::DoNotOptimize(r.data());
  }
  state.SetLabel(c.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hay.size()));
}
BENCHMARK(BM_Hostile_chunks1)->Apply(HostileArgs)->Unit(benchmark::kMillisecond);

}  // namespace
