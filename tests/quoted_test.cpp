// Quote-aware partitions below the C boundary: the vector quote count against
// the plain loop, the record-end search and the partitions of every way of
// reading, in memory and streaming, with 0 to 3 threads, against a plain
// byte-by-byte reference of the rule.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/planner.h"
#include "support/quoted_reference.h"
#include "support/string_source.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::bytes;
using testing::csv_like;
using testing::pairs;
using testing::QuotedRanges;
using testing::reference_quoted_partitions;
using testing::StringSource;

// Tests the quote-aware code from the bottom up: first the byte count, then the search for a
// record end given the quote parity at its start, then whole partitions in memory and through
// sources. Random inputs are compared with a slow reference, and a few hand-worked cases check
// that reference itself. The remaining tests cover refused delimiters, requests that need no
// reading, and failed reads. The generators have fixed seeds, and a test shares one generator
// across its loops, so adding or removing a draw changes the inputs that follow.
constexpr std::uint64_t kMiB = 1048576;

TEST(CountByte, VectorAndPortableCountsAgreeAtEveryLengthAndAlignment) {
  std::mt19937_64 rng(3);
  // The extra 64 bytes leave room for the shifted spans: the longest, 4097 bytes at offset 35,
  // ends at 4132 of 4160.
  std::vector<std::uint8_t> block(4096 + 64);
  for (std::uint8_t& b : block) {
    b = static_cast<std::uint8_t>(rng() % 4 == 0 ? '"' : rng());
  }
  // Lengths across the 16- and 32-byte steps and the 255-step fold.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 130; ++n) {
    lengths.push_back(n);
  }
  // An 8-bit counter can take 255 steps before it wraps, which is 4080 bytes at 16 per step. The
  // lengths sit just below, on and just past that limit.
  constexpr std::size_t kFold = std::size_t{255} * 16;
  for (const std::size_t n : {kFold - 1, kFold, kFold + 17, std::size_t{4096}}) {
    lengths.push_back(n);
  }
  for (const std::size_t n : lengths) {
    for (std::size_t offset = 0; offset < 40; offset += 7) {
      const ByteSpan span(block.data() + offset, n);
      for (const std::uint8_t byte : {std::uint8_t{'"'}, std::uint8_t{0}, std::uint8_t{0xFF}}) {
        const auto naive = static_cast<std::uint64_t>(std::count(span.begin(), span.end(), byte));
        ASSERT_EQ(count_byte_in_slice(span, byte), naive) << n << " at " << offset;
        ASSERT_EQ(count_byte_in_slice_portable(span, byte), naive) << n << " at " << offset;
      }
    }
  }
  // All bytes equal: every 8-bit counter reaches 255 before the fold.
  const std::vector<std::uint8_t> all(255 * 32 * 3 + 5, '"');
  EXPECT_EQ(count_byte_in_slice(ByteSpan(all), '"'), all.size());
}

TEST(FindQuotedRecordEnd, MatchesAPlainSearchOnRandomSpans) {
  std::mt19937_64 rng(4);
  for (int round = 0; round < 20000; ++round) {
    // "aab" makes the search go back after a partial match: in "aaab" it starts at 1, not at 0.
    const std::string delimiter = std::vector<std::string>{"\n", "\r\n", "ab", "aab"}[rng() % 4];
    std::string s(rng() % 40, 'x');
    for (char& c : s) {
      c = "\"\nab\rx"[rng() % 6];
    }
    // Whether the span starts inside quotes, as happens when a search begins in the middle of a
    // file.
    const bool odd = rng() % 2 == 0;
    std::optional<std::uint64_t> expected;
    bool parity = odd;
    // Written as a sum because s.size() - delimiter.size() would wrap around for a span shorter
    // than the delimiter.
    for (std::uint64_t i = 0; i + delimiter.size() <= s.size(); ++i) {
      // Parity is that of the quotes before i, so it is tested before s[i] is counted. In
      // "\"\n\"\n" with even parity at the start, the newline at 1 is quoted and the result is 3:
      // where the delimiter starts, not where the next record does.
      if (!parity && s.compare(i, delimiter.size(), delimiter) == 0) {
        expected = i;
        break;
      }
      parity = parity != (s[i] == '"');
    }
    ASSERT_EQ(find_quoted_record_end(bytes(s), bytes(delimiter), '"', odd), expected)
        << "'" << s << "' odd " << odd;
  }
}

struct Shape {
  const char* name;
  std::string delimiter;
  char quote;
  double stray;
};

// The delimiter "\n\n" can overlap itself: in three newlines it fits at 0 and at 1, so the ways of
// reading must agree on which match counts.
const Shape kShapes[] = {
    {"newline", "\n", '"', 0.0},
    {"crlf", "\r\n", '"', 0.0},
    {"newline, stray quotes", "\n", '"', 0.01},
    {"multi-byte", "|;\n", '\'', 0.001},
    {"self-overlapping", "\n\n", '"', 0.0},
};

// Every way of reading gives the reference's partitions, whatever the thread
// count: in memory, and through sources with short reads and small blocks,
// so that windows, parts and grid points fall on quotes and on delimiters.
TEST(QuotedPartitions, MatchTheReferenceInMemoryAndStreamingWithAnyThreadCount) {
  std::mt19937_64 rng(12);
  for (const Shape& shape : kShapes) {
    for (int round = 0; round < 40; ++round) {
      const std::string contents =
          csv_like(rng, rng() % 3000, shape.delimiter, shape.quote, shape.stray);
      // Besides small requests, one is larger than the file has bytes, and one is the largest
      // 64-bit value, where multiplying by the file size would overflow and a loop over every
      // partition would not finish.
      const std::uint64_t requests[] = {
          0, 1, 2, 3, 1 + rng() % 64, contents.size() + 1 + rng() % 5, ~std::uint64_t{0}};
      for (const std::uint64_t requested : requests) {
        const QuotedRanges expected =
            reference_quoted_partitions(contents, requested, shape.delimiter, shape.quote);
        for (const std::uint64_t threads : {0, 1, 2, 3}) {
          SCOPED_TRACE(::testing::Message()
                       << shape.name << ", round " << round << ", size " << contents.size()
                       << ", request " << requested << ", threads " << threads);
          // At least 1 and at most 64 bytes, so that even these files of up to about 3000 bytes
          // are split among threads.
          const std::uint64_t min_part = 1 + rng() % 64;
          ASSERT_EQ(
              pairs(find_quoted_partitions(bytes(contents), requested, bytes(shape.delimiter),
                                           static_cast<std::uint8_t>(shape.quote), threads, min_part)),
              expected);
          const StringSource source(contents, 1 + rng() % 100);
          // Blocks of 1 and 2 bytes are shorter than the delimiter "|;\n", so a match has to be
          // carried across blocks; 1 MiB takes the whole file at once.
          const std::uint64_t block = std::vector<std::uint64_t>{1, 2, 7, 64, kMiB}[rng() % 5];
          Result<std::vector<ByteRange>> planned =
              plan_quoted_partitions(source, requested, bytes(shape.delimiter),
                                     static_cast<std::uint8_t>(shape.quote), threads, block, min_part);
          ASSERT_TRUE(planned.ok()) << planned.error().to_string();
          ASSERT_EQ(pairs(planned.value()), expected) << "block " << block;
        }
      }
    }
  }
}

// With the quote byte absent, the quote-aware rule is the plain rule.
TEST(QuotedPartitions, WithoutQuotesEqualThePlainPartitions) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::string contents(rng() % 2000, 'x');
    for (char& c : contents) {
      // The set leaves out the quote byte, so parity stays even and each delimiter counts.
      c = "ab\n\r,"[rng() % 5];
    }
    for (const std::string delimiter : {"\n", "\r\n", "ab"}) {
      const std::uint64_t requested = rng() % 100;
      ASSERT_EQ(pairs(find_quoted_partitions(bytes(contents), requested, bytes(delimiter), '"', 2, 1)),
                pairs(find_partition_boundaries_pattern(bytes(contents), requested, bytes(delimiter))));
    }
  }
}

TEST(QuotedPartitions, KeepQuotedDelimitersInsideTheirRecord) {
  struct Case {
    const char* name;
    std::string contents;
    std::uint64_t requested;
    QuotedRanges expected;
  };
  // Target i is i * size / requested, rounded down. In the first case 6 of 12 is inside the quotes
  // and moves past the newline at 7, to 8. In the third, 3 of 6 already follows a record end and
  // stays. In the last, the targets are 2, 4, 6 and 8: 2 stays, and the quote opened there never
  // closes, so the others find no end.
  const Case cases[] = {
      {"quoted newline at the target", "1,\"a\nb\"\n2,c\n", 2, {{0, 8}, {8, 12}}},
      {"escaped quotes keep parity", "\"x\"\"\n\"\"y\"\nz,w\n", 2, {{0, 10}, {10, 14}}},
      {"target right after a record end stays", "ab\ncd\n", 2, {{0, 3}, {3, 6}}},
      {"target after a quoted delimiter moves", "\"a\n\"\nbb\n", 3, {{0, 5}, {5, 8}}},
      {"stray quote: the rest is one range", "a\n\"b\nc\nd\ne\n", 5, {{0, 2}, {2, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is checked against the hand-worked ranges too, since the random tests rely on
    // it.
    EXPECT_EQ(reference_quoted_partitions(c.contents, c.requested, "\n", '"'), c.expected);
    for (const std::uint64_t threads : {1, 3}) {
      EXPECT_EQ(
          pairs(find_quoted_partitions(bytes(c.contents), c.requested, bytes("\n"), '"', threads, 1)),
          c.expected);
    }
  }
}

TEST(QuotedPartitions, RefuseAnEmptyDelimiterOrOneHoldingTheQuote) {
  const StringSource source("a\nb\n");
  for (const std::string_view delimiter : {std::string_view(), std::string_view("\"\n")}) {
    // At this level a bad delimiter is a broken precondition and throws, even from the planner,
    // which reports read errors through its Result.
    EXPECT_THROW(find_quoted_partitions(bytes("a\n"), 2, bytes(delimiter), '"', 1, 1), InternalError);
    EXPECT_THROW((void)plan_quoted_partitions(source, 2, bytes(delimiter), '"', 1, kMiB, 1),
                 InternalError);
  }
  // No reads means that the delimiter was refused before the source was touched.
  EXPECT_EQ(source.reads(), 0u);
}

TEST(QuotedPartitions, TrivialRequestsReadNothing) {
  const StringSource source(std::string(5000, 'x'));
  for (const std::uint64_t requested : {0, 1}) {
    for (const std::uint64_t threads : {0, 3}) {
      Result<std::vector<ByteRange>> planned =
          plan_quoted_partitions(source, requested, bytes("\n"), '"', threads, kMiB, 1);
      ASSERT_TRUE(planned.ok());
      // A request of 0 gives no range and 1 gives the whole file, both known from the size alone.
      EXPECT_EQ(pairs(planned.value()), (requested == 0 ? QuotedRanges{} : QuotedRanges{{0, 5000}}));
    }
  }
  EXPECT_EQ(source.reads(), 0u);
}

// Each read fails in turn, on the calling thread or on a counting thread: the
// plan ends with that error, and every thread is joined first.
TEST(QuotedPartitions, AFailedReadEndsThePlanWithItsError) {
  std::mt19937_64 rng(8);
  const std::string contents = csv_like(rng, 20000, "\n", '"');
  for (const std::uint64_t threads : {1, 3}) {
    // A run without failures counts the reads, which sets how many failures to try. The loop
    // relies on a plan making the same number of reads each time, whichever thread makes them.
    const std::uint64_t reads = [&] {
      const StringSource counting(contents, 997);
      EXPECT_TRUE(plan_quoted_partitions(counting, 16, bytes("\n"), '"', threads, 4096, 1).ok());
      return counting.reads();
    }();
    // Guards against a loop that would pass because it had next to nothing to do.
    ASSERT_GT(reads, 3u);
    for (std::uint64_t fail_at = 1; fail_at <= reads; ++fail_at) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << ", failing read " << fail_at);
      const StringSource failing(contents, 997, fail_at);
      Result<std::vector<ByteRange>> planned =
          plan_quoted_partitions(failing, 16, bytes("\n"), '"', threads, 4096, 1);
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error().os_code(), EIO);
    }
  }
}

// The real sources, with threads: each part of a whole mapping is counted in
// place, each part of the others through reads of its own.
TEST(QuotedPartitions, RealSourcesMatchTheReference) {
  testing::TempDir dir;
  std::mt19937_64 rng(21);
  // Size 0 matters because mmap refuses a length of 0. 70000 is just over one window of 65536, and
  // 600000 needs ten.
  for (const std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{600000}}) {
    const std::string contents = csv_like(rng, size, "\r\n", '"', 0.0);
    const std::string path = dir.write("f" + std::to_string(size), contents);
    // The same three sources serve all twelve plans for a size, so a plan must not depend on what
    // an earlier one left in its source.
    std::vector<std::unique_ptr<ByteSource>> sources;
    sources.push_back(std::make_unique<MmapSource>(MmapSource::open(path).value()));
    sources.push_back(
        std::make_unique<WindowedMmapSource>(WindowedMmapSource::open(path, 65536).value()));
    sources.push_back(std::make_unique<PreadSource>(PreadSource::open(path).value()));
    for (const std::uint64_t requested : {2, 7, 64, 5000}) {
      const QuotedRanges expected = reference_quoted_partitions(contents, requested, "\r\n", '"');
      for (const auto& source : sources) {
        for (const std::uint64_t threads : {0, 2, 3}) {
          SCOPED_TRACE(::testing::Message()
                       << "size " << size << ", request " << requested << ", threads " << threads);
          Result<std::vector<ByteRange>> planned =
              plan_quoted_partitions(*source, requested, bytes("\r\n"), '"', threads, kMiB, 4096);
          ASSERT_TRUE(planned.ok()) << planned.error().to_string();
          EXPECT_EQ(pairs(planned.value()), expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
