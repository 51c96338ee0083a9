// The options interface through the shared library, as a host calls it:
// every failure text in its order on both roads, the struct_size rules (a
// host's smaller struct is read no further than its size, members past it
// take their defaults, a larger one only with zero bytes past ours), plans
// equal to the existing exports' on every road, mode and thread count, the
// plan object's accessors, allocation failures, and nothing left open.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/csv_reference.h"
#include "support/fail_allocation.h"
#include "support/nothing_leaks.h"
#include "support/plan_call.h"
#include "support/quoted_reference.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::csv_dialect_number;
using quarnel::testing::csv_like;
using quarnel::testing::csv_noise;
using quarnel::testing::FailAllocation;
using quarnel::testing::last_error_text;
using quarnel::testing::NothingLeaks;
using quarnel::testing::os_text;
using quarnel::testing::Planned;
using quarnel::testing::Ranges;
using quarnel::testing::reference_csv_plan;
using quarnel::testing::TempDir;

// The smallest window_bytes the windowed mode takes: PlanPathChecks sees kWindow - 1 refused. At
// this size the 9 MiB files below span 9437184 / 65536 = 144 windows, so many cuts have to be
// found across window edges.
constexpr std::uint64_t kWindow = 65536;
constexpr int kHandle = -1;  // a road that is no source mode: the handle
// Tests loop over this list, and both plan_new and plan_old branch on kHandle before using a road
// as a source mode. The -1 therefore never reaches the library through them, where it would be
// refused as a mode.
constexpr int kRoads[] = {kHandle, MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED,
                          MMAP_ENGINE_SOURCE_PREAD};
// Where `rule` ends: the smallest struct_size accepted.
constexpr std::uint64_t kSmallest = offsetof(MmapEnginePlanOptions, rule) + sizeof(std::uint32_t);

// Only the pointer survives the cast, so delimiter_len has to be set beside it. The bytes are
// borrowed: pass a literal, or a string that outlives the call that reads the options.
const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// Options that are valid as they stand, so a test that changes one member has one reason to fail.
// Members not set here, the delimiter and the dialect among them, keep what the macro gives them.
MmapEnginePlanOptions options_for(std::uint64_t requested, std::uint32_t rule,
                                  int mode = MMAP_ENGINE_SOURCE_PREAD) {
  MmapEnginePlanOptions options = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  options.requested_partitions = requested;
  options.rule = rule;
  options.source_mode = mode;
  options.window_bytes = kWindow;
  return options;
}

// The shared take, which also holds the plan to NULL ranges exactly when it
// has none.
Planned take(MmapEnginePlan* plan) {
  // A failed plan passes this too: for a null plan the accessors give a null pointer and a count
  // of 0, so both sides are true. The check comes before the shared take, and no caller here uses
  // or frees a plan once it has been handed over.
  EXPECT_EQ(mmap_engine_plan_ranges(plan) == nullptr, mmap_engine_plan_count(plan) == 0);
  return quarnel::testing::take(plan);
}

// The handle's table as ranges.
Ranges table_of(const CEngineHandle* handle, std::uint64_t count) {
  Ranges out;
  ChunkRef first{};
  // A count of 0 has to end here without asking the handle. After a failed partition call the
  // handle still holds its previous table, and reading that would pass old ranges off as the
  // result of the failed call.
  if (count == 0 || mmap_engine_get_chunk(handle, 0, &first) != 0) {
    return out;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkRef chunk{};
    EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0);
    // Chunks carry pointers, not offsets, so each start is measured from the first chunk's pointer
    // and matches the file offset when that chunk begins at byte 0. For a 10-byte file cut at 8,
    // the second chunk lies 8 bytes on with length 2, which gives {8, 10}.
    const auto start = static_cast<std::uint64_t>(chunk.ptr - first.ptr);
    out.emplace_back(start, start + chunk.len);
  }
  return out;
}

// One road of the options interface: the plan object for a source mode, the
// handle's table for kHandle.
Planned plan_new(int road, const std::string& path, MmapEnginePlanOptions options) {
  // The options came in by value, so setting the mode here leaves the caller's struct alone, and
  // one struct can be run down each road in turn.
  if (road != kHandle) {
    options.source_mode = road;
    return take(mmap_engine_plan_path(path.c_str(), &options));
  }
  CEngineHandle* handle = mmap_engine_open(path.c_str());
  EXPECT_NE(handle, nullptr);
  // The options' source_mode is left as the caller had it, since the handle's partition call does
  // not look at it; PartitionWithOptionsChecks passes 99 and still succeeds.
  const std::uint64_t count = mmap_engine_partition_with_options(handle, &options);
  Planned out;
  // Read straight after the partition call, before table_of and the free make further library
  // calls, so the text is certain to belong to the partition.
  out.error = last_error_text();
  // The returned count cannot tell success from failure, because 0 is also the right answer for an
  // empty file. The error text decides: "<null>" means that the call succeeded.
  out.ok = out.error == "<null>";
  out.ranges = table_of(handle, count);
  mmap_engine_free(handle);
  return out;
}

// The same plan through the exports that came before: the path exports with
// room for exactly requested_partitions ranges (a plan never holds more), or
// the handle's partition exports.
Planned plan_old(int road, const std::string& path, const MmapEnginePlanOptions& o) {
  // Any rule other than quote parity goes to the plain delimiter exports, so rule 2 must not be
  // passed in. The one caller uses rules 0 and 1. Those plain exports have no parameter for the
  // quote or the threads, which is why the two members are dropped on that side.
  const bool quoted = o.rule == MMAP_ENGINE_RULE_QUOTE_PARITY;
  Planned out;
  if (road == kHandle) {
    CEngineHandle* handle = mmap_engine_open(path.c_str());
    EXPECT_NE(handle, nullptr);
    const std::uint64_t count =
        quoted ? mmap_engine_partition_records_quoted(handle, o.requested_partitions, o.delimiter,
                                                      o.delimiter_len, o.csv.quotechar, o.threads)
               : mmap_engine_partition_records_pattern(handle, o.requested_partitions, o.delimiter,
                                                       o.delimiter_len);
    out.error = last_error_text();
    out.ok = out.error == "<null>";
    out.ranges = table_of(handle, count);
    mmap_engine_free(handle);
    return out;
  }
  // Sized to exactly the request so that the older export itself reports a plan with too many
  // ranges: it would answer -2 instead of filling the buffer.
  std::vector<ByteRange> buffer(o.requested_partitions);
  std::uint64_t count = 0;
  const std::int32_t status =
      quoted ? mmap_engine_plan_partition_ranges_quoted(
                   path.c_str(), o.requested_partitions, o.delimiter, o.delimiter_len, o.csv.quotechar,
                   road, o.window_bytes, o.threads, buffer.data(), buffer.size(), &count)
             : mmap_engine_plan_partition_ranges(path.c_str(), o.requested_partitions, o.delimiter,
                                                 o.delimiter_len, road, o.window_bytes, buffer.data(),
                                                 buffer.size(), &count);
  out.error = last_error_text();
  out.ok = status == 0;
  EXPECT_NE(status, -2) << "a plan held more ranges than requested";
  // The count is used only after a status of 0; on a failure nothing in the buffer is read and the
  // ranges stay empty.
  for (std::uint64_t i = 0; out.ok && i < count; ++i) {
    out.ranges.emplace_back(buffer[i].start, buffer[i].end);
  }
  return out;
}

// The failing first call plants "path is null" as the last error, and the final line expects to
// find it still there. Each library call in between, including the accessors and the free on a
// null plan, must therefore leave the text alone. A call added here that sets or clears the error
// would break the last check. The versions and flags are written out as literals, so a changed
// value in the header cannot quietly change the expectation too.
TEST(PlanInterface, VersionsAndFeaturesLeaveTheErrorTextAndTheOldConstantsStay) {
  ASSERT_EQ(mmap_engine_plan_path(nullptr, nullptr), nullptr);
  EXPECT_EQ(mmap_engine_interface_version(), 0x10500u);
  EXPECT_EQ(mmap_engine_features(),
            MMAP_ENGINE_FEATURE_PLAN_OBJECTS | MMAP_ENGINE_FEATURE_CSV |
                MMAP_ENGINE_FEATURE_READ_CALLBACK | MMAP_ENGINE_FEATURE_CSV_SUMMARY |
                MMAP_ENGINE_FEATURE_OPTIONS_INIT | MMAP_ENGINE_FEATURE_COMPRESSED |
                MMAP_ENGINE_FEATURE_ERROR_KIND | MMAP_ENGINE_FEATURE_ZSTD_WINDOW_LIMIT);
  EXPECT_EQ(mmap_engine_abi_version(), 0x10005u);
  EXPECT_EQ(mmap_engine_capabilities(), 0xFFu);
  EXPECT_EQ(mmap_engine_plan_count(nullptr), 0u);
  EXPECT_EQ(mmap_engine_plan_ranges(nullptr), nullptr);
  mmap_engine_plan_free(nullptr);
  EXPECT_EQ(last_error_text(), "path is null");
}

// mmap_engine_plan_options_init at every size from the smallest to the
// bound: struct_size set, the members wholly inside the size as the macro
// has them, nothing past the size touched, the bytes past the known members
// zero; a struct of any accepted size it fills is one the plans take.
TEST(PlanOptionsInit, FillsTheDefaultsForAStructOfAnySize) {
  const MmapEnginePlanOptions macro = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  const auto* want = reinterpret_cast<const unsigned char*>(&macro);
  constexpr std::size_t kBound = 4096;
  // The 16 spare bytes leave something to inspect past the struct even for sizes close to the
  // bound, and they keep the 4104-byte struct_size tried at the end inside the buffer.
  std::vector<unsigned char> buffer(kBound + 16);
  // Below 200 the size grows by one, so the cut falls at each byte in turn, inside members as well
  // as between them. From 200 the step is 389: 200, 589, and so on up to 200 + 10 * 389 = 4090.
  // The bound of 4096 itself is tried after the failure cases.
  for (std::size_t size = offsetof(MmapEnginePlanOptions, rule) + 4; size <= kBound;
       size += size < 200 ? 1 : 389) {
    SCOPED_TRACE(size);
    // Refilled for each size with a byte that is neither zero nor left from the last pass, so a
    // byte the call skipped, a byte it zeroed and a byte it wrote outside the size can be told
    // apart.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    auto* options = reinterpret_cast<MmapEnginePlanOptions*>(buffer.data());
    ASSERT_EQ(mmap_engine_plan_options_init(options, size), 0);
    std::uint64_t struct_size = 0;
    std::memcpy(&struct_size, buffer.data(), sizeof struct_size);
    EXPECT_EQ(struct_size, size);
    // A size that ends within the known struct is compared only up to its end; a larger one is
    // compared over the whole macro, and the check after it covers the zeros that follow.
    const std::size_t known = std::min(size, sizeof macro);
    // The first 8 bytes hold struct_size, which is the size passed in and so differs from the
    // macro's own. The comparison starts after them.
    EXPECT_EQ(std::memcmp(buffer.data() + 8, want + 8, known - 8), 0);
    // For a size no larger than the macro's struct this range is empty and the check holds
    // trivially.
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(known),
                            buffer.begin() + static_cast<std::ptrdiff_t>(size),
                            [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(),
                            [](unsigned char b) { return b == 0xAB; }));
    options->requested_partitions = 2;
    MmapEnginePlan* plan =
        mmap_engine_plan_bytes(reinterpret_cast<const std::uint8_t*>("a\nb\n"), 4, options);
    EXPECT_NE(plan, nullptr) << last_error_text();
    mmap_engine_plan_free(plan);
  }
  struct Case {
    bool null;
    std::uint64_t size;
    const char* text;
  };
  // The second row is one byte short of the smallest accepted size and the third one byte over the
  // bound. The last, the largest 64-bit value, has to meet the same bound as 4097 rather than wrap
  // round to a small size in some sum.
  const Case cases[] = {
      {true, 64, "options is null"},
      {false, offsetof(MmapEnginePlanOptions, rule) + 3, "options struct_size is too small"},
      {false, kBound + 1, "options struct_size is larger than 4096"},
      {false, ~std::uint64_t{0}, "options struct_size is larger than 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    auto* options = c.null ? nullptr : reinterpret_cast<MmapEnginePlanOptions*>(buffer.data());
    EXPECT_EQ(mmap_engine_plan_options_init(options, c.size), -1);
    EXPECT_EQ(last_error_text(), c.text);
    // A refused call writes nothing at all, not even struct_size: the whole buffer still holds the
    // fill.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xAB; }));
  }
  // The plans refuse a struct_size above the bound too, zero bytes or not.
  std::fill(buffer.begin(), buffer.end(), 0);
  auto* big = reinterpret_cast<MmapEnginePlanOptions*>(buffer.data());
  ASSERT_EQ(mmap_engine_plan_options_init(big, kBound), 0);
  // The buffer holds 4112 bytes, all zero past the known members, so the 8 bytes gained by
  // claiming 4104 are readable and zero. That leaves the bound as the one reason to refuse this
  // struct.
  big->struct_size = kBound + 8;
  EXPECT_EQ(mmap_engine_plan_bytes(reinterpret_cast<const std::uint8_t*>("a\n"), 2, big), nullptr);
  EXPECT_EQ(last_error_text(), "options struct_size is larger than 4096");
}

// Every failure of mmap_engine_plan_path, each with the wrongs that come
// later in the order also present where that shows the order; nothing is
// opened or left open, and the os error follows the text.
TEST(PlanPathChecks, ReportEachFailureInItsOrder) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a,\"b\nc\"\nd\n");
  const std::string missing = dir.path() + "/missing";
  std::vector<unsigned char> larger(sizeof(MmapEnginePlanOptions) + 16, 0);
  // The expected text is a std::string, not a pointer, because some rows build it at run time from
  // the system's own wording for an errno value.
  struct Case {
    const char* name;
    const char* path;
    MmapEnginePlanOptions options;
    std::string text;
    int os_error = 0;
    bool null_options = false;
  };
  // Builds a row from options that would succeed and lets the row spoil them, so the text it
  // expects comes from its own changes and nothing else.
  const auto with = [&](auto change) {
    MmapEnginePlanOptions o = options_for(4, MMAP_ENGINE_RULE_DELIMITER);
    change(o);
    return o;
  };
  // The delimiter pointer is set on purpose: a length of 0 is wrong only with a non-null pointer,
  // since null with 0 asks for the default delimiter.
  const MmapEnginePlanOptions everything_wrong = with([](MmapEnginePlanOptions& o) {
    o.rule = 9;
    o.delimiter_len = 0;
    o.delimiter = u8("x");
    o.requested_partitions = 0;
    o.source_mode = 7;
  });
  // Taken together the rows fix the order: path, options pointer, struct_size, rule, then the
  // dialect for rule 2 or the delimiter for the other two, the count, the mode, a quote inside the
  // delimiter, the window, and the file last. Rows that use the missing path yet expect an os
  // error of 0 show that the check comes before the file is opened. A new check needs a row that
  // also carries a later wrong, or its place in the order is not tested.
  const Case cases[] = {
      {"null path before null options", nullptr, {}, "path is null", 0, true},
      {"null options", path.c_str(), {}, "options is null", 0, true},
      {"struct_size 0", path.c_str(), with([](MmapEnginePlanOptions& o) { o.struct_size = 0; }),
       "options struct_size is too small"},
      {"struct_size one short of rule", path.c_str(), with([&](MmapEnginePlanOptions& o) {
         // One byte short means that rule does not lie wholly inside the struct, so its bad value
         // of 9 must not be what gets reported.
         o.struct_size = kSmallest - 1;
         o.rule = 9;
       }),
       "options struct_size is too small"},
      {"rule 3 before the delimiter", path.c_str(), everything_wrong,
       "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)"},
      {"a dialect the machine cannot take, before the delimiter and the count", missing.c_str(),
       with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         o.csv.sep = '\n';
         // Under rules 0 and 1 a null delimiter with a length is an error of its own. Here it is
         // present along with a count of 0, and the dialect's text still has to win.
         o.delimiter = nullptr;
         o.delimiter_len = 5;
         o.requested_partitions = 0;
       }),
       "sep must not be \\n: pandas hands that separator to its Python engine"},
      {"a non-ASCII escapechar", missing.c_str(), with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         // 0xE9 is 233, above the ASCII limit of 127. The member is wider than a byte, as it must
         // also hold -1 for none.
         o.csv.escapechar = 0xE9;
       }),
       "escapechar must be -1 (none) or an ASCII byte"},
      {"rule 2 takes no delimiter: the count is next", path.c_str(), with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         // This pair would give "delimiter is null" under the other rules. The count's text shows
         // that rule 2 passes over the delimiter members altogether.
         o.delimiter = nullptr;
         o.delimiter_len = 5;
         o.requested_partitions = 0;
       }),
       "requested_partitions must be > 0"},
      {"rule 2, missing file", missing.c_str(), with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         // A newline as the quote is not refused by the dialect check: the call gets as far as
         // opening the file, and ENOENT is the proof.
         o.csv.quotechar = '\n';
       }),
       "range planning failed: " + os_text(ENOENT), ENOENT},
      {"empty delimiter that is not the default", path.c_str(), with([](MmapEnginePlanOptions& o) {
         // Only a null pointer with length 0 selects the default. A real pointer with length 0 is
         // an error, reported ahead of the count of 0.
         o.delimiter = u8("\n");
         o.delimiter_len = 0;
         o.requested_partitions = 0;
       }),
       "delimiter_len must be > 0"},
      {"null delimiter with a length", path.c_str(), with([](MmapEnginePlanOptions& o) {
         o.delimiter = nullptr;
         o.delimiter_len = 1;
       }),
       "delimiter is null"},
      {"delimiter too long", path.c_str(), with([](MmapEnginePlanOptions& o) {
         o.delimiter = u8("\n");
         // The pointer has a single newline behind it, so the length has to be refused as a
         // number, before any of the bytes it claims are read.
         o.delimiter_len = std::uint64_t{1} << 63;
       }),
       "delimiter_len exceeds supported range"},
      {"request of 0 before the mode", path.c_str(), with([](MmapEnginePlanOptions& o) {
         o.requested_partitions = 0;
         o.source_mode = 3;
       }),
       "requested_partitions must be > 0"},
      {"mode 3 before the quote, the file untouched", missing.c_str(),
       with([](MmapEnginePlanOptions& o) {
         o.source_mode = 3;
         o.rule = MMAP_ENGINE_RULE_QUOTE_PARITY;
         o.delimiter = u8("\"");
         o.delimiter_len = 1;
       }),
       "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
      {"mode -1", path.c_str(), with([](MmapEnginePlanOptions& o) { o.source_mode = -1; }),
       "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)"},
      {"quote in the delimiter, before the file is opened", missing.c_str(),
       with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_QUOTE_PARITY;
         // A quote other than the usual one shows that the delimiter is searched for the dialect's
         // quotechar, not for a fixed character.
         o.csv.quotechar = '|';
         o.delimiter = u8("|\n");
         o.delimiter_len = 2;
       }),
       "delimiter must not contain the quote byte"},
      {"missing file, mode 0", missing.c_str(),
       with([](MmapEnginePlanOptions& o) { o.source_mode = MMAP_ENGINE_SOURCE_MMAP; }),
       "range planning failed: failed to open or map file", ENOENT},
      {"missing file, mode 1", missing.c_str(),
       with([](MmapEnginePlanOptions& o) { o.source_mode = MMAP_ENGINE_SOURCE_WINDOWED; }),
       "range planning failed: " + os_text(ENOENT), ENOENT},
      {"missing file, mode 2, quote parity", missing.c_str(),
       with([](MmapEnginePlanOptions& o) { o.rule = MMAP_ENGINE_RULE_QUOTE_PARITY; }),
       "range planning failed: " + os_text(ENOENT), ENOENT},
      {"small window", missing.c_str(), with([](MmapEnginePlanOptions& o) {
         o.source_mode = MMAP_ENGINE_SOURCE_WINDOWED;
         // 65535, one below the minimum. The file is missing as well, so an os error of 0 shows
         // that the window is judged before the open.
         o.window_bytes = kWindow - 1;
       }),
       "range planning failed: window_bytes must be at least 64 KiB"},
      {"a directory, mode 2", dir.path().c_str(), with([](MmapEnginePlanOptions&) {}),
       "range planning failed: " + os_text(EISDIR), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The null path row has no file to watch, so the ordinary one is named in its place. The
    // object is declared before the call and lives to the end of the pass, which puts the free
    // below inside what it watches.
    NothingLeaks check(c.path == nullptr ? path : c.path);
    MmapEnginePlan* plan = mmap_engine_plan_path(c.path, c.null_options ? nullptr : &c.options);
    EXPECT_EQ(plan, nullptr);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(mmap_engine_last_os_error(), c.os_error);
    // Does nothing when the row fails as expected; it matters when a call wrongly succeeds, so
    // that one bad row does not also show up as a leak.
    mmap_engine_plan_free(plan);
  }
  // Larger than ours: zero bytes past our members are accepted, any other
  // byte refused.
  MmapEnginePlanOptions ours = options_for(2, MMAP_ENGINE_RULE_DELIMITER);
  // Claims 16 bytes more than the known struct. The copy fills only the known part, so the
  // vector's zeros remain behind it, and the first call has to accept them.
  ours.struct_size = larger.size();
  std::memcpy(larger.data(), &ours, sizeof ours);
  const auto* host = reinterpret_cast<const MmapEnginePlanOptions*>(larger.data());
  // With 10 bytes and two ranges the cut is due near 5. The plain rule ends a record at the
  // newline at offset 4 although it sits inside the quotes, which gives {0, 5} and {5, 10}.
  EXPECT_EQ(take(mmap_engine_plan_path(path.c_str(), host)).ranges, (Ranges{{0, 5}, {5, 10}}));
  EXPECT_EQ(last_error_text(), "<null>");
  // The first and the last unknown byte, so a scan that starts late or stops early is caught. Each
  // is set back to zero, leaving one wrong byte at a time.
  for (const std::size_t at : {sizeof ours, larger.size() - 1}) {
    SCOPED_TRACE(at);
    larger[at] = 1;
    EXPECT_EQ(mmap_engine_plan_path(path.c_str(), host), nullptr);
    EXPECT_EQ(last_error_text(), "options has non-zero members this library does not know");
    larger[at] = 0;
  }
}

// The handle's checks: the same texts, without the mode; the count and quote
// checks only for a non-empty file; a failure keeps the previous table.
TEST(PartitionWithOptionsChecks, ReportEachFailureAndKeepThePreviousTable) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a,\"b\nc\"\nd\n");
  const std::string empty = dir.write("empty.csv", "");
  CEngineHandle* h = mmap_engine_open(path.c_str());
  CEngineHandle* e = mmap_engine_open(empty.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_NE(e, nullptr);
  // The same 10 bytes as in the path checks, now by quote parity: the newline at 4 is inside the
  // quotes, so the cut moves on to the record's end at 8. This two-range table is the one that
  // each failure below has to leave in place.
  MmapEnginePlanOptions quoted = options_for(2, MMAP_ENGINE_RULE_QUOTE_PARITY);
  ASSERT_EQ(mmap_engine_partition_with_options(h, &quoted), 2u);
  const Ranges before = table_of(h, 2);
  ASSERT_EQ(before, (Ranges{{0, 8}, {8, 10}}));
  const auto with = [&](auto change) {
    MmapEnginePlanOptions o = options_for(4, MMAP_ENGINE_RULE_QUOTE_PARITY);
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    CEngineHandle* handle;
    MmapEnginePlanOptions options;
    std::string text;  // "<null>": an empty file's success
    bool null_options = false;
  };
  // The rows on the empty file split the checks in two. The struct's size, the dialect and the
  // delimiter are judged whatever the file holds; the count and the quote in the delimiter come
  // after the point where an empty file has already been answered with success.
  const Case cases[] = {
      {"null handle before null options", nullptr, {}, "handle is null", true},
      {"null options", h, {}, "options is null", true},
      {"struct_size too small, even for an empty file", e,
       with([](MmapEnginePlanOptions& o) { o.struct_size = 8; }), "options struct_size is too small"},
      {"rule 3", h, with([](MmapEnginePlanOptions& o) { o.rule = 3; }),
       "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)"},
      {"a NUL comment for rule 2, even for an empty file", e, with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         // 0 differs from the value that means no comment, so it counts as a real comment byte and
         // is refused.
         o.csv.comment = 0;
       }),
       "comment must not be the NUL byte: pandas reads it as no comment"},
      {"rule 2's count", h, with([](MmapEnginePlanOptions& o) {
         o.rule = MMAP_ENGINE_RULE_CSV;
         o.requested_partitions = 0;
       }),
       "requested_partitions must be > 0"},
      {"null delimiter, even for an empty file", e, with([](MmapEnginePlanOptions& o) {
         o.delimiter = nullptr;
         o.delimiter_len = 2;
       }),
       "delimiter is null"},
      {"request of 0 before the quote", h, with([](MmapEnginePlanOptions& o) {
         o.requested_partitions = 0;
         // Both wrongs are present, and the count's text has to come first; the next row has the
         // quote alone.
         o.delimiter = u8("\"");
         o.delimiter_len = 1;
       }),
       "requested_partitions must be > 0"},
      {"quote in the delimiter", h, with([](MmapEnginePlanOptions& o) {
         o.delimiter = u8("\"");
         o.delimiter_len = 1;
       }),
       "delimiter must not contain the quote byte"},
      {"an empty file is answered before both, whatever the mode", e, with([](MmapEnginePlanOptions& o) {
         o.requested_partitions = 0;
         o.delimiter = u8("\"");
         o.delimiter_len = 1;
         o.source_mode = 99;
       }),
       "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 is expected in the row that succeeds too, since an empty file has no ranges. The text on
    // the next line is what separates that row from the failures.
    EXPECT_EQ(mmap_engine_partition_with_options(c.handle, c.null_options ? nullptr : &c.options), 0u);
    EXPECT_EQ(last_error_text(), c.text);
    EXPECT_EQ(table_of(h, 2), before);
    ChunkRef chunk{};
    // Together with the comparison above this pins the table's length: indexes 0 and 1 are
    // unchanged and there is no third entry.
    EXPECT_EQ(mmap_engine_get_chunk(h, 2, &chunk), -1);
  }
  mmap_engine_free(h);
  mmap_engine_free(e);
}

// A host's struct that ends at `rule` sits against a page it may not read,
// any bytes between its size and the next 8-byte boundary hold garbage: the
// library reads none of them, and the dialect takes its defaults. Sizes that
// end inside a member leave that member at its default too.
TEST(PlanOptionsSize, ASmallerStructIsReadNoFurtherAndTheRestTakesTheDefaults) {
  TempDir dir;
  const std::string contents = "1,\"a\nb\"\n2,'c\nd'\n3,e\n4,f\n";
  const std::string path = dir.write("f.csv", contents);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED) << std::strerror(errno);
  // The second page becomes unreadable, so a read even one byte past the end of the first stops
  // the test with a fault instead of passing unnoticed.
  ASSERT_EQ(::mprotect(static_cast<char*>(pages) + page, page, PROT_NONE), 0);
  const auto plan_at_size = [&](std::uint64_t size, std::uint8_t quote) {
    MmapEnginePlanOptions full = options_for(8, MMAP_ENGINE_RULE_QUOTE_PARITY);
    // The quote differs from the default, so the ranges reveal whether the library used this
    // member or fell back to the default.
    full.csv.quotechar = quote;
    full.struct_size = size;
    // Rounded up to a multiple of 8 so that the struct, placed to end at the page's edge, still
    // starts on an 8-byte boundary as its 64-bit members need. A size of 61 would take 64 bytes
    // and leave 3 of garbage before the edge.
    const std::size_t room = (size + 7) / 8 * 8;
    char* at = static_cast<char*>(pages) + page - room;
    std::memset(at, 0xFF, room);
    // Copies just the bytes the host claims to have; the 0xFF fill stays in the rest. The size
    // must not exceed the full struct, or this would read past the local copy.
    std::memcpy(at, &full, size);
    return take(mmap_engine_plan_path(path.c_str(), reinterpret_cast<const MmapEnginePlanOptions*>(at)));
  };
  // The default quote keeps "a\nb" whole; a quote of ' keeps 'c\nd' whole.
  const Ranges double_quoted = {{0, 8}, {8, 13}, {13, 16}, {16, 20}, {20, 24}};
  const Ranges single_quoted = {{0, 5}, {5, 8}, {8, 16}, {16, 20}, {20, 24}};
  // The quote is the dialect's second byte, after the one-byte sep, so it is wholly inside the
  // struct from this size on.
  const std::uint64_t quotechar_end = offsetof(MmapEnginePlanOptions, csv) + 2;
  struct Case {
    std::uint64_t size;
    Ranges expected;
  };
  // The second and third rows differ by a single byte, and that byte decides which quote is used.
  // The fourth ends one byte into escapechar, which is wider than that, so the cut member has to
  // fall back while the quote before it still counts.
  const Case cases[] = {
      {kSmallest, double_quoted},
      {quotechar_end - 1, double_quoted},
      {quotechar_end, single_quoted},
      {offsetof(MmapEnginePlanOptions, csv) + offsetof(MmapEngineCsvDialect, escapechar) + 1,
       single_quoted},
      {sizeof(MmapEnginePlanOptions), single_quoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto got = plan_at_size(c.size, '\'');
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.ranges, c.expected);
  }
  ::munmap(pages, 2 * page);
}

// Files x rules x roads x thread counts x requests: the options interface
// gives what the exports before it give, and never more ranges than asked.
TEST(PlanInterfaceRoads, EqualTheExistingExportsEverywhere) {
  TempDir dir;
  // A fixed seed makes the generated files the same on each run, so a failure can be repeated from
  // its trace.
  std::mt19937_64 rng(16);
  struct File {
    const char* name;
    std::string contents;
    std::string delimiter;  // "" for the default of a NULL delimiter
  };
  const File files[] = {
      {"empty", "", ""},
      {"one byte", "x", ""},
      {"no delimiter", std::string(100000, 'y'), ""},
      {"tiny csv", csv_like(rng, 700, "\n", '"'), ""},
      {"csv over parts for threads, stray quotes", csv_like(rng, 9 << 20, "\n", '"', 0.00002), "\n"},
      {"crlf csv", csv_like(rng, 300000, "\r\n", '"'), "\r\n"},
  };
  for (const File& f : files) {
    // Each file replaces the one before under the same name, so a result carried over from an
    // earlier file would show as a difference.
    const std::string path = dir.write("data.csv", f.contents);
    for (const std::uint32_t rule : {MMAP_ENGINE_RULE_DELIMITER, MMAP_ENGINE_RULE_QUOTE_PARITY}) {
      for (const std::uint64_t requested : {1u, 3u, 64u, 1000u}) {
        for (const int road : kRoads) {
          for (const std::uint32_t threads : {0u, 1u, 2u, 3u}) {
            if (rule == MMAP_ENGINE_RULE_DELIMITER && threads > 1) {
              continue;  // threads serve the quote count only
            }
            SCOPED_TRACE(::testing::Message() << f.name << ", rule " << rule << ", request " << requested
                                              << ", road " << road << ", threads " << threads);
            MmapEnginePlanOptions options = options_for(requested, rule);
            options.threads = threads;
            if (!f.delimiter.empty()) {
              options.delimiter = u8(f.delimiter);
              options.delimiter_len = f.delimiter.size();
            }
            NothingLeaks check(path);
            const Planned got = plan_new(road, path, options);
            ASSERT_TRUE(got.ok) << got.error;
            EXPECT_EQ(got.error, "<null>");
            EXPECT_LE(got.ranges.size(), requested);
            // The older exports are handed the default spelled out as one newline. This has to
            // follow plan_new, or the null delimiter would never be put to the test on the new
            // interface.
            if (f.delimiter.empty()) {
              options.delimiter = u8("\n");
              options.delimiter_len = 1;
            }
            const Planned old = plan_old(road, path, options);
            ASSERT_TRUE(old.ok) << old.error;
            ASSERT_EQ(got.ranges, old.ranges);
          }
        }
      }
    }
  }
}

// The braces fill the C struct by position, so these entries must keep its member order. A member
// added there and forgotten here would silently be zero, which need not be its default.
MmapEngineCsvDialect c_dialect(const quarnel::CsvDialect& d) {
  return MmapEngineCsvDialect{d.sep,
                              d.quotechar,
                              static_cast<std::uint8_t>(d.quoting),
                              static_cast<std::uint8_t>(d.doublequote),
                              d.escapechar,
                              d.comment,
                              d.lineterminator,
                              static_cast<std::uint8_t>(d.skipinitialspace),
                              static_cast<std::uint8_t>(d.skip_blank_lines)};
}

// Rule 2 on every road, mode and thread count against the plain reference of
// pandas' parser: random bytes over the ones that matter, in dialects that
// cover each keyword and random ones whose bytes collide; one file large
// enough that threads take parts of it.
TEST(PlanInterfaceCsv, EveryRoadGivesTheReferencePlan) {
  TempDir dir;
  std::mt19937_64 rng(1616);
  // Each row carries its own dialects and requests, so the costly sizes can run with few of them.
  struct File {
    std::size_t size;
    std::vector<std::uint64_t> dialects;  // csv_dialect_number's k
    std::vector<std::uint64_t> requests;
  };
  const std::vector<std::uint64_t> all = {1, 3, 64, 1000};
  const File files[] = {
      {0, {0}, all},
      {1, {0, 2}, all},
      {5000, {0, 1, 2, 4, 8, 16, 32, 64, 128, 8 + 16 + 64, 256, 257, 258, 259}, all},
      {300000, {0, 8 + 16, 256}, all},
      {9 << 20, {0}, {64}},
  };
  for (const File& f : files) {
    const std::string contents = csv_noise(rng, f.size);
    const std::string path = dir.write("noise.csv", contents);
    for (const std::uint64_t k : f.dialects) {
      // The generator is passed in here as well as to csv_noise, so reordering the files or
      // dialects may change the data that later cases see.
      const quarnel::CsvDialect dialect = csv_dialect_number(k, rng);
      for (const std::uint64_t requested : f.requests) {
        // Worked out once for each request and then compared with all roads and thread counts,
        // none of which may alter the plan. No value means that the reference refuses this input
        // under this dialect.
        const std::optional<Ranges> expected = reference_csv_plan(contents, requested, dialect);
        for (const int road : kRoads) {
          for (const std::uint32_t threads : {0u, 2u, 3u}) {
            SCOPED_TRACE(::testing::Message()
                         << "size " << f.size << ", dialect " << k << ", request " << requested
                         << ", road " << road << ", threads " << threads);
            MmapEnginePlanOptions options = options_for(requested, MMAP_ENGINE_RULE_CSV);
            options.threads = threads;
            options.csv = c_dialect(dialect);
            NothingLeaks check(path);
            const Planned got = plan_new(road, path, options);
            // A refusal has to be shared: each road must fail too, and with the same text, instead
            // of returning some plan of its own.
            if (!expected) {
              ASSERT_FALSE(got.ok);
              ASSERT_EQ(got.error, std::string("range planning failed: ") + quarnel::kCsvRefusal);
              continue;
            }
            ASSERT_TRUE(got.ok) << got.error;
            ASSERT_EQ(got.ranges, *expected);
          }
        }
      }
    }
  }
}

// The stray quote of the issue that brought rule 2: an inch mark in an
// unquoted field. Quote parity cuts inside the quoted line break after it;
// rule 2 never does.
TEST(PlanInterfaceCsv, AStrayQuoteInAnUnquotedFieldCutsNoQuotedField) {
  TempDir dir;
  // The lone inch mark makes the number of quotes odd. From there on parity is inverted: the line
  // break inside "first\nsecond" looks like a record's end, and the true record ends look quoted.
  std::string contents = "id,size,kind\n0,5\" screw,plain\n";
  for (int i = 1; i < 40; ++i) {
    contents += std::to_string(i) + ",\"first\nsecond\",x\n";
  }
  const std::string path = dir.write("inches.csv", contents);
  for (const int road : kRoads) {
    SCOPED_TRACE(road);
    const Planned csv = plan_new(road, path, options_for(8, MMAP_ENGINE_RULE_CSV));
    ASSERT_TRUE(csv.ok) << csv.error;
    EXPECT_EQ(csv.ranges.size(), 8u);
    for (const auto& [start, end] : csv.ranges) {
      // The break inside each quoted field is followed by "second", so a range that opens with
      // those six letters was cut there.
      EXPECT_NE(contents.substr(start, 6), "second") << "a range starts inside a quoted field";
    }
    const Planned parity = plan_new(road, path, options_for(8, MMAP_ENGINE_RULE_QUOTE_PARITY));
    // Confirms that the file really separates the two rules; if both gave the same ranges, the
    // checks above would prove little.
    EXPECT_NE(parity.ranges, csv.ranges);
  }
}

// Any number of threads may read one plan; each plan is its own.
TEST(PlanObject, PlansAreIndependentAndEmptyPlansHaveNoRanges) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a\nb\nc\nd\n");
  const std::string empty = dir.write("e.csv", "");
  MmapEnginePlanOptions options = options_for(2, MMAP_ENGINE_RULE_DELIMITER);
  MmapEnginePlan* first = mmap_engine_plan_path(path.c_str(), &options);
  // Changed after the first plan was made from the same struct. That plan must keep its two
  // ranges, so it cannot depend on the options once the call has returned.
  options.requested_partitions = 4;
  MmapEnginePlan* second = mmap_engine_plan_path(path.c_str(), &options);
  MmapEnginePlan* none = mmap_engine_plan_path(empty.c_str(), &options);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(none, nullptr) << "an empty file is a plan of no ranges, not a failure";
  EXPECT_EQ(mmap_engine_plan_count(none), 0u);
  EXPECT_EQ(mmap_engine_plan_ranges(none), nullptr);
  mmap_engine_plan_free(none);
  EXPECT_EQ(take(second).ranges, (Ranges{{0, 2}, {2, 4}, {4, 6}, {6, 8}}));
  // Read last, after the other plans have been made, freed and taken, to show that none of this
  // disturbs it. With 8 bytes, a request for 2 cuts at 4, while the request for 4 gave a range to
  // each line.
  EXPECT_EQ(take(first).ranges, (Ranges{{0, 4}, {4, 8}}));
}

// Each allocation inside a call fails in turn: the guard's text, nothing
// left open or mapped, the previous table kept; or the whole plan.
TEST(PlanInterfaceFaults, EachAllocationFailingIsReportedAndReleasesEverything) {
  TempDir dir;
  std::mt19937_64 rng(7);
  const std::string contents = csv_like(rng, 9 << 20, "\n", '"');
  const std::string path = dir.write("f.csv", contents);
  for (const std::uint32_t rule :
       {MMAP_ENGINE_RULE_DELIMITER, MMAP_ENGINE_RULE_QUOTE_PARITY, MMAP_ENGINE_RULE_CSV}) {
    for (const int mode :
         {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
      MmapEnginePlanOptions options = options_for(16, rule, mode);
      options.threads = 2;
      options.delimiter = u8("\n");
      options.delimiter_len = 1;
      // Made with no fault injected, as the yardstick for each pass below that still ends in a
      // plan.
      const Planned expected = plan_new(mode, path, options);
      ASSERT_TRUE(expected.ok) << expected.error;
      bool fired = true;
      // Each pass makes a later allocation fail. The loop ends with the first n that the call
      // never reaches; that pass runs undisturbed and has to give the whole plan, so success after
      // all the failures is checked as well.
      for (long n = 0; fired; ++n) {
        SCOPED_TRACE(::testing::Message()
                     << "rule " << rule << ", mode " << mode << ", allocation " << n);
        NothingLeaks check(path);
        MmapEnginePlan* plan = nullptr;
        {
          // The inner scope confines the fault to the library call. Were it still active, the
          // test's own allocations in take could be the ones to fail. The flag has to be copied
          // out before the object goes.
          FailAllocation fail(n);
          plan = mmap_engine_plan_path(path.c_str(), &options);
          fired = fail.fired();
        }
        const Planned got = take(plan);
        // A thread that cannot be started leaves its part to the calling
        // thread, so a failure there may still end in the whole plan.
        if (fired && !got.ok) {
          // The fault must surface as this ordinary error on the calling side, and not end the
          // process.
          EXPECT_EQ(got.error, "internal error: panic in mmap_engine_plan_path");
        } else {
          EXPECT_EQ(got.ranges, expected.ranges) << got.error;
        }
      }
    }
  }
  CEngineHandle* h = mmap_engine_open(path.c_str());
  ASSERT_NE(h, nullptr);
  MmapEnginePlanOptions two = options_for(2, MMAP_ENGINE_RULE_QUOTE_PARITY);
  ASSERT_EQ(mmap_engine_partition_with_options(h, &two), 2u);
  MmapEnginePlanOptions options = options_for(16, MMAP_ENGINE_RULE_QUOTE_PARITY);
  options.threads = 2;
  // The length of the table the handle holds at the moment, which is what a failed pass must leave
  // behind. It starts at the two ranges made above and moves on with each pass that succeeds.
  std::uint64_t table = 2;
  bool fired = true;
  for (long n = 0; fired; ++n) {
    SCOPED_TRACE(n);
    std::uint64_t got = 0;
    {
      FailAllocation fail(n);
      got = mmap_engine_partition_with_options(h, &options);
      fired = fail.fired();
    }
    if (fired && got == 0) {
      EXPECT_EQ(last_error_text(), "internal error: panic in mmap_engine_partition_with_options");
      ChunkRef chunk{};
      // Index table - 1 must exist and index table must not, which pins the length. If an earlier
      // pass had left 16 chunks, 15 would have to be readable and 16 refused.
      EXPECT_EQ(mmap_engine_get_chunk(h, table - 1, &chunk), 0) << "the previous table is kept";
      EXPECT_EQ(mmap_engine_get_chunk(h, table, &chunk), -1);
    } else {
      // More than 2 proves that the new table has replaced the first one, so later failures are
      // measured against the new length.
      EXPECT_GT(got, 2u);
      table = got;
    }
  }
  mmap_engine_free(h);
}

}  // namespace
