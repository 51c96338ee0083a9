// Quote-aware plans against the main job. On the 1 GiB sample CSV, a quoted
// plan of 64 partitions with 2 threads on each road is timed beside the
// library's own 2-thread record count of the same file through the same kind
// of reading, as examples/parallel_count does it: 2 partitions, each counted
// by a thread, through the handle's mapping (the handle and the mapped modes
// 0 and 1) or with positioned reads into a 128 KiB buffer per thread (mode 2).
// Warm, and cold: the file's pages dropped from the cache before each run.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "quarnel_core.h"

namespace {

constexpr std::uint64_t kPartitions = 64;
constexpr std::uint32_t kThreads = 2;
constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
constexpr std::size_t kReadBuffer = std::size_t{128} << 10;
const std::uint8_t kNewline = '\n';

// Newlines in [p, p + n), with byte counters that compilers vectorise.
std::uint64_t count_newlines(const std::uint8_t* p, std::size_t n) {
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

template <class Fn>
std::uint64_t on_threads(std::uint64_t parts, Fn fn) {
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

// The main job through the mapping: open, 2 partitions, a thread per chunk.
std::uint64_t count_by_handle(const std::string& path) {
  CEngineHandle* h = mmap_engine_open(path.c_str());
  if (h == nullptr) {
    throw std::runtime_error(mmap_engine_last_error());
  }
  const std::uint64_t parts = mmap_engine_partition_records(h, kThreads, '\n');
  const std::uint64_t n = on_threads(parts, [&](std::uint64_t i) {
    ChunkRef c{};
    mmap_engine_get_chunk(h, i, &c);
    return count_newlines(c.ptr, c.len);
  });
  mmap_engine_free(h);
  return n;
}

// The main job with positioned reads: plan 2 ranges, a thread per range.
std::uint64_t count_by_pread(const std::string& path) {
  ByteRange ranges[kThreads];
  std::uint64_t parts = 0;
  if (mmap_engine_plan_partition_ranges(path.c_str(), kThreads, &kNewline, 1, MMAP_ENGINE_SOURCE_PREAD,
                                        0, ranges, kThreads, &parts) != 0) {
    throw std::runtime_error("plan failed");
  }
  return on_threads(parts, [&](std::uint64_t i) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::uint8_t> buf(kReadBuffer);
    std::uint64_t n = 0;
    for (std::uint64_t at = ranges[i].start; at < ranges[i].end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, ranges[i].end - at));
      const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
      if (got <= 0) {
        break;
      }
      n += count_newlines(buf.data(), static_cast<std::size_t>(got));
      at += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
    return n;
  });
}

std::uint64_t quoted_by_handle(const std::string& path) {
  CEngineHandle* h = mmap_engine_open(path.c_str());
  if (h == nullptr) {
    throw std::runtime_error(mmap_engine_last_error());
  }
  const std::uint64_t n =
      mmap_engine_partition_records_quoted(h, kPartitions, &kNewline, 1, '"', kThreads);
  mmap_engine_free(h);
  return n;
}

std::uint64_t quoted_by_path(const std::string& path, std::int32_t mode) {
  ByteRange ranges[kPartitions];
  std::uint64_t n = 0;
  if (mmap_engine_plan_partition_ranges_quoted(path.c_str(), kPartitions, &kNewline, 1, '"', mode,
                                               kWindow, kThreads, ranges, kPartitions, &n) != 0) {
    throw std::runtime_error(mmap_engine_last_error());
  }
  return n;
}

// road: 0 handle, 1 mode 0, 2 mode 1, 3 mode 2. cold: drop the pages first.
void BM_Quoted(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  const auto road = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      quarnel::bench::drop_cache(path);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(road == 0 ? quoted_by_handle(path) : quoted_by_path(path, road - 1));
  }
  if (cold) {
    quarnel::bench::warm(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_Quoted)
    ->ArgNames({"road", "cold"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// way: 0 through the mapping, 1 positioned reads.
void BM_MainJobCount(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  const bool by_pread = state.range(0) != 0;
  const bool cold = state.range(1) != 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      quarnel::bench::drop_cache(path);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(by_pread ? count_by_pread(path) : count_by_handle(path));
  }
  if (cold) {
    quarnel::bench::warm(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (std::int64_t{1} << 30));
}
BENCHMARK(BM_MainJobCount)
    ->ArgNames({"pread", "cold"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
