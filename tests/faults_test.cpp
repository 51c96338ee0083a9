// Faults made real: an address space too small for the mapping, allocations
// that fail inside a plan, system calls that fail in the middle of one, and a
// file whose size changed after it was opened. Each must end in the export's
// sentinel and text, with nothing left open or mapped and the library usable
// afterwards.
//
// Linked against the internal archive, which holds the exports too, so that
// the system-call seam can be swapped under them and this executable's
// operator new is the library's.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "mmap/sys.h"
#include "quarnel_core.h"
#include "support/balanced_reference.h"
#include "support/cancel.h"
#include "support/fail_allocation.h"
#include "support/in_child.h"
#include "support/plan_call.h"
#include "support/test_files.h"

namespace {

namespace sys = quarnel::sys;
using quarnel::testing::count_mappings_of;
using quarnel::testing::count_open_fds;
using quarnel::testing::in_child;
using quarnel::testing::TempDir;
using Call = quarnel::testing::PlanCall;
using quarnel::testing::kUntouchedRange;
using quarnel::testing::last_error_text;
using quarnel::testing::os_text;
using quarnel::testing::Ranges;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr const char* kPlanGuardText = "internal error: panic in mmap_engine_plan_partition_ranges";

using quarnel::testing::FailAllocation;
using quarnel::testing::RecordLargestAllocation;

struct Source {
  const char* name;
  std::int32_t mode;
  std::uint64_t window;
};

constexpr Source kMmap{"mmap", MMAP_ENGINE_SOURCE_MMAP, 0};
constexpr Source kWindowed{"windowed 64 KiB", MMAP_ENGINE_SOURCE_WINDOWED, 65536};
constexpr Source kPread{"pread", MMAP_ENGINE_SOURCE_PREAD, 0};

// With `fail_allocation` at n >= 0, the n-th allocation inside the export
// fails; `fired` tells whether there was one.
Call plan(const std::string& path, std::uint64_t requested, std::uint8_t delimiter, const Source& source,
          long fail_allocation = -1, bool* fired = nullptr) {
  Call call;
  call.buffer.assign(64, kUntouchedRange);
  {
    FailAllocation fail(fail_allocation);
    call.status = mmap_engine_plan_partition_ranges(path.c_str(), requested, &delimiter, 1, source.mode,
                                                    source.window, call.buffer.data(),
                                                    call.buffer.size(), &call.count);
    if (fired != nullptr) {
      *fired = fail.fired();
    }
  }
  call.error = last_error_text();
  return call;
}

// Lines of varied length, some far longer than the planner's first window, so
// that forward scans take several reads and cross window boundaries.
std::string varied_lines(std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> length(0, 9);
  std::string out;
  while (out.size() < bytes) {
    const int kind = length(rng);
    const std::size_t n = kind == 0 ? 20000 + rng() % 60000 : 1 + rng() % 200;
    out += std::string(n, static_cast<char>('a' + kind)) + "\n";
  }
  return out;
}

// The address space this process holds now, from /proc/self/status. Under
// AddressSanitizer it already counts terabytes of reserved shadow memory.
std::uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Lowers the address-space limit to what is in use plus `headroom` bytes.
::testing::AssertionResult limit_address_space(std::uint64_t headroom) {
  const std::uint64_t in_use = address_space_in_use();
  if (in_use == 0) {
    return ::testing::AssertionFailure() << "no VmSize in /proc/self/status";
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) {
    return ::testing::AssertionFailure() << "getrlimit: " << std::strerror(errno);
  }
  limit.rlim_cur = in_use + headroom;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) {
    return ::testing::AssertionFailure() << "the hard limit is below what is in use";
  }
  if (::setrlimit(RLIMIT_AS, &limit) != 0) {
    return ::testing::AssertionFailure() << "setrlimit: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Mapping refused

// A 64 GiB file (all holes, no disk) in a process allowed only a few hundred
// MiB more address space: whatever maps the file whole, or in a window as
// large, is refused by the system; windows of 64 KiB and positioned reads
// plan it regardless.
TEST(AddressSpaceLimit, MappingsThatDoNotFitFailWithTheirTextsAndLeaveNothing) {
  constexpr std::uint64_t kSize = 64 * kGiB;
  constexpr std::uint64_t kHeadroom = 384ULL << 20;
  TempDir dir;
  const std::string big = dir.sparse("big.bin", kSize);
  const std::string small = dir.write("small.csv", "a\nbb\nccc\n");
  const Ranges halves = {{0, kSize / 2}, {kSize / 2, kSize}};

  struct Case {
    const char* name;
    Source source;
    std::string error;  // empty: plans the two halves
  };
  const Case cases[] = {
      {"whole mapping", kMmap, "range planning failed: failed to open or map file"},
      {"window as large as the file",
       {"windowed 64 GiB", MMAP_ENGINE_SOURCE_WINDOWED, kSize},
       "range planning failed: " + os_text(ENOMEM)},
      {"window of 64 KiB", kWindowed, ""},
      {"positioned reads", kPread, ""},
  };

  in_child([&] {
    ASSERT_TRUE(limit_address_space(kHeadroom));
    // The limit is in force: the system itself refuses a mapping of that size.
    void* probe = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_EQ(probe, MAP_FAILED) << "the address-space limit did not take";
    ASSERT_EQ(errno, ENOMEM);

    const int fds = count_open_fds();
    EXPECT_EQ(mmap_engine_open(big.c_str()), nullptr);
    EXPECT_EQ(last_error_text(), "failed to open or map file");
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_mappings_of(big), 0);

    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Zero bytes delimit: every target of a file of holes stays where it
      // is, so the plan reads two bytes.
      const Call call = plan(big, 2, 0, c.source);
      if (c.error.empty()) {
        EXPECT_EQ(call.status, 0) << call.error;
        EXPECT_EQ(call.ranges(), halves);
      } else {
        EXPECT_EQ(call.status, -1);
        EXPECT_EQ(call.error, c.error);
        EXPECT_TRUE(call.untouched());
      }
      EXPECT_EQ(count_open_fds(), fds);
      EXPECT_EQ(count_mappings_of(big), 0);
    }

    // Under the same limit a file that fits still maps, on both roads.
    CEngineHandle* handle = mmap_engine_open(small.c_str());
    ASSERT_NE(handle, nullptr) << last_error_text();
    EXPECT_EQ(mmap_engine_partition_records(handle, 2, '\n'), 2u);
    mmap_engine_free(handle);
    EXPECT_EQ(plan(small, 2, '\n', kMmap).ranges(), (Ranges{{0, 5}, {5, 9}}));
  });
}

// A quote-aware plan through 64 MiB windows with room for a thread and for
// two windows, the most one reader holds while it replaces its window, and
// not for more: the calling thread reads through one window for its look
// backs, walks and counts, and counting threads share the one window's size
// between them, so the plan succeeds whatever `threads` is.
TEST(AddressSpaceLimit, AQuotedWindowedPlanSucceedsWithEveryThreadCount) {
  constexpr std::uint64_t kSize = 100 * kMiB;
  constexpr std::uint64_t kWindow = 64 * kMiB;
  constexpr std::uint64_t kHeadroom = 2 * kWindow + 50'000'000;
  TempDir dir;
  const std::string holes = dir.sparse("holes.bin", kSize);
  const std::uint8_t nl = '\n';
  in_child([&] {
    ASSERT_TRUE(limit_address_space(kHeadroom));
    for (const std::uint32_t threads : {0u, 1u, 2u, 4u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      std::vector<ByteRange> out(8);
      std::uint64_t count = 0;
      ASSERT_EQ(mmap_engine_plan_partition_ranges_quoted(holes.c_str(), 8, &nl, 1, '"',
                                                         MMAP_ENGINE_SOURCE_WINDOWED, kWindow, threads,
                                                         out.data(), out.size(), &count),
                0)
          << last_error_text();
      ASSERT_EQ(count, 1u);
      EXPECT_EQ(out[0].start, 0u);
      EXPECT_EQ(out[0].end, kSize);
    }
  });
}

// ---------------------------------------------------------------------------
// Allocation exhausted

TEST(AllocationFailure, EveryFailingAllocationInAPlanGivesTheGuardTextAndLeavesNothing) {
  TempDir dir;
  const std::string data = dir.write("data.csv", varied_lines(400000, 11));
  const std::string missing = dir.path() + "/missing.csv";
  struct Case {
    const char* name;
    const std::string& path;
    Source source;
  };
  const Case cases[] = {
      {"mmap", data, kMmap},
      {"windowed", data, kWindowed},
      {"pread", data, kPread},
      // The failure's text is built on the heap, which may fail in turn.
      {"pread of a missing file", missing, kPread},
      {"windowed of a missing file", missing, kWindowed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Call expected = plan(c.path, 9, '\n', c.source);
    int caught = 0;
    for (long n = 0;; ++n) {
      ASSERT_LT(n, 1000) << "the plan never stopped allocating";
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
      const int fds = count_open_fds();
      bool fired = false;
      const Call call = plan(c.path, 9, '\n', c.source, n, &fired);
      EXPECT_EQ(count_open_fds(), fds);
      EXPECT_EQ(count_mappings_of(c.path), 0);
      if (fired && call.error == kPlanGuardText) {
        EXPECT_EQ(call.status, -1);
        EXPECT_TRUE(call.untouched());
        ++caught;
        // The library is usable at once.
        const Call again = plan(c.path, 9, '\n', c.source);
        EXPECT_EQ(again.status, expected.status);
        EXPECT_EQ(again.error, expected.error);
        EXPECT_EQ(again.ranges(), expected.ranges());
        continue;
      }
      // Nothing was left to fail, or the library got by without the
      // allocation: the outcome is the usual one.
      EXPECT_EQ(call.status, expected.status);
      EXPECT_EQ(call.error, expected.error);
      EXPECT_EQ(call.ranges(), expected.ranges());
      if (!fired) {
        break;
      }
    }
    EXPECT_GT(caught, 0);
  }
}

// ---------------------------------------------------------------------------
// System calls failing in the middle of a plan

struct InjectedFailure {
  long calls = 0;
  long fail_at = 0;  // the call (from 1) that fails
  int error = 0;
};
InjectedFailure g_inject;

bool take_call() { return ++g_inject.calls == g_inject.fail_at; }

ssize_t pread_failing_once(int fd, void* buf, std::size_t count, off_t offset) {
  if (take_call()) {
    errno = g_inject.error;
    return -1;
  }
  return sys::real().pread(fd, buf, count, offset);
}

void* mmap_failing_once(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  if (take_call()) {
    errno = g_inject.error;
    return MAP_FAILED;
  }
  return sys::real().mmap(addr, length, prot, flags, fd, offset);
}

TEST(FailingCalls, ReadOrWindowFailingAtAnyPointEndsThePlanWithItsText) {
  struct Case {
    const char* name;
    Source source;
    bool fail_mmap;  // else pread
    int error;
    std::string path;
    long least;  // failures the plan must meet: calls in its middle, not just its first
  };
  TempDir dir;
  const std::string lines = dir.write("data.csv", varied_lines(3 << 20, 23));
  // Records of 300 KiB + 1: most walks read on past their first window.
  std::string long_records;
  while (long_records.size() < (std::size_t{4} << 20)) {
    long_records.append(std::size_t{300} << 10, 'x');
    long_records += '\n';
  }
  const std::string walks = dir.write("long.csv", long_records);
  const Case cases[] = {
      // At least one call per target.
      {"pread, EIO", kPread, false, EIO, lines, 15},
      {"pread, EINTR", kPread, false, EINTR, lines, 15},
      {"window mapping, ENOMEM", kWindowed, true, ENOMEM, lines, 15},
      {"window mapping, EAGAIN", kWindowed, true, EAGAIN, lines, 15},
      // Several windows for each walk.
      {"window mapping in long walks, ENOMEM", kWindowed, true, ENOMEM, walks, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = c.path;
    const Call expected = plan(path, 16, '\n', c.source);
    ASSERT_EQ(expected.status, 0) << expected.error;
    const std::string text = "range planning failed: " + os_text(c.error);

    sys::Calls table = sys::real();
    if (c.fail_mmap) {
      table.mmap = mmap_failing_once;
    } else {
      table.pread = pread_failing_once;
    }
    long failures = 0;
    for (long n = 1;; ++n) {
      ASSERT_LT(n, 10000) << "the plan never ran out of calls";
      SCOPED_TRACE(::testing::Message() << "call " << n << " fails");
      g_inject = InjectedFailure{0, n, c.error};
      const int fds = count_open_fds();
      Call call;
      {
        const sys::ScopedCalls scope(table);
        call = plan(path, 16, '\n', c.source);
      }
      EXPECT_EQ(count_open_fds(), fds);
      EXPECT_EQ(count_mappings_of(path), 0);
      if (g_inject.calls < n) {
        // Every call went through: the plan is the usual one.
        EXPECT_EQ(call.status, 0) << call.error;
        EXPECT_EQ(call.ranges(), expected.ranges());
        break;
      }
      EXPECT_EQ(call.status, -1);
      EXPECT_EQ(call.error, text);
      EXPECT_TRUE(call.untouched());
      ++failures;
    }
    EXPECT_GE(failures, c.least);
  }
}

// The same for quote-aware plans, whose counting threads read too: the
// failing call may come on any thread, so the count is shared.
std::atomic<long> g_quoted_calls{0};
std::atomic<long> g_quoted_fail_at{0};
std::atomic<int> g_quoted_error{0};

bool take_quoted_call() { return g_quoted_calls.fetch_add(1) + 1 == g_quoted_fail_at.load(); }

ssize_t quoted_pread_failing_once(int fd, void* buf, std::size_t count, off_t offset) {
  if (take_quoted_call()) {
    errno = g_quoted_error.load();
    return -1;
  }
  return sys::real().pread(fd, buf, count, offset);
}

void* quoted_mmap_failing_once(void* addr, std::size_t length, int prot, int flags, int fd,
                               off_t offset) {
  if (take_quoted_call()) {
    errno = g_quoted_error.load();
    return MAP_FAILED;
  }
  return sys::real().mmap(addr, length, prot, flags, fd, offset);
}

TEST(FailingCalls, QuotedPlansEndWithTheTextOfAReadOrWindowFailingOnAnyThread) {
  TempDir dir;
  // Large enough for two counting threads of 4 MiB or more.
  const std::string path = dir.write("data.csv", varied_lines(9 << 20, 29));
  const std::uint8_t nl = '\n';
  auto quoted = [&](const Source& source, std::uint32_t threads) {
    Call call;
    call.buffer.assign(64, kUntouchedRange);
    call.status = mmap_engine_plan_partition_ranges_quoted(path.c_str(), 16, &nl, 1, '"', source.mode,
                                                           source.window, threads, call.buffer.data(),
                                                           call.buffer.size(), &call.count);
    call.error = last_error_text();
    return call;
  };
  for (const bool fail_mmap : {false, true}) {
    const Source source = fail_mmap ? kWindowed : kPread;
    for (const std::uint32_t threads : {1u, 2u}) {
      SCOPED_TRACE(::testing::Message() << source.name << ", threads " << threads);
      const Call expected = quoted(source, threads);
      ASSERT_EQ(expected.status, 0) << expected.error;
      sys::Calls table = sys::real();
      if (fail_mmap) {
        table.mmap = quoted_mmap_failing_once;
      } else {
        table.pread = quoted_pread_failing_once;
      }
      for (long n = 1;; ++n) {
        ASSERT_LT(n, 10000) << "the plan never ran out of calls";
        SCOPED_TRACE(::testing::Message() << "call " << n << " fails");
        g_quoted_calls = 0;
        g_quoted_fail_at = n;
        g_quoted_error = fail_mmap ? ENOMEM : EIO;
        const int fds = count_open_fds();
        Call call;
        {
          const sys::ScopedCalls scope(table);
          call = quoted(source, threads);
        }
        EXPECT_EQ(count_open_fds(), fds);
        EXPECT_EQ(count_mappings_of(path), 0);
        if (g_quoted_calls.load() < n) {
          EXPECT_EQ(call.status, 0) << call.error;
          EXPECT_EQ(call.ranges(), expected.ranges());
          break;
        }
        EXPECT_EQ(call.status, -1);
        EXPECT_EQ(call.error, "range planning failed: " + os_text(fail_mmap ? ENOMEM : EIO));
        EXPECT_TRUE(call.untouched());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Windowed plans read through their window alone

// The windows mapped and the positioned reads made while a plan runs, and
// failures made on demand.
struct RoadLog {
  struct Window {
    const void* addr;
    std::uint64_t offset;
    std::uint64_t len;
  };
  std::vector<Window> windows;  // every mapping made, in order
  std::vector<Window> live;     // mapped and not yet unmapped, oldest first
  std::size_t most_live = 0;
  int lone_unmaps = 0;   // windows unmapped with no newer one mapped
  int stray_unmaps = 0;  // unmaps of no live window, or of a newer one before an older
  long preads = 0;
  int refuse_mmap = 0;   // errno for every mapping, 0 for none
  int refuse_pread = 0;  // errno for every positioned read, 0 for none
};
RoadLog g_road;

void* road_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  if (g_road.refuse_mmap != 0) {
    errno = g_road.refuse_mmap;
    return MAP_FAILED;
  }
  void* got = sys::real().mmap(addr, length, prot, flags, fd, offset);
  if (got != MAP_FAILED) {
    const RoadLog::Window window{got, static_cast<std::uint64_t>(offset), length};
    g_road.windows.push_back(window);
    g_road.live.push_back(window);
    g_road.most_live = std::max(g_road.most_live, g_road.live.size());
  }
  return got;
}

int road_munmap(void* addr, std::size_t length) {
  std::vector<RoadLog::Window>& live = g_road.live;
  if (live.empty() || live.front().addr != addr || live.front().len != length) {
    ++g_road.stray_unmaps;
  } else {
    g_road.lone_unmaps += live.size() == 1 ? 1 : 0;
    live.erase(live.begin());
  }
  return sys::real().munmap(addr, length);
}

ssize_t road_pread(int fd, void* buf, std::size_t count, off_t offset) {
  ++g_road.preads;
  if (g_road.refuse_pread != 0) {
    errno = g_road.refuse_pread;
    return -1;
  }
  return sys::real().pread(fd, buf, count, offset);
}

// The plain balanced plan of a newline-delimited text.
Ranges newline_reference(const std::string& text, std::uint64_t requested) {
  return quarnel::testing::reference_balanced_by(text.size(), requested, [&](std::uint64_t t) {
    if (text[t - 1] == '\n') {
      return t;
    }
    const std::size_t at = text.find('\n', t);
    return at == std::string::npos ? std::uint64_t{text.size()} : std::uint64_t{at + 1};
  });
}

// Mode 1 reads every byte of a plan through a mapped window: a plan whose
// mappings are refused fails with the OS error and writes nothing, one whose
// positioned reads are refused makes none and plans as ever, and the windows
// start at multiples of 64 KiB, reach window_bytes from their start (or the
// end of the file), hold no more than max(window_bytes, the largest view a
// plan asks for, its 1 MiB block) + 65535 bytes, and come one at a time, each
// mapped before the one it replaces goes. Mode 2 is the mirror image. Over
// short records, long records and no delimiter at all, the three modes plan
// what the plain rule gives.
TEST(WindowedPlans, ReadEveryByteThroughOneWindowAtATimeAndNothingWithPread) {
  constexpr std::uint64_t kBlock = kMiB;
  TempDir dir;
  std::string long_records;
  while (long_records.size() < 6 * kMiB) {
    long_records.append((std::size_t{5} << 19) - 1, 'x');
    long_records += '\n';
  }
  struct File {
    const char* name;
    std::string contents;
  };
  const File files[] = {
      {"varied records", varied_lines(3 << 20, 31)},
      {"records of 2.5 MiB", long_records},
      {"no delimiter", std::string(3 * kMiB + 12345, 'x')},
  };
  enum class Refused { Nothing, Mappings, Reads };
  struct Road {
    const char* name;
    std::int32_t mode;
    Refused refused;
    int error;  // 0: plans
  };
  const Road roads[] = {
      {"mode 1", MMAP_ENGINE_SOURCE_WINDOWED, Refused::Nothing, 0},
      {"mode 1, mappings refused", MMAP_ENGINE_SOURCE_WINDOWED, Refused::Mappings, ENOMEM},
      {"mode 1, positioned reads refused", MMAP_ENGINE_SOURCE_WINDOWED, Refused::Reads, 0},
      {"mode 2, mappings refused", MMAP_ENGINE_SOURCE_PREAD, Refused::Mappings, 0},
      {"mode 2, positioned reads refused", MMAP_ENGINE_SOURCE_PREAD, Refused::Reads, EIO},
  };
  sys::Calls table = sys::real();
  table.mmap = road_mmap;
  table.munmap = road_munmap;
  table.pread = road_pread;
  const std::uint8_t nl = '\n';
  for (const File& f : files) {
    const std::string path = dir.write("data.csv", f.contents);
    const Ranges expected = newline_reference(f.contents, 16);
    for (const bool quoted : {false, true}) {
      SCOPED_TRACE(::testing::Message() << f.name << (quoted ? ", quote-aware" : ""));
      // The whole mapping plans what the rule gives, and the other roads
      // are held to it.
      {
        Call whole;
        whole.buffer.assign(64, kUntouchedRange);
        whole.status = quoted ? mmap_engine_plan_partition_ranges_quoted(
                                    path.c_str(), 16, &nl, 1, '"', MMAP_ENGINE_SOURCE_MMAP, 0, 1,
                                    whole.buffer.data(), whole.buffer.size(), &whole.count)
                              : mmap_engine_plan_partition_ranges(
                                    path.c_str(), 16, &nl, 1, MMAP_ENGINE_SOURCE_MMAP, 0,
                                    whole.buffer.data(), whole.buffer.size(), &whole.count);
        ASSERT_EQ(whole.status, 0) << last_error_text();
        ASSERT_EQ(whole.ranges(), expected);
      }
      for (const std::uint64_t window : {std::uint64_t{65536}, kMiB + 12345, 64 * kMiB}) {
        for (const Road& road : roads) {
          SCOPED_TRACE(::testing::Message() << road.name << ", window_bytes " << window);
          g_road = RoadLog{};
          g_road.refuse_mmap = road.refused == Refused::Mappings ? ENOMEM : 0;
          g_road.refuse_pread = road.refused == Refused::Reads ? EIO : 0;
          const int fds = count_open_fds();
          Call call;
          call.buffer.assign(64, kUntouchedRange);
          {
            const sys::ScopedCalls scope(table);
            // One thread: the quote-aware plan reads through one reader too.
            call.status = quoted ? mmap_engine_plan_partition_ranges_quoted(
                                       path.c_str(), 16, &nl, 1, '"', road.mode, window, 1,
                                       call.buffer.data(), call.buffer.size(), &call.count)
                                 : mmap_engine_plan_partition_ranges(path.c_str(), 16, &nl, 1, road.mode,
                                                                     window, call.buffer.data(),
                                                                     call.buffer.size(), &call.count);
          }
          call.error = last_error_text();
          EXPECT_EQ(count_open_fds(), fds);
          EXPECT_EQ(count_mappings_of(path), 0);
          EXPECT_TRUE(g_road.live.empty());
          EXPECT_EQ(g_road.stray_unmaps, 0);
          if (road.error != 0) {
            EXPECT_EQ(call.status, -1);
            EXPECT_EQ(call.error, "range planning failed: " + os_text(road.error));
            EXPECT_TRUE(call.untouched());
          } else {
            EXPECT_EQ(call.status, 0) << call.error;
            EXPECT_EQ(call.ranges(), expected);
          }
          if (road.mode == MMAP_ENGINE_SOURCE_PREAD) {
            EXPECT_TRUE(g_road.windows.empty());
            EXPECT_GT(g_road.preads, 0);
            continue;
          }
          EXPECT_EQ(g_road.preads, 0) << "mode 1 read with pread";
          if (road.refused == Refused::Mappings) {
            continue;
          }
          ASSERT_FALSE(g_road.windows.empty());
          for (const RoadLog::Window& w : g_road.windows) {
            SCOPED_TRACE(::testing::Message() << "window of " << w.len << " at " << w.offset);
            EXPECT_EQ(w.offset % 65536, 0u);
            EXPECT_LE(w.offset + w.len, f.contents.size());
            EXPECT_GE(w.len, std::min(window, f.contents.size() - w.offset));
            EXPECT_LE(w.len, std::max(window, kBlock) + 65535);
          }
          EXPECT_LE(g_road.most_live, 2u);
          EXPECT_EQ(g_road.lone_unmaps, 1) << "a window went before the next was mapped";
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Opens refused for want of blocking, and the flag that must be cleared

// How the opens and fcntl calls of one road fail.
struct OpenFaults {
  int refuse_nonblocking;  // errno for an open with O_NONBLOCK (a lease), or 0
  int refuse_plain;        // errno for the first open without it, or 0
  int fcntl_error;         // errno for every fcntl, or 0
};
OpenFaults g_open_faults{};
// What they were asked.
std::vector<int> g_open_flags;
std::vector<std::pair<int, int>> g_fcntls;  // command, argument

int scripted_open(const char* path, int flags) {
  g_open_flags.push_back(flags);
  const bool plain = (flags & O_NONBLOCK) == 0;
  const int refuse =
      !plain ? g_open_faults.refuse_nonblocking : std::exchange(g_open_faults.refuse_plain, 0);
  if (refuse != 0) {
    errno = refuse;
    return -1;
  }
  return sys::real().open(path, flags);
}

int scripted_fcntl(int fd, int command, int argument) {
  g_fcntls.emplace_back(command, argument);
  if (g_open_faults.fcntl_error != 0) {
    errno = g_open_faults.fcntl_error;
    return -1;
  }
  return sys::real().fcntl(fd, command, argument);
}

// A non-blocking open refused with EWOULDBLOCK (another process's lease) is
// asked once more without the flag, which then needs no clearing; other
// refusals stand. A character device opened non-blocking has the flag
// cleared through the seam, and a failure to clear it fails the open. Every
// road opens the same way.
TEST(FailingCalls, OpenRefusedForWantOfBlockingIsAskedAgainPlainlyOnEveryRoad) {
  TempDir dir;
  const std::string file = dir.write("data.csv", varied_lines(200000, 31));
  constexpr int kFlags = O_RDONLY | O_CLOEXEC;
  constexpr int kNonBlocking = kFlags | O_NONBLOCK;
  const std::pair<int, int> kClear{F_SETFL, 0};
  const std::string map_failed = "failed to open or map file";
  auto texts = [&](int code) {  // what each road says when the open fails with `code`
    const std::string os = "range planning failed: " + os_text(code);
    return std::vector<std::string>{map_failed, "range planning failed: " + map_failed, os, os};
  };
  struct Case {
    const char* name;
    const std::string& path;
    OpenFaults faults;
    std::vector<int> open_flags;
    std::vector<std::pair<int, int>> fcntls;
    std::vector<std::string> texts;  // per road; none, or "" for a road: the usual plan
    int os_error;
  };
  const std::string dev_null = "/dev/null";
  std::vector<std::string> interrupted = texts(EINTR);
  interrupted[3] = "";  // positioned reads repeat an interrupted open
  const Case cases[] = {
      {"file, leased", file, {EWOULDBLOCK, 0, 0}, {kNonBlocking, kFlags}, {}, {}, 0},
      {"file, leased, the plain open interrupted",
       file,
       {EAGAIN, EINTR, 0},
       {kNonBlocking, kFlags},
       {},
       interrupted,
       EINTR},
      {"file, refused both ways",
       file,
       {EAGAIN, EAGAIN, 0},
       {kNonBlocking, kFlags},
       {},
       texts(EAGAIN),
       EAGAIN},
      {"file, refused otherwise", file, {EACCES, 0, 0}, {kNonBlocking}, {}, texts(EACCES), EACCES},
      {"file", file, {0, 0, EIO}, {kNonBlocking}, {}, {}, 0},
      {"character device", dev_null, {0, 0, 0}, {kNonBlocking}, {kClear}, {}, 0},
      {"character device, clearing fails",
       dev_null,
       {0, 0, EIO},
       {kNonBlocking},
       {kClear},
       texts(EIO),
       EIO},
      {"character device, leased", dev_null, {EWOULDBLOCK, 0, EIO}, {kNonBlocking, kFlags}, {}, {}, 0},
  };
  struct Road {
    const char* name;
    const Source* source;  // nullptr: the handle
  };
  const Road roads[] = {
      {"handle", nullptr}, {"mmap", &kMmap}, {"windowed", &kWindowed}, {"pread", &kPread}};
  sys::Calls table = sys::real();
  table.open = scripted_open;
  table.fcntl = scripted_fcntl;
  for (const Case& c : cases) {
    for (std::size_t r = 0; r < std::size(roads); ++r) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << roads[r].name);
      Call expected;
      if (roads[r].source != nullptr) {
        expected = plan(c.path, 8, '\n', *roads[r].source);
        ASSERT_EQ(expected.status, 0) << expected.error;
      }
      g_open_faults = c.faults;
      g_open_flags.clear();
      g_fcntls.clear();
      const int fds = count_open_fds();
      Call call;
      bool opened = false;
      {
        const sys::ScopedCalls scope(table);
        if (roads[r].source != nullptr) {
          call = plan(c.path, 8, '\n', *roads[r].source);
        } else {
          CEngineHandle* handle = mmap_engine_open(c.path.c_str());
          opened = handle != nullptr;
          call.error = last_error_text();
          mmap_engine_free(handle);
        }
      }
      std::vector<int> open_flags = c.open_flags;
      if (c.faults.refuse_plain == EINTR && roads[r].source == &kPread) {
        open_flags.push_back(kFlags);
      }
      EXPECT_EQ(g_open_flags, open_flags);
      EXPECT_EQ(g_fcntls, c.fcntls);
      EXPECT_EQ(count_open_fds(), fds);
      if (c.texts.empty() || c.texts[r].empty()) {
        EXPECT_EQ(call.error, "<null>");
        if (roads[r].source != nullptr) {
          EXPECT_EQ(call.status, 0);
          EXPECT_EQ(call.ranges(), expected.ranges());
        } else {
          EXPECT_TRUE(opened);
        }
        continue;
      }
      EXPECT_EQ(call.error, c.texts[r]);
      if (roads[r].source != nullptr) {
        EXPECT_EQ(call.status, -1);
        EXPECT_TRUE(call.untouched());
      } else {
        EXPECT_FALSE(opened);
      }
      EXPECT_EQ(mmap_engine_last_os_error(), c.os_error);
    }
  }
}

// ---------------------------------------------------------------------------
// A file that changed size after it was opened

long g_size_change = 0;

int fstat_with_changed_size(int fd, struct stat* st) {
  const int result = sys::real().fstat(fd, st);
  if (result == 0 && S_ISREG(st->st_mode)) {
    st->st_size += g_size_change;
  }
  return result;
}

// The positioned-read source takes the size once, from fstat. A file that
// grew afterwards plans as the bytes it had; one that shrank plans as if the
// lost bytes were there and held no delimiter. Either way the plan succeeds
// and covers exactly the size taken at open.
TEST(ChangedSize, PreadPlanCoversTheSizeTakenAtOpen) {
  TempDir dir;
  const std::string contents = varied_lines(300000, 5);
  const std::string path = dir.write("data.csv", contents);
  constexpr long kChange = 100000;
  struct Case {
    const char* name;
    long change;       // what fstat adds to the size
    std::string twin;  // a file that plans as the changed one must
  };
  const Case cases[] = {
      {"grew by 100000 bytes since open", -kChange, contents.substr(0, contents.size() - kChange)},
      {"shrank by 100000 bytes since open", kChange, contents + std::string(kChange, 'x')},
  };
  sys::Calls table = sys::real();
  table.fstat = fstat_with_changed_size;
  for (const Case& c : cases) {
    for (const std::uint64_t requested : {2, 7, 40}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << requested << " partitions");
      const Call expected = plan(dir.write("twin.csv", c.twin), requested, '\n', kPread);
      ASSERT_EQ(expected.status, 0) << expected.error;
      ASSERT_EQ(expected.ranges().back().second, c.twin.size());
      g_size_change = c.change;
      const int fds = count_open_fds();
      Call call;
      {
        const sys::ScopedCalls scope(table);
        call = plan(path, requested, '\n', kPread);
      }
      EXPECT_EQ(count_open_fds(), fds);
      EXPECT_EQ(call.status, 0) << call.error;
      EXPECT_EQ(call.ranges(), expected.ranges());
    }
  }
}

// ---------------------------------------------------------------------------
// A thread cancelled once the library has opened its file

// Opens as the system does, then asks for the calling thread's cancellation,
// which its next cancellation point acts on.
int open_then_cancel(const char* path, int flags) {
  const int fd = sys::real().open(path, flags);
  ::pthread_cancel(::pthread_self());
  return fd;
}

// Positioned reads act on the cancellation at their first pread, inside the
// planner: the thread unwinds from there, and the source closes its
// descriptor on the way out. The mappings meet no cancellation point before
// they close their descriptor, and closing must not act on it (that would
// leave the descriptor open and unwind out of a destructor, which ends the
// process): their calls complete, and the thread ends at its own next
// cancellation point.
TEST(Cancellation, ThreadCancelledWithTheFileOpenUnwindsAndClosesIt) {
  TempDir dir;
  const std::string path = dir.write("data.csv", varied_lines(1 << 20, 9));
  struct Case {
    const char* name;
    const Source* source;  // nullptr: open a handle and free it
    bool returns;
  };
  const Case cases[] = {
      {"plan, pread", &kPread, false},
      {"plan, mmap", &kMmap, true},
      {"plan, windowed", &kWindowed, true},
      {"handle, open and free", nullptr, true},
  };
  sys::Calls table = sys::real();
  table.open = open_then_cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call expected;
    if (c.source != nullptr) {
      expected = plan(path, 16, '\n', *c.source);
      ASSERT_EQ(expected.status, 0) << expected.error;
    }
    const int fds = count_open_fds();
    Call call;
    bool opened = false;
    quarnel::testing::CancelOutcome got;
    {
      const sys::ScopedCalls scope(table);
      got = quarnel::testing::run_cancelled(
          [&] {
            if (c.source != nullptr) {
              call = plan(path, 16, '\n', *c.source);
            } else {
              CEngineHandle* handle = mmap_engine_open(path.c_str());
              opened = handle != nullptr;
              mmap_engine_free(handle);
            }
          },
          false);
    }
    ASSERT_EQ(got.error, "");
    EXPECT_TRUE(got.cancelled);
    EXPECT_EQ(got.returned, c.returns);
    if (c.returns && c.source != nullptr) {
      EXPECT_EQ(call.status, 0) << call.error;
      EXPECT_EQ(call.ranges(), expected.ranges());
    }
    if (c.returns && c.source == nullptr) {
      EXPECT_TRUE(opened);
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_mappings_of(path), 0);
  }
}

// ---------------------------------------------------------------------------
// What a host must not do

constexpr int kSigbusExit = 77;

extern "C" void exit_on_sigbus(int) { ::_exit(kSigbusExit); }

// The handle maps the file whole and takes its size once: reading a page that
// the file no longer has raises SIGBUS, which the library cannot turn into a
// text. Hosts must not shorten a file while a handle maps it.
TEST(HostMistakes, ShrinkingAMappedFileRaisesSigbusInTheReader) {
  TempDir dir;
  const std::string path = dir.write("shrinks.csv", varied_lines(1 << 20, 3));
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = exit_on_sigbus;
    ::sigaction(SIGBUS, &action, nullptr);
    CEngineHandle* handle = mmap_engine_open(path.c_str());
    if (handle == nullptr || ::truncate(path.c_str(), 0) != 0) {
      ::_exit(1);
    }
    mmap_engine_scan_chunks(handle, 1);  // touches every page
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kSigbusExit);
}

// The streaming modes set up one scratch buffer per plan: never larger than
// what the plan can read, so a small file costs a small buffer.
TEST(PlanScratch, IsNoLargerThanTheFileInTheStreamingModes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t most;
  };
  const Case cases[] = {
      {"100 bytes", 100, 4096},  // the buffer, or the path and range lists beside it
      {"64 KiB + 1", 65537, 65537},
      {"3 MiB", 3 << 20, 1 << 20},  // the 1 MiB block, as before
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.name, varied_lines(c.size, 5).substr(0, c.size));
    for (const Source& source : {kWindowed, kPread}) {
      SCOPED_TRACE(std::string(c.name) + ", " + source.name);
      std::size_t largest = 0;
      Call call;
      {
        RecordLargestAllocation record;
        call = plan(path, 8, '\n', source);
        largest = record.largest();
      }
      EXPECT_EQ(call.status, 0) << call.error;
      EXPECT_LE(largest, c.most);
      EXPECT_GE(largest, std::size_t{1});
    }
  }
}

}  // namespace
