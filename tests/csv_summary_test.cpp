// Plans made in pieces, through the shared library as a host calls it: the
// summaries of the blocks of a file, made in any order and shipped as plain
// bytes, compose into the very plan mmap_engine_plan_path makes of the file
// with rule 2, for any cut that starts a block at every target; plans of
// bytes in memory equal plans of the file; every failure in its order.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/csv_plan_options.h"
#include "support/csv_reference.h"
#include "support/plan_call.h"
#include "support/test_files.h"

namespace {

using quarnel::CsvDialect;
using quarnel::testing::csv_dialect_number;
using quarnel::testing::csv_noise;
using quarnel::testing::csv_plan_options;
using quarnel::testing::CsvRanges;
using quarnel::testing::last_error_text;
using quarnel::testing::Planned;
using quarnel::testing::take;
using quarnel::testing::TempDir;

const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

MmapEnginePlanOptions csv_options(std::uint64_t requested, const CsvDialect& d,
                                  int mode = MMAP_ENGINE_SOURCE_PREAD) {
  MmapEnginePlanOptions options = csv_plan_options(d, requested);
  options.source_mode = mode;
  options.window_bytes = 65536;
  return options;
}

std::uint64_t target(std::uint64_t total, std::uint64_t j, std::uint64_t count) {
  return total * j / count;  // the files here are small
}

// The summary of data[from, to), in a buffer of its own.
std::vector<std::uint8_t> summary_of(const std::string& data, std::uint64_t from, std::uint64_t to,
                                     const MmapEnginePlanOptions& options) {
  std::vector<std::uint8_t> out(mmap_engine_csv_summary_size());
  const std::int32_t status =
      mmap_engine_csv_summarize(u8(data) + from, to - from, from, &options, out.data(), out.size());
  EXPECT_EQ(status, 0) << last_error_text();
  return out;
}

// The summaries of the blocks that start at `starts`, made last block first
// (as workers finish in any order), laid end to end in file order.
std::vector<std::uint8_t> summaries_of(const std::string& data, const std::vector<std::uint64_t>& starts,
                                       const MmapEnginePlanOptions& options) {
  const std::uint64_t size = mmap_engine_csv_summary_size();
  std::vector<std::uint8_t> all(size * starts.size());
  for (std::size_t b = starts.size(); b-- > 0;) {
    const std::uint64_t to = b + 1 < starts.size() ? starts[b + 1] : data.size();
    const std::vector<std::uint8_t> one = summary_of(data, starts[b], to, options);
    std::copy(one.begin(), one.end(), all.begin() + static_cast<std::ptrdiff_t>(b * size));
  }
  return all;
}

// CRC-32 of gzip, a bit at a time: the plain reference the summary's
// checksum is held to.
std::uint32_t reference_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// Rewrites the checksum of the summary at `s` (its last 4 bytes, over the
// bytes before them) as a sender that changed a field on purpose would.
void reseal(std::uint8_t* s) {
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const std::uint32_t crc = reference_crc32(0, s, size - 4);
  for (std::uint64_t i = 0; i < 4; ++i) {
    s[size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
}

TEST(CsvSummaries, ComposeIntoThePathPlanForAnyCutThatStartsABlockAtEveryTarget) {
  ASSERT_NE(mmap_engine_features() & MMAP_ENGINE_FEATURE_CSV_SUMMARY, 0u);
  TempDir dir;
  std::mt19937_64 rng(21);
  int planned = 0;
  for (int round = 0; round < 150; ++round) {
    const CsvDialect d = csv_dialect_number(rng() % 300, rng);
    const std::string data = csv_noise(rng, 1 + rng() % 2000);
    const std::uint64_t total = data.size();
    const std::uint64_t requested = 1 + rng() % (round % 4 == 0 ? total + 3 : 40);
    const MmapEnginePlanOptions options = csv_options(requested, d);
    const std::string path = dir.write("f.csv", data);
    const Planned expected = take(mmap_engine_plan_path(path.c_str(), &options));
    if (!expected.ok) {
      continue;  // a dialect the library refuses
    }
    ++planned;
    const std::uint64_t count = std::min(requested, total);
    std::vector<std::uint64_t> natural;
    for (std::uint64_t j = 0; j < count; ++j) {
      natural.push_back(target(total, j, count));
    }
    std::vector<std::uint64_t> finer = natural;
    for (std::uint64_t extra = rng() % 10; extra > 0; --extra) {
      finer.push_back(rng() % total);
    }
    std::sort(finer.begin(), finer.end());
    for (const std::vector<std::uint64_t>* starts : {&natural, &finer}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", request " << requested << ", "
                                        << starts->size() << " blocks");
      const std::vector<std::uint8_t> all = summaries_of(data, *starts, options);
      const Planned composed =
          take(mmap_engine_plan_csv_summaries(total, all.data(), starts->size(), &options));
      ASSERT_TRUE(composed.ok) << composed.error;
      ASSERT_EQ(composed.ranges, expected.ranges);
    }
    const Planned in_memory = take(mmap_engine_plan_bytes(u8(data), total, &options));
    ASSERT_TRUE(in_memory.ok) << in_memory.error;
    ASSERT_EQ(in_memory.ranges, expected.ranges);
  }
  EXPECT_GT(planned, 100);
}

TEST(CsvSummaries, AreTheSameBytesWhereverTheBlockLiesInMemory) {
  const std::string data = "id,note\n1,\"a\nb\"\n2,c\n";
  const MmapEnginePlanOptions options = csv_options(2, CsvDialect{});
  const std::vector<std::uint8_t> first = summary_of(data, 4, data.size(), options);
  const std::string copy = "xyz" + data;
  std::vector<std::uint8_t> second(mmap_engine_csv_summary_size());
  ASSERT_EQ(mmap_engine_csv_summarize(u8(copy) + 7, data.size() - 4, 4, &options, second.data(),
                                      second.size()),
            0);
  EXPECT_EQ(first, second);
}

// Rules 0 and 1 plan bytes in memory as they plan the file of those bytes,
// for delimiters of one and several bytes and any request.
TEST(CsvSummaries, APlanOfBytesEqualsThePathPlanUnderTheDelimiterAndQuoteRules) {
  struct Case {
    const char* name;
    std::uint32_t rule;
    std::string_view delimiter;
  };
  const Case cases[] = {
      {"rule 0, newline", MMAP_ENGINE_RULE_DELIMITER, "\n"},
      {"rule 0, crlf", MMAP_ENGINE_RULE_DELIMITER, "\r\n"},
      {"rule 0, three bytes", MMAP_ENGINE_RULE_DELIMITER, "a\na"},
      {"rule 1, newline", MMAP_ENGINE_RULE_QUOTE_PARITY, "\n"},
      {"rule 1, crlf", MMAP_ENGINE_RULE_QUOTE_PARITY, "\r\n"},
  };
  TempDir dir;
  std::mt19937_64 rng(15);
  constexpr std::string_view kAlphabet = "a\n\r\",";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 40; ++round) {
      std::string data(rng() % 600, 'a');
      for (char& ch : data) {
        ch = kAlphabet[rng() % kAlphabet.size()];
      }
      MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
      options.requested_partitions = 1 + rng() % (data.size() + 3);
      options.rule = c.rule;
      options.delimiter = u8(c.delimiter);
      options.delimiter_len = c.delimiter.size();
      options.source_mode = MMAP_ENGINE_SOURCE_PREAD;
      options.csv.quotechar = '"';
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << ", request " << options.requested_partitions);
      const std::string path = dir.write("f.txt", data);
      const Planned of_file = take(mmap_engine_plan_path(path.c_str(), &options));
      ASSERT_TRUE(of_file.ok) << of_file.error;
      const Planned in_memory = take(mmap_engine_plan_bytes(u8(data), data.size(), &options));
      ASSERT_TRUE(in_memory.ok) << in_memory.error;
      ASSERT_EQ(in_memory.ranges, of_file.ranges);
    }
  }
}

// A plan of a sample's bytes with one partition per byte lists its records,
// as the header search uses it.
TEST(CsvSummaries, APlanOfBytesWithOnePartitionPerByteListsTheRecords) {
  const std::string data = "id,size 5\",x\n1,\"a\nb\",c\n# 3\" note\n2,d,e\r3,f,g\n";
  CsvDialect d;
  d.comment = '#';
  const MmapEnginePlanOptions options = csv_options(data.size(), d);
  const Planned records = take(mmap_engine_plan_bytes(u8(data), data.size(), &options));
  ASSERT_TRUE(records.ok) << records.error;
  const CsvRanges expected = {{0, 13}, {13, 23}, {23, 33}, {33, 39}, {39, 45}};
  EXPECT_EQ(records.ranges, expected);
}

TEST(CsvSummaries, ReportEachFailureInItsOrder) {
  const std::string data = "a,b\n\"c\nd\",e\n1,2\n";
  const std::uint64_t total = data.size();
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const MmapEnginePlanOptions good = csv_options(2, CsvDialect{});
  MmapEnginePlanOptions parity = good;
  parity.rule = MMAP_ENGINE_RULE_QUOTE_PARITY;
  MmapEnginePlanOptions bad_rule = good;
  bad_rule.rule = 7;
  MmapEnginePlanOptions tiny = good;
  tiny.struct_size = 8;
  std::vector<std::uint8_t> out(size + 1);

  struct SummarizeCase {
    const char* name;
    const std::uint8_t* data;
    std::uint64_t offset;
    const MmapEnginePlanOptions* options;
    std::uint8_t* out;
    std::uint64_t out_size;
    std::string text;
  };
  const SummarizeCase summarize_cases[] = {
      {"no options", nullptr, 0, nullptr, nullptr, 0, "options is null"},
      {"small struct", nullptr, 0, &tiny, nullptr, 0, "options struct_size is too small"},
      {"unknown rule", nullptr, 0, &bad_rule, nullptr, 0,
       "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)"},
      {"parity", nullptr, 0, &parity, nullptr, 0, "options rule must be 2 (csv) for CSV summaries"},
      {"no data", nullptr, 0, &good, nullptr, 0, "data is null"},
      {"no out", u8(data), 0, &good, nullptr, 0, "out is null"},
      {"small out", u8(data), 0, &good, out.data(), size - 1,
       "out_size is smaller than mmap_engine_csv_summary_size()"},
      {"past 2^64", u8(data), ~std::uint64_t{0} - 2, &good, out.data(), size,
       "offset + length exceeds 2^64 - 1"},
  };
  for (const SummarizeCase& c : summarize_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mmap_engine_csv_summarize(c.data, total, c.offset, c.options, c.out, c.out_size), -1);
    EXPECT_EQ(last_error_text(), c.text);
  }
  // An empty block needs no bytes, and a larger buffer is fine.
  EXPECT_EQ(mmap_engine_csv_summarize(nullptr, 0, 5, &good, out.data(), out.size()), 0);
  EXPECT_EQ(mmap_engine_last_error(), nullptr);

  const std::uint64_t half = target(total, 1, 2);
  const std::vector<std::uint8_t> two = summaries_of(data, {0, half}, good);
  CsvDialect tab;
  tab.sep = '\t';
  const std::vector<std::uint8_t> other = summaries_of(data, {0, half}, csv_options(2, tab));
  std::vector<std::uint8_t> corrupt = two;
  corrupt[size] ^= 0xFF;
  const std::vector<std::uint8_t> swapped = [&] {
    std::vector<std::uint8_t> s(two.begin() + static_cast<std::ptrdiff_t>(size), two.end());
    s.insert(s.end(), two.begin(), two.begin() + static_cast<std::ptrdiff_t>(size));
    return s;
  }();
  const std::vector<std::uint8_t> thirds = summaries_of(data, {0, target(total, 1, 3), half}, good);
  MmapEnginePlanOptions zero = good;
  zero.requested_partitions = 0;
  MmapEnginePlanOptions three = good;
  three.requested_partitions = 3;

  struct ComposeCase {
    const char* name;
    std::uint64_t total;
    const std::uint8_t* summaries;
    std::uint64_t count;
    const MmapEnginePlanOptions* options;
    std::string text;
  };
  const ComposeCase compose_cases[] = {
      {"no options", total, nullptr, 0, nullptr, "options is null"},
      {"parity", total, nullptr, 0, &parity, "options rule must be 2 (csv) for CSV summaries"},
      {"no partitions", total, nullptr, 2, &zero, "requested_partitions must be > 0"},
      {"no summaries", total, nullptr, 2, &good, "summaries is null"},
      {"not a summary", total, corrupt.data(), 2, &good,
       "summary 1 is not a CSV summary of this library"},
      {"another dialect", total, other.data(), 2, &good, "summary 0 was made for another dialect"},
      {"out of order", total, swapped.data(), 2, &good,
       "summary 0 covers [" + std::to_string(half) + ", " + std::to_string(total) +
           "), not the bytes from 0 on: summaries must cover [0, total) in order"},
      {"too short", total + 1, two.data(), 2, &good,
       "the summaries cover [0, " + std::to_string(total) + "), not [0, " + std::to_string(total + 1) +
           ")"},
      {"past the total", total - 1, two.data(), 2, &good,
       "summary 1 covers [" + std::to_string(half) + ", " + std::to_string(total) +
           "), not the bytes from " + std::to_string(half) +
           " on: summaries must cover [0, total) in order"},
      {"a target inside", total, thirds.data(), 3, &three,
       "the partition target at " + std::to_string(target(total, 2, 3)) +
           " starts no summarised block: give a block starting at each target"},
  };
  for (const ComposeCase& c : compose_cases) {
    SCOPED_TRACE(c.name);
    const Planned p = take(mmap_engine_plan_csv_summaries(c.total, c.summaries, c.count, c.options));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.text);
  }
  // No summaries for an empty file; one range for a request of one.
  EXPECT_TRUE(take(mmap_engine_plan_csv_summaries(0, nullptr, 0, &good)).ranges.empty());
  MmapEnginePlanOptions one = good;
  one.requested_partitions = 1;
  const std::vector<std::uint8_t> whole = summaries_of(data, {0}, one);
  EXPECT_EQ(take(mmap_engine_plan_csv_summaries(total, whole.data(), 1, &one)).ranges,
            (CsvRanges{{0, total}}));

  const Planned no_data = take(mmap_engine_plan_bytes(nullptr, 3, &good));
  EXPECT_EQ(no_data.error, "data is null");
  const Planned none = take(mmap_engine_plan_bytes(u8(data), total, &zero));
  EXPECT_EQ(none.error, "requested_partitions must be > 0");
  EXPECT_TRUE(take(mmap_engine_plan_bytes(nullptr, 0, &good)).ranges.empty());
}

// Summaries changed after they were made, as a faulty or foreign sender
// would ship them, with their checksum recomputed so that the field checks
// meet the change: every field is checked against the block it claims, and
// a summary from another build (format, state count, version, tables) is
// refused, never composed. The offsets are those of the format this build
// writes (csv/csv_summary_format.cpp), which only these tests know.
TEST(CsvSummaries, AChangedOrForeignSummaryIsRefusedWithAText) {
  const std::string data = "a,b\n\"c\nd\",e\n1,2\n3,4\n";
  const std::uint64_t total = data.size();
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const std::uint64_t states = (size - 56) / 10;
  const std::uint64_t end_states_at = 52;
  const MmapEnginePlanOptions good = csv_options(2, CsvDialect{});
  const std::uint64_t half = target(total, 1, 2);
  const std::vector<std::uint8_t> two = summaries_of(data, {0, half}, good);
  ASSERT_TRUE(take(mmap_engine_plan_csv_summaries(total, two.data(), 2, &good)).ok);
  for (std::uint64_t k = 0; k < 2; ++k) {
    std::vector<std::uint8_t> again = two;
    reseal(again.data() + k * size);
    ASSERT_EQ(again, two) << "the tests' checksum is not the library's";
  }
  auto put_u64 = [](std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      at[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  };
  const std::string other_build =
      "was made by another build of the library (another version or other "
      "tables): summarise and compose with one build";
  const std::string inconsistent =
      "does not hold what a summary of its block can: a state, a record end "
      "or a pending end outside the block";
  struct Case {
    const char* name;
    std::uint64_t which;  // the summary changed
    std::function<void(std::uint8_t*)> change;
    std::string text;
    bool resealed = true;
  };
  const std::uint64_t ends_at = end_states_at + 2 * states;
  const Case cases[] = {
      // Another format's checksum, if any, lies elsewhere: it is not looked at.
      {"a format to come", 1, [](std::uint8_t* s) { s[7] ^= 0x10; }, other_build, false},
      {"the format before checksums", 0, [](std::uint8_t* s) { s[7] = 2; }, other_build, false},
      {"a field without its checksum", 1, [&](std::uint8_t* s) { s[end_states_at + 3] ^= 1; },
       "is damaged: its checksum does not match", false},
      {"the checksum", 0, [&](std::uint8_t* s) { s[size - 2] ^= 0x80; },
       "is damaged: its checksum does not match", false},
      {"state count", 0, [](std::uint8_t* s) { s[36] += 1; }, other_build},
      {"version", 1, [](std::uint8_t* s) { s[40] ^= 1; }, other_build},
      {"tables", 0, [](std::uint8_t* s) { s[44] ^= 1; }, other_build},
      {"an end state past the states", 1, [&](std::uint8_t* s) { s[end_states_at + 3] = 200; },
       inconsistent},
      {"a pending end for a state that has none", 0,
       [&](std::uint8_t* s) { s[end_states_at + states] = 1; }, inconsistent},
      // Before this check, the plan was [0, 2^64 - 2).
      {"a first record end past its block", 0,
       [&](std::uint8_t* s) {
         for (std::uint64_t k = 0; k < states; ++k) put_u64(s + ends_at + 8 * k, ~std::uint64_t{0} - 1);
       },
       inconsistent},
      // Before, ranges that overlap.
      {"a first record end before its block", 1,
       [&](std::uint8_t* s) {
         for (std::uint64_t k = 0; k < states; ++k) put_u64(s + ends_at + 8 * k, 4);
       },
       inconsistent},
      {"a first record end at its block's end", 1, [&](std::uint8_t* s) { put_u64(s + ends_at, total); },
       inconsistent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> changed = two;
    c.change(changed.data() + c.which * size);
    if (c.resealed) {
      reseal(changed.data() + c.which * size);
    }
    const Planned p = take(mmap_engine_plan_csv_summaries(total, changed.data(), 2, &good));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "summary " + std::to_string(c.which) + " " + c.text);
  }
  // An empty block must leave every state as it was.
  std::vector<std::uint8_t> empty = summaries_of(data, {0, half, half}, good);
  empty[size + end_states_at] = 5;  // the empty block [half, half)
  reseal(empty.data() + size);
  EXPECT_EQ(take(mmap_engine_plan_csv_summaries(total, empty.data(), 3, &good)).error,
            "summary 1 " + inconsistent);
  // Summaries of a file no cut is exact for compose into the refusal.
  const std::string refused = std::string(40, '\n') + "1\r  2\n";
  const std::vector<std::uint8_t> parts = summaries_of(refused, {0, target(refused.size(), 1, 2)}, good);
  const Planned p = take(mmap_engine_plan_csv_summaries(refused.size(), parts.data(), 2, &good));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error.rfind("range planning failed: no exact CSV cut", 0), 0u) << p.error;
}

// Every single-bit flip of a summary in transit is refused. Before summaries
// carried a checksum, a flip in a first record end that kept it inside its
// block composed into another plan with no error. The texts by where the
// flip lands: the magic, the format byte, and everything else.
TEST(CsvSummaries, EverySingleBitFlipOfAShippedSummaryIsRefused) {
  struct Case {
    const char* name;
    std::string data;
    CsvDialect dialect;
    std::uint64_t requested;
  };
  CsvDialect comments;
  comments.comment = '#';
  comments.escapechar = '\\';
  CsvDialect only_lf;
  only_lf.lineterminator = '\n';
  only_lf.sep = ';';
  const Case cases[] = {
      {"quoted fields across blocks", "id,note\n1,\"a\nb\"\n2,\"c,\"\"d\"\"\"\n3,e\n4,\"\r\n\"\n",
       CsvDialect{}, 4},
      {"comments and escapes", "a,b\n# x,\"y\n1,\\\"2\n\"3\n4\",5\n6,7\n", comments, 3},
      {"one block", "x\n\"y\nz\"\n", CsvDialect{}, 1},
      {"a lone \\r is data", "a;b\r\n\"c\rd\";e\n1;2\n", only_lf, 2},
  };
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const std::string not_a_summary = "is not a CSV summary of this library";
  const std::string other_build =
      "was made by another build of the library (another version or other "
      "tables): summarise and compose with one build";
  const std::string damaged = "is damaged: its checksum does not match";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t total = c.data.size();
    const MmapEnginePlanOptions options = csv_options(c.requested, c.dialect);
    const std::uint64_t count = std::min(c.requested, total);
    std::vector<std::uint64_t> starts;
    for (std::uint64_t j = 0; j < count; ++j) {
      starts.push_back(target(total, j, count));
    }
    const std::vector<std::uint8_t> all = summaries_of(c.data, starts, options);
    const Planned expected = take(mmap_engine_plan_csv_summaries(total, all.data(), count, &options));
    ASSERT_TRUE(expected.ok) << expected.error;
    std::uint64_t composed = 0;
    std::uint64_t moved = 0;  // of those composed, the plans that differ
    std::string first_composed;
    std::uint64_t wrong_text = 0;
    std::string first_wrong;
    for (std::uint64_t s = 0; s < count; ++s) {
      for (std::uint64_t bit = 0; bit < 8 * size; ++bit) {
        std::vector<std::uint8_t> flipped = all;
        flipped[s * size + bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const Planned p = take(mmap_engine_plan_csv_summaries(total, flipped.data(), count, &options));
        const std::string where = "summary " + std::to_string(s) + ", bit " + std::to_string(bit % 8) +
                                  " of byte " + std::to_string(bit / 8);
        if (p.ok) {
          if (composed++ == 0) first_composed = where;
          moved += p.ranges != expected.ranges ? 1 : 0;
          continue;
        }
        const std::uint64_t byte = bit / 8;
        const std::string& why = byte < 7 ? not_a_summary : byte == 7 ? other_build : damaged;
        if (p.error != "summary " + std::to_string(s) + " " + why ||
            p.kind != MMAP_ENGINE_ERROR_INVALID_DATA) {
          if (wrong_text++ == 0)
            first_wrong = where + ": " + p.error + ", kind " + std::to_string(p.kind);
        }
      }
    }
    EXPECT_EQ(composed, 0u) << moved << " into another plan; first: " << first_composed;
    EXPECT_EQ(wrong_text, 0u) << "first: " << first_wrong;
  }
}

// A summary ends with its CRC-32, so every burst of up to 32 flipped bits is
// refused wherever it starts, the checksum's own bits included: from each
// start, all 32 bits flipped and bursts of a few lengths whose two ends and
// some bits between are flipped.
TEST(CsvSummaries, EveryBurstOfUpTo32BitsIsRefused) {
  const std::string data = "id,note\n1,\"a\nb\"\n2,\"c\"\n3,d\n";
  const std::uint64_t total = data.size();
  const MmapEnginePlanOptions options = csv_options(2, CsvDialect{});
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const std::vector<std::uint8_t> two = summaries_of(data, {0, target(total, 1, 2)}, options);
  ASSERT_TRUE(take(mmap_engine_plan_csv_summaries(total, two.data(), 2, &options)).ok);
  std::mt19937_64 rng(29);
  std::uint64_t composed = 0;
  std::string first;
  for (std::uint64_t start = 0; start < 8 * size; ++start) {
    for (int round = 0; round < 5; ++round) {
      const std::uint64_t length =
          std::min<std::uint64_t>(round == 0 ? 32 : 1 + rng() % 32, 8 * size - start);
      const std::uint64_t ends = (std::uint64_t{1} << (length - 1)) | 1u;
      const std::uint64_t all = length == 32 ? 0xFFFFFFFFu : (std::uint64_t{1} << length) - 1;
      const std::uint64_t pattern = round == 0 ? all : (rng() & all) | ends;
      std::vector<std::uint8_t> hit = two;
      for (std::uint64_t k = 0; k < length; ++k) {
        if ((pattern >> k) & 1u) {
          hit[size + (start + k) / 8] ^= static_cast<std::uint8_t>(1u << ((start + k) % 8));
        }
      }
      if (take(mmap_engine_plan_csv_summaries(total, hit.data(), 2, &options)).ok && composed++ == 0) {
        first = "start " + std::to_string(start) + ", length " + std::to_string(length);
      }
    }
  }
  EXPECT_EQ(composed, 0u) << "first: " << first;
}

// The count is the host's word for how many summaries lie at `summaries`:
// one whose bytes could not be addressed is refused as an argument before
// any summary is read, and the largest that could is taken at its word
// until a summary says otherwise (here the first, which is no summary).
TEST(CsvSummaries, ACountWhoseBytesCannotBeAddressedIsAnArgumentError) {
  const std::string data = "a,b\n1,2\n";
  const MmapEnginePlanOptions good = csv_options(2, CsvDialect{});
  const std::uint64_t size = mmap_engine_csv_summary_size();
  const std::vector<std::uint8_t> junk(size, 0);
  const std::uint64_t largest = ~std::uint64_t{0} / size;
  const std::string too_many = "count * mmap_engine_csv_summary_size() exceeds 2^64 - 1";
  struct Case {
    const char* name;
    const std::uint8_t* summaries;
    std::uint64_t count;
    std::string text;
    std::int32_t kind;
  };
  constexpr std::int32_t kArgument = MMAP_ENGINE_ERROR_INVALID_ARGUMENT;
  const Case cases[] = {
      {"2^62", junk.data(), std::uint64_t{1} << 62, too_many, kArgument},
      {"2^64 - 1", junk.data(), ~std::uint64_t{0}, too_many, kArgument},
      {"one past the largest", junk.data(), largest + 1, too_many, kArgument},
      {"the largest", junk.data(), largest, "summary 0 is not a CSV summary of this library",
       MMAP_ENGINE_ERROR_INVALID_DATA},
      {"null comes first", nullptr, std::uint64_t{1} << 62, "summaries is null", kArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Planned p = take(mmap_engine_plan_csv_summaries(data.size(), c.summaries, c.count, &good));
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.text);
    EXPECT_EQ(p.kind, c.kind);
  }
}

}  // namespace
