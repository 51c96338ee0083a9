// Path-based partition planning through the public header, as a host sees it:
// argument order and texts, opening failures, the buffer protocol, agreement
// of the three source modes with a naive partitioner, resource release and
// per-thread error texts.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/plan_call.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::count_mappings_of;
using quarnel::testing::count_open_fds;
using quarnel::testing::TempDir;
using Call = quarnel::testing::PlanCall;
using quarnel::testing::kUntouchedCount;
using quarnel::testing::kUntouchedRange;
using quarnel::testing::last_error_text;
using quarnel::testing::Ranges;

// A 128-bit integer holds j * len in reference_plan, where both factors are 64-bit and the product
// passes 2^64 once the file is larger than about 4 GiB. The __extension__ keyword keeps pedantic
// builds from warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

constexpr const char* kSourceModeText = "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)";
constexpr const char* kSmallWindowText = "range planning failed: window_bytes must be at least 64 KiB";
// The mapped mode reports this fixed sentence with no operating system reason, while the windowed
// and pread modes are expected to end in the text from missing_file_text().
constexpr const char* kMmapOpenText = "range planning failed: failed to open or map file";

// Builds the text from strerror at run time, so only the prefix and the "(os error 2)" suffix are
// fixed here; 2 is the value of ENOENT.
std::string missing_file_text() {
  return std::string("range planning failed: ") + std::strerror(ENOENT) + " (os error 2)";
}

// The ways a host can ask for a file to be read; mode 1 with a window at the
// minimum, one that is not a multiple of the 64 KiB alignment, and one that
// reaches past any file.
struct Source {
  const char* name;
  std::int32_t mode;
  // Only mode 1 has a rule for this value. The opening cases pass 1 to mmap and 65535 to pread and
  // expect both calls to succeed.
  std::uint64_t window;
};

// The order matters: other tests take kSources[0] as the mmap source and kSources[4] as the pread
// source, so a new entry belongs at the end.
constexpr Source kSources[] = {
    {"mmap", MMAP_ENGINE_SOURCE_MMAP, 0},
    {"windowed 64 KiB", MMAP_ENGINE_SOURCE_WINDOWED, 65536},
    {"windowed odd size", MMAP_ENGINE_SOURCE_WINDOWED, 65536 + 12345},
    {"windowed unbounded", MMAP_ENGINE_SOURCE_WINDOWED, kMax},
    {"pread", MMAP_ENGINE_SOURCE_PREAD, 0},
};

// Drops the length, so callers pass size() beside the pointer. That is what lets a delimiter
// contain a zero byte.
const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// One call with a buffer of `capacity` records pre-filled with the sentinel
// (`null_buffer` passes NULL instead) and a pre-filled count.
Call plan(const std::string& path, std::uint64_t requested, std::string_view delimiter,
          const Source& source, std::uint64_t capacity, bool null_buffer = false) {
  Call call;
  // With `null_buffer` the vector stays empty but `capacity` is still handed to the call as given,
  // so the two can be set independently.
  call.buffer.assign(null_buffer ? 0 : capacity, kUntouchedRange);
  call.status = mmap_engine_plan_partition_ranges(
      path.c_str(), requested, bytes_of(delimiter), delimiter.size(), source.mode, source.window,
      null_buffer ? nullptr : call.buffer.data(), capacity, &call.count);
  // The text is copied at once, on the calling thread, because the next call on this thread may
  // replace or clear it.
  call.error = last_error_text();
  return call;
}

// Balanced partitions written as plainly as possible: targets at
// floor(len * j / count), each kept when a delimiter ends exactly there, else
// moved to just after the first delimiter that begins at or after it; with no
// such delimiter the rest of the file is the last range.
Ranges reference_plan(std::string_view bytes, std::uint64_t requested, std::string_view delimiter) {
  const std::uint64_t len = bytes.size();
  const std::uint64_t m = delimiter.size();
  Ranges out;
  if (len == 0) {
    return out;
  }
  // Capping at the length keeps a request of 2^64-1 from looping that often. It also makes len /
  // count at least 1, so the targets rise strictly and start no lower than 1.
  const std::uint64_t count = std::min(requested, len);
  std::vector<std::uint64_t> boundaries;
  std::uint64_t previous = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    const auto target = static_cast<std::uint64_t>(static_cast<u128>(j) * len / count);
    // An earlier boundary has already passed this target, so it yields no range of its own. For
    // "aaaa\nbbbb\n" with 10 targets' worth of count, target 1 moves to 5, targets 2 to 5 are
    // dropped, 6 moves to 10 and 7 to 9 are dropped.
    if (target <= previous) {
      continue;
    }
    std::uint64_t boundary = 0;
    // The test `target >= m` must come first, since target - m would wrap for a target closer to
    // the start than one delimiter.
    if (target >= m && bytes.substr(target - m, m) == delimiter) {
      boundary = target;
    } else {
      // The search starts at the target itself, so a delimiter straddling it does not count. In
      // "ab\r\ncd\r\nef" target 3 lies between '\r' and '\n' of the first pair; the match is the
      // second pair at 6, giving boundary 8.
      const std::size_t at = bytes.find(delimiter, target);
      if (at == std::string_view::npos) {
        // Later targets could find nothing either, so the loop ends. Recording len here makes the
        // remainder the last range, and the check for a tail below then adds nothing.
        boundaries.push_back(len);
        break;
      }
      boundary = at + m;
    }
    boundaries.push_back(boundary);
    previous = boundary;
  }
  std::uint64_t start = 0;
  // Each boundary is at or after its target, which is beyond the previous boundary, so the list
  // rises strictly and no range built from it is empty.
  for (const std::uint64_t b : boundaries) {
    out.emplace_back(start, b);
    start = b;
  }
  // A file ending in a delimiter can have its last boundary at len; without this test an empty
  // range [len, len) would follow.
  if (start < len) {
    out.emplace_back(start, len);
  }
  return out;
}

// Compares without printing what may be hundreds of thousands of ranges.
::testing::AssertionResult same_ranges(const Ranges& actual, const Ranges& expected) {
  // The shared part is compared before the sizes, so a failure names the first range that differs
  // even when the counts differ too.
  const std::size_t common = std::min(actual.size(), expected.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (actual[i] != expected[i]) {
      return ::testing::AssertionFailure()
             << "range " << i << " is [" << actual[i].first << ", " << actual[i].second
             << "), expected [" << expected[i].first << ", " << expected[i].second << ")";
    }
  }
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << actual.size() << " ranges, expected " << expected.size();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult well_formed(const Ranges& ranges, std::string_view bytes,
                                       std::uint64_t requested, std::string_view delimiter) {
  // Checks the rules a plan must keep without computing where the cuts belong. It is applied to
  // the reference only; the engine's ranges must equal the reference, so they are held to the same
  // rules.
  const std::uint64_t len = bytes.size();
  if (ranges.size() > std::min<std::uint64_t>(requested, len)) {
    return ::testing::AssertionFailure()
           << ranges.size() << " ranges for " << requested << " requested over " << len << " bytes";
  }
  if (len == 0) {
    return ranges.empty() ? ::testing::AssertionSuccess()
                          : ::testing::AssertionFailure() << "ranges for an empty file";
  }
  // The emptiness test guards front() and back(), which are undefined on an empty vector.
  if (ranges.empty() || ranges.front().first != 0 || ranges.back().second != len) {
    return ::testing::AssertionFailure() << "ranges do not run from 0 to " << len;
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    if (start >= end) {
      return ::testing::AssertionFailure() << "range " << i << " is empty";
    }
    if (i > 0 && start != ranges[i - 1].second) {
      return ::testing::AssertionFailure() << "range " << i << " does not follow its predecessor";
    }
    // The last range is exempt because it ends at the end of the file, with or without a
    // delimiter. The comparison with delimiter.size() keeps the subtraction from wrapping when a
    // range ends very early.
    if (i + 1 < ranges.size() && (end < delimiter.size() ||
                                  bytes.substr(end - delimiter.size(), delimiter.size()) != delimiter)) {
      return ::testing::AssertionFailure() << "range " << i << " does not end with the delimiter";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every source mode must give exactly the reference's ranges, into a buffer
// of exactly that many records.
void expect_all_modes_match(const std::string& path, std::string_view bytes, std::uint64_t requested,
                            std::string_view delimiter) {
  const Ranges expected = reference_plan(bytes, requested, delimiter);
  // A fatal failure here leaves only this helper. The calling test carries on with its next
  // request.
  ASSERT_TRUE(well_formed(expected, bytes, requested, delimiter));
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.name);
    // With exactly expected.size() records, one range too many shows up as status -2, and one too
    // few is caught by the count below. For an empty file the capacity is 0.
    const Call call = plan(path, requested, delimiter, source, expected.size());
    ASSERT_EQ(call.status, 0) << call.error;
    EXPECT_EQ(call.error, "<null>");
    ASSERT_EQ(call.count, expected.size());
    EXPECT_TRUE(same_ranges(call.ranges(), expected));
  }
}

// ---------------------------------------------------------------------------
// Arguments

enum class PathKind { kNull, kMissing, kEmpty, kData };

// One call that must fail with status -1. The two delimiter fields are separate so that a length
// can be wrong while the pointer is good, and the other way round.
struct ArgCase {
  const char* name;
  PathKind path;
  std::uint64_t requested;
  bool null_delimiter;
  std::uint64_t delimiter_len;
  std::int32_t mode;
  std::uint64_t window;
  bool null_ranges;
  bool null_count;
  const char* error;
};

// Each case also breaks every later check, so a check that runs out of order
// shows up as the wrong text.
TEST(PlanRangesArguments, ChecksRunInOrderAndLeaveOutputsUntouched) {
  // Read downwards, the rows give the order of the checks: path, zero length, delimiter pointer,
  // length limit, out_count, out_ranges, requested, mode, and only then the window and the file. A
  // host that passes several bad arguments gets the text of the first check in that order.
  const ArgCase cases[] = {
      {"null path with zero delimiter_len", PathKind::kNull, 0, true, 0, 7, 0, true, true,
       "path is null"},
      {"zero delimiter_len with null delimiter", PathKind::kMissing, 0, true, 0, 7, 0, true, true,
       "delimiter_len must be > 0"},
      {"null delimiter", PathKind::kMissing, 0, true, 1, 7, 0, true, true, "delimiter is null"},
      {"delimiter_len 2^63", PathKind::kMissing, 0, false, kTopBit, 7, 0, true, true,
       "delimiter_len exceeds supported range"},
      {"delimiter_len 2^64-1", PathKind::kMissing, 0, false, kMax, 7, 0, true, true,
       "delimiter_len exceeds supported range"},
      {"null out_count", PathKind::kMissing, 0, false, 1, 7, 0, true, true, "out_count is null"},
      {"null out_ranges with capacity 3", PathKind::kMissing, 0, false, 1, 7, 0, true, false,
       "out_ranges is null with non-zero capacity"},
      {"requested 0 with mode 7", PathKind::kMissing, 0, false, 1, 7, 0, false, false,
       "requested_partitions must be > 0"},
      {"requested 0 on an empty file", PathKind::kEmpty, 0, false, 1, 0, 0, false, false,
       "requested_partitions must be > 0"},
      {"requested 0 on a data file", PathKind::kData, 0, false, 1, 2, 0, false, false,
       "requested_partitions must be > 0"},
      {"mode 7 on a missing path", PathKind::kMissing, 1, false, 1, 7, 0, false, false, kSourceModeText},
      {"mode -1 on a missing path", PathKind::kMissing, 1, false, 1, -1, 0, false, false,
       kSourceModeText},
      {"mode 3 on a data file", PathKind::kData, 2, false, 1, 3, 65536, false, false, kSourceModeText},
      {"lowest mode", PathKind::kData, 2, false, 1, std::numeric_limits<std::int32_t>::min(), 65536,
       false, false, kSourceModeText},
      {"mode 7 with a window below 64 KiB", PathKind::kMissing, 1, false, 1, 7, 100, false, false,
       kSourceModeText},
  };

  TempDir dir;
  const std::string missing = dir.path() + "/missing.csv";
  const std::string empty = dir.write("empty.csv", "");
  const std::string data = dir.write("data.csv", "a\nbb\nccc\n");
  // One byte is all there is behind the pointer, so the rows with a length of 2^63 or more must be
  // refused before the delimiter is read.
  const std::uint8_t delimiter[1] = {'\n'};

  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* path = c.path == PathKind::kNull      ? nullptr
                       : c.path == PathKind::kMissing ? missing.c_str()
                       : c.path == PathKind::kEmpty   ? empty.c_str()
                                                      : data.c_str();
    std::vector<ByteRange> buffer(3, kUntouchedRange);
    std::uint64_t count = kUntouchedCount;
    // The capacity is 3 in each call, also when the buffer pointer is null; that combination is
    // what the "out_ranges is null" row needs.
    const std::int32_t status = mmap_engine_plan_partition_ranges(
        path, c.requested, c.null_delimiter ? nullptr : delimiter, c.delimiter_len, c.mode, c.window,
        c.null_ranges ? nullptr : buffer.data(), 3, c.null_count ? nullptr : &count);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(last_error_text(), c.error);
    // For rows with a null out_count this holds trivially, as the variable is never handed over.
    // It has force in the rows that pass the pointer.
    EXPECT_EQ(count, kUntouchedCount);
    for (const ByteRange& r : buffer) {
      EXPECT_EQ(r.start, kUntouchedRange.start);
      EXPECT_EQ(r.end, kUntouchedRange.end);
    }
  }
}

TEST(PlanRangesArguments, NullBufferWithZeroCapacityAsksForTheCount) {
  TempDir dir;
  const std::string data = dir.write("data.csv", "a\nbb\nccc\n");
  const std::string empty = dir.write("empty.csv", "");
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.name);
    const Call counted = plan(data, 2, "\n", source, 0, /*null_buffer=*/true);
    // Two ranges do not fit in zero records, so the call answers -2 with the count to allocate.
    // The empty file below needs zero records, which do fit, hence status 0 there.
    EXPECT_EQ(counted.status, -2);
    EXPECT_EQ(counted.count, 2u);
    EXPECT_EQ(counted.error, "<null>");

    const Call none = plan(empty, 2, "\n", source, 0, /*null_buffer=*/true);
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.error, "<null>");
  }
}

// ---------------------------------------------------------------------------
// Opening

struct OpenCase {
  const char* name;
  PathKind path;
  std::int32_t mode;
  std::uint64_t window;
  std::string error;  // empty: the call succeeds
};

TEST(PlanRangesOpening, FailuresReportTheReasonAfterThePrefix) {
  // The first row pairs a window that is too small with a missing file and expects the window
  // text, so the window is checked before the file is opened. The rows with modes 0 and 2 show
  // that a small window does not matter there.
  const OpenCase cases[] = {
      {"windowed 65535 on a missing path", PathKind::kMissing, 1, 65535, kSmallWindowText},
      {"windowed 65535 on a data file", PathKind::kData, 1, 65535, kSmallWindowText},
      {"windowed 0 on a data file", PathKind::kData, 1, 0, kSmallWindowText},
      {"windowed 65536 on a data file", PathKind::kData, 1, 65536, ""},
      {"mmap with window 0", PathKind::kData, 0, 0, ""},
      {"mmap with window 1", PathKind::kData, 0, 1, ""},
      {"pread with window 0", PathKind::kData, 2, 0, ""},
      {"pread with window 65535", PathKind::kData, 2, 65535, ""},
      {"mmap on a missing path", PathKind::kMissing, 0, 0, kMmapOpenText},
      {"windowed on a missing path", PathKind::kMissing, 1, 65536, missing_file_text()},
      {"unbounded window on a missing path", PathKind::kMissing, 1, kMax, missing_file_text()},
      {"pread on a missing path", PathKind::kMissing, 2, 0, missing_file_text()},
  };

  TempDir dir;
  const std::string missing = dir.path() + "/missing.csv";
  const std::string data = dir.write("data.csv", "a\nbb\nccc\n");
  // Nine bytes in two parts give the target floor(9 / 2) = 4. Byte 3 is 'b', so no newline ends
  // there; the search from 4 finds one at 4 and the cut falls at 5.
  const Ranges expected = {{0, 5}, {5, 9}};

  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Source source{c.name, c.mode, c.window};
    // Room for four records with two ranges leaves two sentinels behind the result, which show
    // whether anything is written past the count.
    const Call call = plan(c.path == PathKind::kMissing ? missing : data, 2, "\n", source, 4);
    if (c.error.empty()) {
      EXPECT_EQ(call.status, 0);
      EXPECT_EQ(call.error, "<null>");
      EXPECT_EQ(call.count, 2u);
      EXPECT_EQ(call.ranges(), expected);
      EXPECT_TRUE(call.untouched_from(2));
    } else {
      EXPECT_EQ(call.status, -1);
      EXPECT_EQ(call.error, c.error);
      EXPECT_EQ(call.count, kUntouchedCount);
      EXPECT_TRUE(call.untouched_from(0));
    }
  }
}

TEST(PlanRangesOpening, SuccessEmptiesTheTextOfAnEarlierFailure) {
  TempDir dir;
  const std::string data = dir.write("data.csv", "a\nbb\nccc\n");
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.name);
    EXPECT_EQ(plan(dir.path() + "/missing.csv", 2, "\n", source, 4).status, -1);
    // Proves that the failed call did leave a text on this thread; otherwise the "<null>" expected
    // from the next call would show nothing.
    ASSERT_NE(mmap_engine_last_error(), nullptr);
    EXPECT_EQ(plan(data, 2, "\n", source, 4).error, "<null>");
    EXPECT_EQ(plan(dir.path() + "/missing.csv", 2, "\n", source, 4).status, -1);
    EXPECT_EQ(plan(data, 2, "\n", source, 0).error, "<null>");  // -2 is no failure
  }
}

// ---------------------------------------------------------------------------
// Results

TEST(PlanRangesResults, EmptyFileHasNoRangesInEveryMode) {
  TempDir dir;
  const std::string empty = dir.write("empty.csv", "");
  for (const Source& source : kSources) {
    // The same empty result is expected from one partition up to 2^64-1, with and without a
    // buffer. Status is 0 even with capacity 0, because no record is needed.
    for (const std::uint64_t requested : {std::uint64_t{1}, std::uint64_t{5}, kMax}) {
      SCOPED_TRACE(std::string(source.name) + ", requested " + std::to_string(requested));
      const Call with_room = plan(empty, requested, "\r\n", source, 4);
      EXPECT_EQ(with_room.status, 0);
      EXPECT_EQ(with_room.count, 0u);
      EXPECT_EQ(with_room.error, "<null>");
      EXPECT_TRUE(with_room.untouched_from(0));

      const Call without = plan(empty, requested, "\n", source, 0, /*null_buffer=*/true);
      EXPECT_EQ(without.status, 0);
      EXPECT_EQ(without.count, 0u);
      EXPECT_EQ(without.error, "<null>");
    }
  }
}

// A single partition has no inner target, so the delimiter has no influence on the result, even
// when it is longer than the file or makes up the whole of it.
TEST(PlanRangesResults, OnePartitionIsTheWholeFileWhateverItHolds) {
  struct Case {
    const char* name;
    std::string contents;
    std::string delimiter;
  };
  const Case cases[] = {
      {"one byte", "x", "\n"},
      {"one delimiter byte", "\n", "\n"},
      {"no delimiter", std::string(300, 'q'), "\n"},
      {"ends with the delimiter", "a\nb\nc\n", "\n"},
      {"delimiter longer than the file", "abc", "abcdef"},
      {"multi-byte delimiter inside", "ab\r\ncd\r\nef", "\r\n"},
      {"large file without delimiter", std::string(200000, 'z'), "\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The cases reuse one name, so write has to replace the earlier contents for the expected
    // lengths to hold.
    const std::string path = dir.write("one.csv", c.contents);
    for (const Source& source : kSources) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      const Call call = plan(path, 1, c.delimiter, source, 2);
      EXPECT_EQ(call.status, 0) << call.error;
      EXPECT_EQ(call.count, 1u);
      EXPECT_EQ(call.ranges(), (Ranges{{0, c.contents.size()}}));
      EXPECT_TRUE(call.untouched_from(1));
    }
  }
}

TEST(PlanRangesResults, SmallFilesGiveTheWorkedRangesInEveryMode) {
  struct Case {
    const char* name;
    std::string contents;
    std::string delimiter;
    std::uint64_t requested;
    Ranges expected;
  };
  const std::string lines = "aaaa\nbbbb\n";
  // The delimiters sit at 2 and 6 of 10 bytes, so 4 and 8 are the only possible inner cuts.
  const std::string crlf = "ab\r\ncd\r\nef";
  // With five parts of the crlf text the targets are 2, 4, 6 and 8: 2 moves to 4, 4 is dropped, 6
  // moves to 8 and 8 is dropped. In the last row target 2 moves to 4, the end of the file, so two
  // requested partitions give one range.
  const Case cases[] = {
      {"target just after a newline", lines, "\n", 2, {{0, 5}, {5, 10}}},
      {"targets sharing a newline", lines, "\n", 3, {{0, 5}, {5, 10}}},
      {"more requested than bytes", lines, "\n", 100, {{0, 5}, {5, 10}}},
      {"no delimiter at all", "abcdefghij", "\n", 4, {{0, 10}}},
      {"one byte, many requested", "x", "\n", 5, {{0, 1}}},
      {"crlf searched forward", crlf, "\r\n", 2, {{0, 8}, {8, 10}}},
      {"crlf straddling a target", crlf, "\r\n", 3, {{0, 8}, {8, 10}}},
      {"crlf every target", crlf, "\r\n", 5, {{0, 4}, {4, 8}, {8, 10}}},
      {"crlf more requested than bytes", crlf, "\r\n", 10, {{0, 4}, {4, 8}, {8, 10}}},
      {"crlf requested 2^64-1", crlf, "\r\n", kMax, {{0, 4}, {4, 8}, {8, 10}}},
      {"delimiter ending at the end", "ab\r\n", "\r\n", 2, {{0, 4}}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.write("small.csv", c.contents);
    for (const Source& source : kSources) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      const Call call = plan(path, c.requested, c.delimiter, source, 8);
      EXPECT_EQ(call.status, 0) << call.error;
      EXPECT_EQ(call.count, c.expected.size());
      EXPECT_EQ(call.ranges(), c.expected);
      EXPECT_TRUE(call.untouched_from(c.expected.size()));
    }
  }
}

TEST(PlanRangesResults, TooSmallBufferGetsTheCountAndNoRecords) {
  std::string contents;
  for (int i = 0; i < 40; ++i) {
    // Lines hold 1 to 7 letters in turn, 195 bytes in all with the newlines. Targets for eight
    // parts lie about 24 bytes apart and move by at most 8, so none of them merge and the plan has
    // eight ranges.
    contents += std::string(static_cast<std::size_t>(i % 7 + 1), static_cast<char>('a' + i % 26)) + "\n";
  }
  TempDir dir;
  const std::string path = dir.write("lines.csv", contents);
  const std::string missing = dir.path() + "/missing.csv";
  const Ranges expected = reference_plan(contents, 8, "\n");
  // At least three ranges keep n - 1 apart from 0, so the loop below tries two different short
  // capacities.
  ASSERT_GE(expected.size(), 3u);
  const std::uint64_t n = expected.size();

  for (const Source& source : kSources) {
    SCOPED_TRACE(source.name);
    const Call counted = plan(path, 8, "\n", source, 0, /*null_buffer=*/true);
    EXPECT_EQ(counted.status, -2);
    EXPECT_EQ(counted.count, n);
    EXPECT_EQ(counted.error, "<null>");

    // One record short is the telling case: the buffer could take nearly the whole plan, yet
    // nothing may be written to it.
    for (const std::uint64_t capacity : {std::uint64_t{0}, n - 1}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity));
      ASSERT_EQ(plan(missing, 8, "\n", source, 1).status, -1);  // a text for the next call to empty
      const Call small = plan(path, 8, "\n", source, capacity);
      EXPECT_EQ(small.status, -2);
      EXPECT_EQ(small.count, n);
      EXPECT_EQ(small.error, "<null>");
      EXPECT_TRUE(small.untouched_from(0));
    }

    // An exact fit must count as enough, and the three spare records of the larger buffer must
    // keep their sentinels.
    for (const std::uint64_t capacity : {n, n + 3}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity));
      const Call roomy = plan(path, 8, "\n", source, capacity);
      EXPECT_EQ(roomy.status, 0);
      EXPECT_EQ(roomy.count, n);
      EXPECT_EQ(roomy.ranges(), expected);
      EXPECT_TRUE(roomy.untouched_from(n));
    }
  }
}

// ---------------------------------------------------------------------------
// Differential: every mode against the naive partitioner

// Records of random length made of `alphabet`, each followed by the
// delimiter, sometimes preceded by a leading part of the delimiter so that
// near misses and straddling occurrences are common; cut to `size` bytes.
std::string make_records(std::mt19937_64& rng, std::uint64_t size, std::string_view delimiter,
                         std::string_view alphabet, std::uint64_t mean_record,
                         std::uint64_t long_record) {
  std::string out;
  out.reserve(size + long_record * 2 + delimiter.size() * 2 + 2 * mean_record + 1);
  // The delimiter must not be empty: it is appended in each pass, which ends the loop even when
  // records come out empty, and its size is a divisor below. The alphabet must not be empty for
  // the same reason.
  while (out.size() < size) {
    // Lengths run from 0 to twice the mean. A length of 0 puts two delimiters side by side.
    std::uint64_t n = rng() % (2 * mean_record + 1);
    // About one record in sixteen is long, between long_record and 2 * long_record - 1 bytes.
    // Passing 0 turns this off, and testing it first also avoids a remainder by zero in the next
    // line.
    if (long_record != 0 && rng() % 16 == 0) {
      n = long_record + rng() % long_record;
    }
    for (std::uint64_t i = 0; i < n && out.size() < size; ++i) {
      out.push_back(alphabet[rng() % alphabet.size()]);
    }
    // The fragment is 0 to size - 1 bytes long, so it is never a whole delimiter; for a one-byte
    // delimiter it is empty. With "abab", a fragment "ab" gives "ababab", where the first match
    // begins two bytes before the delimiter appended next.
    if (rng() % 6 == 0) {
      out.append(delimiter.substr(0, rng() % delimiter.size()));
    }
    out.append(delimiter);
  }
  // The cut can fall inside a record or a delimiter, so a file may end with half a delimiter.
  out.resize(size);
  return out;
}

// Takes one draw from the generator for each byte, so changing n also changes whatever the caller
// draws afterwards.
std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) {
    c = static_cast<char>(rng() & 0xFF);
  }
  return out;
}

std::vector<std::uint64_t> requested_counts(std::mt19937_64& rng, std::uint64_t len) {
  // Two of the counts are random, from 4 to 40 and from 41 to 2040, so targets do not fall at the
  // same fractions of the file each time.
  std::vector<std::uint64_t> counts = {1, 2, 3, 4 + rng() % 37, 41 + rng() % 2000};
  // A request of at least the length is capped to it, which turns each offset from 1 to len - 1
  // into a target. That is one step of the naive partitioner for each byte, so only files up to
  // 20000 bytes get it.
  if (len <= 20000) {
    counts.push_back(len + rng() % 10);
    counts.push_back(kMax);
  }
  return counts;
}

TEST(PlanRangesDifferential, ModesAgreeWithNaivePartitionerOnRandomFiles) {
  // The seed is fixed and one generator feeds everything in turn, so a failure comes back on the
  // next run. Adding or reordering a draw changes the files after it.
  std::mt19937_64 rng(0x9E3779B97F4A7C15ULL);
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) {
    all_bytes.push_back(static_cast<char>(b));
  }
  struct Kind {
    const char* name;
    std::string delimiter;
    std::string alphabet;
  };
  // "aa" and "abab" can overlap themselves: in "aaaa" a target of 3 is itself a valid cut, since
  // "aa" ends there, although a scan pairing letters from the start would cut only at 2 and 4. The
  // crlf alphabet holds both delimiter bytes, so lone halves and extra pairs occur inside records.
  const Kind kinds[] = {
      {"newline", "\n", "abcdefgh ,;\r"},
      {"zero byte", std::string(1, '\0'), all_bytes},
      {"high byte", "\xe9", all_bytes},
      {"crlf", "\r\n", "ab\r\n"},
      {"aa", "aa", "abc"},
      {"abab", "abab", "abc"},
      {"aab", "aab", "abc"},
      {"5000 random bytes", random_bytes(rng, 5000), all_bytes},
  };
  const std::uint64_t means[] = {1, 4, 30, 300, 3000, 30000};

  TempDir dir;
  int file_number = 0;
  for (const Kind& kind : kinds) {
    const std::uint64_t sizes[] = {0,
                                   1,
                                   2,
                                   3 + rng() % 80,
                                   1000 + rng() % 19000,
                                   4000 + rng() % 16000,
                                   60000 + rng() % 80000,
                                   200000 + rng() % 200000};
    for (const std::uint64_t size : sizes) {
      const std::uint64_t mean = means[rng() % std::size(means)];
      // Records longer than every window size in use, in the larger files.
      const std::uint64_t long_record = size > 100000 ? 70000 + 12345 : 0;
      const std::string bytes =
          make_records(rng, size, kind.delimiter, kind.alphabet, mean, long_record);
      const std::string path = dir.write("random" + std::to_string(file_number++) + ".bin", bytes);
      for (const std::uint64_t requested : requested_counts(rng, size)) {
        SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(size) + " bytes, mean record " +
                     std::to_string(mean) + ", requested " + std::to_string(requested));
        expect_all_modes_match(path, bytes, requested, kind.delimiter);
      }
    }
  }
}

TEST(PlanRangesDifferential, ModesAgreeOnAFileOfSeveralMebibytes) {
  std::mt19937_64 rng(0xC0FFEE);
  TempDir dir;
  struct Case {
    const char* name;
    std::string delimiter;
    std::string alphabet;
  };
  const Case cases[] = {
      {"newline", "\n", "abcdefgh ,;"},
      {"5000 random bytes", random_bytes(rng, 5000), "abcdefgh"},
  };
  for (const Case& c : cases) {
    // Records past the 1 MiB block, so scans reach their largest window.
    const std::string bytes =
        make_records(rng, 3 * 1048576 + 777, c.delimiter, c.alphabet, 20000, 1100000);
    const std::string path = dir.write("big.bin", bytes);
    // At 3000 parts the targets lie about 1048 bytes apart while ordinary records average 20000,
    // so many targets share one delimiter and are dropped.
    for (const std::uint64_t requested :
         {std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{64}, std::uint64_t{3000}}) {
      SCOPED_TRACE(std::string(c.name) + ", requested " + std::to_string(requested));
      expect_all_modes_match(path, bytes, requested, c.delimiter);
    }
  }
}

TEST(PlanRangesDifferential, DelimiterLongerThanTheBlockIsFoundInEveryMode) {
  std::mt19937_64 rng(0xB10C);
  // The delimiter is 1049576 bytes, 1000 more than 1 MiB, so no block of 1 MiB can hold a whole
  // occurrence.
  const std::string delimiter = random_bytes(rng, 1048576 + 1000);
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  // One occurrence with only a few bytes around it: a scan through a
  // delimiter this long moves one byte per window.
  const Case cases[] = {
      {"delimiter alone", delimiter},
      {"short prefix and tail", random_bytes(rng, 13) + delimiter + random_bytes(rng, 9)},
      {"prefix only", random_bytes(rng, 7) + delimiter},
      {"tail only", delimiter + random_bytes(rng, 16)},
      {"all but the last byte", random_bytes(rng, 5) + delimiter.substr(0, delimiter.size() - 1)},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write("huge-delimiter.bin", c.bytes);
    // The last count makes each offset a target. With 13 bytes in front, target 1 precedes the
    // delimiter and finds it, giving a cut at its end. With two parts the target is near the
    // middle of the file, past the start of the only occurrence, so the whole file is one range.
    for (const std::uint64_t requested :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{5}, c.bytes.size() + 3}) {
      SCOPED_TRACE(std::string(c.name) + ", requested " + std::to_string(requested));
      expect_all_modes_match(path, c.bytes, requested, delimiter);
    }
  }
}

TEST(PlanRangesDifferential, SparseFileWithDelimitersOnlyInItsTail) {
  TempDir dir;
  const std::string tail = "ab\ncd";
  const std::uint64_t size = 5 * 1048576 + 3;
  const std::string path = dir.sparse("sparse.bin", size, tail);
  // Bytes in a hole of a sparse file read as zero, so the expected contents are zeros up to the
  // tail.
  const std::string bytes = std::string(size - tail.size(), '\0') + tail;
  for (const std::uint64_t requested : {std::uint64_t{2}, std::uint64_t{7}, std::uint64_t{1000}}) {
    SCOPED_TRACE("requested " + std::to_string(requested));
    // The newline is third from the end, so the cut falls at size - 2. Even for 1000 parts the
    // last target is thousands of bytes before the tail: the first search crosses the zeros to the
    // newline and the later targets are dropped.
    expect_all_modes_match(path, bytes, requested, "\n");
    // This delimiter starts one byte earlier and ends one byte later than the newline, which moves
    // the cut to size - 1.
    expect_all_modes_match(path, bytes, requested, "b\nc");
  }
}

// ---------------------------------------------------------------------------
// Handle road

Ranges handle_partitions(const std::string& path, std::uint64_t requested, std::string_view delimiter) {
  Ranges out;
  CEngineHandle* handle = mmap_engine_open(path.c_str());
  EXPECT_NE(handle, nullptr) << last_error_text();
  // A fatal assertion cannot be used in a function that returns a value, so the null handle is
  // reported above and the function leaves by hand.
  if (handle == nullptr) {
    return out;
  }
  const std::uint64_t n =
      mmap_engine_partition_records_pattern(handle, requested, bytes_of(delimiter), delimiter.size());
  const std::uint8_t* base = nullptr;
  for (std::uint64_t i = 0; i < n; ++i) {
    ChunkRef chunk{nullptr, 0};
    EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0) << last_error_text();
    // Chunks are given as pointers, and the first one stands for offset 0 of the file. Subtracting
    // it turns the others into the offsets that a plan reports.
    if (i == 0) {
      base = chunk.ptr;
    }
    const auto start = static_cast<std::uint64_t>(chunk.ptr - base);
    out.emplace_back(start, start + chunk.len);
  }
  // The chunk pointers belong to the handle, so it is released only after the last of them has
  // been turned into an offset.
  mmap_engine_free(handle);
  return out;
}

TEST(PlanRangesHandle, MappedPlanEqualsHandlePartitions) {
  std::mt19937_64 rng(0x4A4D);
  TempDir dir;
  struct Case {
    const char* name;
    std::string delimiter;
    std::string alphabet;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"empty", "\n", "ab", 0},
      {"newline", "\n", "abc ", 50000},
      {"crlf", "\r\n", "ab\r\n", 90000},
      {"abab", "abab", "abc", 30000},
  };
  for (const Case& c : cases) {
    const std::string bytes = make_records(rng, c.size, c.delimiter, c.alphabet, 40, 0);
    const std::string path = dir.write("handle.bin", bytes);
    for (const std::uint64_t requested :
         {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{333}, c.size + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", requested " + std::to_string(requested));
      // A plan has at most one range for each byte, so size + 1 records are enough for any request
      // here, and the empty file still gets a real buffer. Two engine calls are compared directly,
      // without the naive partitioner.
      const Call call = plan(path, requested, c.delimiter, kSources[0], c.size + 1);
      ASSERT_EQ(call.status, 0) << call.error;
      EXPECT_TRUE(same_ranges(call.ranges(), handle_partitions(path, requested, c.delimiter)));
    }
  }
}

// ---------------------------------------------------------------------------
// Resources

TEST(PlanRangesResources, NothingOutlivesACallInAnyMode) {
  std::mt19937_64 rng(0xFD);
  TempDir dir;
  const std::string data = dir.write("data.csv", make_records(rng, 300000, "\n", "abc", 50, 70000));
  const std::string empty = dir.write("empty.csv", "");
  const std::string missing = dir.path() + "/missing.csv";
  const std::string directory = dir.path() + "/subdir";
  std::filesystem::create_directory(directory);

  struct Case {
    const char* name;
    // A reference to one of the strings above, which must outlive the table; a temporary path in a
    // row would leave it dangling.
    const std::string& path;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {"ranges written", data, 64},
      {"buffer too small", data, 1},
      {"empty file", empty, 64},
      {"missing file", missing, 64},
      // Opens, then cannot map or read: whatever the outcome, the descriptor
      // must be gone.
      {"directory", directory, 64},
  };
  std::vector<Source> sources(std::begin(kSources), std::end(kSources));
  // Adds a source that is refused for its window, so the early failure is held to the same rule
  // about descriptors and mappings.
  sources.push_back({"windowed too small", MMAP_ENGINE_SOURCE_WINDOWED, 65535});
  for (const Case& c : cases) {
    for (const Source& source : sources) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      // Open descriptors belong to the whole process, so the comparison holds only while no other
      // thread opens or closes a file.
      const int fds_before = count_open_fds();
      const int maps_before = count_mappings_of(c.path);
      const Call call = plan(c.path, 16, "\n", source, c.capacity);
      EXPECT_EQ(count_open_fds(), fds_before);
      EXPECT_EQ(count_mappings_of(c.path), maps_before);
      // A count of zero beforehand also rules out a mapping left by an earlier round, which
      // comparing before and after alone would not show.
      EXPECT_EQ(maps_before, 0);
      // Ties the text to the status without fixing either, which suits the directory row, where
      // the outcome is left open. Status -2 has to come with "<null>", just as 0 does.
      EXPECT_EQ(call.status == -1, call.error != "<null>") << call.error;
    }
  }
}

// ---------------------------------------------------------------------------
// Threads

TEST(PlanRangesThreads, ConcurrentPlansOfOneFileAgreeInEveryMode) {
  std::mt19937_64 rng(0x7EAD);
  TempDir dir;
  const std::string bytes = make_records(rng, 400000, "\r\n", "ab\r\n", 200, 70000);
  const std::string path = dir.write("shared.csv", bytes);
  constexpr std::uint64_t kRequested = 24;
  const Ranges expected = reference_plan(bytes, kRequested, "\r\n");

  constexpr std::size_t kThreads = 6;
  // Each thread writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<std::string> problems(kThreads);
  // Holds the threads back until all of them have been created, so that their calls overlap.
  std::promise<void> go;
  const std::shared_future<void> started = go.get_future().share();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.wait();
      // Fifteen rounds take each thread through the five sources three times. The shift by t gives
      // neighbouring threads different sources in the same round: in round 4, thread 2 is at index
      // 1 and thread 3 at index 2.
      for (std::size_t round = 0; round < 3 * std::size(kSources); ++round) {
        const Source& source = kSources[(t + round) % std::size(kSources)];
        // The plan never has more ranges than were requested, so a buffer of kRequested records is
        // large enough.
        const Call call = plan(path, kRequested, "\r\n", source, kRequested);
        if (call.status != 0 || call.error != "<null>" || call.ranges() != expected) {
          problems[t] += std::string(source.name) + ": status " + std::to_string(call.status) + " " +
                         call.error + "; ";
        }
      }
    });
  }
  go.set_value();
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(problems[t], "") << "thread " << t;
  }
}

TEST(PlanRangesThreads, FailureOnOneThreadLeavesAnotherThreadsTextAlone) {
  TempDir dir;
  const std::string data = dir.write("data.csv", "a\nbb\nccc\n");
  const std::string missing = dir.path() + "/missing.csv";
  const Source& pread = kSources[4];

  // A succeeds, B fails, A looks at its text and succeeds again, B looks at
  // its text: each step waits for the one before.
  std::promise<void> a_succeeded, b_failed, a_succeeded_again;
  // The futures are taken before either thread starts, so a thread only waits on its own future
  // and never touches the other's promise to get one.
  std::future<void> a_succeeded_seen = a_succeeded.get_future();
  std::future<void> b_failed_seen = b_failed.get_future();
  std::future<void> a_succeeded_again_seen = a_succeeded_again.get_future();
  std::string a_first, a_after_b_failed, a_second, b_failure, b_after_a_succeeded;

  std::thread a([&] {
    a_first = plan(data, 2, "\n", pread, 4).error;
    a_succeeded.set_value();
    b_failed_seen.wait();
    // B has failed by now, so a text shared between threads would show B's message here in place
    // of "<null>".
    a_after_b_failed = last_error_text();
    // This success clears the text of A's own thread. B then reads its text again to show that its
    // failure message outlived it.
    a_second = plan(data, 2, "\n", kSources[0], 4).error;
    a_succeeded_again.set_value();
  });
  std::thread b([&] {
    a_succeeded_seen.wait();
    b_failure = plan(missing, 2, "\n", pread, 4).error;
    b_failed.set_value();
    a_succeeded_again_seen.wait();
    b_after_a_succeeded = last_error_text();
  });
  a.join();
  b.join();

  // The strings are compared only after both joins, which make the writes of the threads visible
  // here.
  EXPECT_EQ(a_first, "<null>");
  EXPECT_EQ(a_after_b_failed, "<null>");
  EXPECT_EQ(a_second, "<null>");
  EXPECT_EQ(b_failure, missing_file_text());
  EXPECT_EQ(b_after_a_succeeded, missing_file_text());
}

// ---------------------------------------------------------------------------
// Path bytes

// A POSIX name is bytes: a name that is not UTF-8 must open that very file,
// not the file whose name carries U+FFFD in place of the invalid byte.
TEST(PlanRangesPath, NonUtf8NameOpensThatFileInEveryMode) {
  TempDir dir;
  // The escape ends at the dot, which is not a hex digit, so the name holds the single byte 0xE9.
  // That byte followed by '.' is not valid UTF-8.
  const std::string latin1 = dir.write("caf\xe9.csv", "alpha\nbeta\ngamma\ndelta\n");
  const Ranges whole = {{0, 23}};
  // The lines end at 6, 11, 17 and 23. The targets for three parts are 7 and 15, which move to 11
  // and 17.
  const Ranges thirds = {{0, 11}, {11, 17}, {17, 23}};

  // The first pass runs without the decoy, where a replaced name would find no file; in the second
  // it would find the wrong one.
  for (const bool with_decoy : {false, true}) {
    if (with_decoy) {
      const std::string decoy = dir.write("caf\xef\xbf\xbd.csv", "x\ny\n");
      const Call reachable = plan(decoy, 3, "\n", kSources[0], 4);
      // Shows that the decoy can be opened and that its plan differs from the ranges expected
      // below, so reading it by mistake would be noticed. Its targets are 1 and 2: 1 moves to 2,
      // and 2 is then dropped.
      ASSERT_EQ(reachable.ranges(), (Ranges{{0, 2}, {2, 4}}));
    }
    for (const Source& source : kSources) {
      SCOPED_TRACE(std::string(source.name) + (with_decoy ? ", decoy present" : ", alone"));
      const Call one = plan(latin1, 1, "\n", source, 4);
      EXPECT_EQ(one.status, 0) << one.error;
      EXPECT_EQ(one.ranges(), whole);
      const Call three = plan(latin1, 3, "\n", source, 4);
      EXPECT_EQ(three.status, 0) << three.error;
      EXPECT_EQ(three.ranges(), thirds);
    }
  }
}

TEST(PlanRangesPath, MissingNonUtf8NameIsNotServedByItsReplacementTwin) {
  TempDir dir;
  // Only the presence of this file matters: if the byte 0xFF were replaced by U+FFFD on the way,
  // the call below would succeed on it.
  dir.write("nope\xef\xbf\xbd.csv", "x\ny\n");
  const std::string missing = dir.path() + "/nope\xff.csv";
  for (const Source& source : kSources) {
    SCOPED_TRACE(source.name);
    const Call call = plan(missing, 2, "\n", source, 4);
    EXPECT_EQ(call.status, -1);
    // The mapped mode gives its fixed sentence and the other modes give the operating system's
    // reason, as in the opening tests.
    EXPECT_EQ(call.error, source.mode == MMAP_ENGINE_SOURCE_MMAP ? kMmapOpenText : missing_file_text());
    EXPECT_EQ(call.count, kUntouchedCount);
  }
}

}  // namespace
