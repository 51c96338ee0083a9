// Tests of the mapped files: whole-file mapping and the windowed reader.
//
// System calls are observed through the sys::ScopedCalls seam: a recording
// table forwards to the real calls and can refuse one of them on demand, so
// the tests see exactly which windows are mapped and released, and in which
// order, without relying on timing.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mmap/io_error.h"
#include "mmap/mmap_file.h"
#include "mmap/sys.h"
#include "mmap/windowed_mmap_file.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using testing::count_mappings_of;
using testing::count_open_fds;
using testing::TempDir;

// Used below as the extreme offset, length, spacing and window size: adding anything above zero to
// it wraps around in 64 bits, so a range check that adds before it compares would show up here.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// ---------------------------------------------------------------------------
// Recording system-call table

enum class Op { Open, Lseek, Mmap, Munmap, Madvise, Close, Mincore, kCount };

// One record shape serves all recorded operations, so the meaning of a field depends on `op`. The
// recording functions fill it with designated initializers, which C++20 accepts only in
// declaration order; moving a field means reordering those initializers too.
struct Call {
  Op op;
  int fd = -1;                 // open: the result; others: the argument
  const void* addr = nullptr;  // mmap: the result; munmap/madvise: the argument
  std::uint64_t len = 0;
  // For lseek this is the position the call returned, not the offset asked for; for mmap it is the
  // file offset of the mapping.
  std::int64_t offset = 0;
  // For lseek this holds the whence argument.
  int flags = 0;  // open flags, mmap flags, madvise advice
  int prot = 0;
  bool failed = false;
};

// Records every call of the seam while alive and forwards it to the real
// system, unless that operation has been told to fail with an errno.
class CallRecorder {
 public:
  // The table is installed by the initializer of scope_ before current() is set. A call that
  // arrives in between is forwarded but not recorded, because the static functions accept a null
  // current().
  CallRecorder() : scope_(table()) { current() = this; }
  // Runs before the members are destroyed, so until scope_ goes away the table still forwards
  // calls but no longer touches this object. It resets to null rather than to an earlier recorder,
  // so at most one recorder may be alive at a time.
  ~CallRecorder() { current() = nullptr; }
  // current() holds this object's address, so a copy would not be the one that receives the
  // records.
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  // Returns a copy taken under the lock, so a test can keep a snapshot and go on making calls
  // without changing it.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  // Filters a snapshot from calls(), so the lock is already released while the loop runs. The
  // relative order of the matching calls is kept.
  std::vector<Call> calls_of(Op op) const {
    std::vector<Call> out;
    for (const Call& c : calls()) {
      if (c.op == op) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Drops the records but leaves injected failures and faked residency in force; a test that wants
  // calls to succeed again must call fail(op, 0).
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.clear();
  }
  // Makes mincore report every page resident (1) or not (0); -1 reports
  // what the kernel says.
  void fake_residency(int resident) { fake_residency_ = resident; }
  // Makes every later call of `op` fail with `err` (0 lets it through again).
  void fail(Op op, int err) {
    std::lock_guard<std::mutex> guard(mutex_);
    fail_errno_[static_cast<std::size_t>(op)] = err;
  }

 private:
  // The table holds plain function pointers, which carry no object, so the recording functions
  // find their recorder through this one static pointer. It returns a reference so that the
  // constructor and destructor can assign to it.
  static CallRecorder*& current() {
    static CallRecorder* recorder = nullptr;
    return recorder;
  }

  // Returns the errno to fail with, or 0.
  static int failure_for(Op op) {
    CallRecorder* r = current();
    if (r == nullptr) {
      return 0;
    }
    // The lock is released on return, before the caller goes on to record(), which takes the same
    // non-recursive mutex again.
    std::lock_guard<std::mutex> guard(r->mutex_);
    return r->fail_errno_[static_cast<std::size_t>(op)];
  }
  static void record(const Call& call) {
    if (CallRecorder* r = current()) {
      std::lock_guard<std::mutex> guard(r->mutex_);
      r->calls_.push_back(call);
    }
  }

  static int rec_open(const char* path, int flags) {
    if (const int err = failure_for(Op::Open)) {
      record({.op = Op::Open, .flags = flags, .failed = true});
      // Set after recording, since growing the vector may allocate and change errno; the caller
      // has to see exactly the injected value.
      errno = err;
      return -1;
    }
    const int fd = sys::real().open(path, flags);
    record({.op = Op::Open, .fd = fd, .flags = flags, .failed = fd < 0});
    return fd;
  }
  // An injected failure leaves `offset` at 0 in the record; otherwise the record carries the
  // result, which is the file size when the seek goes to the end.
  static off_t rec_lseek(int fd, off_t offset, int whence) {
    if (const int err = failure_for(Op::Lseek)) {
      record({.op = Op::Lseek, .fd = fd, .failed = true});
      errno = err;
      return -1;
    }
    const off_t result = sys::real().lseek(fd, offset, whence);
    record({.op = Op::Lseek, .fd = fd, .offset = result, .flags = whence, .failed = result < 0});
    return result;
  }
  // Forwarded without a record, like pread and fcntl below. An expectation that calls() is empty
  // therefore says nothing about these three.
  static int rec_fstat(int fd, struct stat* st) { return sys::real().fstat(fd, st); }
  // Both outcomes are recorded with the full argument list, and a refused mapping has MAP_FAILED
  // as its address. Tests that count mappings by Op::Mmap alone therefore also count refused ones.
  static void* rec_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
    if (const int err = failure_for(Op::Mmap)) {
      record({.op = Op::Mmap,
              .fd = fd,
              .addr = MAP_FAILED,
              .len = length,
              .offset = offset,
              .flags = flags,
              .prot = prot,
              .failed = true});
      errno = err;
      return MAP_FAILED;
    }
    void* result = sys::real().mmap(addr, length, prot, flags, fd, offset);
    record({.op = Op::Mmap,
            .fd = fd,
            .addr = result,
            .len = length,
            .offset = offset,
            .flags = flags,
            .prot = prot,
            .failed = result == MAP_FAILED});
    return result;
  }
  static int rec_munmap(void* addr, std::size_t length) {
    // Recorded before the real call, so the release is already in the list by the time the system
    // can hand the same address range to a later mmap.
    record({.op = Op::Munmap, .addr = addr, .len = length});
    return sys::real().munmap(addr, length);
  }
  static int rec_madvise(void* addr, std::size_t length, int advice) {
    record({.op = Op::Madvise, .addr = addr, .len = length, .flags = advice});
    return sys::real().madvise(addr, length, advice);
  }
  static ssize_t rec_pread(int fd, void* buf, std::size_t count, off_t offset) {
    return sys::real().pread(fd, buf, count, offset);
  }
  static int rec_close(int fd) {
    // Also recorded before the real call, because the descriptor number may be reused as soon as
    // it is closed.
    record({.op = Op::Close, .fd = fd});
    return sys::real().close(fd);
  }

  // Says every page is resident, or none, as resident_ tells.
  static int rec_mincore(void* addr, std::size_t length, unsigned char* vec) {
    record({.op = Op::Mincore, .addr = addr, .len = length});
    CallRecorder* r = current();
    // The kernel is asked even when the answer is faked, so a bad address or length still comes
    // back as an error; the fake replaces a successful answer only.
    const int err = sys::real().mincore(addr, length, vec);
    if (err == 0 && r != nullptr && r->fake_residency_ >= 0) {
      vec[0] = static_cast<unsigned char>(r->fake_residency_);
    }
    return err;
  }

  static int rec_fcntl(int fd, int command, int argument) {
    return sys::real().fcntl(fd, command, argument);
  }

  static const sys::Calls& table() {
    // Initialized by position, so the order must match the members of sys::Calls. Built at compile
    // time and static, so the reference handed to scope_ stays valid after table() returns.
    static constexpr sys::Calls kTable = {rec_open,    rec_lseek, rec_fstat, rec_mmap,    rec_munmap,
                                          rec_madvise, rec_pread, rec_close, rec_mincore, rec_fcntl};
    return kTable;
  }

  // Guards calls_ and fail_errno_; mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  // One slot per Op, sized by kCount, which must therefore stay the last enumerator.
  // Value-initialized to zeros, meaning no operation fails until fail() is called.
  std::array<int, static_cast<std::size_t>(Op::kCount)> fail_errno_{};
  // Negative means the kernel's answer is passed through unchanged.
  int fake_residency_ = -1;
  sys::ScopedCalls scope_;  // last: installed once the rest is ready
};

// Bytes that differ from their neighbours, so a copy from a wrong offset shows.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 0x2545F491u;
  for (char& c : out) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. Start value and constants are
    // fixed, so each run gives the same bytes, and a shorter result is a prefix of a longer one.
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Passes the length explicitly, so zero bytes in the pattern do not end the string. The result is
// a copy and stays valid after the mapping or buffer is gone.
std::string as_string(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---------------------------------------------------------------------------
// IoError

TEST(IoErrorText, ErrnoGivesSystemDescriptionAndNumber) {
  // The description comes from the system, so these texts hold for Linux, where ENOENT is 2 and
  // EACCES is 13.
  EXPECT_EQ(IoError::from_errno(ENOENT).to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::from_errno(EACCES).to_string(), "Permission denied (os error 13)");
}

TEST(IoErrorText, MessageKindsGiveTheMessageAlone) {
  EXPECT_EQ(IoError::other("failed to open or map file").to_string(), "failed to open or map file");
  EXPECT_EQ(IoError::invalid_input("empty view").to_string(), "empty view");
  EXPECT_EQ(IoError::invalid_data("file size does not fit in usize").to_string(),
            "file size does not fit in usize");
}

// ---------------------------------------------------------------------------
// MmapFile

TEST(MmapFile, EmptyFileOpensHoldingNothingAndReleasesNothing) {
  // A mapping of length zero is refused by mmap, so an empty file must be represented without one.
  // The test checks that this state holds no address and no descriptor, and that advice and
  // destruction then have nothing to act on.
  TempDir dir;
  const std::string path = dir.write("empty", "");
  const int fds_before = count_open_fds();

  CallRecorder rec;
  {
    Result<MmapFile> file = MmapFile::open_path(path);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    EXPECT_TRUE(file.value().as_slice().empty());
    EXPECT_EQ(file.value().ptr(), nullptr);
    EXPECT_EQ(file.value().fd(), -1);
    // The descriptor opened to learn the size has already been closed while the object is still
    // alive.
    EXPECT_EQ(count_open_fds(), fds_before);
    EXPECT_TRUE(rec.calls_of(Op::Mmap).empty());

    // Drops the calls made by opening, so that the remaining checks see only the advice and, after
    // the block, the destructor.
    rec.clear();
    file.value().advise_sequential();
    EXPECT_TRUE(rec.calls().empty());
  }
  EXPECT_TRUE(rec.calls().empty()) << "destroying an empty file must call neither munmap nor close";
}

TEST(MmapFile, OneByteFileMapsOneByteReadOnlyAndPrivate) {
  TempDir dir;
  const std::string path = dir.write("one", "x");
  CallRecorder rec;
  std::optional<MmapFile> file = MmapFile::open(path.c_str());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(as_string(file->as_slice()), "x");
  EXPECT_EQ(file->len(), 1u);

  const std::vector<Call> opens = rec.calls_of(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  // Compares the complete flag word, so an added flag fails the test just as a missing one does.
  EXPECT_EQ(opens[0].flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK)
      << "close-on-exec, never blocking, no creation flags";
  const std::vector<Call> maps = rec.calls_of(Op::Mmap);
  ASSERT_EQ(maps.size(), 1u);
  // The exact file size is passed, not a size rounded up to a page; the kernel does that rounding
  // itself.
  EXPECT_EQ(maps[0].len, 1u);
  EXPECT_EQ(maps[0].offset, 0);
  EXPECT_EQ(maps[0].prot, PROT_READ);
  EXPECT_EQ(maps[0].flags, MAP_PRIVATE);
  EXPECT_EQ(maps[0].fd, opens[0].fd);
  EXPECT_EQ(file->fd(), opens[0].fd);
}

TEST(MmapFile, AdviceCoversWholeMappingAndDestructionUnmapsBeforeClosing) {
  TempDir dir;
  const std::string contents = pattern_bytes(10000);
  const std::string path = dir.write("data", contents);
  const int fds_before = count_open_fds();

  // Declared outside the block that holds the file, so the recorder is still alive when the file
  // is destroyed and sees its release.
  CallRecorder rec;
  {
    std::optional<MmapFile> file = MmapFile::open(path.c_str());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(as_string(file->as_slice()), contents);
    EXPECT_EQ(count_mappings_of(path), 1);

    rec.clear();
    file->advise_sequential();
    const std::vector<Call> advice = rec.calls();
    ASSERT_EQ(advice.size(), 1u);
    EXPECT_EQ(advice[0].op, Op::Madvise);
    EXPECT_EQ(advice[0].addr, file->ptr());
    // 10000 bytes is not a multiple of the page size, so this would catch a length rounded to 8192
    // or 12288.
    EXPECT_EQ(advice[0].len, contents.size());
    EXPECT_EQ(advice[0].flags, MADV_SEQUENTIAL);
    // Leaves the list empty just before the block ends, so `released` holds the destructor's calls
    // and nothing else.
    rec.clear();
  }
  const std::vector<Call> released = rec.calls();
  // Exactly two calls in a fixed order: munmap with the length that was mapped, then close.
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[0].op, Op::Munmap);
  EXPECT_EQ(released[0].len, contents.size());
  EXPECT_EQ(released[1].op, Op::Close);
  EXPECT_EQ(count_mappings_of(path), 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(MmapFile, WillneedAdviceCoversWholePagesClampedToTheMapping) {
  TempDir dir;
  // 3 * 4096 + 100 = 12388 bytes, so the last page is only partly filled. The expected ranges
  // below assume 4096-byte pages.
  const std::string path = dir.write("data", pattern_bytes(3 * 4096 + 100));
  std::optional<MmapFile> file = MmapFile::open(path.c_str());
  ASSERT_TRUE(file.has_value());
  struct Case {
    std::uint64_t offset, length;
    // The start is rounded down to a page because madvise requires an aligned address; the end is
    // left as it is. For 5000 + 10 the start becomes 4096 and the end stays 5010, giving a length
    // of 914.
    std::uint64_t start, end;  // of the advised range; start == end: no call
  };
  const Case cases[] = {
      {5000, 10, 4096, 5010},          // from the page start
      {4096, 4096, 4096, 8192},        // page-aligned
      {12000, 1000000, 8192, 12388},   // clamped to the mapping's end
      {12387, kU64Max, 12288, 12388},  // the last byte; no overflow
      {12388, 10, 0, 0},               // past the end: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.length);
    // Created per case and after the file was opened, so the list begins empty and holds only the
    // advice under test.
    CallRecorder rec;
    file->advise_willneed(c.offset, c.length);
    const std::vector<Call> calls = rec.calls();
    if (c.start == c.end) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, MADV_WILLNEED);
    EXPECT_EQ(calls[0].addr, file->ptr() + c.start);
    EXPECT_EQ(calls[0].len, c.end - c.start);
  }
}

// SparseScan works through its lifetime: the constructor switches the mapping to random-read
// advice when the spacing is at least kSparseSpacing and the file is not empty, and the destructor
// switches it back to sequential. Below the threshold, or with nothing mapped, neither end makes a
// call.
TEST(SparseScan, AdvisesRandomReadsForWideSpacingAndSequentialAfter) {
  TempDir dir;
  const std::string path = dir.write("data", pattern_bytes(10000));
  std::optional<MmapFile> file = MmapFile::open(path.c_str());
  ASSERT_TRUE(file.has_value());
  std::optional<MmapFile> empty = MmapFile::open(dir.write("empty", "").c_str());
  ASSERT_TRUE(empty.has_value());
  struct Case {
    const char* name;
    // Points into the optionals above, which must outlive the table of cases.
    const MmapFile* file;
    std::uint64_t spacing;
    bool advised;
  };
  const Case cases[] = {
      {"spacing at the threshold", &*file, kSparseSpacing, true},
      {"spacing far above", &*file, kU64Max, true},
      {"spacing just below: the scan reads most of the file", &*file, kSparseSpacing - 1, false},
      {"an empty file", &*empty, kU64Max, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRecorder rec;
    std::vector<Call> during;
    {
      const SparseScan scan(*c.file, c.spacing);
      // A snapshot taken while the scan is alive. Comparing it with the list after the block shows
      // that the second advice comes from the destructor and not from the constructor.
      during = rec.calls();
    }
    const std::vector<Call> all = rec.calls();
    if (!c.advised) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].flags, MADV_RANDOM);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].flags, MADV_SEQUENTIAL);
    // Both pieces of advice must span the whole mapping; a shorter second range would leave part
    // of it under random-read advice.
    for (const Call& call : all) {
      EXPECT_EQ(call.op, Op::Madvise);
      EXPECT_EQ(call.addr, c.file->ptr());
      EXPECT_EQ(call.len, c.file->len());
    }
  }
}

TEST(MmapFile, ResidencyIsAskedOfThePageThatHoldsTheByte) {
  TempDir dir;
  const std::string path = dir.write("data", pattern_bytes(std::size_t{3} * 4096));
  std::optional<MmapFile> file = MmapFile::open(path.c_str());
  ASSERT_TRUE(file.has_value());
  CallRecorder rec;
  // What the page cache holds cannot be relied on in a test, so both answers are faked in turn,
  // showing that the result follows what mincore reports.
  for (const int resident : {0, 1}) {
    rec.fake_residency(resident);
    // Needed for the second round, where the call of the first would otherwise still be in the
    // list.
    rec.clear();
    // Byte 4097 is the second byte of the second page, so the question must be put for address ptr
    // + 4096: mincore accepts only page-aligned addresses.
    EXPECT_EQ(file->resident(4097), resident == 1);
    const std::vector<Call> calls = rec.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, Op::Mincore);
    EXPECT_EQ(calls[0].addr, file->ptr() + 4096);
  }
  rec.clear();
  // 12288 is the file's size and so the first offset outside. It is answered with false without
  // asking the system.
  EXPECT_FALSE(file->resident(std::uint64_t{3} * 4096)) << "outside the mapping";
  EXPECT_TRUE(rec.calls().empty());
}

TEST(MmapFile, MissingPathIsAbsentAndReportsOnlyTheFixedMessage) {
  TempDir dir;
  const std::string path = dir.path() + "/missing";
  const int fds_before = count_open_fds();

  // The two ways of opening differ in what they report: open() gives an empty optional,
  // open_path() an error of kind Other with a fixed text. The errno is not passed on, unlike in
  // WindowedMmapFile::open_path, which reports ENOENT for the same situation.
  EXPECT_FALSE(MmapFile::open(path.c_str()).has_value());
  Result<MmapFile> file = MmapFile::open_path(path);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().kind(), IoErrorKind::Other);
  EXPECT_EQ(file.error().to_string(), "failed to open or map file");
  EXPECT_EQ(count_open_fds(), fds_before);
}

// A C string ends at its first NUL, so passing such a path on would open a different, shorter
// name: "/tmp/x\0y" would become "/tmp/x". The check therefore has to come before the first system
// call.
TEST(MmapFile, PathWithNulIsRefusedWithItsFirstPositionBeforeAnythingOpens) {
  struct Case {
    const char* name;
    std::string path;
    std::string text;
  };
  // Each string is built with an explicit length; without it the constructor would stop at the
  // first NUL and the case would lose what it tests. In the last one "/tmp/x" fills indexes 0 to
  // 5, so the first NUL is at 6 and the one at 8 is not reported.
  const std::vector<Case> cases = {
      {"at start", std::string("\0abc", 4), "nul byte found in provided data at position: 0"},
      {"at index 1", std::string("a\0bc", 4), "nul byte found in provided data at position: 1"},
      {"last", std::string("abc\0", 4), "nul byte found in provided data at position: 3"},
      {"two, first counts", std::string("/tmp/x\0y\0", 9),
       "nul byte found in provided data at position: 6"},
  };
  CallRecorder rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MmapFile> file = MmapFile::open_path(c.path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(file.error().to_string(), c.text);

    // The helper is also checked alone and must give the same text as the open that refuses the
    // path.
    Result<std::string> copy = nul_terminated_path(c.path);
    ASSERT_FALSE(copy.ok());
    EXPECT_EQ(copy.error().to_string(), c.text);
  }
  // One recorder spans all cases, so this single check covers each of them.
  EXPECT_TRUE(rec.calls().empty());
}

TEST(MmapFile, PathBytesReachTheSystemUnconverted) {
  TempDir dir;
  // Not valid UTF-8: any re-encoding would name another file.
  const std::string path = dir.write("bad-\xff\xfe-name", "abc");
  Result<MmapFile> file = MmapFile::open_path(path);
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  EXPECT_EQ(as_string(file.value().as_slice()), "abc");
}

TEST(MmapFile, FailureAfterOpeningClosesTheDescriptorBeforeGivingAbsent) {
  struct Case {
    const char* name;
    Op failing;
  };
  // Lseek is refused before anything is mapped, Mmap once the size is known. Together they cover
  // the two steps that follow a successful open.
  const std::vector<Case> cases = {{"size refused", Op::Lseek}, {"mapping refused", Op::Mmap}};
  TempDir dir;
  const std::string path = dir.write("data", "hello");
  const int fds_before = count_open_fds();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallRecorder rec;
    rec.fail(c.failing, ENOMEM);
    EXPECT_FALSE(MmapFile::open(path.c_str()).has_value());

    // Copied before the second open below, so front and back describe the first attempt only.
    const std::vector<Call> calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().op, Op::Open);
    EXPECT_EQ(calls.back().op, Op::Close) << "the descriptor is closed last";
    EXPECT_EQ(calls.back().fd, calls.front().fd);
    // No mapping was ever made, so a munmap here would be given an address that does not belong to
    // the object.
    EXPECT_TRUE(rec.calls_of(Op::Munmap).empty());
    EXPECT_EQ(count_open_fds(), fds_before);

    // The injected failure is still in force, so this second attempt fails at the same step and
    // must neither leak a descriptor nor mention ENOMEM.
    Result<MmapFile> file = MmapFile::open_path(path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().to_string(), "failed to open or map file");
    EXPECT_EQ(count_open_fds(), fds_before);
  }
}

TEST(MmapFile, BytesAppendedAfterOpenAreNotPartOfTheSlice) {
  TempDir dir;
  const std::string path = dir.write("growing", "first\n");
  std::optional<MmapFile> file = MmapFile::open(path.c_str());
  ASSERT_TRUE(file.has_value());
  {
    // Closed at the end of the block, which flushes the text, so the file really is 13 bytes long
    // when the slice is compared.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "second\n";
  }
  // The length is fixed at open: the slice stays 6 bytes long although the new bytes land on the
  // same page.
  EXPECT_EQ(as_string(file->as_slice()), "first\n");
}

TEST(MmapFile, MovesEmptyTheSourceAndReleaseWhatTheTargetHeld) {
  TempDir dir;
  const std::string path_a = dir.write("a", "aaaa");
  const std::string path_b = dir.write("b", "bb");
  const int fds_before = count_open_fds();
  {
    std::optional<MmapFile> a = MmapFile::open(path_a.c_str());
    std::optional<MmapFile> b = MmapFile::open(path_b.c_str());
    ASSERT_TRUE(a.has_value() && b.has_value());

    // The optional still has a value after this; it now holds an emptied MmapFile, whose null
    // pointer, zero length and descriptor -1 tell its destructor to do nothing.
    MmapFile moved(std::move(*a));
    EXPECT_EQ(a->ptr(), nullptr);
    EXPECT_EQ(a->len(), 0u);
    EXPECT_EQ(a->fd(), -1);
    EXPECT_TRUE(a->as_slice().empty());
    EXPECT_EQ(as_string(moved.as_slice()), "aaaa");

    // The target owns a mapping and a descriptor at this point, and both must be released before
    // they are overwritten, or they would leak.
    moved = std::move(*b);  // drops the mapping of a
    EXPECT_EQ(as_string(moved.as_slice()), "bb");
    EXPECT_EQ(b->fd(), -1);
    EXPECT_EQ(count_mappings_of(path_a), 0);
    EXPECT_EQ(count_mappings_of(path_b), 1);
    // One more than at the start: the descriptor of b, now owned by `moved`.
    EXPECT_EQ(count_open_fds(), fds_before + 1);

    // Declared after `moved`, so it is destroyed first and does not see the release that `moved`
    // makes at the end of the block.
    CallRecorder rec;
    a.reset();
    b.reset();
    EXPECT_TRUE(rec.calls().empty()) << "a moved-from file releases nothing";
  }
  EXPECT_EQ(count_mappings_of(path_b), 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}

// ---------------------------------------------------------------------------
// WindowedMmapFile

// One read of a sequence, and the window it is expected to map (len 0: none).
struct Step {
  std::uint64_t offset;
  std::uint64_t request;
  std::uint64_t copied;
  // The read offset rounded down to a multiple of 65536: 100000 gives 65536, and 200000 gives
  // 196608.
  std::uint64_t map_offset;
  // The window ends at offset + max(window_bytes, request), cut at the file size, and the length
  // is counted from map_offset. For a read at 100000 with 65536 window bytes the end is 165536 and
  // the length 165536 - 65536 = 100000.
  std::uint64_t map_len;
};

struct WindowCase {
  const char* name;
  std::uint64_t file_size;
  std::uint64_t window_bytes;
  std::vector<Step> steps;
};

TEST(WindowedMmapFile, ReadsMapTheExpectedWindowsAndReplaceThemNewFirst) {
  // The steps of a case share one object, so each depends on the window left by the one before. In
  // the overlap case the window ends at 131066: 6 bytes at 131060 still fit, while 7 would end at
  // 131067 and force a new window at 65536. The cases with huge window sizes check that adding the
  // offset does not wrap.
  const std::vector<WindowCase> cases = {
      {"forward through one window and into the next",
       1000000,
       65536,
       {{100000, 10, 10, 65536, 100000}, {150000, 10, 10, 0, 0}, {165530, 10, 10, 131072, 99994}}},
      {"a large first request is served by one window",
       1000000,
       65536,
       {{0, 200000, 200000, 0, 200000}}},
      {"the window stops at the end of the file", 70000, 65536, {{69990, 100, 10, 65536, 4464}}},
      {"the window reaches window_bytes past the offset", 1000000, 65536, {{65535, 2, 2, 0, 131071}}},
      {"a read before the window's start remaps",
       1000000,
       65536,
       {{200000, 10, 10, 196608, 68928}, {196000, 10, 10, 131072, 130464}}},
      {"a request overlapping the window's end remaps",
       1000000,
       65536,
       {{0, 10, 10, 0, 65536},
        {65530, 10, 10, 0, 131066},
        {131060, 6, 6, 0, 0},
        {131060, 7, 7, 65536, 131060}}},
      {"the last bytes of the file", 1000000, 65536, {{999990, 100, 10, 983040, 16960}}},
      {"window_bytes near the top maps the rest of the file",
       1000000,
       kU64Max - 5,
       {{100000, 10, 10, 65536, 934464}, {999999, 1, 1, 0, 0}}},
      {"window_bytes at the top", 1000000, kU64Max, {{65536, 1, 1, 65536, 934464}}},
  };

  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string contents = pattern_bytes(c.file_size);
    const std::string path = dir.write("data", contents);
    Result<WindowedMmapFile> opened = WindowedMmapFile::open_path(path, c.window_bytes);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const WindowedMmapFile& file = opened.value();
    EXPECT_EQ(file.file_len(), c.file_size);

    // Created after the open, so the list contains only what reads do.
    CallRecorder rec;
    // The window the object is expected to hold, carried from step to step so that the next munmap
    // can be matched against it.
    const void* current = nullptr;
    std::uint64_t current_len = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE("read of " + std::to_string(s.request) + " at " + std::to_string(s.offset));
      rec.clear();
      std::vector<std::uint8_t> buf(s.request, 0);
      Result<std::uint64_t> got = file.read_at(s.offset, buf);
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      // Fewer bytes than requested are copied when the file ends first: at 69990 of 70000 a
      // request for 100 yields 10.
      ASSERT_EQ(got.value(), s.copied);
      EXPECT_EQ(as_string({buf.data(), s.copied}), contents.substr(s.offset, s.copied));

      std::vector<Call> calls = rec.calls();
      if (s.map_len == 0) {
        EXPECT_TRUE(calls.empty()) << "served from the current window";
        continue;
      }
      // Right after the mapping: random-read advice over the new window, and
      // the pages this read copies (and up to kPrefetchAfter bytes more,
      // within the window) asked for at once.
      ASSERT_GE(calls.size(), 3u);
      // A read that remaps produces, in this order, the mmap, two madvise calls and, if a window
      // was held before, its munmap. The operation at index 0 is confirmed further down, once the
      // advice has been removed.
      const auto* window = static_cast<const std::uint8_t*>(calls[0].addr);
      EXPECT_EQ(calls[1].op, Op::Madvise);
      EXPECT_EQ(calls[1].addr, calls[0].addr);
      EXPECT_EQ(calls[1].len, s.map_len);
      EXPECT_EQ(calls[1].flags, MADV_RANDOM);
      // Position of the read inside the window. For the read at 100000 it is 34464, which the mask
      // below rounds down to 32768, a page start, because the window itself begins on a page
      // boundary.
      const std::uint64_t delta = s.offset - s.map_offset;
      EXPECT_EQ(calls[2].op, Op::Madvise);
      EXPECT_EQ(calls[2].flags, MADV_WILLNEED);
      EXPECT_EQ(calls[2].addr, window + (delta & ~std::uint64_t{4095}));
      // Compares the end of the advised range rather than its length, since the length also
      // includes the bytes added by rounding the start down.
      EXPECT_EQ(static_cast<const std::uint8_t*>(calls[2].addr) + calls[2].len,
                window + std::min(s.map_len, delta + s.copied + kPrefetchAfter));
      // Removes the two madvise calls already checked, leaving the mmap alone or the mmap followed
      // by the munmap.
      calls.erase(calls.begin() + 1, calls.begin() + 3);
      ASSERT_GE(calls.size(), 1u);
      EXPECT_EQ(calls[0].op, Op::Mmap);
      EXPECT_EQ(static_cast<std::uint64_t>(calls[0].offset), s.map_offset);
      EXPECT_EQ(calls[0].len, s.map_len);
      EXPECT_EQ(calls[0].prot, PROT_READ);
      EXPECT_EQ(calls[0].flags, MAP_PRIVATE);
      // The first read of a case has no earlier window to release.
      if (current == nullptr) {
        EXPECT_EQ(calls.size(), 1u);
      } else {
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].op, Op::Munmap) << "the old window goes after the new one is mapped";
        EXPECT_EQ(calls[1].addr, current);
        EXPECT_EQ(calls[1].len, current_len);
      }
      current = calls[0].addr;
      current_len = calls[0].len;
    }
  }
}

// Random reads compared with the file's bytes, checking on the recorded calls
// that exactly one window stays mapped, aligned and within its size bound.
TEST(WindowedMmapFile, RandomReadsCopyTheFileBytesFromOneBoundedWindow) {
  TempDir dir;
  const std::uint64_t size = 400000;
  const std::string contents = pattern_bytes(size);
  const std::string path = dir.write("data", contents);
  const std::uint64_t window_bytes = 70000;
  Result<WindowedMmapFile> opened = WindowedMmapFile::open_path(path, window_bytes);
  ASSERT_TRUE(opened.ok());
  const WindowedMmapFile& file = opened.value();

  CallRecorder rec;
  // A fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> buf;
  // Windows mapped minus windows released, kept across the whole loop. It reaches 2 for a moment
  // during a replacement, so it is checked only after each read.
  std::int64_t live = 0;
  for (int i = 0; i < 300; ++i) {
    // Up to nine bytes past the end of the file are drawn as well, so reads that copy nothing are
    // mixed in with the others.
    const std::uint64_t offset = rng() % (size + 10);
    // About a quarter of the requests may exceed window_bytes, which exercises windows enlarged to
    // fit a request; the others stay below 3000 and can often share one.
    const std::uint64_t request = rng() % 4 == 0 ? rng() % 200000 : rng() % 3000;
    // Zeroes the whole buffer, so bytes left from the previous read cannot pass for bytes copied
    // by this one.
    buf.assign(request, 0);
    rec.clear();
    Result<std::uint64_t> got = file.read_at(offset, buf);
    ASSERT_TRUE(got.ok());
    const std::uint64_t expected = offset >= size ? 0 : std::min(request, size - offset);
    ASSERT_EQ(got.value(), expected) << "at " << offset;
    // The start is clamped because substr throws when the position lies beyond the string's end;
    // at the end itself it returns an empty string.
    ASSERT_EQ(as_string({buf.data(), expected}), contents.substr(std::min(offset, size), expected));

    for (const Call& call : rec.calls()) {
      if (call.op == Op::Mmap) {
        ++live;
        EXPECT_EQ(call.offset % 65536, 0);
        EXPECT_LE(static_cast<std::uint64_t>(call.offset) + call.len, size);
        // Rounding the start down to 64 KiB adds at most 65535 bytes to the larger of window size
        // and request.
        EXPECT_LE(call.len, std::max(window_bytes, request) + 65535);
        EXPECT_LE(static_cast<std::uint64_t>(call.offset), offset);
        // The window has to cover all bytes that are copied; with the check above, which places
        // its start at or before the offset, this proves that one mapping served the whole read.
        EXPECT_GE(static_cast<std::uint64_t>(call.offset) + call.len, offset + expected);
      } else if (call.op == Op::Munmap) {
        --live;
      }
    }
    ASSERT_LE(live, 1);
  }
}

// The window size is checked first, so even a missing file or a path with a NUL gives the window
// error.
TEST(WindowedMmapFile, WindowBelow64KiBIsRefusedBeforeThePathIsLookedAt) {
  TempDir dir;
  const std::string existing = dir.write("data", "abc");
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"existing file", existing},
      {"missing file", dir.path() + "/missing"},
      {"path with NUL", std::string("a\0b", 3)},
  };
  CallRecorder rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero and 65535, the largest refused value; 65536 is accepted below.
    for (const std::uint64_t window_bytes : {std::uint64_t{0}, std::uint64_t{65535}}) {
      Result<WindowedMmapFile> file = WindowedMmapFile::open_path(c.path, window_bytes);
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(file.error().to_string(), "window_bytes must be at least 64 KiB");
    }
  }
  EXPECT_TRUE(rec.calls().empty());

  Result<WindowedMmapFile> accepted = WindowedMmapFile::open_path(existing, 65536);
  ASSERT_TRUE(accepted.ok()) << accepted.error().to_string();
  EXPECT_EQ(accepted.value().window_bytes(), 65536u);
  EXPECT_EQ(accepted.value().file_len(), 3u);
  // The first mapping waits for the first read, so opening costs a descriptor and a size query
  // only.
  EXPECT_TRUE(rec.calls_of(Op::Mmap).empty()) << "nothing is mapped at open";
  const std::vector<Call> opens = rec.calls_of(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

TEST(WindowedMmapFile, OpenFailuresReportTheirCause) {
  TempDir dir;
  const std::string existing = dir.write("data", "abc");
  const int fds_before = count_open_fds();

  {
    SCOPED_TRACE("path with NUL");
    CallRecorder rec;
    Result<WindowedMmapFile> file = WindowedMmapFile::open_path(std::string("a\0b\0", 4), 65536);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(file.error().to_string(), "nul byte found in provided data at position: 1");
    EXPECT_TRUE(rec.calls().empty());
  }
  {
    SCOPED_TRACE("missing file");
    Result<WindowedMmapFile> file = WindowedMmapFile::open_path(dir.path() + "/missing", 65536);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind(), IoErrorKind::Os);
    // The errno of the failed open is kept, where MmapFile gives its fixed message for a missing
    // path.
    EXPECT_EQ(file.error().os_code(), ENOENT);
    EXPECT_EQ(file.error().to_string(), "No such file or directory (os error 2)");
  }
  {
    SCOPED_TRACE("size refused");
    CallRecorder rec;
    // The size is learned through lseek, so refusing that call stands in for a size that cannot be
    // represented.
    rec.fail(Op::Lseek, EOVERFLOW);
    Result<WindowedMmapFile> file = WindowedMmapFile::open_path(existing, 65536);
    ASSERT_FALSE(file.ok());
    // The failure is reported as unusable data with its own text, not as an Os error carrying
    // EOVERFLOW.
    EXPECT_EQ(file.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(file.error().to_string(), "file size does not fit in usize");
    const std::vector<Call> calls = rec.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, Op::Close);
    EXPECT_EQ(calls.back().fd, calls.front().fd);
  }
  // Checked once for all three blocks: none of the failed opens may leave a descriptor behind.
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(WindowedMmapFile, ReadsThatCopyNothingNeverMap) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string contents;
    std::uint64_t offset;
    std::size_t request;
  };
  // Each case must end in success with zero bytes, not in an error. For the offset at the top,
  // offset + 10 would wrap to 9, so the offset has to be compared with the file size before
  // anything is added to it.
  const std::vector<Case> cases = {
      {"empty file at 0", "", 0, 10},           {"empty file past the end", "", 5, 10},
      {"empty buffer", "abcdef", 2, 0},         {"offset at the end", "abcdef", 6, 10},
      {"offset past the end", "abcdef", 7, 10}, {"offset at the top", "abcdef", kU64Max, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("data", c.contents);
    Result<WindowedMmapFile> file = WindowedMmapFile::open_path(path, 65536);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    EXPECT_EQ(file.value().file_len(), c.contents.size());

    CallRecorder rec;
    // Filled with a value other than zero, so that zeros written by mistake would be noticed too.
    std::vector<std::uint8_t> buf(c.request, 0xAA);
    Result<std::uint64_t> got = file.value().read_at(c.offset, buf);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), 0u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xAA; }));
    EXPECT_TRUE(rec.calls().empty());
  }
}

// A new window is mapped before the old one is given up, so a refused mapping leaves the object as
// it was. The test holds one window, refuses the next, reads from the first again and then lets
// the replacement succeed.
TEST(WindowedMmapFile, RefusedMappingKeepsTheCurrentWindowUsable) {
  TempDir dir;
  const std::string contents = pattern_bytes(1000000);
  const std::string path = dir.write("data", contents);
  Result<WindowedMmapFile> opened = WindowedMmapFile::open_path(path, 65536);
  ASSERT_TRUE(opened.ok());
  const WindowedMmapFile& file = opened.value();

  CallRecorder rec;
  std::vector<std::uint8_t> buf(10, 0);
  ASSERT_TRUE(file.read_at(100000, buf).ok());  // window [65536, 165536)
  // Remembered so that the end of the test can show that this very window was kept until it was
  // replaced.
  const void* window = rec.calls_of(Op::Mmap).at(0).addr;

  rec.fail(Op::Mmap, ENOMEM);
  rec.clear();
  std::fill(buf.begin(), buf.end(), 0xAA);
  // 500000 lies outside [65536, 165536), so this read needs a new mapping and runs into the
  // refusal.
  Result<std::uint64_t> refused = file.read_at(500000, buf);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::Os);
  EXPECT_EQ(refused.error().os_code(), ENOMEM);
  EXPECT_EQ(refused.error().to_string(), IoError::from_errno(ENOMEM).to_string());
  // A failed read leaves the caller's buffer untouched.
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xAA; }));
  EXPECT_TRUE(rec.calls_of(Op::Munmap).empty());

  rec.clear();
  // Bytes 160000 to 160009 lie inside the kept window. Mapping is still refused here, so the read
  // could not succeed by mapping again.
  Result<std::uint64_t> kept = file.read_at(160000, buf);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(as_string({buf.data(), 10}), contents.substr(160000, 10));
  EXPECT_TRUE(rec.calls().empty()) << "served from the window that was kept";

  // Lifts the refusal; the same read that failed before now goes through on the same object.
  rec.fail(Op::Mmap, 0);
  rec.clear();
  ASSERT_TRUE(file.read_at(500000, buf).ok());
  EXPECT_EQ(as_string({buf.data(), 10}), contents.substr(500000, 10));
  const std::vector<Call> unmaps = rec.calls_of(Op::Munmap);
  ASSERT_EQ(unmaps.size(), 1u);
  EXPECT_EQ(unmaps[0].addr, window);
}

TEST(WindowedMmapFile, DestructionUnmapsTheWindowThenClosesTheDescriptor) {
  TempDir dir;
  const std::string path = dir.write("data", pattern_bytes(300000));
  const int fds_before = count_open_fds();

  CallRecorder rec;
  {
    Result<WindowedMmapFile> file = WindowedMmapFile::open_path(path, 65536);
    ASSERT_TRUE(file.ok());
    std::vector<std::uint8_t> buf(10);
    ASSERT_TRUE(file.value().read_at(0, buf).ok());
    // 200000 is outside the first window, so this replaces it; the mapping count of 1 below shows
    // that the old one is gone.
    ASSERT_TRUE(file.value().read_at(200000, buf).ok());
    EXPECT_EQ(count_mappings_of(path), 1);
    EXPECT_EQ(count_open_fds(), fds_before + 1);
    // Discards the open and both reads, including the munmap of the first window, so that only the
    // destructor's two calls remain.
    rec.clear();
  }
  const std::vector<Call> calls = rec.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, Op::Munmap);
  EXPECT_EQ(calls[1].op, Op::Close);
  EXPECT_EQ(count_mappings_of(path), 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}

TEST(WindowedMmapFile, MovesLeaveOneOwnerOfEachWindowAndDescriptor) {
  TempDir dir;
  const std::string contents_a = pattern_bytes(200000);
  const std::string path_a = dir.write("a", contents_a);
  const std::string path_b = dir.write("b", pattern_bytes(100000));
  const int fds_before = count_open_fds();
  {
    Result<WindowedMmapFile> a = WindowedMmapFile::open_path(path_a, 65536);
    Result<WindowedMmapFile> b = WindowedMmapFile::open_path(path_b, 65536);
    ASSERT_TRUE(a.ok() && b.ok());
    std::vector<std::uint8_t> buf(10);
    // Both objects get a window before the moves, so each move has a mapping as well as a
    // descriptor to hand over.
    ASSERT_TRUE(a.value().read_at(1000, buf).ok());
    ASSERT_TRUE(b.value().read_at(1000, buf).ok());

    WindowedMmapFile moved(std::move(a.value()));
    {
      CallRecorder rec;
      // Must neither copy ownership that `moved` already has nor make a system call.
      WindowedMmapFile gone(std::move(a.value()));  // moving a moved-from object
      // The moved-from object still answers, without touching the file.
      Result<std::uint64_t> read = a.value().read_at(0, buf);
      // The read reports an error; it does not pose as a read that found the end of the file.
      EXPECT_FALSE(read.ok());
      EXPECT_TRUE(rec.calls().empty());
    }
    // The window taken over from a ends at 1000 + 65536 = 66536, so this read must map a new one,
    // which proves that the descriptor was moved along with it.
    ASSERT_TRUE(moved.read_at(150000, buf).ok());
    EXPECT_EQ(as_string({buf.data(), 10}), contents_a.substr(150000, 10));

    moved = std::move(b.value());  // releases the window and descriptor of a
    EXPECT_EQ(count_mappings_of(path_a), 0);
    EXPECT_EQ(count_mappings_of(path_b), 1);
    EXPECT_EQ(count_open_fds(), fds_before + 1);
  }
  EXPECT_EQ(count_mappings_of(path_b), 0);
  EXPECT_EQ(count_open_fds(), fds_before);
}

// All threads read through one const object and so compete for its single window, which is
// replaced again and again while others copy from theirs. A window released during a copy would
// show as wrong bytes or a crash.
TEST(WindowedMmapFile, ConcurrentReadersOfOneObjectGetTheFileBytes) {
  TempDir dir;
  const std::uint64_t size = 1000000;
  const std::string contents = pattern_bytes(size);
  const std::string path = dir.write("data", contents);
  Result<WindowedMmapFile> opened = WindowedMmapFile::open_path(path, 65536);
  ASSERT_TRUE(opened.ok());
  const WindowedMmapFile& file = opened.value();

  constexpr int kThreads = 4;
  // One slot per thread, so the counters need no lock; the main thread reads them only after the
  // joins.
  std::array<int, kThreads> wrong{};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator with its own seed: the sequences differ but are the same
      // on each run, and no generator is shared.
      std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1);
      std::vector<std::uint8_t> buf;
      for (int i = 0; i < 400; ++i) {
        const std::uint64_t offset = rng() % size;
        // Between 1 and 100000 bytes, so some requests exceed the 65536-byte window and need a
        // larger one.
        buf.assign(1 + rng() % 100000, 0);
        const Result<std::uint64_t> got = file.read_at(offset, buf);
        // The type is spelled out because std::min needs both arguments to have the same type, and
        // size_t need not be the type behind uint64_t.
        const std::uint64_t expected = std::min<std::uint64_t>(buf.size(), size - offset);
        if (!got.ok() || got.value() != expected ||
            std::memcmp(buf.data(), contents.data() + offset, expected) != 0) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  // Must come before the counters are read and before `file`, `contents` and `wrong` go out of
  // scope, as the threads hold references to them.
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  }
  // After all replacements at most one window may remain; a higher count would mean that two
  // threads both mapped and one window was lost.
  EXPECT_LE(count_mappings_of(path), 1);
}

}  // namespace
}  // namespace quarnel
