// The handle road through the C interface, against what the kernel alone
// costs for the same work, and size-driven chunks against a memchr loop.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "quarnel_core.h"

namespace {

constexpr std::uint64_t kPartitions = 64;

// open, 64 balanced partitions, free, on a warm 1 GiB file.
void BM_HandleRoad(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  std::uint64_t parts = 0;
  for (auto _ : state) {
    CEngineHandle* h = mmap_engine_open(path.c_str());
    if (h == nullptr) {
      state.SkipWithError(mmap_engine_last_error());
      return;
    }
    parts = mmap_engine_partition_records(h, kPartitions, '\n');
    mmap_engine_free(h);
  }
  state.counters["partitions"] = static_cast<double>(parts);
}
BENCHMARK(BM_HandleRoad)->Unit(benchmark::kMicrosecond);

// The floor: open, map the whole file, read single bytes, unmap, close; no
// plan can cost less. Page faults dominate: about 2.5 us each here.
//
// `per_target` bytes are read at each of the 64 fractions j/64 of the file
// (j = 0..63): 1 reads the byte at each fraction, 64 pages in all; 2 also reads
// the byte before it, which a plan must look at to know whether a record ends
// there. On a 1 GiB file the fractions fall on page starts, so that byte lies
// on the page before and the plan needs two pages per target.
void handle_floor(benchmark::State& state, int per_target) {
  const std::string& path = quarnel::bench::lines_1gib();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const auto len = static_cast<std::uint64_t>(end);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (fd < 0 || end <= 0 || map == MAP_FAILED) {
      state.SkipWithError("cannot map the bench file");
      return;
    }
    const auto* bytes = static_cast<const volatile std::uint8_t*>(map);
    std::uint8_t sum = 0;
    for (std::uint64_t j = 0; j < kPartitions; ++j) {
      const std::uint64_t target = j * len / kPartitions;
      sum = static_cast<std::uint8_t>(sum + bytes[target]);
      if (per_target == 2 && target > 0) {
        sum = static_cast<std::uint8_t>(sum + bytes[target - 1]);
      }
    }
    benchmark::DoNotOptimize(sum);
    ::munmap(map, len);
    ::close(fd);
  }
}

void BM_HandleFloor_64pages(benchmark::State& state) { handle_floor(state, 1); }
BENCHMARK(BM_HandleFloor_64pages)->Unit(benchmark::kMicrosecond);

void BM_HandleFloor_planpages(benchmark::State& state) { handle_floor(state, 2); }
BENCHMARK(BM_HandleFloor_planpages)->Unit(benchmark::kMicrosecond);

// Size-driven chunks of at least 64 bytes over 1 GiB of ~100-byte records:
// nearly every byte is searched. The handle stays open, so its pages are
// mapped after the first run and the scan itself is measured.
void BM_Chunks64_quarnel(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  CEngineHandle* h = mmap_engine_open(path.c_str());
  if (h == nullptr) {
    state.SkipWithError(mmap_engine_last_error());
    return;
  }
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    chunks = mmap_engine_scan_chunks(h, 64);
    benchmark::DoNotOptimize(chunks);
  }
  mmap_engine_free(h);
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * quarnel::bench::kGiB));
}
BENCHMARK(BM_Chunks64_quarnel)->Unit(benchmark::kMillisecond);

// The same cuts with memchr, into a vector of ranges as the handle keeps.
std::vector<ByteRange> memchr_chunks(const std::uint8_t* data, std::uint64_t len, std::uint64_t size) {
  std::vector<ByteRange> out;
  std::uint64_t start = 0;
  while (start < len) {
    std::uint64_t end = len;
    if (len - start > size) {
      const void* nl = std::memchr(data + start + size, '\n', len - start - size);
      if (nl != nullptr) {
        end = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nl) - data) + 1;
      }
    }
    out.push_back(ByteRange{start, end});
    start = end;
  }
  return out;
}

void BM_Chunks64_memchr(benchmark::State& state) {
  const std::string& path = quarnel::bench::lines_1gib();
  const int fd = ::open(path.c_str(), O_RDONLY);
  const std::uint64_t len = quarnel::bench::kGiB;
  void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    state.SkipWithError("cannot map the bench file");
    return;
  }
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    const std::vector<ByteRange> ranges = memchr_chunks(static_cast<const std::uint8_t*>(map), len, 64);
    chunks = ranges.size();
    benchmark::DoNotOptimize(ranges.data());
  }
  ::munmap(map, len);
  ::close(fd);
  state.counters["chunks"] = static_cast<double>(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * quarnel::bench::kGiB));
}
BENCHMARK(BM_Chunks64_memchr)->Unit(benchmark::kMillisecond);

}  // namespace
