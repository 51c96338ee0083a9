// The quote-aware exports through the shared library, as a host calls them:
// argument checks in the unquoted exports' order with the quote check last,
// every road and mode against a plain reference with 0 to 3 threads, the -2
// protocol, allocation failures, and nothing left open or mapped.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/fail_allocation.h"
#include "support/nothing_leaks.h"
#include "support/plan_call.h"
#include "support/quoted_reference.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::csv_like;
using quarnel::testing::FailAllocation;
using quarnel::testing::kUntouchedCount;
using quarnel::testing::kUntouchedRange;
using quarnel::testing::last_error_text;
using quarnel::testing::NothingLeaks;
using quarnel::testing::reference_quoted_partitions;
using quarnel::testing::TempDir;
using Call = quarnel::testing::PlanCall;
using Ranges = quarnel::testing::QuotedRanges;

// Checks the quote-aware C exports by their status codes, counts, output buffers and last-error
// text. Two helpers turn one Args into the quoted and the unquoted planning call, so a table of
// bad arguments can be held against both. run_quoted reduces the handle road and the three
// file-planning modes to one list of offsets, which is compared with a plain reference. The fault
// test repeats a call with a different allocation failing each time, until a run passes with no
// failure. Error text belongs to the latest call, so it is read before a further export is called.
constexpr const char* kHoldsQuote = "delimiter must not contain the quote byte";
// The smallest window the exports take: the case below that asks for 4096 is refused with a text
// naming 64 KiB as the least.
constexpr std::uint64_t kWindow = 65536;

// Borrows the bytes without copying, so the text behind the view must outlive the call. The length
// is lost here and has to be passed separately.
const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Arguments that are valid by default once a path is given, so a case changes just the fields it
// is about.
struct Args {
  const char* path;
  std::uint64_t requested = 4;
  const std::uint8_t* delimiter = u8("\n");
  std::uint64_t delimiter_len = 1;
  std::uint8_t quote = '"';
  std::int32_t mode = MMAP_ENGINE_SOURCE_PREAD;
  std::uint64_t window = kWindow;
  std::uint32_t threads = 0;
  // The null flags replace only the pointer. The capacity stays as set, so null_ranges with the
  // default 64 is an error, unlike the null buffer with capacity 0 that run_quoted uses to ask for
  // the count.
  bool null_count = false;
  bool null_ranges = false;
  std::uint64_t capacity = 64;
};

Call plan_quoted(const Args& a) {
  Call call;
  // The marker in each slot lets a test tell a written range from one left alone.
  call.buffer.assign(a.capacity, kUntouchedRange);
  call.status = mmap_engine_plan_partition_ranges_quoted(
      a.path, a.requested, a.delimiter, a.delimiter_len, a.quote, a.mode, a.window, a.threads,
      a.null_ranges ? nullptr : call.buffer.data(), a.capacity, a.null_count ? nullptr : &call.count);
  call.error = last_error_text();
  return call;
}

// The same arguments to the unquoted export, for the shared checks.
Call plan_unquoted(const Args& a) {
  Call call;
  call.buffer.assign(a.capacity, kUntouchedRange);
  call.status = mmap_engine_plan_partition_ranges(
      a.path, a.requested, a.delimiter, a.delimiter_len, a.mode, a.window,
      a.null_ranges ? nullptr : call.buffer.data(), a.capacity, a.null_count ? nullptr : &call.count);
  call.error = last_error_text();
  return call;
}

TEST(QuotedPlanChecks, FollowTheUnquotedOrderWithTheQuoteCheckLast) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a,\"b\nc\"\nd\n");
  const std::string missing = dir.path() + "/missing";
  // The Args returned hold pointers into path and missing, so both strings must live until the
  // loop below has run.
  const auto with = [&](auto change) {
    Args a{path.c_str()};
    change(a);
    return a;
  };
  struct Case {
    const char* name;
    Args args;
    std::string text;
  };
  const std::uint8_t* quote_delim = u8("\"\n");
  // Several cases break more than one argument, and the expected text shows which check comes
  // first. The length 1 << 63 goes with a one-byte delimiter, so it has to be refused before the
  // delimiter bytes are read.
  const Case cases[] = {
      {"null path and everything else wrong", with([&](Args& a) {
         a.path = nullptr;
         a.delimiter_len = 0;
         a.null_count = true;
         a.requested = 0;
       }),
       "path is null"},
      {"empty delimiter before null delimiter", with([&](Args& a) {
         a.delimiter = nullptr;
         a.delimiter_len = 0;
       }),
       "delimiter_len must be > 0"},
      {"null delimiter", with([&](Args& a) { a.delimiter = nullptr; }), "delimiter is null"},
      {"delimiter too long", with([&](Args& a) { a.delimiter_len = std::uint64_t{1} << 63; }),
       "delimiter_len exceeds supported range"},
      {"null out_count before the quote", with([&](Args& a) {
         a.null_count = true;
         a.delimiter = quote_delim;
         a.delimiter_len = 2;
       }),
       "out_count is null"},
      {"null out_ranges with capacity", with([&](Args& a) { a.null_ranges = true; }),
       "out_ranges is null with non-zero capacity"},
      {"request of 0 before the quote", with([&](Args& a) {
         a.requested = 0;
         a.delimiter = quote_delim;
         a.delimiter_len = 2;
       }),
       "requested_partitions must be > 0"},
      {"bad mode before the quote", with([&](Args& a) {
         a.mode = 3;
         a.delimiter = quote_delim;
         a.delimiter_len = 2;
       }),
       "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
      {"quote in the delimiter, before the file is opened", with([&](Args& a) {
         // The file does not exist either. Getting the quote text and not the os error proves that
         // the delimiter is judged before the open.
         a.path = missing.c_str();
         a.delimiter = quote_delim;
         a.delimiter_len = 2;
       }),
       kHoldsQuote},
      {"quote in a one-byte delimiter, even for a request of 1", with([&](Args& a) {
         // A request of 1 needs no search for a boundary, yet the delimiter is still refused: its
         // validity does not depend on the request.
         a.requested = 1;
         a.delimiter = u8("'");
         a.quote = '\'';
       }),
       kHoldsQuote},
      {"small window", with([&](Args& a) {
         a.mode = MMAP_ENGINE_SOURCE_WINDOWED;
         a.window = 4096;
       }),
       "range planning failed: window_bytes must be at least 64 KiB"},
      {"missing file", with([&](Args& a) { a.path = missing.c_str(); }),
       "range planning failed: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Call got = plan_quoted(c.args);
    EXPECT_EQ(got.status, -1);
    EXPECT_EQ(got.error, c.text);
    EXPECT_TRUE(got.untouched());
    // The unquoted export has no quote check, so it would get past these arguments. The other
    // cases must match, even those with the quote in the delimiter, because an earlier check stops
    // them.
    if (c.text != kHoldsQuote) {
      const Call unquoted = plan_unquoted(c.args);
      EXPECT_EQ(unquoted.error, got.error) << "the unquoted export's text differs";
    }
  }
}

TEST(QuotedHandleChecks, FollowTheUnquotedOrderWithTheQuoteCheckLast) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a,\"b\nc\"\nd\n");
  const std::string empty = dir.write("empty.csv", "");
  CEngineHandle* h = mmap_engine_open(path.c_str());
  CEngineHandle* e = mmap_engine_open(empty.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_NE(e, nullptr);
  // Gives the handle a table of two chunks for the failures below to leave alone. The middle of
  // the 10 bytes, 5, lies inside the quotes and the first newline outside them is at 7, so the cut
  // is at 8.
  ASSERT_EQ(mmap_engine_partition_records_quoted(h, 2, u8("\n"), 1, '"', 0), 2u);
  struct Case {
    const char* name;
    CEngineHandle* handle;
    std::uint64_t requested;
    const std::uint8_t* delimiter;
    std::uint64_t delimiter_len;
    std::string text;  // "<null>": success with no text
  };
  const Case cases[] = {
      {"null handle", nullptr, 0, nullptr, 0, "handle is null"},
      {"empty delimiter", h, 0, nullptr, 0, "delimiter_len must be > 0"},
      {"null delimiter", h, 2, nullptr, 1, "delimiter is null"},
      {"delimiter too long", h, 2, u8("\n"), std::uint64_t{1} << 63,
       "delimiter_len exceeds supported range"},
      {"request of 0 before the quote", h, 0, u8("\"\n"), 2, "requested_partitions must be > 0"},
      {"quote in the delimiter", h, 1, u8("\"\n"), 2, kHoldsQuote},
      {"an empty file is answered before both", e, 0, u8("\"\n"), 2, "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal and an empty file both return 0, so only the error text tells them apart.
    EXPECT_EQ(mmap_engine_partition_records_quoted(c.handle, c.requested, c.delimiter, c.delimiter_len,
                                                   '"', 2),
              0u);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // The failures left the table of the last success.
  ChunkRef chunk{};
  // Chunk 1 is bytes 8 to 10. A table cleared or replaced by a failed call would give an error or
  // other bytes here.
  ASSERT_EQ(mmap_engine_get_chunk(h, 1, &chunk), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.ptr), chunk.len), "d\n");
  mmap_engine_free(h);
  mmap_engine_free(e);
}

// What one road gives, as ranges, or the error text.
Ranges run_quoted(int road, const std::string& path, std::uint64_t requested,
                  const std::string& delimiter, char quote, std::uint32_t threads) {
  Ranges out;
  // A negative road is the handle export; the other values go to the planning export as its source
  // mode. The checks are EXPECT because gtest's ASSERT macros return no value, which does not
  // compile in a function that returns Ranges.
  if (road < 0) {
    CEngineHandle* h = mmap_engine_open(path.c_str());
    EXPECT_NE(h, nullptr);
    const std::uint64_t n = mmap_engine_partition_records_quoted(
        h, requested, u8(delimiter), delimiter.size(), static_cast<std::uint8_t>(quote), threads);
    EXPECT_EQ(last_error_text(), "<null>");
    // Chunks carry no file offset, so offsets are rebuilt by adding up lengths: 8 and 2 become {0,
    // 8} and {8, 10}. This relies on chunks coming in file order without gaps.
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      ChunkRef chunk{};
      EXPECT_EQ(mmap_engine_get_chunk(h, i, &chunk), 0);
      out.emplace_back(start, start + chunk.len);
      start += chunk.len;
    }
    mmap_engine_free(h);
    return out;
  }
  std::uint64_t count = 0;
  // Asks for the count alone, with no buffer. The answer is -2 because the ranges do not fit, or 0
  // when there are none and no room is needed.
  const std::int32_t asked = mmap_engine_plan_partition_ranges_quoted(
      path.c_str(), requested, u8(delimiter), delimiter.size(), static_cast<std::uint8_t>(quote), road,
      kWindow, threads, nullptr, 0, &count);
  EXPECT_EQ(asked, count == 0 ? 0 : -2) << last_error_text();
  // Holds exactly the count just given, so a buffer with no slot to spare must be enough. With a
  // count of 0, data() may be null, which goes with capacity 0.
  std::vector<ByteRange> ranges(count);
  EXPECT_EQ(mmap_engine_plan_partition_ranges_quoted(
                path.c_str(), requested, u8(delimiter), delimiter.size(),
                static_cast<std::uint8_t>(quote), road, kWindow, threads, ranges.data(), count, &count),
            0)
      << last_error_text();
  for (const ByteRange& r : ranges) {
    out.emplace_back(r.start, r.end);
  }
  return out;
}

// Files large enough that the exports hand parts to threads (4 MiB each at
// least), with quoted newlines, escaped quotes, CRLF inside and outside
// quotes, and one with stray quotes.
TEST(QuotedRoads, EveryRoadAndThreadCountGivesTheReferencePlan) {
  TempDir dir;
  std::mt19937_64 rng(2026);
  struct File {
    const char* name;
    std::string delimiter;
    char quote;
    double stray;
    std::size_t size;
  };
  // 10 and 9 MiB have room for two parts of 4 MiB; 3 MiB and 700 bytes do not, and cover asking
  // for threads when the file is too small to split.
  const File files[] = {
      {"csv, newline", "\n", '"', 0.0, 10 << 20},
      {"csv, crlf, a few stray quotes", "\r\n", '"', 0.00002, 9 << 20},
      {"multi-byte delimiter, single quotes", "|\n", '\'', 0.0, 3 << 20},
      {"tiny", "\n", '"', 0.0, 700},
  };
  for (const File& f : files) {
    const std::string contents = csv_like(rng, f.size, f.delimiter, f.quote, f.stray);
    const std::string path = dir.write("data.csv", contents);
    // 1000 ranges cannot be cut from about 700 bytes, so for the tiny file the plan must come out
    // shorter than the request, and alike on every road.
    for (const std::uint64_t requested : {2, 64, 1000}) {
      const Ranges expected = reference_quoted_partitions(contents, requested, f.delimiter, f.quote);
      for (const int road :
           {-1, MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
        for (const std::uint32_t threads : {0u, 1u, 2u, 3u}) {
          SCOPED_TRACE(::testing::Message() << f.name << ", request " << requested << ", road " << road
                                            << ", threads " << threads);
          // Built before the call and destroyed at the end of each pass, after run_quoted has
          // freed its handle, so each combination is checked on its own.
          NothingLeaks check(path);
          ASSERT_EQ(run_quoted(road, path, requested, f.delimiter, f.quote, threads), expected);
        }
      }
    }
  }
}

TEST(QuotedRoads, EmptyFilesAndTrivialRequestsBehaveAsUnquoted) {
  TempDir dir;
  const std::string empty = dir.write("empty.csv", "");
  const std::string one = dir.write("one.csv", "\"a\nb\"");
  for (const int mode :
       {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(run_quoted(mode, empty, 8, "\n", '"', 2), Ranges{});
    EXPECT_EQ(run_quoted(mode, one, 1, "\n", '"', 2), (Ranges{{0, 5}}));
    // The only newline is at byte 2, inside the quotes, so there is nowhere to cut and a request
    // of 5 gives the same range as a request of 1.
    EXPECT_EQ(run_quoted(mode, one, 5, "\n", '"', 2), (Ranges{{0, 5}}));
  }
  EXPECT_EQ(run_quoted(-1, empty, 8, "\n", '"', 2), Ranges{});
}

TEST(QuotedRoads, ASmallBufferGetsTheCountAndIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "1,\"x\ny\"\n2\n3\n4\n5\n6\n");
  Args a{path.c_str()};
  // The default request of 4 puts targets at 4, 9 and 13 of the 18 bytes. They move to the record
  // ends 8, 10 and 14, so four ranges are due and one slot is too few. Even the first range, which
  // would fit, must not be written.
  a.capacity = 1;
  const Call call = plan_quoted(a);
  EXPECT_EQ(call.status, -2);
  EXPECT_EQ(call.error, "<null>");
  EXPECT_EQ(call.count, 4u);
  EXPECT_TRUE(call.untouched_from(0));
}

// Each allocation inside a call fails in turn: the guard's text, nothing
// written or left open, and the next call succeeds; or, where the failure
// only kept a thread from starting, the whole plan.
TEST(QuotedFaults, EachAllocationFailingIsReportedAndReleasesEverything) {
  TempDir dir;
  std::mt19937_64 rng(6);
  const std::string contents = csv_like(rng, 9 << 20, "\n", '"');
  const std::string path = dir.write("f.csv", contents);
  const Ranges expected = reference_quoted_partitions(contents, 16, "\n", '"');
  for (const int mode :
       {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
    for (const std::uint32_t threads : {1u, 2u}) {
      // Starts true to enter the loop, which ends after the first pass where no allocation failed.
      // It therefore needs no fixed number of allocations, and that last pass must give the whole
      // plan.
      bool fired = true;
      for (long n = 0; fired; ++n) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << mode << ", threads " << threads << ", allocation " << n);
        NothingLeaks check(path);
        Call call;
        // Filled before FailAllocation exists, so that the test's own allocation is not the one
        // that fails.
        call.buffer.assign(64, kUntouchedRange);
        {
          // Lives only around the export: fired() is read while it exists, and the error text and
          // gtest macros, which may allocate, come after it.
          FailAllocation fail(n);
          call.status = mmap_engine_plan_partition_ranges_quoted(
              path.c_str(), 16, u8("\n"), 1, '"', mode, kWindow, threads, call.buffer.data(),
              call.buffer.size(), &call.count);
          fired = fail.fired();
        }
        call.error = last_error_text();
        // A thread that cannot be started leaves its part to the calling
        // thread, so a failure there may still end in the whole plan.
        if (fired && call.status != 0) {
          EXPECT_EQ(call.status, -1);
          EXPECT_EQ(call.error, "internal error: panic in mmap_engine_plan_partition_ranges_quoted");
          EXPECT_TRUE(call.untouched());
        } else {
          EXPECT_EQ(call.status, 0) << call.error;
          EXPECT_EQ(call.ranges(), expected);
        }
      }
    }
  }
  CEngineHandle* h = mmap_engine_open(path.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mmap_engine_partition_records_quoted(h, 2, u8("\n"), 1, '"', 0), 2u);
  // The size of the handle's current table. A pass that succeeds replaces the table, so this has
  // to follow, or the check after the next failure would expect the wrong size.
  std::uint64_t table = 2;
  bool fired = true;
  for (long n = 0; fired; ++n) {
    std::uint64_t got = 0;
    {
      FailAllocation fail(n);
      got = mmap_engine_partition_records_quoted(h, 16, u8("\n"), 1, '"', 2);
      fired = fail.fired();
    }
    // The file is not empty, so 0 can only be a failure. A pass that fired and still returned
    // ranges is held to the full plan.
    if (fired && got == 0) {
      EXPECT_EQ(last_error_text(), "internal error: panic in mmap_engine_partition_records_quoted");
      ChunkRef chunk{};
      // The last chunk must answer and the index after it must not: with a table of 2, chunk 1
      // gives 0 and chunk 2 gives -1.
      EXPECT_EQ(mmap_engine_get_chunk(h, table - 1, &chunk), 0) << "the previous table is kept";
      EXPECT_EQ(mmap_engine_get_chunk(h, table, &chunk), -1);
    } else {
      EXPECT_EQ(got, expected.size());
      table = got;
    }
  }
  mmap_engine_free(h);
}

}  // namespace
