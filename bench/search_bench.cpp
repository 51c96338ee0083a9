// The scanner's searches against the C library's and a byte-at-a-time loop.
// The searched byte is absent, so every search reads its whole span.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <benchmark/benchmark.h>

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

}  // namespace
