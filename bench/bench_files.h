#pragma once
// Files the benchmarks run on. They are large, so they are made once in one
// directory ($QUARNEL_BENCH_DIR, else /tmp/quarnel-bench) and reused by every
// later run; a file of the wrong size is made anew.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "count_newlines.h"

namespace quarnel::bench {

inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;

// The directory, created when missing.
std::string bench_dir();

// Writes `bytes` bytes of CSV-like records of 60 to 140 bytes (about 100 on
// average) to `path`, ending with a newline. Writes a temporary file first
// and renames it, so an interrupted run leaves no half-made file behind.
void write_lines(const std::string& path, std::uint64_t bytes);

// 1 GiB of CSV-like records in the bench directory, made when missing, and
// read once so that the page cache holds it.
const std::string& lines_1gib();

// A sparse file of `bytes` zero bytes in the bench directory; costs no disk.
std::string sparse_file(const std::string& name, std::uint64_t bytes);

// Reads the file through to bring it into the page cache.
void warm(const std::string& path);

// Asks the kernel to drop the file's pages from the page cache. Reading the
// holes of a sparse file fills the cache with zero pages (the kernel's
// read-ahead brings up to read_ahead_kb around each read), gigabytes for the
// 1 TiB file, which a shared machine should get back.
void drop_cache(const std::string& path);

// The benches' baseline record count, the one the main job runs
// (examples/parallel_count.cpp).
using examples::count_newlines;

// fn(i) for each i < parts, each on a thread of its own; the sum of the
// answers.
template <class Fn>
inline std::uint64_t on_threads(std::uint64_t parts, Fn fn) {
  std::vector<std::uint64_t> counts(parts);
  std::vector<std::thread> threads;
  for (std::uint64_t i = 0; i < parts; ++i) {
    threads.emplace_back([&, i] { counts[i] = fn(i); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  std::uint64_t total = 0;
  for (const std::uint64_t c : counts) {
    total += c;
  }
  return total;
}

}  // namespace quarnel::bench
