// Threads below the C boundary: byte sources shared by several threads (the
// windowed source's one window under concurrent reads, concurrent plans over
// one source of each kind), and the library's own fork and join with the
// host's cancellation, signals and processor mask. Built also under
// ThreadSanitizer (scripts/test.sh).

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mmap/sys.h"
#include "quarnel_core.h"
#include "scanner/scanner.h"
#include "source/byte_source.h"
#include "source/fork_join.h"
#include "source/planner.h"
#include "support/cancel.h"
#include "support/in_child.h"
#include "support/quoted_reference.h"
#include "support/run_together.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::TempDir;
namespace sys = quarnel::sys;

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

// ---------------------------------------------------------------------------
// The fork and join

using testing::in_child;
using testing::run_cancelled;

TEST(ForkJoinThreads, WorkersStartWithTheHostsSignalsBlockedAndTheCallerKeepsItsMask) {
  // A mask of the caller's own that shows: SIGUSR2 blocked, SIGUSR1 open.
  sigset_t mine;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &mine, &before), 0);
  const pthread_t caller = pthread_self();
  struct Seen {
    bool on_caller = false;
    sigset_t mask{};
  };
  std::vector<Seen> seen(4);
  auto work = [&](std::uint64_t i) {
    seen[i].on_caller = pthread_equal(pthread_self(), caller) != 0;
    pthread_sigmask(SIG_BLOCK, nullptr, &seen[i].mask);
  };
  run_parts(seen.size(), work);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 0);

  // What a host directs at the process must find none of the workers open;
  // what a fault raises goes to the faulting thread and must find it open.
  const int host_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGPIPE,  SIGALRM,
                              SIGTERM, SIGCHLD, SIGIO,   SIGPROF, SIGWINCH, SIGRTMIN, SIGRTMAX};
  const int fault_signals[] = {SIGBUS, SIGSEGV, SIGFPE, SIGILL};
  EXPECT_TRUE(seen[0].on_caller);
  int workers = 0;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "part " << i);
    if (seen[i].on_caller) {
      EXPECT_EQ(sigismember(&seen[i].mask, SIGUSR1), 0);
      EXPECT_EQ(sigismember(&seen[i].mask, SIGUSR2), 1);
      continue;
    }
    ++workers;
    for (const int sig : host_signals) {
      EXPECT_EQ(sigismember(&seen[i].mask, sig), 1) << strsignal(sig);
    }
    for (const int sig : fault_signals) {
      EXPECT_EQ(sigismember(&seen[i].mask, sig), 0) << strsignal(sig);
    }
  }
  EXPECT_GT(workers, 0);
}

// A cancellation that reaches the calling thread while parts run, at a
// cancellation point inside a part or in the join, waits until every part
// has run and every worker is joined, and is then acted on, ahead of any
// part's exception. An exception alone is rethrown after all parts ran.
TEST(ForkJoinThreads, CancellationWaitsForEveryPartAndThenEndsTheThread) {
  const struct {
    const char* name;
    bool cancelled;
    bool part_throws;
  } cases[] = {
      {"cancelled", true, false},
      {"cancelled while a part throws", true, true},
      {"a part throws", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_child([&] {
      constexpr std::uint64_t kParts = 4;
      std::vector<std::atomic<bool>> ran(kParts);
      bool threw = false;
      auto work = [&](std::uint64_t i) {
        ::pthread_testcancel();  // a cancellation point on every thread, the caller's first
        ::usleep(1000);          // and another, in the middle of the work
        ran[i] = true;
        if (c.part_throws && i == 2) {
          throw std::runtime_error("part 2");
        }
      };
      const testing::CancelOutcome got = run_cancelled(
          [&] {
            try {
              run_parts(kParts, work);
            } catch (const std::runtime_error& e) {
              threw = std::string(e.what()) == "part 2";
            }
          },
          c.cancelled);
      ASSERT_EQ(got.error, "");
      for (std::uint64_t i = 0; i < kParts; ++i) {
        EXPECT_TRUE(ran[i]) << "part " << i;
      }
      EXPECT_EQ(got.cancelled, c.cancelled);
      EXPECT_EQ(got.returned, !c.cancelled);
      EXPECT_EQ(threw, !c.cancelled && c.part_throws);
    });
  }
}

// The processors of the calling thread's affinity mask, not those online.
TEST(ForkJoinThreads, ProcessorCountFollowsTheAffinityMask) {
  in_child([] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0) << std::strerror(errno);
    EXPECT_EQ(online_processors(), static_cast<std::uint64_t>(CPU_COUNT(&allowed)));
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        cpus.push_back(cpu);
      }
    }
    for (std::size_t keep = 1; keep <= std::min<std::size_t>(cpus.size(), 2); ++keep) {
      cpu_set_t fewer;
      CPU_ZERO(&fewer);
      for (std::size_t j = 0; j < keep; ++j) {
        CPU_SET(cpus[cpus.size() - 1 - j], &fewer);  // the last ones: not always CPU 0
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof fewer, &fewer), 0) << std::strerror(errno);
      EXPECT_EQ(online_processors(), keep);
    }
  });
}

// ---------------------------------------------------------------------------
// Host threads cancelled in the middle of a threaded quote-aware call

// The system calls of the library, each counted (over all threads) before it
// is made; the call numbered g_cancel_at cancels the host thread, g_host.
std::atomic<long> g_cancel_at{-1};
std::atomic<bool> g_cancel_sent{false};
pthread_t g_host{};

void count_call() {
  if (g_cancel_at.load(std::memory_order_acquire) >= 0 &&
      g_cancel_at.fetch_sub(1, std::memory_order_acq_rel) == 0) {
    g_cancel_sent = true;
    ::pthread_cancel(g_host);
  }
}

// The host thread's calls, to check the affinity mask with.
std::mutex g_readers_mutex;
std::set<std::thread::id> g_readers;

const sys::Calls& counting_calls() {
  static const sys::Calls table = [] {
    sys::Calls t{};
    t.open = [](const char* path, int flags) {
      count_call();
      return sys::real().open(path, flags);
    };
    t.lseek = [](int fd, off_t offset, int whence) {
      count_call();
      return sys::real().lseek(fd, offset, whence);
    };
    t.fstat = [](int fd, struct stat* st) {
      count_call();
      return sys::real().fstat(fd, st);
    };
    t.mmap = [](void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
      count_call();
      return sys::real().mmap(addr, length, prot, flags, fd, offset);
    };
    t.munmap = [](void* addr, std::size_t length) {
      count_call();
      return sys::real().munmap(addr, length);
    };
    t.madvise = [](void* addr, std::size_t length, int advice) {
      count_call();
      return sys::real().madvise(addr, length, advice);
    };
    t.pread = [](int fd, void* buf, std::size_t count, off_t offset) {
      count_call();
      {
        const std::lock_guard<std::mutex> lock(g_readers_mutex);
        g_readers.insert(std::this_thread::get_id());
      }
      return sys::real().pread(fd, buf, count, offset);
    };
    t.close = [](int fd) {
      count_call();
      return sys::real().close(fd);
    };
    t.mincore = [](void* addr, std::size_t length, unsigned char* vec) {
      count_call();
      return sys::real().mincore(addr, length, vec);
    };
    t.fcntl = [](int fd, int command, int argument) {
      count_call();
      return sys::real().fcntl(fd, command, argument);
    };
    return t;
  }();
  return table;
}

struct Road {
  const char* name;
  bool handle;  // the handle road; otherwise the path road in `mode`
  std::int32_t mode;
  std::uint64_t window;
};

constexpr Road kRoads[] = {
    {"handle", true, 0, 0},
    {"path, mmap", false, MMAP_ENGINE_SOURCE_MMAP, 0},
    {"path, windowed", false, MMAP_ENGINE_SOURCE_WINDOWED, std::uint64_t{1} << 20},
    {"path, pread", false, MMAP_ENGINE_SOURCE_PREAD, 0},
};

// More than two of the smallest counting parts the exports allow (4 MiB), so
// that a call with threads > 1 starts workers on a machine with 2 processors.
class ThreadedQuotedCall : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kPartitions = 8;
  static constexpr std::uint32_t kThreads = 4;

  ThreadedQuotedCall() {
    std::mt19937_64 rng(15);
    const std::string contents = testing::csv_like(rng, std::size_t{9} << 20, "\n", '"', 0.0);
    path_ = dir_.write("quoted.csv", contents);
    expected_ = testing::reference_quoted_partitions(contents, kPartitions, "\n", '"');
  }

  // Runs the road's call on the calling thread: the ranges, or a complaint.
  static std::string plan(const Road& road, const std::string& path, CEngineHandle* handle,
                          testing::QuotedRanges& ranges) {
    const std::uint8_t nl = '\n';
    ranges.clear();
    if (road.handle) {
      const std::uint64_t count =
          mmap_engine_partition_records_quoted(handle, kPartitions, &nl, 1, '"', kThreads);
      if (count == 0) {
        return "no partitions: " + std::string(mmap_engine_last_error() ? mmap_engine_last_error() : "");
      }
      std::vector<ChunkRef> chunks(count);
      for (std::uint64_t i = 0; i < count; ++i) {
        if (mmap_engine_get_chunk(handle, i, &chunks[i]) != 0) {
          return "no chunk " + std::to_string(i);
        }
        const auto start = static_cast<std::uint64_t>(chunks[i].ptr - chunks[0].ptr);
        ranges.emplace_back(start, start + chunks[i].len);
      }
      return "";
    }
    std::vector<ByteRange> out(kPartitions);
    std::uint64_t count = 0;
    const std::int32_t status =
        mmap_engine_plan_partition_ranges_quoted(path.c_str(), kPartitions, &nl, 1, '"', road.mode,
                                                 road.window, kThreads, out.data(), out.size(), &count);
    if (status != 0) {
      return "status " + std::to_string(status) + ": " +
             (mmap_engine_last_error() ? mmap_engine_last_error() : "");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
      ranges.emplace_back(out[i].start, out[i].end);
    }
    return "";
  }

  testing::TempDir dir_;
  std::string path_;
  testing::QuotedRanges expected_;
};

// The host thread is cancelled while the call runs: pending when it starts,
// then at each system call the library makes, on any of its threads, in
// turn, until the call makes no more. Whenever the cancellation is acted on,
// inside the call or at the thread's own cancellation point afterwards, the
// thread must end by it and the process carry on, with nothing left open or
// mapped; a call that came back must have its full answer. Each road runs in
// a child of its own, which a regression would abort.
TEST_F(ThreadedQuotedCall, ThreadCancelledAtAnyPointEndsByItAndTheProcessCarriesOn) {
  // The attempt a child was making, for the report of a child that died.
  void* shared =
      ::mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* attempt = static_cast<std::atomic<long>*>(shared);
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    attempt->store(-2);
    in_child([&] {
      CEngineHandle* handle = road.handle ? mmap_engine_open(path_.c_str()) : nullptr;
      ASSERT_EQ(handle == nullptr, !road.handle);
      const int fds = testing::count_open_fds();
      const int mappings = testing::count_mappings_of(path_);
      const sys::ScopedCalls seam(counting_calls());
      // -1: pending on entry; k >= 0: sent at the library's system call k.
      for (long k = -1;; ++k) {
        SCOPED_TRACE(::testing::Message() << "cancelled at call " << k);
        attempt->store(k);
        testing::QuotedRanges got;
        std::string complaint = "did not return";
        const testing::CancelOutcome outcome = run_cancelled(
            [&] {
              g_host = pthread_self();
              g_cancel_sent = false;
              g_cancel_at.store(k, std::memory_order_release);
              complaint = plan(road, path_, handle, got);
              g_cancel_at.store(-1, std::memory_order_release);
            },
            k < 0);
        g_cancel_at.store(-1);
        ASSERT_EQ(outcome.error, "");
        const bool sent = k < 0 || g_cancel_sent;
        if (outcome.returned) {
          EXPECT_EQ(complaint, "");
          EXPECT_EQ(got, expected_);
        }
        EXPECT_EQ(outcome.cancelled, sent);
        EXPECT_EQ(testing::count_open_fds(), fds);
        EXPECT_EQ(testing::count_mappings_of(path_), mappings);
        if (!sent || ::testing::Test::HasFailure()) {
          break;
        }
      }
      mmap_engine_free(handle);
    });
    if (HasFailure()) {
      ADD_FAILURE() << road.name << ": the child was at attempt " << attempt->load();
      break;
    }
  }
  ::munmap(shared, sizeof(long));
}

// A thread allowed one processor gets no workers however many threads it
// asks for, and one allowed more gets them: the readers of the positioned
// road show which threads counted.
TEST_F(ThreadedQuotedCall, ThreadCountFollowsTheCallersAffinityMask) {
  in_child([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0) << std::strerror(errno);
    int last = CPU_SETSIZE - 1;
    while (!CPU_ISSET(last, &allowed)) {
      --last;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    const Road& pread = kRoads[3];
    const struct {
      const char* name;
      const cpu_set_t* mask;
      bool workers;
    } cases[] = {{"one processor", &one, false}, {"every allowed processor", &allowed, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.workers && CPU_COUNT(&allowed) < 2) {
        continue;  // nothing to compare with on a one-processor machine
      }
      ASSERT_EQ(sched_setaffinity(0, sizeof(cpu_set_t), c.mask), 0) << std::strerror(errno);
      g_readers.clear();
      testing::QuotedRanges got;
      {
        const sys::ScopedCalls seam(counting_calls());
        EXPECT_EQ(plan(pread, path_, nullptr, got), "");
      }
      EXPECT_EQ(got, expected_);
      EXPECT_EQ(g_readers.size() > 1, c.workers) << g_readers.size() << " threads read";
      EXPECT_EQ(g_readers.count(std::this_thread::get_id()), 1u);
    }
  });
}

}  // namespace
}  // namespace quarnel
