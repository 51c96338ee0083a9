#pragma once
// The record count that examples/parallel_count runs on each part, shared
// with the benchmarks (bench/), whose baseline it is: plain C++, no part of
// the library.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace examples {

// Newlines in [p, p + n). The byte counters take up to 255 steps of 32 bytes
// before they are summed, so the inner loop has no carries and compilers turn
// it into vector compares and subtractions at -O3 (tens of GB/s from cache).
inline std::uint64_t count_newlines(const unsigned char* p, std::size_t n) {
  std::uint64_t total = 0;
  while (n > 0) {
    const std::size_t block = std::min<std::size_t>(n, std::size_t{255} * 32);
    unsigned char lanes[32] = {};
    std::size_t i = 0;
    for (; i + 32 <= block; i += 32) {
      for (std::size_t k = 0; k < 32; ++k) {
        lanes[k] = static_cast<unsigned char>(lanes[k] + (p[i + k] == '\n'));
      }
    }
    for (const unsigned char lane : lanes) {
      total += lane;
    }
    for (; i < block; ++i) {
      total += p[i] == '\n';
    }
    p += block;
    n -= block;
  }
  return total;
}

inline std::uint64_t count_newlines(const char* p, std::size_t n) {
  return count_newlines(reinterpret_cast<const unsigned char*>(p), n);
}

}  // namespace examples
