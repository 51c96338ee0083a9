// The advice that keeps plans of a cold file from reading far more than they
// look at: which madvise calls each road makes, in which order, over which
// bytes, and that the results stay those of the plain scans. The kernel's
// page cache is not asked: mincore is faked to say cold or warm.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mmap/mmap_file.h"
#include "mmap/sys.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

// The mapping of `path`, or nothing when try_open fails.
std::optional<MmapFile> open_mapping(const char* path) {
  Result<MmapFile> file = MmapFile::try_open(path);
  if (!file) {
    return std::nullopt;
  }
  return std::move(file).value();
}

using testing::TempDir;

struct Advice {
  const std::uint8_t* addr;
  std::uint64_t len;
  int advice;
};

// Records madvise calls and answers mincore with a chosen residency.
struct Seam {
  std::mutex lock;
  std::vector<Advice> advice;
  int mincores = 0;
  unsigned char resident = 0;
};
Seam g_seam;

int recording_madvise(void* addr, std::size_t length, int advice) {
  {
    const std::lock_guard<std::mutex> guard(g_seam.lock);
    g_seam.advice.push_back({static_cast<const std::uint8_t*>(addr), length, advice});
  }
  return sys::real().madvise(addr, length, advice);
}

int faked_mincore(void*, std::size_t, unsigned char* vec) {
  const std::lock_guard<std::mutex> guard(g_seam.lock);
  ++g_seam.mincores;
  vec[0] = g_seam.resident;
  return 0;
}

class ColdAdvice : public ::testing::Test {
 protected:
  ColdAdvice() : table_(make_table()), scope_(table_) {}

  static sys::Calls make_table() {
    sys::Calls t = sys::real();
    t.madvise = recording_madvise;
    t.mincore = faked_mincore;
    return t;
  }
  // Starts a fresh record; `cold` makes every residency check say "not in memory".
  static void reset(bool cold) {
    const std::lock_guard<std::mutex> guard(g_seam.lock);
    g_seam.advice.clear();
    g_seam.mincores = 0;
    g_seam.resident = cold ? 0 : 1;
  }
  static std::vector<Advice> advice() {
    const std::lock_guard<std::mutex> guard(g_seam.lock);
    return g_seam.advice;
  }
  static std::vector<int> kinds() {
    std::vector<int> out;
    for (const Advice& a : advice()) out.push_back(a.advice);
    return out;
  }

  // 4 MiB + 123 bytes of records of 37 to 200 bytes: four partitions put
  // their targets 1 MiB apart.
  static std::string records() {
    std::string out;
    std::uint64_t state = 0x1234;
    while (out.size() < (std::size_t{4} << 20) + 123) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      out.append(36 + (state >> 33) % 164, static_cast<char>('a' + (state >> 20) % 26));
      out += '\n';
    }
    out.resize((std::size_t{4} << 20) + 123);
    return out;
  }

  TempDir dir_;
  const std::string contents_ = records();
  const std::string path_ = dir_.write("records.csv", contents_);
  sys::Calls table_;
  sys::ScopedCalls scope_;
};

std::vector<ByteRange> chunks_of(CEngineHandle* h) {
  std::vector<ByteRange> out;
  ChunkRef c{};
  for (std::uint64_t i = 0; mmap_engine_get_chunk(h, i, &c) == 0; ++i) {
    out.push_back(ByteRange{i, c.len});
  }
  return out;
}

std::vector<ByteRange> expected_chunks(const std::vector<ByteRange>& ranges) {
  std::vector<ByteRange> out;
  for (std::uint64_t i = 0; i < ranges.size(); ++i)
    out.push_back(ByteRange{i, ranges[i].end - ranges[i].start});
  return out;
}

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
Pairs pairs(const std::vector<ByteRange>& ranges) {
  Pairs out;
  for (const ByteRange& r : ranges) out.emplace_back(r.start, r.end);
  return out;
}

TEST_F(ColdAdvice, HandleScansAdviseRandomReadsAroundASparseScanThenSequentialAgain) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(contents_.data()), contents_.size());
  const std::uint8_t crlf_like[] = {'a', '\n'};
  struct Case {
    const char* name;
    std::uint64_t (*scan)(CEngineHandle*);
    std::vector<ByteRange> expected;
    bool sparse;  // random-read advice around the scan
  };
  const Case cases[] = {
      {"4 partitions, 1 MiB apart",
       [](CEngineHandle* h) { return mmap_engine_partition_records(h, 4, '\n'); },
       find_partition_boundaries(bytes, 4, '\n'), true},
      {"4 partitions by pattern",
       [](CEngineHandle* h) {
         const std::uint8_t d[] = {'a', '\n'};
         return mmap_engine_partition_records_pattern(h, 4, d, 2);
       },
       find_partition_boundaries_pattern(bytes, 4, ByteSpan(crlf_like, 2)), true},
      {"100 partitions, 42 KiB apart",
       [](CEngineHandle* h) { return mmap_engine_partition_records(h, 100, '\n'); },
       find_partition_boundaries(bytes, 100, '\n'), false},
      {"chunks of 1 MiB", [](CEngineHandle* h) { return mmap_engine_scan_chunks(h, 1 << 20); },
       find_chunk_boundaries(bytes, 1 << 20, '\n'), true},
      {"chunks of 1 MiB by pattern",
       [](CEngineHandle* h) {
         const std::uint8_t d[] = {'a', '\n'};
         return mmap_engine_scan_chunks_pattern(h, 1 << 20, d, 2);
       },
       find_chunk_boundaries_pattern(bytes, 1 << 20, ByteSpan(crlf_like, 2)), true},
      {"chunks of 64 bytes read the file through",
       [](CEngineHandle* h) { return mmap_engine_scan_chunks(h, 64); },
       find_chunk_boundaries(bytes, 64, '\n'), false},
  };
  for (const bool cold : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (cold ? ", cold" : ", warm"));
      CEngineHandle* h = mmap_engine_open(path_.c_str());
      ASSERT_NE(h, nullptr);
      ChunkRef first{};
      reset(cold);
      EXPECT_EQ(c.scan(h), c.expected.size());
      EXPECT_EQ(pairs(chunks_of(h)), pairs(expected_chunks(c.expected)));
      ASSERT_EQ(mmap_engine_get_chunk(h, 0, &first), 0);
      const std::vector<int> got = kinds();
      if (!c.sparse) {
        EXPECT_TRUE(got.empty());
      } else {
        // Random first, sequential last, over the whole mapping; in between
        // only the prefetch of a cold partition plan.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got.front(), MADV_RANDOM);
        EXPECT_EQ(got.back(), MADV_SEQUENTIAL);
        for (const Advice& a : {advice().front(), advice().back()}) {
          EXPECT_EQ(a.addr, first.ptr);
          EXPECT_EQ(a.len, contents_.size());
        }
        const bool partitions = std::string(c.name).find("partitions") != std::string::npos;
        const std::size_t prefetches = cold && partitions ? 3 : 0;
        EXPECT_EQ(got.size(), 2 + prefetches);
        for (std::size_t k = 1; k + 1 < got.size(); ++k) EXPECT_EQ(got[k], MADV_WILLNEED);
      }
      mmap_engine_free(h);
    }
  }
}

TEST_F(ColdAdvice, ColdPartitionPlanPrefetchesThePagesAroundEachTarget) {
  std::optional<MmapFile> file = open_mapping(path_.c_str());
  ASSERT_TRUE(file.has_value());
  const std::uint64_t length = file->len();
  struct Case {
    const char* name;
    bool cold;
    std::uint64_t partitions;
    int mincores;
    std::size_t prefetches;
  };
  const Case cases[] = {
      {"cold, 4 partitions", true, 4, 1, 3},
      {"cold, 8 partitions, 512 KiB apart", true, 8, 1, 7},
      {"warm: one check, nothing read", false, 4, 1, 0},
      {"targets closer than the sparse spacing", true, 9, 0, 0},
      {"one partition has no target", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(c.cold);
    prefetch_partition_targets(*file, c.partitions);
    EXPECT_EQ(g_seam.mincores, c.mincores);
    const std::vector<Advice> got = advice();
    ASSERT_EQ(got.size(), c.prefetches);
    for (std::size_t k = 0; k < got.size(); ++k) {
      const std::uint64_t t = partition_target(length, k + 1, c.partitions);
      const std::uint64_t page_start = (t - 1) & ~std::uint64_t{4095};
      EXPECT_EQ(got[k].advice, MADV_WILLNEED);
      EXPECT_EQ(got[k].addr, file->ptr() + page_start);
      EXPECT_EQ(got[k].len, std::min(length, t + kPrefetchAfter) - page_start);
    }
  }
}

TEST_F(ColdAdvice, PathPlansAdviseTheirMappingsAndPlanAsBefore) {
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(contents_.data()), contents_.size());
  const std::vector<ByteRange> expected = find_partition_boundaries(bytes, 4, '\n');
  const std::uint8_t nl = '\n';
  for (const std::int32_t mode :
       {MMAP_ENGINE_SOURCE_MMAP, MMAP_ENGINE_SOURCE_WINDOWED, MMAP_ENGINE_SOURCE_PREAD}) {
    SCOPED_TRACE(mode);
    reset(true);
    std::vector<ByteRange> out(4);
    std::uint64_t count = 0;
    ASSERT_EQ(mmap_engine_plan_partition_ranges(path_.c_str(), 4, &nl, 1, mode, 65536, out.data(),
                                                out.size(), &count),
              0);
    out.resize(count);
    EXPECT_EQ(pairs(out), pairs(expected));
    const std::vector<int> got = kinds();
    if (mode == MMAP_ENGINE_SOURCE_PREAD) {
      EXPECT_TRUE(got.empty());
    } else if (mode == MMAP_ENGINE_SOURCE_MMAP) {
      // Sequential at open, random for the plan with the targets' pages
      // asked for, then sequential again before the mapping goes.
      const std::vector<int> want = {MADV_SEQUENTIAL, MADV_RANDOM,   MADV_WILLNEED,
                                     MADV_WILLNEED,   MADV_WILLNEED, MADV_SEQUENTIAL};
      EXPECT_EQ(got, want);
    } else {
      // Each window: random reads, and the pages of the read that mapped it.
      ASSERT_FALSE(got.empty());
      ASSERT_EQ(got.size() % 2, 0u);
      for (std::size_t k = 0; k < got.size(); k += 2) {
        EXPECT_EQ(got[k], MADV_RANDOM);
        EXPECT_EQ(got[k + 1], MADV_WILLNEED);
      }
    }
  }
}

// A cold plan asks for the pages of the targets a little ahead of the one it
// looks at (the next kPrefetchTargets, and all within kPrefetchReach), each
// target once: all of them for short records, where the plan visits every
// target, and those near the first only for a file of one record (a sparse
// one, twice the reach and more) that swallows them, whose walk then keeps
// the kernel's read-ahead.
TEST_F(ColdAdvice, ColdPlansAskForTheTargetsALittleAheadOfThePlan) {
  std::string short_records;
  while (short_records.size() < (std::size_t{12} << 20) + 100) {
    short_records += std::string(37 + short_records.size() % 50, 'a') + '\n';
  }
  struct Case {
    const char* name;
    std::string path;
    std::uint64_t parts;
    bool visits_every_target;
  };
  const Case cases[] = {
      {"short records, 512 KiB apart", dir_.write("short.csv", short_records), 24, true},
      {"one record, 2 MiB apart", dir_.sparse("one.bin", 3 * kPrefetchReach), 96, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEngineHandle* h = mmap_engine_open(c.path.c_str());
    ASSERT_NE(h, nullptr);
    const std::optional<MmapFile> file = open_mapping(c.path.c_str());
    ASSERT_TRUE(file.has_value());
    const std::uint64_t length = file->len();
    const ByteSpan bytes = file->as_slice();
    ChunkRef first{};
    reset(true);
    ASSERT_EQ(mmap_engine_partition_records(h, c.parts, '\n'),
              find_partition_boundaries(bytes, c.parts, '\n').size());
    ASSERT_EQ(mmap_engine_get_chunk(h, 0, &first), 0);
    // A target's prefetch: the page before it and kPrefetchAfter bytes on.
    std::vector<std::uint64_t> asked;  // the targets, in the order asked for
    for (const Advice& a : advice()) {
      for (std::uint64_t j = 1; j < c.parts; ++j) {
        const std::uint64_t t = partition_target(length, j, c.parts);
        const std::uint64_t page = (t - 1) & ~std::uint64_t{4095};
        if (a.advice == MADV_WILLNEED && a.addr == first.ptr + page &&
            a.len == t + kPrefetchAfter - page) {
          asked.push_back(j);
        }
      }
    }
    const std::uint64_t look = partition_target(length, 1, c.parts) - 1;
    std::vector<std::uint64_t> want;
    for (std::uint64_t j = 1; j < c.parts; ++j) {
      if (c.visits_every_target || j <= kPrefetchTargets ||
          partition_target(length, j, c.parts) - look <= kPrefetchReach) {
        want.push_back(j);
      }
    }
    ASSERT_LT(want.size(), c.visits_every_target ? c.parts : c.parts - 1);
    EXPECT_EQ(asked, want);
    mmap_engine_free(h);
  }
}

// Records of 2.5 MiB, far longer than what is asked for at each target: a
// walk past its first window asks for the next window before searching the
// current one, and once it has gone on for a MiB or so (the whole mapping)
// or left its window (mode 1), it hands its windows to the kernel's own
// read-ahead (MADV_NORMAL); the plans stay those of the plain scan.
TEST_F(ColdAdvice, LongRecordsAreAskedForAheadOfTheWalk) {
  std::string contents;
  while (contents.size() < (std::size_t{4} << 20)) {
    contents.append((std::size_t{5} << 19) - 1, 'x');
    contents += '\n';
  }
  const std::string path = dir_.write("long.csv", contents);
  const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size());
  const std::vector<ByteRange> expected = find_partition_boundaries(bytes, 4, '\n');
  const std::uint8_t nl = '\n';

  reset(true);
  CEngineHandle* h = mmap_engine_open(path.c_str());
  ASSERT_NE(h, nullptr);
  reset(true);
  EXPECT_EQ(mmap_engine_partition_records(h, 4, '\n'), expected.size());
  ChunkRef first{};
  ASSERT_EQ(mmap_engine_get_chunk(h, 0, &first), 0);
  EXPECT_EQ(pairs(chunks_of(h)), pairs(expected_chunks(expected)));
  std::vector<Advice> got = advice();
  ASSERT_GE(got.size(), 6u);
  EXPECT_EQ(got.front().advice, MADV_RANDOM);
  EXPECT_EQ(got.back().advice, MADV_SEQUENTIAL);
  // Three targets' prefetches, then the walks' windows, each asked for once
  // or handed to the read-ahead, inside the mapping.
  std::size_t ahead = 0;
  std::size_t streamed = 0;
  for (std::size_t k = 1; k + 1 < got.size(); ++k) {
    EXPECT_TRUE(got[k].advice == MADV_WILLNEED || (k > 3 && got[k].advice == MADV_NORMAL)) << k;
    EXPECT_GE(got[k].addr, first.ptr);
    EXPECT_LE(got[k].addr + got[k].len, first.ptr + contents.size());
    ahead += k > 3 && got[k].advice == MADV_WILLNEED ? 1 : 0;
    streamed += got[k].advice == MADV_NORMAL ? 1 : 0;
  }
  EXPECT_GT(ahead, 0u) << "the walks asked for nothing ahead";
  EXPECT_GT(streamed, 0u) << "no walk was handed to the read-ahead";
  mmap_engine_free(h);

  reset(true);
  std::vector<ByteRange> out(4);
  std::uint64_t count = 0;
  ASSERT_EQ(mmap_engine_plan_partition_ranges(path.c_str(), 4, &nl, 1, MMAP_ENGINE_SOURCE_WINDOWED,
                                              65536, out.data(), out.size(), &count),
            0);
  out.resize(count);
  EXPECT_EQ(pairs(out), pairs(expected));
  // Windows near a target: random, and the view asked for; a window the walk
  // streams into: the kernel's read-ahead alone.
  const std::vector<int> kinds_got = kinds();
  ASSERT_FALSE(kinds_got.empty());
  EXPECT_EQ(kinds_got.front(), MADV_RANDOM);
  EXPECT_NE(std::find(kinds_got.begin(), kinds_got.end(), MADV_NORMAL), kinds_got.end());
  for (std::size_t k = 0; k < kinds_got.size(); ++k) {
    if (kinds_got[k] == MADV_RANDOM) {
      ASSERT_LT(k + 1, kinds_got.size());
      EXPECT_EQ(kinds_got[k + 1], MADV_WILLNEED);
    }
  }
}

}  // namespace
}  // namespace quarnel
