// The path road: the same plan of 64 balanced partitions of a warm 1 GiB file
// of ~100-byte records, with the file opened as each of the three byte
// sources, as mmap_engine_plan_partition_ranges does (block of 1 MiB). A
// counting wrapper around the real source reports what the plan reads with
// read_at; the mapped sources lend their own readers' views through it, as
// they do on the path road, and read nothing that way.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "source/byte_source.h"
#include "source/planner.h"

namespace {

using quarnel::ByteSource;

constexpr std::uint64_t kBlock = std::uint64_t{1} << 20;
constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;
constexpr std::uint64_t kPartitions = 64;
constexpr std::uint8_t kNewline = '\n';

class CountingSource final : public ByteSource {
 public:
  CountingSource(const ByteSource& inner, bool lends) : inner_(inner), lends_(lends) {}

  std::uint64_t len() const override { return inner_.len(); }
  quarnel::Result<std::uint64_t> read_at(std::uint64_t offset,
                                         std::span<std::uint8_t> buf) const override {
    quarnel::Result<std::uint64_t> got = inner_.read_at(offset, buf);
    if (got) {
      bytes_ += got.value();
    }
    ++reads_;
    return got;
  }
  std::optional<std::span<const std::uint8_t>> as_slice() const override { return inner_.as_slice(); }
  std::unique_ptr<quarnel::ViewReader> reader(const quarnel::ReadPlan& plan) const override {
    return lends_ ? inner_.reader(plan) : ByteSource::reader(plan);
  }

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t reads() const { return reads_; }

 private:
  const ByteSource& inner_;
  bool lends_;
  mutable std::uint64_t bytes_ = 0;
  mutable std::uint64_t reads_ = 0;
};

std::vector<ByteRange> plan(const ByteSource& source) {
  auto ranges = quarnel::plan_partition_boundaries(source, kPartitions, std::span(&kNewline, 1), kBlock);
  if (!ranges) {
    throw std::runtime_error(ranges.error().to_string());
  }
  return std::move(ranges).value();
}

// The least any plan must look at: the byte before each target it weighs,
// and the stretch from the target to the end of the delimiter after it.
std::uint64_t bytes_needed(const std::vector<ByteRange>& ranges, std::uint64_t total) {
  std::uint64_t needed = 0;
  std::uint64_t last = 0;
  const std::uint64_t count = std::min(kPartitions, total);
  for (std::uint64_t j = 1; j < count; ++j) {
    const std::uint64_t target = j * total / count;  // no overflow below 2^57 bytes
    if (target <= last) continue;
    const auto next = std::lower_bound(ranges.begin(), ranges.end(), target,
                                       [](const ByteRange& r, std::uint64_t t) { return r.end < t; });
    const std::uint64_t boundary = next == ranges.end() ? total : next->end;
    needed += 1 + (boundary - target);
    last = boundary;
  }
  return needed;
}

template <class Open>
void run_path_road(benchmark::State& state, bool lends, Open open) {
  const std::string& path = quarnel::bench::lines_1gib();
  std::uint64_t bytes = 0;
  std::uint64_t reads = 0;
  std::uint64_t partitions = 0;
  std::uint64_t needed = 0;
  for (auto _ : state) {
    auto source = open(path);
    if (!source) {
      state.SkipWithError(source.error().to_string().c_str());
      return;
    }
    const CountingSource counted(source.value(), lends);
    const std::vector<ByteRange> ranges = plan(counted);
    benchmark::DoNotOptimize(ranges.data());
    bytes = counted.bytes();
    reads = counted.reads();
    partitions = ranges.size();
    needed = bytes_needed(ranges, source.value().len());
  }
  // Per plan; every plan reads the same.
  state.counters["bytes_read"] = static_cast<double>(bytes);
  state.counters["reads"] = static_cast<double>(reads);
  state.counters["bytes_needed"] = static_cast<double>(needed);
  state.counters["read_limit"] = static_cast<double>(kPartitions * (1 + 4096));
  state.counters["partitions"] = static_cast<double>(partitions);
}

void BM_PathRoad_mode0_mmap(benchmark::State& state) {
  run_path_road(state, true, [](const std::string& p) { return quarnel::MmapSource::open(p); });
}
BENCHMARK(BM_PathRoad_mode0_mmap)->Unit(benchmark::kMicrosecond);

void BM_PathRoad_mode1_windowed(benchmark::State& state) {
  run_path_road(state, true,
                [](const std::string& p) { return quarnel::WindowedMmapSource::open(p, kWindow); });
}
BENCHMARK(BM_PathRoad_mode1_windowed)->Unit(benchmark::kMicrosecond);

void BM_PathRoad_mode2_pread(benchmark::State& state) {
  run_path_road(state, false, [](const std::string& p) { return quarnel::PreadSource::open(p); });
}
BENCHMARK(BM_PathRoad_mode2_pread)->Unit(benchmark::kMicrosecond);

}  // namespace
