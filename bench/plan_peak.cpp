// plan_peak PATH MODE PARTITIONS WINDOW: plans PATH once through the C
// interface (delimiter byte 0) in a fresh process and prints the resident
// memory the plan added at its peak, in KiB, or -1 when the kernel does not
// let the peak be reset. Run by the scale benchmark: a fresh process shows the
// plan's own memory, where a long-running one may hand the plan memory that
// is resident already.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quarnel_core.h"

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::stol(line.substr(n + 1));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATH MODE PARTITIONS WINDOW\n", argv[0]);
    return 2;
  }
  const auto mode = static_cast<std::int32_t>(std::atoi(argv[2]));
  const std::uint64_t partitions = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t window = std::strtoull(argv[4], nullptr, 10);
  // Every block of 128 KiB or more (the plan's buffer) is a fresh mapping.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::vector<ByteRange> ranges(partitions);
  const std::uint8_t zero = 0;
  std::uint64_t count = 0;

  long added = -1;
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";  // resets the peak to the present resident size
  clear.flush();
  if (clear) {
    const long base = status_kib("VmRSS");
    if (mmap_engine_plan_partition_ranges(argv[1], partitions, &zero, 1, mode, window, ranges.data(),
                                          ranges.size(), &count) != 0) {
      std::fprintf(stderr, "%s\n", mmap_engine_last_error());
      return 1;
    }
    added = status_kib("VmHWM") - base;
  }
  std::printf("%ld\n", added);
  return 0;
}
