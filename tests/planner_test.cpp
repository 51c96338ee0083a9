/*
 * Runs the range planner over a source whose answers are scripted and checks the ranges and,
 * often, the exact calls behind them. A Script makes a ScriptedSource, plan_ok plans over it, and
 * in_memory gives the reference plan from the same bytes. The expected logs fix the order of work:
 * as_slice, then len, then the targets in ascending order, usually with a look-back of the
 * delimiter's length and, if that does not match, a new len and windows read forward. The last
 * tests drop the log and compare plans over random contents and real files.
 */
#include "source/planner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "support/string_source.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::bytes;
using testing::pairs;
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One call the planner made on a source.
struct Call {
  enum Kind { kAsSlice, kLen, kRead } kind;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const Call&) const = default;
};

Call as_slice_call() { return {Call::kAsSlice}; }
Call len_call() { return {Call::kLen}; }
Call read_call(std::uint64_t offset, std::uint64_t size) { return {Call::kRead, offset, size}; }

void PrintTo(const Call& c, std::ostream* os) {
  switch (c.kind) {
    case Call::kAsSlice: *os << "as_slice"; break;
    case Call::kLen: *os << "len"; break;
    case Call::kRead: *os << "read_at(" << c.offset << ", " << c.size << ")"; break;
  }
}

// How a ScriptedSource behaves.
struct Script {
  std::string contents;
  bool expose = false;                       // as_slice gives the contents
  std::uint64_t max_per_read = kUnbounded;   // a read_at places at most this many bytes
  std::uint64_t fail_at_read = 0;            // this read_at call (1-based) fails; 0 never
  std::optional<std::uint64_t> first_len{};  // what the first len() reports; default the size
  std::optional<std::uint64_t> later_len{};  // what every later len() reports; default first_len
  bool record = true;                        // keep a log of every call
};

// A ByteSource whose answers a test scripts. Reads serve `contents` as far as
// it goes, whatever len() reports, as a file that changed size would.
class ScriptedSource final : public ByteSource {
 public:
  explicit ScriptedSource(Script script) : s_(std::move(script)) {}

  static inline const IoError kReadError = IoError::invalid_data("scripted read failure");

  // Answers from a count of its own calls: with 100 bytes of contents and later_len 200 it gives
  // 100, then 200 from the second call on. With neither length scripted it keeps giving the
  // contents' size.
  std::uint64_t len() const override {
    note(len_call());
    const std::uint64_t first = s_.first_len.value_or(s_.contents.size());
    return ++lens_ == 1 ? first : s_.later_len.value_or(first);
  }

  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override {
    note(read_call(offset, buf.size()));
    // Counted from 1 before comparing, so fail_at_read 0 matches no call, and the failing read is
    // itself included in reads().
    if (++reads_ == s_.fail_at_read) {
      return kReadError;
    }
    // Zero bytes, not an error, marks the end. The check also keeps the subtraction below from
    // wrapping for an offset past the contents.
    if (offset >= s_.contents.size()) {
      return std::uint64_t{0};
    }
    const std::uint64_t n =
        std::min({static_cast<std::uint64_t>(buf.size()), s_.max_per_read, s_.contents.size() - offset});
    std::memcpy(buf.data(), s_.contents.data() + offset, n);
    return n;
  }

  std::optional<std::span<const std::uint8_t>> as_slice() const override {
    note(as_slice_call());
    if (s_.expose) {
      return bytes(s_.contents);
    }
    return std::nullopt;
  }

  const std::vector<Call>& log() const { return log_; }
  std::uint64_t reads() const { return reads_; }

 private:
  // With record off just the log is left out; the len and read counters go on, so scripted lengths
  // and failures still work.
  void note(Call c) const {
    if (s_.record) {
      log_.push_back(c);
    }
  }

  Script s_;
  // Mutable because ByteSource's calls are const. No lock guards the log or the counters, so one
  // source must not be used by several threads at once.
  mutable std::vector<Call> log_;
  mutable std::uint64_t lens_ = 0;
  mutable std::uint64_t reads_ = 0;
};

// A failed plan is reported here and comes back as no ranges, so the caller's comparison can run
// on without reading a missing value.
Pairs plan_ok(const ByteSource& source, std::uint64_t requested, std::string_view delimiter,
              std::uint64_t block_size) {
  Result<std::vector<ByteRange>> r =
      plan_partition_boundaries(source, requested, bytes(delimiter), block_size);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? pairs(r.value()) : Pairs{};
}

Pairs in_memory(std::string_view contents, std::uint64_t requested, std::string_view delimiter) {
  return pairs(find_partition_boundaries_pattern(bytes(contents), requested, bytes(delimiter)));
}

TEST(Planner, EmptyDelimiterThrowsBeforeTheSourceIsTouched) {
  struct Case {
    const char* name = nullptr;
    Script script;
    std::uint64_t requested = 0;
  };
  // Each of these would otherwise have a quick way out: no bytes, no ranges wanted, or contents
  // exposed. The delimiter check has to come before all three.
  const Case cases[] = {
      {"empty source", Script{.contents = ""}, 4},
      {"request of zero", Script{.contents = "ab\ncd\n"}, 0},
      {"exposing source", Script{.contents = "ab\ncd\n", .expose = true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(c.script);
    try {
      (void)plan_partition_boundaries(source, c.requested, {}, kMiB);
      ADD_FAILURE() << "no exception";
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "delimiter must not be empty");
    }
    EXPECT_TRUE(source.log().empty());
  }
}

TEST(Planner, ExposingSourceGivesTheInMemoryResultWithoutReading) {
  const std::string contents = "ab\r\ncd\r\nef\nghij\r\n\r\nklmnopq\nr";
  for (const std::string delimiter : {"\n", "\r\n", "\r\n\r\n", "zz"}) {
    for (std::uint64_t requested = 0; requested <= contents.size() + 2; ++requested) {
      SCOPED_TRACE(::testing::Message()
                   << "delimiter size " << delimiter.size() << ", request " << requested);
      ScriptedSource source(Script{.contents = contents, .expose = true});
      // block_size plays no part when the contents are exposed.
      EXPECT_EQ(plan_ok(source, requested, delimiter, 0), in_memory(contents, requested, delimiter));
      EXPECT_EQ(source.log(), std::vector<Call>{as_slice_call()});
    }
  }
}

TEST(Planner, TrivialRequestsReadNothing) {
  struct Case {
    const char* name;
    std::string contents;
    std::uint64_t requested;
    Pairs expected;
  };
  // None of these needs a search: nothing is wanted, nothing is there, or no cut can fall inside.
  // Even the largest count leaves a single byte as one range.
  const Case cases[] = {
      {"request of zero", "ab\ncd\n", 0, {}},
      {"empty source", "", 3, {}},
      {"request of one without any delimiter", "abcdef", 1, {{0, 6}}},
      {"one byte, request of two", "x", 2, {{0, 1}}},
      {"one byte, request of the largest count", "\n", kUnbounded, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(Script{.contents = c.contents});
    EXPECT_EQ(plan_ok(source, c.requested, "\n", kMiB), c.expected);
    EXPECT_EQ(source.log(), (std::vector<Call>{as_slice_call(), len_call()}));
  }
}

TEST(Planner, TargetJustAfterADelimiterIsABoundaryWithoutForwardScan) {
  struct Case {
    const char* name;
    std::string contents;
    std::string delimiter;
    Call look_back;
  };
  // Both sources have 10 bytes and the target 5. The look-back covers the delimiter's length just
  // before it: byte 4 for one byte, 3 and 4 for two.
  const Case cases[] = {
      {"one byte", "aaaa\nbbbb\n", "\n", read_call(4, 1)},
      {"two bytes", "abc\r\nfghij", "\r\n", read_call(3, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(Script{.contents = c.contents});
    EXPECT_EQ(plan_ok(source, 2, c.delimiter, kMiB), (Pairs{{0, 5}, {5, 10}}));
    // No second len(): the target needed no scan.
    EXPECT_EQ(source.log(), (std::vector<Call>{as_slice_call(), len_call(), c.look_back}));
  }
}

TEST(Planner, TargetBelowDelimiterLengthScansForwardWithoutLookingBack) {
  // The delimiter fills bytes 2 to 5, so it ends at the length 6. A cut there would leave an empty
  // range, so the source stays in one piece and target 4 is not read at all.
  ScriptedSource source(Script{.contents = "abXYZW"});
  // Targets 2 and 4; 2 is shorter than the delimiter, and its scan reaches the end.
  EXPECT_EQ(plan_ok(source, 3, "XYZW", kMiB), (Pairs{{0, 6}}));
  EXPECT_EQ(source.log(), (std::vector<Call>{as_slice_call(), len_call(), len_call(), read_call(2, 4)}));
}

TEST(Planner, WindowsDoubleFromFirstWindowAndTheLastIsCutAtTheLength) {
  ScriptedSource source(Script{.contents = std::string(600000, 'x')});
  // Target 300000. A one-byte delimiter needs no overlap, so each window starts where the last
  // ended; at 558048 the next size would be 262144, but only 41952 bytes remain.
  EXPECT_EQ(plan_ok(source, 2, "\n", kMiB), (Pairs{{0, 600000}}));
  const std::vector<Call> expected = {
      as_slice_call(),          len_call(),
      read_call(299999, 1),     len_call(),
      read_call(300000, 4096),  read_call(304096, 8192),
      read_call(312288, 16384), read_call(328672, 32768),
      read_call(361440, 65536), read_call(426976, 131072),
      read_call(558048, 41952),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, SourceWithoutDelimiterStopsAfterTheFirstScan) {
  ScriptedSource source(Script{.contents = std::string(10000, 'x')});
  // Target 2500 is scanned to the end in 4096 + 3404 bytes. With no delimiter from there on,
  // targets 5000 and 7500 cannot have one either and are not looked at.
  EXPECT_EQ(plan_ok(source, 4, "\n", kMiB), (Pairs{{0, 10000}}));
  const std::vector<Call> expected = {
      as_slice_call(),       len_call(), read_call(2499, 1), len_call(), read_call(2500, 4096),
      read_call(6596, 3404),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, TargetsAtOrBeforeTheLastBoundaryReadNothing) {
  // Targets 1 to 9; 2 to 5 lie at or before the boundary 5, 7 to 9 before 10.
  ScriptedSource source(Script{.contents = "aaaa\nbbbb\n"});
  // Target 1 scans and finds the newline at 4, target 6 the one at 9. Both ask len() again, and
  // their windows stop at the length: 10 - 1 = 9 and 10 - 6 = 4 bytes.
  EXPECT_EQ(plan_ok(source, 10, "\n", kMiB), (Pairs{{0, 5}, {5, 10}}));
  const std::vector<Call> expected = {
      as_slice_call(), len_call(),      read_call(0, 1), len_call(),
      read_call(1, 9), read_call(5, 1), len_call(),      read_call(6, 4),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, WindowWhoseFirstReadPlacesNothingEndsThePlan) {
  // The length grows to 200 after the start, but only 100 bytes can be read.
  ScriptedSource source(Script{.contents = std::string(100, 'x'), .later_len = 200});
  // The window from 50 to 200 gets 50 bytes and then none, so it is left partly filled. The next
  // window opens at 100, and its first read places nothing, which ends the search. The range ends
  // at the first length, 100.
  EXPECT_EQ(plan_ok(source, 2, "\n", kMiB), (Pairs{{0, 100}}));
  const std::vector<Call> expected = {
      as_slice_call(),    len_call(),          read_call(49, 1),    len_call(),
      read_call(50, 150), read_call(100, 100), read_call(100, 100),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, WindowsStopGrowingAtTheBlockSize) {
  ScriptedSource source(Script{.contents = std::string(60000, 'x')});
  // After 4096 and 8192 bytes the next window would be 16384 but is held to 10000. The one-byte
  // overlap shows in the offsets: 30000 + 4096 - 1 = 34095.
  EXPECT_EQ(plan_ok(source, 2, "ab", 10000), (Pairs{{0, 60000}}));
  // Each full window keeps its last byte for the next, so a two-byte
  // delimiter cannot hide across the cut.
  const std::vector<Call> expected = {
      as_slice_call(),         len_call(),
      read_call(29998, 2),     len_call(),
      read_call(30000, 4096),  read_call(34095, 8192),
      read_call(42286, 10000), read_call(52285, 7715),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, DelimiterAsLongAsTheBlockIsSoughtInWindowsOfTwiceItsLength) {
  std::string contents(60, '.');
  contents.replace(50, 8, "ABCDEFGH");  // cut by the second window's end
  ScriptedSource source(Script{.contents = contents});
  // Windows of only 8 bytes with 7 kept would move on one byte at a time. At 16, the second window
  // covers 39 to 54 and cuts the delimiter, and the third, from 48, holds it whole at 50 to 57.
  EXPECT_EQ(plan_ok(source, 2, "ABCDEFGH", 8), (Pairs{{0, 58}, {58, 60}}));
  // Each window of 16 keeps its last 7 bytes and moves on by 9.
  const std::vector<Call> expected = {
      as_slice_call(),   len_call(),        read_call(22, 8),  len_call(),
      read_call(30, 16), read_call(39, 16), read_call(48, 12),
  };
  EXPECT_EQ(source.log(), expected);
}

// Before windows of 2L, a delimiter one byte longer than the block moved each
// window on by one byte (about L bytes copied per byte of the file), and one
// between half a block and a block by block - L + 1 bytes: a delimiter of
// 1,048,575 bytes took minutes for a few MiB. Both plans, quoted or not,
// read each byte a few times at most.
TEST(Planner, DelimiterOverHalfTheBlockReadsTheFileAFewTimesAtMost) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t delimiter_len;
  };
  const Case cases[] = {
      {"one byte above the block", 64 * kMiB, kMiB + 1},
      {"one byte below the block", 8 * kMiB, kMiB - 1},
      {"just above half the block", 8 * kMiB, kMiB / 2 + 1},
  };
  for (const Case& c : cases) {
    for (const bool quoted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (quoted ? ", quoted" : ""));
      ScriptedSource source(Script{.contents = std::string(c.size, 'x')});
      // The delimiter's byte is not in the source, so the search has to run to the end, which is
      // where rereading costs most.
      const std::string delimiter(c.delimiter_len, 'y');
      if (quoted) {
        Result<std::vector<ByteRange>> r =
            plan_quoted_partitions(source, 2, bytes(delimiter), '"', 0, kMiB, kMiB);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(pairs(r.value()), (Pairs{{0, c.size}}));
      } else {
        EXPECT_EQ(plan_ok(source, 2, delimiter, kMiB), (Pairs{{0, c.size}}));
      }
      std::uint64_t bytes_asked = 0;
      for (const Call& call : source.log()) {
        bytes_asked += call.size;
      }
      // In the plain plan a window of 2L bytes moves on by L + 1, so less than two bytes are asked
      // per byte passed over; three times the size leaves room for the look-back and the ends.
      EXPECT_LE(bytes_asked, 3 * c.size);
    }
  }
}

TEST(Planner, DelimiterStraddlingAWindowEndIsFoundInTheNextWindow) {
  std::string contents(600000, 'x');
  contents.replace(304094, 3, "XYZ");  // "XY" ends the first window, "Z" opens the next
  ScriptedSource source(Script{.contents = contents});
  // The first window ends at 304096 and keeps 3 - 1 = 2 bytes, so the second opens at 304094,
  // right on the "X".
  EXPECT_EQ(plan_ok(source, 2, "XYZ", kMiB), (Pairs{{0, 304097}, {304097, 600000}}));
  const std::vector<Call> expected = {
      as_slice_call(),         len_call(), read_call(299997, 3), len_call(), read_call(300000, 4096),
      read_call(304094, 8192),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, DelimiterStraddlingATargetIsPassedOver) {
  struct Case {
    const char* name;
    std::string contents;  // 20 bytes, target 10, an occurrence over 9..11
    Pairs expected;
  };
  // The look-back reads bytes 7 to 9 and sees only the "X"; the scan from 10 begins with "YZ".
  // Neither has the whole delimiter, so the cut comes after the next one, at 18, or not at all.
  const Case cases[] = {
      {"a later occurrence", ".........XYZ...XYZ..", {{0, 18}, {18, 20}}},
      {"no later occurrence", ".........XYZ........", {{0, 20}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(Script{.contents = c.contents});
    EXPECT_EQ(plan_ok(source, 2, "XYZ", kMiB), c.expected);
    EXPECT_EQ(plan_ok(source, 2, "XYZ", kMiB), in_memory(c.contents, 2, "XYZ"));
  }
}

TEST(Planner, ReadErrorEndsThePlanWithThatError) {
  struct Case {
    const char* name;
    std::uint64_t fail_at_read;
    std::uint64_t max_per_read;
  };
  // The target is 300000. Read 1 is the look-back, read 2 the window of 4096 and read 4 the one of
  // 16384. In the last case reads stop at 1000 bytes, so read 3 fails with 1000 of the 4096
  // already placed.
  const Case cases[] = {
      {"in the look-back", 1, kUnbounded},
      {"in the first window", 2, kUnbounded},
      {"in a later window", 4, kUnbounded},
      {"after part of a window was placed", 3, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource source(Script{.contents = std::string(600000, 'x') + "\n",
                                 .max_per_read = c.max_per_read,
                                 .fail_at_read = c.fail_at_read});
    Result<std::vector<ByteRange>> r = plan_partition_boundaries(source, 2, bytes("\n"), kMiB);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "scripted read failure");
    EXPECT_EQ(source.reads(), c.fail_at_read);  // nothing was read after the error
  }
}

TEST(Planner, ShortReadsGiveTheSameResultAsFullOnes) {
  std::string contents;
  for (int i = 0; i < 300; ++i) {
    // Four lines in five end in a lone carriage return, a near miss for the two-byte delimiter
    // that a window or read may end on.
    contents += std::string(static_cast<std::size_t>(i % 37), 'a') + (i % 5 == 0 ? "\r\n" : "\r");
  }
  for (const std::string delimiter : {"\n", "\r\n", "a\r"}) {
    for (std::uint64_t requested : {2, 3, 7, 50, 1000, 100000}) {
      SCOPED_TRACE(::testing::Message()
                   << "delimiter size " << delimiter.size() << ", request " << requested);
      ScriptedSource full(Script{.contents = contents});
      ScriptedSource one_byte(Script{.contents = contents, .max_per_read = 1});
      // A block of 64 keeps windows small, so many are needed, and the one-byte source fills each
      // of them in up to 64 reads.
      const Pairs expected = plan_ok(full, requested, delimiter, 64);
      EXPECT_EQ(plan_ok(one_byte, requested, delimiter, 64), expected);
      EXPECT_EQ(expected, in_memory(contents, requested, delimiter));
    }
  }
}

TEST(Planner, ShrinkingLengthEndsTheLastRangeAtTheFirstLength) {
  // Reported 1000 bytes at first, 400 afterwards; only 400 can be read.
  std::string contents(400, 'x');
  contents[300] = '\n';
  // Windows follow the later length, 400 - 250 = 150 bytes, while targets and the last range
  // follow the first. The look-back at 499 finds no bytes; this is no error, it just does not
  // match.
  ScriptedSource source(Script{.contents = contents, .first_len = 1000, .later_len = 400});
  // Target 250 finds the delimiter at 300; target 500 lies past the new end.
  EXPECT_EQ(plan_ok(source, 4, "\n", kMiB), (Pairs{{0, 301}, {301, 1000}}));
  const std::vector<Call> expected = {
      as_slice_call(),     len_call(),        read_call(249, 1), len_call(),
      read_call(250, 150), read_call(499, 1), len_call(),
  };
  EXPECT_EQ(source.log(), expected);
}

TEST(Planner, GrowingLengthNeverYieldsABoundaryPastTheFirstLength) {
  // Reported 1000 bytes at first, 2000 afterwards; the only delimiter lies past 1000.
  std::string contents(2000, 'x');
  contents[1500] = '\n';
  for (std::uint64_t requested : {2, 4, 999}) {
    SCOPED_TRACE(requested);
    ScriptedSource source(Script{.contents = contents, .first_len = 1000, .later_len = 2000});
    // The scan may read up to 2000 and find the newline at 1500, but a cut at 1501 would lie past
    // the first length and must not appear.
    EXPECT_EQ(plan_ok(source, requested, "\n", kMiB), (Pairs{{0, 1000}}));
  }
  // A delimiter straddling the first length still ends the plan at it.
  std::string straddling(2000, 'x');
  // The two bytes sit at 999 and 1000, so the delimiter ends at 1001, one past the first length.
  straddling.replace(999, 2, "\r\n");
  ScriptedSource source(Script{.contents = straddling, .first_len = 1000, .later_len = 2000});
  EXPECT_EQ(plan_ok(source, 2, "\r\n", kMiB), (Pairs{{0, 1000}}));
}

// Random contents built from pieces of the delimiter, so that occurrences
// overlap, straddle targets and window ends, and sometimes lie far apart.
std::string random_contents(std::mt19937_64& rng, const std::string& delimiter, std::size_t pieces,
                            std::size_t max_gap) {
  std::string out;
  std::uniform_int_distribution<std::size_t> gap(0, max_gap);
  std::uniform_int_distribution<int> coin(0, 3);
  for (std::size_t p = 0; p < pieces; ++p) {
    const std::size_t n = gap(rng);
    for (std::size_t i = 0; i < n; ++i) {
      out += "ab\r\nx"[coin(rng)];
    }
    // One piece in four, on average, ends in a prefix of the delimiter, from one byte to all of
    // it; the rest end in a full one. Shorter prefixes are near misses the search must not take
    // for a cut.
    if (coin(rng) == 0) {
      out += delimiter.substr(0, std::uniform_int_distribution<std::size_t>(1, delimiter.size())(rng));
    } else {
      out += delimiter;
    }
  }
  return out;
}

TEST(Planner, MatchesTheInMemoryScanOverRandomSources) {
  std::mt19937_64 rng(20240611);
  std::string long_delimiter;  // longer than the first window
  // 4100 random letters, four more than the first window's usual 4096, so a window of that size
  // could not hold the delimiter.
  for (int i = 0; i < 4100; ++i) {
    long_delimiter += "ab"[rng() % 2];
  }
  struct Case {
    std::string delimiter;
    int rounds;
    std::size_t max_gap;
    std::vector<std::uint64_t> blocks;
    std::vector<std::uint64_t> caps;
  };
  // Several blocks are shorter than their delimiter, and small caps split a delimiter between
  // reads. "aa" and "abab" can also overlap themselves, so where a scan starts decides which
  // occurrence it finds.
  const Case cases[] = {
      {"\n", 150, 60, {0, 1, 2, 5, 16, 4096}, {1, 2, 3, kUnbounded}},
      {"aa", 150, 20, {0, 1, 2, 3, 8, 64}, {1, 3, kUnbounded}},
      {"abab", 150, 20, {1, 3, 4, 7, 64}, {1, 2, 5, kUnbounded}},
      {"aab", 150, 20, {1, 2, 3, 64}, {1, 2, kUnbounded}},
      {"\r\n", 150, 300, {2, 5, 100, 4096}, {1, 7, kUnbounded}},
      {"x\r\nx\r\nx\r\nx\r\nx\r\nx\r\nx\r\nx\r\n", 80, 100, {1, 8, 24, 25, 100}, {3, kUnbounded}},
      // Longer than the first window; with the smaller block the windows are
      // twice the delimiter's length.
      {long_delimiter, 8, 1500, {64, 8192}, {1000, kUnbounded}},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      const std::size_t pieces = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
      const std::string contents = random_contents(rng, c.delimiter, pieces, c.max_gap);
      const std::uint64_t block = c.blocks[rng() % c.blocks.size()];
      const std::uint64_t cap = c.caps[rng() % c.caps.size()];
      const std::uint64_t requested =
          std::uniform_int_distribution<std::uint64_t>(0, contents.size() + 3)(rng);
      SCOPED_TRACE(::testing::Message() << "delimiter size " << c.delimiter.size() << ", round " << round
                                        << ", size " << contents.size() << ", request " << requested
                                        << ", block " << block << ", cap " << cap);
      ScriptedSource source(Script{.contents = contents, .max_per_read = cap, .record = false});
      ASSERT_EQ(plan_ok(source, requested, c.delimiter, block),
                in_memory(contents, requested, c.delimiter));
    }
  }
}

TEST(Planner, RealSourcesMatchTheInMemoryScan) {
  testing::TempDir dir;
  std::mt19937_64 rng(77);
  // Size 0 must open like the rest. 65536 and 77882 equal two of the window sizes below, so a file
  // can fill its window exactly.
  const std::uint64_t sizes[] = {0, 1, 4095, 65536, 65537 + 12345, 300001};
  // From a newline every few bytes to about three in the largest file, so small files at the
  // lowest density usually have none.
  const double densities[] = {0.3, 0.001, 0.00001};
  int file_no = 0;
  for (const std::uint64_t size : sizes) {
    for (const double density : densities) {
      std::string contents(size, 'x');
      std::bernoulli_distribution mark(density);
      for (char& ch : contents) {
        ch = mark(rng) ? '\n' : "ab\rx"[rng() % 4];
      }
      const std::string path = dir.write("f" + std::to_string(file_no++), contents);

      std::vector<std::pair<std::string, std::unique_ptr<ByteSource>>> sources;
      Result<MmapSource> whole = MmapSource::open(path);
      ASSERT_TRUE(whole.ok());
      sources.emplace_back("whole mapping", std::make_unique<MmapSource>(std::move(whole).value()));
      for (const std::uint64_t window :
           {std::uint64_t{65536}, std::uint64_t{65537 + 12345}, kUnbounded}) {
        Result<WindowedMmapSource> windowed = WindowedMmapSource::open(path, window);
        ASSERT_TRUE(windowed.ok());
        sources.emplace_back("window " + std::to_string(window),
                             std::make_unique<WindowedMmapSource>(std::move(windowed).value()));
      }
      Result<PreadSource> pread = PreadSource::open(path);
      ASSERT_TRUE(pread.ok());
      sources.emplace_back("positioned reads", std::make_unique<PreadSource>(std::move(pread).value()));

      for (const std::string delimiter : {"\n", "\r\n", "ab"}) {
        for (const std::uint64_t requested : {0, 1, 2, 7, 64, 1000}) {
          // Computed from the bytes in memory, not the file, so a source that reads wrongly shows
          // up as well as a planner that cuts wrongly.
          const Pairs expected = in_memory(contents, requested, delimiter);
          for (const auto& [name, source] : sources) {
            SCOPED_TRACE(::testing::Message()
                         << name << ", size " << size << ", density " << density << ", delimiter size "
                         << delimiter.size() << ", request " << requested);
            EXPECT_EQ(plan_ok(*source, requested, delimiter, kMiB), expected);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
