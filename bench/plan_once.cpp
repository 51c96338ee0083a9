// plan_once [REPS]: a quote-aware plan of the 1 GiB sample (64 partitions,
// mode 2, 2 threads, warm) through the C++ face as it plans now, one call of
// mmap_engine_plan_path, beside the protocol it replaced: the count first
// (no buffer), then the plan again into a buffer of that count. Also the
// floor: one buffer call with room for 64 ranges. Alternates the three in
// each repetition and prints one tab-separated line per repetition, in
// milliseconds: "cpp" count-then-plan, plan object, one buffer call.
// `plan_once --path` prints the sample's path (made when missing).
// bench/plan_once.py runs it beside the Python planners.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench_files.h"
#include "quarnel_core.hpp"

namespace {

constexpr std::uint64_t kPartitions = 64;
constexpr std::uint32_t kThreads = 2;
const std::uint8_t kNewline = '\n';

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "plan_once: %s: %s\n", what, mmap_engine_last_error());
  std::exit(1);
}

std::int32_t quoted_call(const std::string& path, ByteRange* out, std::uint64_t capacity,
                         std::uint64_t* count) {
  return mmap_engine_plan_partition_ranges_quoted(path.c_str(), kPartitions, &kNewline, 1, '"',
                                                  MMAP_ENGINE_SOURCE_PREAD, 0, kThreads, out, capacity,
                                                  count);
}

// What quarnel::plan_quoted did before plans were objects.
std::vector<ByteRange> count_then_plan(const std::string& path) {
  std::uint64_t count = 0;
  if (quoted_call(path, nullptr, 0, &count) == -1) {
    fail("count");
  }
  std::vector<ByteRange> ranges(count);
  if (quoted_call(path, ranges.data(), ranges.size(), &count) != 0) {
    fail("plan");
  }
  return ranges;
}

std::vector<ByteRange> one_buffer_call(const std::string& path) {
  std::vector<ByteRange> ranges(kPartitions);
  std::uint64_t count = 0;
  if (quoted_call(path, ranges.data(), ranges.size(), &count) != 0) {
    fail("plan");
  }
  ranges.resize(count);
  return ranges;
}

template <class F>
double milliseconds(F&& plan, std::size_t& count) {
  const auto start = std::chrono::steady_clock::now();
  count = plan().size();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string& path = quarnel::bench::lines_1gib();
    if (argc > 1 && std::strcmp(argv[1], "--path") == 0) {
      std::printf("%s\n", path.c_str());
      return 0;
    }
    const int reps = argc > 1 ? std::atoi(argv[1]) : 7;
    for (int rep = 0; rep < reps; ++rep) {
      std::size_t old_count = 0;
      std::size_t new_count = 0;
      std::size_t floor_count = 0;
      const double old_ms = milliseconds([&] { return count_then_plan(path); }, old_count);
      const double new_ms = milliseconds(
          [&] {
            return quarnel::plan_quoted(path, kPartitions, "\n", '"', quarnel::SourceMode::Pread,
                                        kThreads);
          },
          new_count);
      const double floor_ms = milliseconds([&] { return one_buffer_call(path); }, floor_count);
      if (old_count != new_count || new_count != floor_count) {
        std::fprintf(stderr, "plan_once: the plans differ in size\n");
        return 1;
      }
      std::printf("cpp\t%.2f\t%.2f\t%.2f\n", old_ms, new_ms, floor_ms);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "plan_once: %s\n", e.what());
    return 1;
  }
  return 0;
}
