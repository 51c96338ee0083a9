// Byte sources shared by several threads, below the C boundary: the windowed
// source's one window under concurrent reads, and concurrent plans over one
// source of each kind. Built also under ThreadSanitizer (scripts/test.sh).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"
#include "support/run_together.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::TempDir;

using quarnel::testing::expect_no_complaints;
using quarnel::testing::run_together;

// Records of uneven length, so that boundaries fall at varied offsets.
std::string uneven_records(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string text;
  while (text.size() < size) {
    text.append(1 + rng() % 300, static_cast<char>('a' + rng() % 26));
    text += ";\n";
  }
  text.resize(size);
  return text;
}

TEST(SharedSources, ThreadsReadingOneWindowedSourceGetTheFileBytes) {
  TempDir dir;
  const std::string contents = uneven_records(1500000, 1);
  const std::string path = dir.write("data.txt", contents);
  Result<WindowedMmapSource> opened = WindowedMmapSource::open(path, 65536);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const WindowedMmapSource& source = opened.value();
  const std::uint64_t size = contents.size();

  const auto complaints = run_together(6, [&](std::size_t t) {
    std::mt19937_64 rng(t + 100);
    std::string complaint;
    std::vector<std::uint8_t> buf;
    for (int i = 0; i < 300; ++i) {
      // Reads inside one window, across a window's edge, longer than a
      // window, and reaching past the end.
      const std::uint64_t offset = i % 10 == 0 ? size - 1 - rng() % 100 : rng() % size;
      buf.assign(1 + rng() % (i % 3 == 0 ? 200000 : 5000), 0);
      const Result<std::uint64_t> got = source.read_at(offset, buf);
      const std::uint64_t want = std::min<std::uint64_t>(buf.size(), size - offset);
      if (!got.ok()) {
        complaint += "read at " + std::to_string(offset) + ": " + got.error().to_string() + "; ";
      } else if (got.value() == 0 || got.value() > want ||
                 std::memcmp(buf.data(), contents.data() + offset, got.value()) != 0) {
        complaint += "read at " + std::to_string(offset) + " gave other bytes; ";
      }
    }
    return complaint;
  });
  expect_no_complaints(complaints);
}

TEST(SharedSources, ConcurrentPlansOverOneSourceOfEachKindMatchTheInMemoryScan) {
  TempDir dir;
  const std::string contents = uneven_records(900000, 2);
  const std::string path = dir.write("data.txt", contents);
  const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                           contents.size());
  const std::uint8_t delimiter[] = {';', '\n'};
  const std::uint64_t kRequests[] = {3, 17, 200};
  std::vector<std::vector<ByteRange>> expected;
  for (const std::uint64_t requested : kRequests) {
    expected.push_back(find_partition_boundaries_pattern(span, requested, delimiter));
  }

  Result<MmapSource> mapped = MmapSource::open(path);
  Result<WindowedMmapSource> windowed = WindowedMmapSource::open(path, 65536);
  Result<PreadSource> pread = PreadSource::open(path);
  ASSERT_TRUE(mapped.ok() && windowed.ok() && pread.ok());
  const std::pair<const char*, const ByteSource*> sources[] = {
      {"mmap", &mapped.value()}, {"windowed", &windowed.value()}, {"pread", &pread.value()}};

  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    const auto complaints = run_together(4, [&, source = source](std::size_t t) {
      std::string complaint;
      for (std::size_t round = 0; round < 6; ++round) {
        const std::size_t which = (t + round) % std::size(kRequests);
        // Small blocks make the windows grow and slide over many reads.
        const std::uint64_t block = std::uint64_t{4096} << ((t + round) % 5);
        const Result<std::vector<ByteRange>> planned =
            plan_partition_boundaries(*source, kRequests[which], delimiter, block);
        if (!planned.ok()) {
          complaint += planned.error().to_string() + "; ";
          continue;
        }
        const std::vector<ByteRange>& got = planned.value();
        const bool same = std::equal(
            got.begin(), got.end(), expected[which].begin(), expected[which].end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start == b.start && a.end == b.end; });
        if (!same) {
          complaint += "request " + std::to_string(kRequests[which]) + " differs; ";
        }
      }
      return complaint;
    });
    expect_no_complaints(complaints);
  }
}

}  // namespace
}  // namespace quarnel
