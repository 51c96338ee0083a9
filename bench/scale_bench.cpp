// Planning cost must not grow with the file: 1024 partitions of a 1 GiB and
// of a 1 TiB sparse file (all zero bytes, delimiter 0, so every target sits
// just after a delimiter and stays) by path, with a sliding window and with
// positioned reads. Reports time and the peak resident memory one plan adds.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "quarnel_core.h"

namespace {

constexpr std::uint64_t kPartitions = 1024;
constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;

std::string sparse_path(std::uint64_t bytes) {
  // Made once per process; their cached zero pages are dropped at exit.
  struct Files {
    std::string gib = quarnel::bench::sparse_file("sparse-1g", quarnel::bench::kGiB);
    std::string tib = quarnel::bench::sparse_file("sparse-1t", quarnel::bench::kTiB);
    Files() = default;
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
    ~Files() {
      quarnel::bench::drop_cache(gib);
      quarnel::bench::drop_cache(tib);
    }
  };
  static const Files files;
  return bytes == quarnel::bench::kTiB ? files.tib : files.gib;
}

// The resident memory one plan adds at its peak, in KiB, measured by the
// plan_peak helper next to this program in a fresh process; -1 when that
// cannot be measured.
long plan_peak_kib(const std::string& path, std::int32_t mode) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    return -1;
  }
  self[n] = '\0';
  std::string helper(self);
  helper.erase(helper.rfind('/') + 1);  // keeps the directory and its '/', or nothing
  helper += "quarnel_plan_peak";
  const std::string command = "'" + helper + "' '" + path + "' " + std::to_string(mode) + " " +
                              std::to_string(kPartitions) + " " + std::to_string(kWindow);
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) {
    return -1;
  }
  long added = -1;
  if (std::fscanf(out, "%ld", &added) != 1) {
    added = -1;
  }
  return ::pclose(out) == 0 ? added : -1;
}

void run_scale(benchmark::State& state, std::int32_t mode, std::uint64_t bytes) {
  const std::string path = sparse_path(bytes);
  const std::uint8_t zero = 0;
  std::vector<ByteRange> ranges(kPartitions);
  std::uint64_t count = 0;
  // One plan outside the timing: its first reads of the holes fill the page
  // cache, which later plans find warm.
  if (mmap_engine_plan_partition_ranges(path.c_str(), kPartitions, &zero, 1, mode, kWindow,
                                        ranges.data(), ranges.size(), &count) != 0) {
    state.SkipWithError(mmap_engine_last_error());
    return;
  }
  for (auto _ : state) {
    const std::int32_t rc = mmap_engine_plan_partition_ranges(
        path.c_str(), kPartitions, &zero, 1, mode, kWindow, ranges.data(), ranges.size(), &count);
    benchmark::DoNotOptimize(rc);
  }
  const long peak = plan_peak_kib(path, mode);
  if (peak >= 0) {
    state.counters["plan_peak_rss_KiB"] = static_cast<double>(peak);
  } else {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["process_max_rss_KiB"] = static_cast<double>(usage.ru_maxrss);
  }
  state.counters["partitions"] = static_cast<double>(count);
}

// What the kernel alone charges for the reads these plans make: open,
// fstat, one positioned read of the byte before each of the 1023 targets,
// close.
void run_pread_floor(benchmark::State& state, std::uint64_t bytes) {
  const std::string path = sparse_path(bytes);
  __extension__ typedef unsigned __int128 u128;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      state.SkipWithError("cannot open the sparse file");
      return;
    }
    const auto len = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t byte = 0;
    for (std::uint64_t j = 1; j < kPartitions; ++j) {
      const auto target = static_cast<std::uint64_t>(static_cast<u128>(j) * len / kPartitions);
      benchmark::DoNotOptimize(::pread(fd, &byte, 1, static_cast<off_t>(target - 1)));
    }
    ::close(fd);
  }
}

void BM_Scale_floor_pread_1GiB(benchmark::State& s) { run_pread_floor(s, quarnel::bench::kGiB); }
void BM_Scale_floor_pread_1TiB(benchmark::State& s) { run_pread_floor(s, quarnel::bench::kTiB); }

void BM_Scale_mode1_windowed_1GiB(benchmark::State& s) {
  run_scale(s, MMAP_ENGINE_SOURCE_WINDOWED, quarnel::bench::kGiB);
}
void BM_Scale_mode1_windowed_1TiB(benchmark::State& s) {
  run_scale(s, MMAP_ENGINE_SOURCE_WINDOWED, quarnel::bench::kTiB);
}
void BM_Scale_mode2_pread_1GiB(benchmark::State& s) {
  run_scale(s, MMAP_ENGINE_SOURCE_PREAD, quarnel::bench::kGiB);
}
void BM_Scale_mode2_pread_1TiB(benchmark::State& s) {
  run_scale(s, MMAP_ENGINE_SOURCE_PREAD, quarnel::bench::kTiB);
}
BENCHMARK(BM_Scale_mode1_windowed_1GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_mode1_windowed_1TiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_mode2_pread_1GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_mode2_pread_1TiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_floor_pread_1GiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_floor_pread_1TiB)->Unit(benchmark::kMicrosecond);

}  // namespace
