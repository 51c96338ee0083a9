// The CSV record-end machine below the C boundary: the dialects it refuses,
// its record ends against a plain byte-at-a-time reference of pandas' parser
// in every dialect (vector and portable classifiers alike), block summaries
// and their composition, and the balanced plans in memory with any number of
// threads.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "csv/csv_dialect.h"
#include "csv/csv_machine.h"
#include "csv/csv_planner.h"
#include "source/byte_source.h"
#include "support/csv_reference.h"
#include "support/string_source.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::bytes;
using testing::csv_dialect_number;
using testing::csv_mostly_wellformed;
using testing::csv_noise;
using testing::csv_plan_outcome;
using testing::CsvRanges;
using testing::pairs;
using testing::reference_balanced;
using testing::reference_csv_plan;
using testing::reference_csv_record_ends;
using testing::StringSource;

// Every record end the machine shows, scanning in pieces of `piece` bytes.
template <bool kPortable = false>
std::vector<std::uint64_t> machine_record_ends(const CsvMachine& m, std::string_view s,
                                               std::uint64_t piece) {
  std::vector<std::uint64_t> ends;
  std::uint8_t state = CsvMachine::kFileStart;
  std::uint64_t min_pos = 0;
  for (std::uint64_t at = 0; at < s.size();) {
    const std::uint64_t to = std::min<std::uint64_t>(s.size(), at + piece);
    const ByteSpan part = bytes(s).subspan(at, to - at);
    const CsvScan r =
        kPortable ? m.scan_portable(part, at, state, min_pos) : m.scan(part, at, state, min_pos);
    at += r.consumed;
    if (r.record_end != kNoRecordEnd) {
      ends.push_back(r.record_end);
      min_pos = r.record_end + 1;
    }
  }
  if (const std::optional<std::uint64_t> p = m.pending_at_end(state, s.size())) {
    ends.push_back(*p);
  }
  return ends;
}

std::string describe(const CsvDialect& d) {
  std::ostringstream out;
  out << "sep " << int{d.sep} << " quote " << int{d.quotechar} << (d.quoting ? "" : " none")
      << (d.doublequote ? "" : " nodouble") << " esc " << d.escapechar << " comment " << d.comment
      << " lt " << d.lineterminator << (d.skipinitialspace ? " skipinitial" : "")
      << (d.skip_blank_lines ? "" : " keepblank");
  return out.str();
}

TEST(CsvDialect, ProblemsNameTheKeywordAndWhy) {
  struct Case {
    const char* name = nullptr;
    CsvDialect dialect;
    const char* problem = nullptr;
  };
  auto with = [](auto change) {
    CsvDialect d;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"defaults", CsvDialect{}, nullptr},
      {"equal bytes are pandas' own business", with([](CsvDialect& d) {
         d.quotechar = ',';
         d.escapechar = ',';
       }),
       nullptr},
      {"a non-ASCII quote with quoting off", with([](CsvDialect& d) {
         d.quotechar = 0xEF;
         d.quoting = false;
       }),
       nullptr},
      {"sep \\n", with([](CsvDialect& d) { d.sep = '\n'; }),
       "sep must not be \\n: pandas hands that separator to its Python engine"},
      {"non-ASCII sep", with([](CsvDialect& d) { d.sep = 0xC3; }),
       "sep must be an ASCII byte: other characters are more than one byte in UTF-8"},
      {"non-ASCII quotechar", with([](CsvDialect& d) { d.quotechar = 0x80; }),
       "quotechar must be an ASCII byte: other characters are more than one byte in UTF-8"},
      {"NUL escapechar", with([](CsvDialect& d) { d.escapechar = 0; }),
       "escapechar must not be the NUL byte: pandas reads it as no escapechar"},
      {"escapechar out of range", with([](CsvDialect& d) { d.escapechar = 300; }),
       "escapechar must be -1 (none) or an ASCII byte"},
      {"comment -2", with([](CsvDialect& d) { d.comment = -2; }),
       "comment must be -1 (none) or an ASCII byte"},
      {"NUL comment", with([](CsvDialect& d) { d.comment = 0; }),
       "comment must not be the NUL byte: pandas reads it as no comment"},
      {"non-ASCII lineterminator", with([](CsvDialect& d) { d.lineterminator = 0xEF; }),
       "lineterminator must be -1 (\\n, \\r\\n or \\r) or an ASCII byte"},
      {"NUL lineterminator", with([](CsvDialect& d) { d.lineterminator = 0; }),
       "lineterminator must not be the NUL byte: pandas reads it as the default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* got = csv_dialect_problem(c.dialect);
    if (c.problem == nullptr) {
      EXPECT_EQ(got, nullptr);
      EXPECT_NO_THROW(CsvMachine{c.dialect});
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.problem);
      try {
        CsvMachine m(c.dialect);
        ADD_FAILURE() << "no throw";
      } catch (const InternalError& e) {
        EXPECT_STREQ(e.what(), c.problem);
      }
      EXPECT_THROW((void)find_csv_partitions(bytes("a\nb\n"), 2, c.dialect, 1, 1), InternalError);
    }
  }
}

constexpr std::uint64_t kMiB = 1048576;

// CSV-like records in a random dialect's own bytes: fields, quoted fields
// holding line ends and separators, doubled and stray quotes, escapes,
// comments, blank lines, \r\n and lone \r.
std::string csv_records(std::mt19937_64& rng, std::size_t size, const CsvDialect& d) {
  const std::string sep(1, static_cast<char>(d.sep));
  const std::string q(1, static_cast<char>(d.quotechar));
  const std::string nl = d.lineterminator < 0 ? std::vector<std::string>{"\n", "\r\n", "\r"}[rng() % 3]
                                              : std::string(1, static_cast<char>(d.lineterminator));
  std::string out;
  while (out.size() < size) {
    const int fields = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < fields; ++f) {
      if (f > 0) {
        out += sep;
      }
      auto add = [&](std::initializer_list<std::string_view> pieces) {
        for (const std::string_view piece : pieces) {
          out += piece;
        }
      };
      const std::string esc(1, static_cast<char>(d.escapechar));
      const std::string comment(1, static_cast<char>(d.comment));
      switch (rng() % 8) {
        case 0: out += std::to_string(rng() % 100000); break;
        case 1: add({q, "line", nl, "two", sep, q}); break;
        case 2: add({q, "say ", q, q, "hi", q, q, q}); break;
        case 3: add({"5", q, " screw"}); break;
        case 4: d.escapechar >= 0 ? add({"a", esc, nl, "b"}) : add({"ab"}); break;
        case 5: d.comment >= 0 ? add({" x", comment, q}) : add({"  "}); break;
        case 6: add({nl, "  ", nl}); break;
        default: out.append(rng() % 30, 'x'); break;
      }
    }
    out += nl;
  }
  out.resize(size);
  return out;
}

// The behaviours found by trying pandas, each on a small file: the record
// ends that the reference and the machine agree on.
TEST(CsvRecordEnds, FollowPandasOnSmallFiles) {
  struct Case {
    const char* name;
    std::string data;
    CsvDialect dialect;
    std::vector<std::uint64_t> ends;
  };
  auto with = [](auto change) {
    CsvDialect d;
    change(d);
    return d;
  };
  const Case cases[] = {
      {"plain lines", "a,b\nc\n", {}, {4}},
      {"quoted line end", "\"a\nb\",c\nd\n", {}, {8}},
      {"stray quote inside a field is ordinary", "0,5\" screw\n\"x\ny\"\nz\n", {}, {11, 17}},
      {"bytes after a closing quote go on unquoted", "\"a\"b\"\nc\n", {}, {6}},
      {"doubled quote", "\"a\"\"\nb\"\nc\n", {}, {8}},
      {"doublequote off: a quote closes",
       "\"a\"\"\nb\"\nc\n",
       with([](CsvDialect& d) { d.doublequote = false; }),
       {5, 8}},
      {"escaped line end", "a\\\nb\nc\n", with([](CsvDialect& d) { d.escapechar = '\\'; }), {5}},
      {"escaped quote in quotes",
       "\"a\\\"\nb\"\nc\n",
       with([](CsvDialect& d) { d.escapechar = '\\'; }),
       {8}},
      {"quote in a comment", "a#\"\nb,\"c\nd\"\n", with([](CsvDialect& d) { d.comment = '#'; }), {4}},
      {"comment line", "#\"\n\"a\nb\"\n", with([](CsvDialect& d) { d.comment = '#'; }), {3}},
      {"quote after skipped blanks",
       "a,  \"b\nc\"\nd\n",
       with([](CsvDialect& d) { d.skipinitialspace = true; }),
       {10}},
      {"quote after blanks without skipping", "a,  \"b\nc\"\nd\n", {}, {7, 10}},
      {"lone \\r ends a record", "a\rb\r\nc\n", {}, {2, 5}},
      {"lone \\r of a blank line swallows a separator", "a\n\r,b\nc\n", {}, {2, 4, 6}},
      {"lone \\r of a blank line swallows \\n", "a\n\r\nb\n", {}, {2, 4}},
      {"lone \\r of a comment line swallows a separator",
       "a\n#x\r,b\n",
       with([](CsvDialect& d) { d.comment = '#'; }),
       {2, 6}},
      {"\\r before a separator in a record", "a\r,b\n", {}, {2}},
      {"\\r before a separator that is the comment byte",
       "a\r,b\n",
       with([](CsvDialect& d) { d.comment = ','; }),
       {}},
      {"\\r before a separator that is the escape byte",
       "a\r\\b\nc\n",
       with([](CsvDialect& d) {
         d.sep = '\\';
         d.escapechar = '\\';
       }),
       {5}},
      {"\\r before a separator that is the quote byte",
       "a\r\"b\"\nc\n",
       with([](CsvDialect& d) { d.sep = '"'; }),
       {6}},
      {"\\r before a space separator that a field start skips",
       "a\r b\nc\n",
       with([](CsvDialect& d) {
         d.sep = ' ';
         d.skipinitialspace = true;
       }),
       {5}},
      {"\\r before a space separator kept at a field start",
       "a\r b\nc\n",
       with([](CsvDialect& d) { d.sep = ' '; }),
       {2, 5}},
      {"blanks then a field after \\r\\n", "a\r\n  b\nc\n", {}, {3, 7}},
      {"a line of blanks after a lone \\r is skipped", "a\r  \nb\n", {}, {2, 5}},
      {"custom terminator: \\r is data",
       "a\rb;c;",
       with([](CsvDialect& d) { d.lineterminator = ';'; }),
       {4}},
      {"mark at the start skipped", "\xEF\xBB\xBF\"a\nb\"\nc\n", {}, {9}},
      {"mark after a line end is no record end",
       "a\n\xEF\xBB\xBF"
       "b\nc\n",
       {},
       {7}},
      {"half a mark is",
       "a\n\xEF\xBB"
       "b\nc\n",
       {},
       {2, 6}},
      {"blank-looking line", "a\n  \nb\n", {}, {2, 5}},
      {"blanks then a field", "a\n  \"b\nc\"\n", {}, {2, 7}},
      {"quoting off", "\"a\nb\"\n", with([](CsvDialect& d) { d.quoting = false; }), {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reference_csv_record_ends(c.data, c.dialect), c.ends);
    const CsvMachine m(c.dialect);
    EXPECT_EQ(machine_record_ends(m, c.data, 1000), c.ends);
  }
}

// A line of blanks that goes on with a field just after a lone \r (or after
// the separator such a \r swallowed): pandas 1.5 reads it again from the \n
// before, so the machine refuses the rest of the file, and a plan that would
// cut it fails with kCsvRefusal whatever the road; a plan that cuts nothing
// stands.
TEST(CsvPartitions, RefuseToCutWherePandasReadsEarlierLinesAgain) {
  struct Case {
    const char* name;
    std::string line;
    CsvDialect dialect;
  };
  CsvDialect spaces;
  spaces.sep = ' ';
  spaces.skipinitialspace = true;
  const Case cases[] = {
      {"blanks then a field", "1\r  2\n", {}},
      {"after a swallowed separator", "\r,  2\n", {}},
      {"a tab where a space is the separator", "1\r\t2\n", spaces},
      {"after a skipped comment line", "#c\r \"q\n",
       [] {
         CsvDialect d;
         d.comment = '#';
         return d;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The line after the last target: the bytes after the last record end
    // the plan uses are read too.
    const std::string data = std::string(5000, '\n') + c.line + "x\n";
    ASSERT_TRUE(testing::reference_csv(data, c.dialect).refused);
    const CsvMachine m(c.dialect);
    std::uint8_t state = CsvMachine::kFileStart;
    (void)m.scan(bytes(data), 0, state, kNoRecordEnd);
    EXPECT_EQ(state, CsvMachine::kRefused);
    for (const std::uint64_t threads : {0, 3}) {
      const Result<std::vector<ByteRange>> planned =
          find_csv_partitions(bytes(data), 8, c.dialect, threads, 64);
      ASSERT_FALSE(planned.ok());
      EXPECT_EQ(planned.error().message(), kCsvRefusal);
      const StringSource source(data, 100);
      const Result<std::vector<ByteRange>> streamed =
          plan_csv_partitions(source, 8, c.dialect, threads, 64, 64);
      ASSERT_FALSE(streamed.ok());
      EXPECT_EQ(streamed.error().message(), kCsvRefusal);
      EXPECT_EQ(csv_plan_outcome(find_csv_partitions(bytes(data), 1, c.dialect, threads, 64)),
                (CsvRanges{{0, data.size()}}));
      // Before the line, no record end lies past a target: one range, as the
      // whole file, cut nowhere.
      const std::string early = c.line + std::string(5000, '\n');
      EXPECT_EQ(csv_plan_outcome(find_csv_partitions(bytes(early), 8, c.dialect, threads, 64)),
                (CsvRanges{{0, early.size()}}));
    }
  }
}

// Random bytes over the special ones, in every dialect, scanned whole and in
// pieces of 1 to 70 bytes, by the vector and the portable classifier.
TEST(CsvRecordEnds, MatchTheReferenceInEveryDialect) {
  std::mt19937_64 rng(16);
  for (std::uint64_t k = 0; k < 400; ++k) {
    const CsvDialect d = csv_dialect_number(k, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const CsvMachine m(d);
    for (int round = 0; round < 30; ++round) {
      const std::string data = csv_noise(rng, rng() % 300);
      const std::vector<std::uint64_t> expected = reference_csv_record_ends(data, d);
      SCOPED_TRACE(::testing::Message() << describe(d) << ", round " << round);
      ASSERT_EQ(machine_record_ends(m, data, data.size() + 1), expected);
      const std::uint64_t piece = 1 + rng() % 70;
      ASSERT_EQ(machine_record_ends(m, data, piece), expected) << "pieces of " << piece;
      ASSERT_EQ(machine_record_ends<true>(m, data, piece), expected) << "portable, pieces of " << piece;
    }
  }
}

// Long stretches with few special bytes, so that the vector skip crosses
// 64-byte blocks and lands on every offset within them.
TEST(CsvRecordEnds, SparseSpecialBytesAcrossBlocks) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 256, rng);
    const CsvMachine m(d);
    std::string data(rng() % 2000, 'x');
    const std::string noise = csv_noise(rng, 40);
    for (const char c : noise) {
      data[rng() % (data.size() + 1 == 1 ? 1 : data.size())] = data.empty() ? 'x' : c;
    }
    SCOPED_TRACE(::testing::Message() << describe(d) << ", round " << round);
    const std::vector<std::uint64_t> expected = reference_csv_record_ends(data, d);
    ASSERT_EQ(machine_record_ends(m, data, data.size() + 1), expected);
    ASSERT_EQ(machine_record_ends<true>(m, data, 1 + rng() % 200), expected);
  }
}

// Files as writers make them, long enough that whole 64-byte blocks pass by
// quote parity, with rare faults that parity alone would misread: every
// record end as the reference has it, whole and in pieces, and the plans
// with any number of threads.
TEST(CsvRecordEnds, ParityRoadMatchesTheReferenceAroundFaults) {
  // The state a scan leaves is the one the table gives byte by byte, also
  // where a block ends on the first byte of a mark after a line end.
  auto walked = [](const CsvMachine& m, std::string_view data) {
    std::uint8_t state = CsvMachine::kFileStart;
    for (const char c : data) {
      state = m.step(state, static_cast<std::uint8_t>(c)) & 31;
    }
    return state;
  };
  auto scanned = [](const CsvMachine& m, std::string_view data) {
    std::uint8_t state = CsvMachine::kFileStart;
    (void)m.scan(bytes(data), 0, state, kNoRecordEnd);
    return state;
  };
  // The first block is stepped through from the file's start; the road
  // takes the second, which ends on bytes whose state depends on the line.
  const CsvMachine plain{CsvDialect{}};
  const std::string second_block_ends_on[] = {
      std::string(126, 'a') + "\n\xEF\xBB",               // a mark's first byte after a line end
      std::string(126, 'a') + ", \"x\ny\"\nb\n",          // a blank before a quote
      std::string(125, 'a') + "\n \t\"x\ny\"\nb\n",       // a blank-looking line so far
      std::string(126, 'a') + ",\r\n\"x\ny\"\n" + "b\n",  // \r of \r\n
  };
  for (const std::string& data : second_block_ends_on) {
    SCOPED_TRACE(data.substr(124));
    EXPECT_EQ(machine_record_ends(plain, data, data.size() + 1),
              reference_csv_record_ends(data, CsvDialect{}));
    EXPECT_EQ(scanned(plain, data), walked(plain, data));
  }
  std::mt19937_64 rng(29);
  for (int round = 0; round < 600; ++round) {
    const CsvDialect d = csv_dialect_number(round % 3 == 0 ? rng() % 512 : rng() % 256, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const CsvMachine m(d);
    const std::uint64_t fault_every = round % 4 == 0 ? 0 : 64 << (rng() % 6);
    const std::string data = csv_mostly_wellformed(rng, rng() % 6000, d, fault_every);
    SCOPED_TRACE(::testing::Message() << describe(d) << ", round " << round);
    const std::vector<std::uint64_t> expected = reference_csv_record_ends(data, d);
    const std::uint64_t piece = 1 + rng() % 400;
    ASSERT_EQ(machine_record_ends(m, data, data.size() + 1), expected);
    ASSERT_EQ(machine_record_ends(m, data, piece), expected) << "pieces of " << piece;
    ASSERT_EQ(machine_record_ends<true>(m, data, piece), expected) << "portable, pieces of " << piece;
    // One scan from the start that passes over the record ends before a
    // place anywhere in a block.
    const std::uint64_t min_pos = rng() % (data.size() + 1);
    std::uint8_t state = CsvMachine::kFileStart;
    std::uint64_t found = m.scan(bytes(data), 0, state, min_pos).record_end;
    if (const std::optional<std::uint64_t> p = m.pending_at_end(state, data.size());
        found == kNoRecordEnd && p && *p >= min_pos) {
      found = *p;
    }
    const auto first = std::lower_bound(expected.begin(), expected.end(), min_pos);
    ASSERT_EQ(found, first == expected.end() ? kNoRecordEnd : *first) << "from " << min_pos;
    ASSERT_EQ(scanned(m, data), walked(m, data));
    const std::uint64_t requested = 2 + rng() % 40;
    for (const std::uint64_t threads : {0, 2, 3}) {
      ASSERT_EQ(
          csv_plan_outcome(find_csv_partitions(bytes(data), requested, d, threads, 1 + rng() % 512)),
          reference_csv_plan(data, requested, d))
          << "request " << requested << ", threads " << threads;
    }
  }
}

// Summaries of blocks fed in random pieces, composed: the plan of the
// reference, and the state at each block start that a plain run reaches.
TEST(CsvBlockSummaries, ComposeIntoTheReferencePlan) {
  std::mt19937_64 rng(18);
  for (int round = 0; round < 1500; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 300, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const CsvMachine m(d);
    const std::string data = csv_noise(rng, 2 + rng() % 400);
    const std::uint64_t total = data.size();
    const std::uint64_t requested = 2 + rng() % (round % 3 == 0 ? total + 5 : 12);
    const std::uint64_t count = std::min(requested, total);
    std::vector<CsvBlockSummary> summaries;
    std::vector<std::uint8_t> plain_states;
    std::uint8_t plain = CsvMachine::kFileStart;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint64_t from = partition_target(total, j, count);
      const std::uint64_t to = j + 1 == count ? total : partition_target(total, j + 1, count);
      CsvBlockSummarizer summarizer(m, from);
      for (std::uint64_t at = from; at < to;) {
        const std::uint64_t n = std::min<std::uint64_t>(to - at, 1 + rng() % 90);
        summarizer.feed(bytes(data).subspan(at, n));
        at += n;
      }
      summaries.push_back(summarizer.summary());
      plain_states.push_back(plain);
      (void)m.scan(bytes(data).subspan(from, to - from), from, plain, kNoRecordEnd);
    }
    SCOPED_TRACE(::testing::Message()
                 << describe(d) << ", round " << round << ", request " << requested);
    ASSERT_EQ(compose_csv_states(summaries), plain_states);
    ASSERT_EQ(csv_plan_outcome(compose_csv_plan(m, total, requested, summaries)),
              reference_csv_plan(data, requested, d));
  }
}

// Blocks of any sizes, as machines that each hold some of a file cut them:
// every target starts a block, and random extra cuts (single bytes, empty
// blocks) lie between; the plan is still the reference's.
TEST(CsvBlockSummaries, ComposeOverAnyCutThatStartsABlockAtEveryTarget) {
  std::mt19937_64 rng(20);
  for (int round = 0; round < 1500; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 300, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const CsvMachine m(d);
    const std::string data = csv_noise(rng, 1 + rng() % 400);
    const std::uint64_t total = data.size();
    const std::uint64_t requested = 1 + rng() % (round % 3 == 0 ? total + 5 : 12);
    const std::uint64_t count = std::min(requested, total);
    std::vector<std::uint64_t> starts;
    for (std::uint64_t j = 0; j < count; ++j) {
      starts.push_back(partition_target(total, j, count));
    }
    for (std::uint64_t extra = rng() % 12; extra > 0; --extra) {
      starts.push_back(rng() % total);
      if (rng() % 4 == 0) {
        starts.push_back(starts.back());  // an empty block
      }
    }
    std::sort(starts.begin(), starts.end());
    std::vector<CsvBlockSummary> summaries;
    for (std::size_t b = 0; b < starts.size(); ++b) {
      const std::uint64_t to = b + 1 < starts.size() ? starts[b + 1] : total;
      summaries.push_back(
          summarize_csv_block(m, bytes(data).subspan(starts[b], to - starts[b]), starts[b]));
    }
    SCOPED_TRACE(::testing::Message() << describe(d) << ", round " << round << ", request " << requested
                                      << ", " << starts.size() << " blocks");
    ASSERT_FALSE(first_target_inside_a_block(total, requested, starts).has_value());
    ASSERT_EQ(csv_plan_outcome(compose_csv_blocks(m, total, requested, starts, summaries)),
              reference_csv_plan(data, requested, d));
  }
}

TEST(CsvBlockSummaries, ATargetInsideABlockIsFoundAndRefused) {
  const CsvMachine m(CsvDialect{});
  const std::string data = "a,b\n\"c\nd\",e\n1,2\n";
  const std::uint64_t total = data.size();
  const std::uint64_t second = partition_target(total, 2, 3);
  const std::vector<std::uint64_t> starts = {0, partition_target(total, 1, 3), second - 1};
  std::vector<CsvBlockSummary> summaries;
  for (std::size_t b = 0; b < starts.size(); ++b) {
    const std::uint64_t to = b + 1 < starts.size() ? starts[b + 1] : total;
    summaries.push_back(
        summarize_csv_block(m, bytes(data).subspan(starts[b], to - starts[b]), starts[b]));
  }
  EXPECT_EQ(first_target_inside_a_block(total, 3, starts), std::optional<std::uint64_t>(second));
  EXPECT_THROW((void)compose_csv_blocks(m, total, 3, starts, summaries), InternalError);
  const std::vector<std::uint64_t> halves = {0, partition_target(total, 1, 2)};
  EXPECT_FALSE(first_target_inside_a_block(total, 2, halves).has_value());
}

TEST(CsvPartitions, MatchTheReferenceWithAnyThreadCount) {
  std::mt19937_64 rng(19);
  for (int round = 0; round < 200; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 300, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const std::string data = csv_noise(rng, rng() % 3000);
    const std::uint64_t requests[] = {0, 1, 2, 3, 1 + rng() % 64, data.size() + 1 + rng() % 5};
    for (const std::uint64_t requested : requests) {
      const std::optional<CsvRanges> expected = reference_csv_plan(data, requested, d);
      for (const std::uint64_t threads : {0, 1, 2, 3}) {
        SCOPED_TRACE(::testing::Message()
                     << describe(d) << ", round " << round << ", size " << data.size() << ", request "
                     << requested << ", threads " << threads);
        ASSERT_EQ(
            csv_plan_outcome(find_csv_partitions(bytes(data), requested, d, threads, 1 + rng() % 64)),
            expected);
      }
    }
  }
}

// Files without a quote, escape, comment or \r byte take the plain plan:
// the same answer as the machine's, marks after line ends included, in
// memory and through a source read in short pieces (where the plain plan
// looks near the targets only, and a mark may straddle two reads).
TEST(CsvPartitions, FilesThatNeedNoMachineMatchTheReference) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 400; ++round) {
    CsvDialect d = csv_dialect_number(rng() % 256, rng);
    static const std::string alphabet = ",\t\n;  ab";
    std::string data;
    const std::size_t size = rng() % 2000;
    while (data.size() < size) {
      if (rng() % 30 == 0) {
        data += rng() % 2 == 0 ? "\xEF\xBB\xBF" : "\xEF\xBB";
      } else {
        data += alphabet[rng() % alphabet.size()];
      }
    }
    ASSERT_FALSE(csv_needs_machine(bytes(data), d));
    const std::uint64_t requested = 2 + rng() % (round % 2 == 0 ? 8 : 3000);
    const std::optional<CsvRanges> expected = reference_csv_plan(data, requested, d);
    for (const std::uint64_t threads : {0, 1, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << describe(d) << ", round " << round << ", threads " << threads);
      ASSERT_EQ(
          csv_plan_outcome(find_csv_partitions(bytes(data), requested, d, threads, 1 + rng() % 64)),
          expected);
      const StringSource source(data, 1 + rng() % 100);
      ASSERT_EQ(csv_plan_outcome(
                    plan_csv_partitions(source, requested, d, threads, 1 + rng() % 64, 1 + rng() % 64)),
                expected);
    }
  }
}

TEST(CsvNeedsMachine, VectorAndPortableAgreeAtEveryLengthAndOffset) {
  std::string block(600, 'x');
  for (const char trouble : {'"', '\\', '#', '\r'}) {
    CsvDialect d;
    d.escapechar = '\\';
    d.comment = '#';
    for (std::size_t n = 0; n <= 300; n += 1 + n / 40) {
      for (std::size_t at = 0; at < n; at += 1 + at / 3) {
        std::string s = block.substr(0, n);
        s[at] = trouble;
        ASSERT_TRUE(csv_needs_machine(bytes(s), d)) << n << " at " << at;
        ASSERT_TRUE(csv_needs_machine_portable(bytes(s), d)) << n << " at " << at;
      }
      EXPECT_FALSE(csv_needs_machine(bytes(block.substr(0, n)), d));
      // With quoting off a quote is an ordinary byte.
      d.quoting = false;
      EXPECT_FALSE(csv_needs_machine(bytes(block.substr(0, n) + "\""), d));
      d.quoting = true;
    }
  }
}

// Streaming plans through short reads and small blocks, so that pieces,
// windows, parts and blocks fall on every kind of byte.
TEST(CsvPartitions, StreamingMatchesTheReferenceWithAnyThreadCount) {
  std::mt19937_64 rng(20);
  for (int round = 0; round < 120; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 300, rng);
    if (csv_dialect_problem(d) != nullptr) {
      continue;
    }
    const std::string data =
        round % 2 == 0 ? csv_noise(rng, rng() % 3000) : csv_records(rng, rng() % 5000, d);
    const std::uint64_t requests[] = {2, 3, 1 + rng() % 64, data.size() + 1 + rng() % 5};
    for (const std::uint64_t requested : requests) {
      const std::optional<CsvRanges> expected = reference_csv_plan(data, requested, d);
      for (const std::uint64_t threads : {0, 2, 3}) {
        SCOPED_TRACE(::testing::Message()
                     << describe(d) << ", round " << round << ", size " << data.size() << ", request "
                     << requested << ", threads " << threads);
        const StringSource source(data, 1 + rng() % 100);
        const std::uint64_t block = std::vector<std::uint64_t>{1, 2, 7, 64, kMiB}[rng() % 5];
        ASSERT_EQ(
            csv_plan_outcome(plan_csv_partitions(source, requested, d, threads, block, 1 + rng() % 64)),
            expected)
            << "block " << block;
      }
    }
  }
}

TEST(CsvPartitions, TrivialRequestsAndRefusedDialectsReadNothing) {
  const StringSource source(std::string(5000, 'x'));
  for (const std::uint64_t requested : {0, 1}) {
    for (const std::uint64_t threads : {0, 3}) {
      Result<std::vector<ByteRange>> planned =
          plan_csv_partitions(source, requested, CsvDialect{}, threads, kMiB, 1);
      ASSERT_TRUE(planned.ok());
      EXPECT_EQ(pairs(planned.value()), (requested == 0 ? CsvRanges{} : CsvRanges{{0, 5000}}));
    }
  }
  CsvDialect bad;
  bad.sep = '\n';
  EXPECT_THROW((void)plan_csv_partitions(source, 4, bad, 2, kMiB, 1), InternalError);
  EXPECT_EQ(source.reads(), 0u);
}

// Each read fails in turn, on the calling thread or on a summarising one: the
// plan ends with that error, and every thread is joined first.
TEST(CsvPartitions, AFailedReadEndsThePlanWithItsError) {
  std::mt19937_64 rng(21);
  std::string plain;  // no byte that needs the machine: the plain plan's reads
  while (plain.size() < 20000) {
    plain += std::string(rng() % 90, 'x') + ",y\n";
  }
  for (const std::string& data : {csv_records(rng, 20000, CsvDialect{}), plain}) {
    for (const std::uint64_t threads : {1, 3}) {
      const std::uint64_t reads = [&] {
        const StringSource counting(data, 997);
        EXPECT_TRUE(plan_csv_partitions(counting, 16, CsvDialect{}, threads, 4096, 1).ok());
        return counting.reads();
      }();
      ASSERT_GT(reads, 3u);
      for (std::uint64_t fail_at = 1; fail_at <= reads; ++fail_at) {
        SCOPED_TRACE(::testing::Message() << "plain " << (data == plain) << ", threads " << threads
                                          << ", failing read " << fail_at);
        const StringSource failing(data, 997, fail_at);
        Result<std::vector<ByteRange>> planned =
            plan_csv_partitions(failing, 16, CsvDialect{}, threads, 4096, 1);
        // Threads that look for the machine's bytes stop once one has found
        // them, so a run may make fewer reads than the counting one.
        if (planned.ok()) {
          EXPECT_LT(failing.reads(), fail_at);
          continue;
        }
        EXPECT_EQ(planned.error().os_code(), EIO);
      }
    }
  }
}

// The real sources, with threads: a whole mapping is planned in place, the
// others through readers of their own.
TEST(CsvPartitions, RealSourcesMatchTheReference) {
  testing::TempDir dir;
  std::mt19937_64 rng(22);
  for (const std::size_t size : {std::size_t{0}, std::size_t{70000}, std::size_t{300000}}) {
    CsvDialect d;
    d.escapechar = '\\';
    d.comment = '#';
    const std::string data = csv_records(rng, size, d);
    const std::string path = dir.write("f" + std::to_string(size), data);
    std::vector<std::unique_ptr<ByteSource>> sources;
    sources.push_back(std::make_unique<MmapSource>(MmapSource::open(path).value()));
    sources.push_back(
        std::make_unique<WindowedMmapSource>(WindowedMmapSource::open(path, 65536).value()));
    sources.push_back(std::make_unique<PreadSource>(PreadSource::open(path).value()));
    for (const std::uint64_t requested : {2, 64, 40000}) {
      const std::optional<CsvRanges> expected = reference_csv_plan(data, requested, d);
      for (const auto& source : sources) {
        for (const std::uint64_t threads : {0, 2, 3}) {
          SCOPED_TRACE(::testing::Message()
                       << "size " << size << ", request " << requested << ", threads " << threads);
          EXPECT_EQ(csv_plan_outcome(plan_csv_partitions(*source, requested, d, threads, kMiB, 4096)),
                    expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel
