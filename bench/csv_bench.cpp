// CSV plans against the main job. On the 1 GiB sample CSV and on a dense
// worst case (every other byte special), a CSV plan of 64 partitions over the
// whole mapping, with 2 threads and with 1, is timed beside the main job's
// 2-thread record count of the same mapping (2 partitions, a thread counting
// each, as examples/parallel_count does it), and so is the quote-parity plan
// with 2 threads. The machine alone, with the vector and the portable
// classifier, on 64 MiB of each.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "csv/csv_machine.h"
#include "scanner/scanner.h"
#include "source/planner.h"

namespace {

using quarnel::bench::count_newlines;
using quarnel::bench::on_threads;

constexpr std::uint64_t kPartitions = 64;
constexpr std::uint64_t kThreads = 2;
constexpr std::uint64_t kMinPart = std::uint64_t{1} << 20;

class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      throw std::runtime_error("open " + path);
    }
    len_ = static_cast<std::size_t>(st.st_size);
    void* p = ::mmap(nullptr, len_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) {
      throw std::runtime_error("mmap " + path);
    }
    base_ = p;
    ptr_ = static_cast<const std::uint8_t*>(p);
  }
  ~Mapped() { ::munmap(base_, len_); }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  quarnel::ByteSpan span() const { return {ptr_, len_}; }

 private:
  void* base_ = nullptr;
  const std::uint8_t* ptr_ = nullptr;
  std::size_t len_ = 0;
};

// The main job on the mapping: 2 partitions, a thread counting each.
std::uint64_t count_job(quarnel::ByteSpan bytes) {
  const std::vector<ByteRange> ranges = quarnel::find_partition_boundaries(bytes, kThreads, '\n');
  return on_threads(ranges.size(), [&](std::uint64_t i) {
    return count_newlines(bytes.data() + ranges[i].start, ranges[i].end - ranges[i].start);
  });
}

// `"a","",""""⏎,"x⏎y",\r⏎` repeated to 1 GiB: nearly every byte is special.
const std::string& dense_1gib() {
  static const std::string path = [] {
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    std::string p = quarnel::bench::bench_dir() + "/dense-1g.csv";
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == kSize) {
      return p;
    }
    static constexpr char kUnit[] = "\"a\",\"\",\"\"\"\"\n,\"x\ny\",\r\n";
    std::string block;
    while (block.size() < (std::size_t{1} << 20)) {
      block += kUnit;
    }
    const std::string tmp = p + ".part";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      throw std::runtime_error("open " + tmp);
    }
    for (std::uint64_t written = 0; written < kSize;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), kSize - written));
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        throw std::runtime_error("write " + tmp);
      }
      written += n;
    }
    ::close(fd);
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
      throw std::runtime_error("rename " + tmp);
    }
    return p;
  }();
  return path;
}

const std::string& file_of(std::int64_t dense) {
  return dense == 0 ? quarnel::bench::lines_1gib() : dense_1gib();
}

// plan: 0 the CSV plan with 2 threads, 1 with 1 thread, 2 the quote-parity
// plan with 2 threads. Each iteration counts, then plans, so that both meet
// the same load on a shared machine; the counters give both and the ratio.
void BM_CsvVsCount(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  const int plan = static_cast<int>(state.range(1));
  quarnel::bench::warm(path);
  const Mapped mapped(path);
  const quarnel::CsvDialect dialect;
  const std::uint8_t newline = '\n';
  using Clock = std::chrono::steady_clock;
  double plan_seconds = 0;
  double count_seconds = 0;
  for (auto _ : state) {
    const Clock::time_point c0 = Clock::now();
    benchmark::DoNotOptimize(count_job(mapped.span()));
    const Clock::time_point c1 = Clock::now();
    if (plan == 2) {
      benchmark::DoNotOptimize(quarnel::find_quoted_partitions(
          mapped.span(), kPartitions, quarnel::ByteSpan(&newline, 1), '"', kThreads, kMinPart));
    } else {
      benchmark::DoNotOptimize(quarnel::find_csv_partitions(mapped.span(), kPartitions, dialect,
                                                            plan == 0 ? kThreads : 1, kMinPart));
    }
    const Clock::time_point p1 = Clock::now();
    const double p = std::chrono::duration<double>(p1 - c1).count();
    state.SetIterationTime(p);
    plan_seconds += p;
    count_seconds += std::chrono::duration<double>(c1 - c0).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plan_ms"] = plan_seconds / n * 1e3;
  state.counters["count_ms"] = count_seconds / n * 1e3;
  state.counters["plan_per_count"] = plan_seconds / count_seconds;
}
BENCHMARK(BM_CsvVsCount)
    ->ArgNames({"dense", "plan"})
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// portable: 1 the portable classifiers; table: 1 without the parity road,
// every block stepped through the table as before the road existed.
void BM_CsvScan(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  quarnel::bench::warm(path);
  const Mapped mapped(path);
  quarnel::CsvMachine machine{quarnel::CsvDialect{}};
  if (state.range(2) != 0) {
    machine.parity_road_ = false;
  }
  const quarnel::ByteSpan bytes = mapped.span().first(std::size_t{64} << 20);
  for (auto _ : state) {
    std::uint8_t s = quarnel::CsvMachine::kFileStart;
    benchmark::DoNotOptimize(state.range(1) == 0
                                 ? machine.scan(bytes, 0, s, quarnel::kNoRecordEnd)
                                 : machine.scan_portable(bytes, 0, s, quarnel::kNoRecordEnd));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_CsvScan)
    ->ArgNames({"dense", "portable", "table"})
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// One block's summary from every start state: the work of each thread of a
// threaded plan, against BM_CsvScan's one pass from one state.
void BM_CsvSummarize(benchmark::State& state) {
  const std::string& path = file_of(state.range(0));
  quarnel::bench::warm(path);
  const Mapped mapped(path);
  quarnel::CsvMachine machine{quarnel::CsvDialect{}};
  const quarnel::ByteSpan bytes = mapped.span().first(std::size_t{64} << 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarnel::summarize_csv_block(machine, bytes, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes.size()) * state.iterations());
}
BENCHMARK(BM_CsvSummarize)->ArgNames({"dense"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
