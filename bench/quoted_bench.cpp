// Quote-aware plans against the main job. On the 1 GiB sample CSV, a quoted
// plan of 64 partitions with 2 threads on each road is timed beside the
// library's own 2-thread record count of the same file through the same kind
// of reading, as examples/parallel_count does it: 2 partitions, each counted
// by a thread, through the handle's mapping (the handle and mode 0), through
// 1 MiB windows that each thread maps in turn (mode 1), or with positioned
// reads into a 128 KiB buffer per thread (mode 2).
// Warm, and cold: the file's pages dropped from the cache before each run.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "quarnel_core.h"

namespace {

using quarnel::bench::count_newlines;
using quarnel::bench::on_threads;

constexpr std::uint64_t kPartitions = 64;
constexpr std::uint32_t kThreads = 2;
constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
constexpr std::size_t kReadBuffer = std::size_t{128} << 10;
const std::uint8_t kNewline = '\n';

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

// The same through windows: plan 2 ranges in mode 1, and each thread maps
// 1 MiB windows of its range in turn, as a host reading that way would.
std::uint64_t count_by_windows(const std::string& path) {
  ByteRange ranges[kThreads];
  std::uint64_t parts = 0;
  if (mmap_engine_plan_partition_ranges(path.c_str(), kThreads, &kNewline, 1,
                                        MMAP_ENGINE_SOURCE_WINDOWED, kWindow, ranges, kThreads,
                                        &parts) != 0) {
    throw std::runtime_error("plan failed");
  }
  return on_threads(parts, [&](std::uint64_t i) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t n = 0;
    for (std::uint64_t at = ranges[i].start; at < ranges[i].end;) {
      const std::uint64_t base = at & ~(std::uint64_t{65535});
      const std::uint64_t len = std::min(kWindow, ranges[i].end - base);
      void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
      if (p == MAP_FAILED) {
        break;
      }
      n += count_newlines(static_cast<const std::uint8_t*>(p) + (at - base), len - (at - base));
      ::munmap(p, len);
      at = base + len;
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

// road: 0 handle, 1 mode 0, 2 mode 1, 3 mode 2; cold: the file's pages are
// dropped before the count and again before the plan. Each iteration counts,
// then plans, so that both meet the same machine (a shared machine's load
// changes from second to second). Reports the plan's time; the counters give
// both and their ratio.
void BM_QuotedVsCount(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  const auto road = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  using Clock = std::chrono::steady_clock;
  if (!cold) {
    quarnel::bench::warm(path);
  }
  double plan_seconds = 0;
  double count_seconds = 0;
  for (auto _ : state) {
    if (cold) {
      quarnel::bench::drop_cache(path);
    }
    const Clock::time_point c0 = Clock::now();
    benchmark::DoNotOptimize(road <= 1   ? count_by_handle(path)
                             : road == 2 ? count_by_windows(path)
                                         : count_by_pread(path));
    const Clock::time_point c1 = Clock::now();
    if (cold) {
      quarnel::bench::drop_cache(path);
    }
    const Clock::time_point p0 = Clock::now();
    benchmark::DoNotOptimize(road == 0 ? quoted_by_handle(path) : quoted_by_path(path, road - 1));
    const Clock::time_point p1 = Clock::now();
    const double plan = std::chrono::duration<double>(p1 - p0).count();
    state.SetIterationTime(plan);
    plan_seconds += plan;
    count_seconds += std::chrono::duration<double>(c1 - c0).count();
  }
  if (cold) {
    quarnel::bench::warm(path);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = plan_seconds / n * 1e3;
  state.counters["count_ms"] = count_seconds / n * 1e3;
  state.counters["plan_per_count"] = plan_seconds / count_seconds;
}
BENCHMARK(BM_QuotedVsCount)
    ->ArgNames({"road", "cold"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
