// Files a host may hand the library by accident or on purpose: directories,
// character devices, /proc files that report no size, FIFOs and sockets, a terabyte of holes,
// the longest path the system takes, and names holding newlines or bytes
// above 0x7F. Every road (the handle, and planning in each source mode) must
// give a clear text or a sensible result, and leave nothing open or mapped.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/plan_call.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::count_open_fds;
using quarnel::testing::kUntouchedCount;
using quarnel::testing::last_error_text;
using quarnel::testing::os_text;
using quarnel::testing::Ranges;
using quarnel::testing::TempDir;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kWindow = 65536;

std::string planning_text(const std::string& reason) { return "range planning failed: " + reason; }

// The mappings of this process backed by the file `st` describes. Matched by
// device and inode rather than by name: /proc/self/maps escapes a newline in
// a name, and the name of an unlinked file changes.
int count_mappings_of_inode(const struct stat& st) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    unsigned dev_major = 0;
    unsigned dev_minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &dev_major, &dev_minor, &inode) == 3 &&
        inode != 0 && inode == st.st_ino && dev_major == major(st.st_dev) &&
        dev_minor == minor(st.st_dev)) {
      ++count;
    }
  }
  return count;
}

// Checks, when it goes out of scope, that no descriptor and no mapping of
// `path` outlived what ran in between.
class NothingLeaks {
 public:
  explicit NothingLeaks(const std::string& path) : fds_(count_open_fds()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      st_ = st;
      EXPECT_EQ(count_mappings_of_inode(st), 0);
    }
  }
  ~NothingLeaks() {
    EXPECT_EQ(count_open_fds(), fds_) << "a descriptor was left open";
    if (st_) {
      EXPECT_EQ(count_mappings_of_inode(*st_), 0) << "a mapping was left behind";
    }
  }
  NothingLeaks(const NothingLeaks&) = delete;
  NothingLeaks& operator=(const NothingLeaks&) = delete;

 private:
  int fds_;
  std::optional<struct stat> st_;
};

// What one road gave: the ranges on success, else the text.
struct Outcome {
  bool ok = false;
  Ranges ranges;
  std::string error;
};

struct Road {
  const char* name;
  std::int32_t mode;  // -1: the handle
};

constexpr Road kRoads[] = {
    {"handle", -1},
    {"mmap", MMAP_ENGINE_SOURCE_MMAP},
    {"windowed", MMAP_ENGINE_SOURCE_WINDOWED},
    {"pread", MMAP_ENGINE_SOURCE_PREAD},
};

// Opens a handle and partitions it, or plans in the road's mode, with the
// newline (or `delimiter`) and `requested` partitions. A failed plan must
// leave the count untouched.
Outcome run_road(const Road& road, const std::string& path, std::uint64_t requested,
                 std::uint8_t delimiter = '\n') {
  Outcome out;
  if (road.mode < 0) {
    CEngineHandle* handle = mmap_engine_open(path.c_str());
    if (handle == nullptr) {
      out.error = last_error_text();
      return out;
    }
    const std::uint64_t count = mmap_engine_partition_records(handle, requested, delimiter);
    out.error = last_error_text();
    out.ok = out.error == "<null>";
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      ChunkRef chunk{};
      EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0);
      out.ranges.emplace_back(start, start + chunk.len);
      start += chunk.len;
    }
    mmap_engine_free(handle);
    return out;
  }
  std::uint64_t count = kUntouchedCount;
  std::vector<ByteRange> buffer(std::min<std::uint64_t>(requested, 4096));
  const std::int32_t status = mmap_engine_plan_partition_ranges(
      path.c_str(), requested, &delimiter, 1, road.mode, kWindow, buffer.data(), buffer.size(), &count);
  out.error = last_error_text();
  if (status == -1) {
    EXPECT_EQ(count, kUntouchedCount) << "a failed plan wrote its count";
    return out;
  }
  EXPECT_EQ(status, 0) << "buffer of " << buffer.size() << " too small for " << count;
  out.ok = status == 0;
  for (std::uint64_t i = 0; i < count && i < buffer.size(); ++i) {
    out.ranges.emplace_back(buffer[i].start, buffer[i].end);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Files that are not plain files

// What each road gives: a text, or (empty text) success with `ranges`.
struct OddFileCase {
  const char* name;
  std::string path;
  std::string texts[4];  // handle, mmap, windowed, pread
};

TEST(OddFiles, EachRoadGivesAClearTextOrAnEmptyResultAndLeaksNothing) {
  TempDir dir;
  const std::string subdir = dir.path() + "/subdir";
  ASSERT_TRUE(std::filesystem::create_directory(subdir));
  const std::string map_failed = "failed to open or map file";
  const std::string is_directory = planning_text(os_text(EISDIR));

  const OddFileCase cases[] = {
      // A directory opens read-only like a file. Some file systems give it a
      // size (ext4 says 2^63 - 1), others refuse the seek (tmpfs, devtmpfs);
      // either way no road may plan it, not even into one range.
      {"directory", subdir, {map_failed, planning_text(map_failed), is_directory, is_directory}},
      {"directory on devtmpfs",
       "/dev",
       {map_failed, planning_text(map_failed), is_directory, is_directory}},
      {"directory on procfs",
       "/proc",
       {map_failed, planning_text(map_failed), is_directory, is_directory}},
      // A character device that seeks to 0 is an empty file on every road.
      {"/dev/null", "/dev/null", {"", "", "", ""}},
      // A /proc file has content but no size: seeking to its end is refused,
      // which the mapped roads report, and fstat says 0 bytes, which the
      // positioned reads take as an empty file.
      {"/proc file of size 0",
       "/proc/self/status",
       {map_failed, planning_text(map_failed), planning_text("file size does not fit in usize"), ""}},
  };
  for (const OddFileCase& c : cases) {
    for (std::size_t r = 0; r < std::size(kRoads); ++r) {
      for (const std::uint64_t requested : {1, 4}) {
        SCOPED_TRACE(std::string(c.name) + ", " + kRoads[r].name + ", " + std::to_string(requested) +
                     " partitions");
        NothingLeaks check(c.path);
        const Outcome got = run_road(kRoads[r], c.path, requested);
        if (c.texts[r].empty()) {
          EXPECT_TRUE(got.ok) << got.error;
          EXPECT_EQ(got.error, "<null>");
          EXPECT_EQ(got.ranges, Ranges{});
        } else {
          EXPECT_FALSE(got.ok);
          EXPECT_EQ(got.error, c.texts[r]);
        }
      }
    }
  }
}

// A FIFO has neither a size nor offsets, and the system will not even open a
// socket: no road can plan either. Each road refuses them at once, whether
// or not the FIFO has a writer, and reads nothing from the pipe. The child
// that tries is ended by an alarm should any call block.
TEST(OddFiles, FifosAndSocketsAreRefusedAtOnceOnEveryRoad) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string socket_path = dir.path() + "/socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);

  const std::string map_failed = "failed to open or map file";
  const std::string refused = planning_text(
      "file is a FIFO or socket, which has no size and cannot be mapped or read at an offset");
  const std::string texts[] = {map_failed, planning_text(map_failed), refused, refused};

  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    const struct {
      const char* name;
      const std::string& path;
      int os_error;
      bool writer;
    } cases[] = {
        {"FIFO without a writer", fifo, ESPIPE, false},
        {"FIFO with a writer and bytes in it", fifo, ESPIPE, true},
        {"socket", socket_path, ENXIO, false},
    };
    for (const auto& c : cases) {
      // Opening a FIFO for reading and writing never waits on Linux.
      const int writer = c.writer ? ::open(c.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC) : -1;
      if (c.writer) {
        ASSERT_GE(writer, 0) << std::strerror(errno);
        ASSERT_EQ(::write(writer, "records\n", 8), 8);
      }
      for (std::size_t r = 0; r < std::size(kRoads); ++r) {
        SCOPED_TRACE(std::string(c.name) + ", " + kRoads[r].name);
        NothingLeaks check(c.path);
        const Outcome got = run_road(kRoads[r], c.path, 4);
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, texts[r]);
        EXPECT_EQ(mmap_engine_last_os_error(), c.os_error) << std::strerror(mmap_engine_last_os_error());
      }
      if (c.writer) {
        char left[16] = {};
        EXPECT_EQ(::read(writer, left, sizeof left), 8) << "the library read from the pipe";
        ::close(writer);
      }
    }
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(listener);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status)
                                 << (WTERMSIG(status) == SIGALRM ? " (a call blocked)" : "");
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// ---------------------------------------------------------------------------
// A file another process holds a lease on

volatile sig_atomic_t g_lease_fd = -1;
volatile sig_atomic_t g_lease_broken = 0;

// The holder's answer to the kernel's note that a reader waits: it gives the
// lease up at once, as a well-behaved holder does.
extern "C" void give_up_lease(int) {
  ::fcntl(g_lease_fd, F_SETLEASE, F_UNLCK);
  g_lease_broken = 1;
}

// Another process holding a write lease on `path` (which any open for
// reading breaks) until it is let go. A non-blocking open of the file fails
// at once with EWOULDBLOCK while the lease stands; a plain one waits until
// the holder gives it up.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2] = {-1, -1};
    int done[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(done, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      ::_exit(hold(path, ready[1], done[0]));
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char answer = 0;
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) {
      held_ = answer == 'y';
      refusal_ = answer == 'y' ? 0 : static_cast<unsigned char>(answer);
    }
    ::close(ready[0]);
  }
  ~LeaseHolder() { finish(); }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  bool held() const { return held_; }
  // Why the lease could not be taken: the errno of F_SETLEASE.
  int refusal() const { return refusal_; }

  // Lets the holder go; true when it was asked to give the lease up.
  bool finish() {
    if (pid_ <= 0) {
      return false;
    }
    ::close(done_);
    int status = 0;
    const bool waited = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  // In the holder: 0 when the lease was broken, 1 when it never was, 2 when
  // it could not be taken.
  static int hold(const std::string& path, int ready, int done) {
    ::alarm(20);
    struct sigaction action {};
    action.sa_handler = give_up_lease;  // no SA_RESTART: the read below returns
    ::sigaction(SIGIO, &action, nullptr);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    g_lease_fd = fd;
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
      const char why = static_cast<char>(errno);
      (void)::write(ready, &why, 1);
      return 2;
    }
    (void)::write(ready, "y", 1);
    char ignored = 0;
    while (::read(done, &ignored, 1) < 0 && errno == EINTR) {
    }
    return g_lease_broken != 0 ? 0 : 1;
  }

  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
  int refusal_ = 0;
};

TEST(Leases, AFileLeasedByAnotherProcessOpensOnceTheLeaseIsGivenUpOnEveryRoad) {
  TempDir dir;
  const std::string contents = "id,name\n1,one\n2,two\n3,three\n4,four\n";
  const std::string path = dir.write("leased.csv", contents);
  {
    // What this kernel does, so that a pass below means something: a
    // non-blocking open of the leased file fails at once.
    LeaseHolder holder(path);
    if (!holder.held()) {
      GTEST_SKIP() << "no write lease on this file system: " << std::strerror(holder.refusal());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    if (fd >= 0) {
      ::close(fd);
    }
    EXPECT_TRUE(holder.finish());
  }
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const Outcome expected = run_road(road, path, 3);
    ASSERT_TRUE(expected.ok) << expected.error;
    LeaseHolder holder(path);
    ASSERT_TRUE(holder.held());
    Outcome got;
    {
      NothingLeaks check(path);
      got = run_road(road, path, 3);
    }
    EXPECT_TRUE(holder.finish()) << "the lease was never broken";
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.ranges, expected.ranges);
  }
}

// ---------------------------------------------------------------------------
// A terabyte of holes

// Every target of a sparse file is preceded by a zero byte, so with the zero
// byte as delimiter each target stays where it is after one look-back read:
// the plan costs the same for a terabyte as for a kilobyte.
TEST(SparseFile, TerabyteOfZerosSplitsIntoEqualRangesInTheStreamingModes) {
  TempDir dir;
  constexpr std::uint64_t kSize = std::uint64_t{1} << 40;
  constexpr std::uint64_t kParts = 1024;
  const std::string path = dir.sparse("terabyte.bin", kSize);
  for (const Road& road : {kRoads[2], kRoads[3]}) {
    SCOPED_TRACE(road.name);
    NothingLeaks check(path);
    const Outcome got = run_road(road, path, kParts, 0);
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.ranges.size(), kParts);
    for (std::uint64_t i = 0; i < kParts; ++i) {
      ASSERT_EQ(got.ranges[i], std::make_pair(i * kGiB, (i + 1) * kGiB)) << "range " << i;
    }
  }
}

// A request of 2^64 - 1 puts a target at every byte. One record of 1 GiB of
// holes has a single boundary, found by one forward search from the first
// target; looking at each later target in turn would take seconds per GiB.
TEST(SparseFile, EveryBytePartitionOfOneRecordIsFoundOnEveryRoad) {
  TempDir dir;
  const std::string path = dir.sparse("one-record.bin", kGiB, "\n");
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    NothingLeaks check(path);
    const Outcome got = run_road(road, path, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, kGiB}}));
  }
  // The holes read as zero pages in the cache; give them back.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Path lengths

// Creates nested directories under `base` and returns a path of exactly
// `length` bytes whose last component is a file name not yet created. Every
// component stays within NAME_MAX.
std::string path_of_length(const std::string& base, std::size_t length) {
  std::string path = base;
  while (length - path.size() > 1 + NAME_MAX) {
    path += "/" + std::string(200, 'd');
    std::filesystem::create_directory(path);
  }
  path += "/" + std::string(length - path.size() - 1, 'f');
  return path;
}

TEST(LongPaths, LongestPathOpensAndPlansOnEveryRoad) {
  TempDir dir;
  // PATH_MAX counts the terminating NUL.
  const std::string longest = path_of_length(dir.path(), PATH_MAX - 1);
  ASSERT_EQ(longest.size(), std::size_t{PATH_MAX - 1});
  std::ofstream(longest, std::ios::binary) << "alpha\nbeta\ngamma\ndelta\n";  // closed at the ';'
  const Ranges thirds = {{0, 11}, {11, 17}, {17, 23}};
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    NothingLeaks check(longest);
    const Outcome got = run_road(road, longest, 3);
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.ranges, thirds);
  }
}

TEST(LongPaths, PathsTheSystemRefusesReportNameTooLong) {
  TempDir dir;
  const std::string one_too_long = path_of_length(dir.path(), PATH_MAX);
  const std::string long_component = dir.path() + "/" + std::string(NAME_MAX + 1, 'n');
  const std::string map_failed = "failed to open or map file";
  const std::string too_long = planning_text(os_text(ENAMETOOLONG));
  const std::string expected[] = {map_failed, planning_text(map_failed), too_long, too_long};
  for (const std::string& path : {one_too_long, long_component}) {
    for (std::size_t r = 0; r < std::size(kRoads); ++r) {
      SCOPED_TRACE(std::string(kRoads[r].name) + ", path of " + std::to_string(path.size()) + " bytes");
      const int fds = count_open_fds();
      const Outcome got = run_road(kRoads[r], path, 3);
      EXPECT_FALSE(got.ok);
      EXPECT_EQ(got.error, expected[r]);
      EXPECT_EQ(count_open_fds(), fds);
    }
  }
}

// ---------------------------------------------------------------------------
// Names

// A name is bytes to the system: control characters, bytes above 0x7F and
// broken UTF-8 must all reach it unchanged and open that very file. Each file
// holds a different number of lines, so a wrong file shows in the ranges.
TEST(OddNames, NewlinesAndHighBytesOpenThatVeryFileOnEveryRoad) {
  // One name a line, each beside its reason.
  // clang-format off
  const std::string names[] = {
      "line\nbreak.csv",
      "\n",
      "ends with a newline\n",
      "carriage\r\nreturn",
      "tab\there",
      "caf\xc3\xa9.csv",       // UTF-8
      "\x80\x81\xfe\xff.csv",  // bytes never valid in UTF-8
      "broken \xc3\x28 utf8",  // a lead byte without its continuation
      "\u202Ertl.csv",         // U+202E, which turns text around when printed
      " leading space",
      "-dash",
  };
  // clang-format on
  TempDir dir;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    std::string contents;
    Ranges expected;
    for (std::size_t line = 0; line < i + 2; ++line) {
      const std::uint64_t start = contents.size();
      contents += std::string(5, static_cast<char>('a' + line)) + "\n";
      expected.emplace_back(start, contents.size());
    }
    const std::string path = dir.write(names[i], contents);
    for (const Road& road : kRoads) {
      SCOPED_TRACE(::testing::Message() << "name " << i << ", " << road.name);
      NothingLeaks check(path);
      const Outcome got = run_road(road, path, i + 2);
      EXPECT_TRUE(got.ok) << got.error;
      EXPECT_EQ(got.ranges, expected);
    }
  }
}

}  // namespace
