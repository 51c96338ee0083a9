/*
 * Checks that the mapping, windowed and positioned-read sources return the same bytes and lengths
 * for the same file, and pins down the system calls behind them. The shared tests loop over
 * kinds(), which boxes each source as a ByteSource so that one test body serves all three. The
 * seam tests copy the real call table, replace entries with scripted or logging functions and put
 * it in place with sys::ScopedCalls. Those functions report through the globals g_seam and
 * g_windows, which the fixtures reset. The last tests compare open descriptors and mappings around
 * a source's life, so nothing else in the process may open files meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mmap/sys.h"
#include "source/byte_source.h"
#include "support/test_files.h"

namespace quarnel {
namespace {

using Opener = std::function<Result<std::unique_ptr<ByteSource>>(std::string_view)>;

// Turns a result holding a concrete source into one holding a ByteSource pointer, so that openers
// with different return types fit the one Opener signature. The source is moved to the heap, and
// an error passes through as it is.
template <class Source>
Result<std::unique_ptr<ByteSource>> boxed(Result<Source> r) {
  if (!r) {
    return std::move(r).error();
  }
  return std::unique_ptr<ByteSource>(std::make_unique<Source>(std::move(r).value()));
}

// One row of the table the shared tests run over. The two flags state what a test should expect
// where the sources differ, which keeps the test bodies free of checks on the name.
struct Kind {
  const char* name;
  Opener open;
  bool maps;   // holds a mapping
  bool whole;  // exposes its whole contents
};

// Built on the first call and kept for the whole run, so a pointer to an element stays valid, as
// the lookup in the failed-open test needs. The windowed source gets 65536-byte windows, smaller
// than the 200000-byte file used further down.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"MmapSource", [](std::string_view p) { return boxed(MmapSource::open(p)); }, true, true},
      {"WindowedMmapSource",
       [](std::string_view p) { return boxed(WindowedMmapSource::open(p, 65536)); }, true, false},
      {"PreadSource", [](std::string_view p) { return boxed(PreadSource::open(p)); }, false, false},
  };
  return all;
}

// Uses EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions
// returning void. A failed open is therefore recorded here and returned as null, and the caller
// must stop on null before using the source.
std::unique_ptr<ByteSource> open_ok(const Kind& kind, const std::string& path) {
  Result<std::unique_ptr<ByteSource>> r = kind.open(path);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The letters repeat every 26 bytes, so the text at an offset can be worked out by hand: byte 96
// is 'A' + 96 % 26 = 'A' + 18 = 'S', and the last four bytes of pattern(100) are "STUV".
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('A' + i % 26);
  }
  return s;
}

// Reads `size` bytes at `offset` and returns them as text; fails the test on an error.
std::string read_text(const ByteSource& source, std::uint64_t offset, std::size_t size) {
  std::string buf(size, '\0');
  Result<std::uint64_t> n =
      source.read_at(offset, {reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()});
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  // Cuts the buffer to the count reported, so a short read shows up as a shorter string and not as
  // trailing NUL bytes. After an error the result is empty.
  buf.resize(n.ok() ? n.value() : 0);
  return buf;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
  // Flushing before the check makes a failed write show here; until then the bytes may sit in the
  // stream's buffer. ASSERT leaves only this function, and the calling test runs on.
  ASSERT_TRUE(out.flush());
}

// Lists the process's descriptor numbers. Returning the numbers and not just a count lets a caller
// subtract an earlier set and find which descriptor is new.
std::set<int> open_fd_set() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which atoi would turn into descriptor 0.
    if (entry->d_name[0] != '.') {
      fds.insert(std::atoi(entry->d_name));
    }
  }
  // The listing itself holds a descriptor, which appears among the entries. Left in, it would look
  // like one that the source under test had opened. It has to be removed before closedir, since
  // dirfd needs an open stream.
  fds.erase(::dirfd(dir));
  ::closedir(dir);
  return fds;
}

TEST(Sources, EmptyFileOpensAsAnEmptySource) {
  quarnel::testing::TempDir dir;
  const std::string path = dir.write("empty", "");
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<ByteSource> source = open_ok(kind, path);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->len(), 0u);
    EXPECT_EQ(source->len(), 0u);
    EXPECT_EQ(read_text(*source, 0, 10), "");
    // An offset past the end is no error: the read succeeds with zero bytes, just as it does at
    // offset 0 of an empty file.
    EXPECT_EQ(read_text(*source, 7, 10), "");
    const auto slice = source->as_slice();
    // The whole mapping of an empty file is present, only empty.
    EXPECT_EQ(slice.has_value(), kind.whole);
    if (slice) {
      EXPECT_TRUE(slice->empty());
    }
  }
}

TEST(Sources, ReadAtCopiesWithinTheLengthOnly) {
  quarnel::testing::TempDir dir;
  const std::string contents = pattern(100);
  const std::string path = dir.write("data", contents);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<ByteSource> source = open_ok(kind, path);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->len(), 100u);
    EXPECT_NE(source->len(), 0u);
    EXPECT_EQ(read_text(*source, 0, 0), "");
    // The offsets step over the end one by one: exactly at it, just past it, and at the largest
    // value. With UINT64_MAX, a bounds check that added the size first would wrap round to 9 and
    // take the read for one inside the file.
    EXPECT_EQ(read_text(*source, 100, 10), "");
    EXPECT_EQ(read_text(*source, 105, 10), "");
    EXPECT_EQ(read_text(*source, UINT64_MAX, 10), "");
    // Only four of the ten bytes asked for exist from offset 96, so the read is cut to "STUV" and
    // still succeeds.
    EXPECT_EQ(read_text(*source, 96, 10), contents.substr(96));
    EXPECT_EQ(read_text(*source, 30, 7), contents.substr(30, 7));
    EXPECT_EQ(read_text(*source, 0, 1000), contents);

    // Only a source that exposes its whole contents may hand out a slice. The others must say they
    // have none, not return a part of the file.
    const auto slice = source->as_slice();
    if (kind.whole) {
      ASSERT_TRUE(slice.has_value());
      EXPECT_EQ(std::string(slice->begin(), slice->end()), contents);
    } else {
      EXPECT_FALSE(slice.has_value());
    }
  }
}

TEST(Sources, EverySourceKeepsTheSizeTakenAtOpenWhenTheFileGrows) {
  quarnel::testing::TempDir dir;
  const std::string contents = pattern(1000);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // Each kind gets a file of its own, because append leaves it 500 bytes longer and the next
    // kind must start from 1000 bytes again.
    const std::string path = dir.write(std::string("grows-") + kind.name, contents);
    std::unique_ptr<ByteSource> source = open_ok(kind, path);
    ASSERT_NE(source, nullptr);
    append(path, std::string(500, '!'));
    EXPECT_EQ(source->len(), 1000u);
    // Asks for more than the 1500 bytes now in the file. Getting exactly the first 1000 shows that
    // reads are bounded by the length taken at open and not by the file's present end.
    EXPECT_EQ(read_text(*source, 0, 2000), contents);
    EXPECT_EQ(read_text(*source, 1000, 10), "");
  }
}

TEST(PreadSource, ReadsFewerBytesWithoutErrorAfterTheFileShrinks) {
  quarnel::testing::TempDir dir;
  const std::string contents = pattern(1000);
  const std::string path = dir.write("shrinks", contents);
  Result<PreadSource> source = PreadSource::open(path);
  ASSERT_TRUE(source.ok());
  ASSERT_EQ(::truncate(path.c_str(), 600), 0);
  // The length stays at 1000 although the file now ends at 600, so the two reads below fall inside
  // the reported length and only the system can cut them short. The read at 550 gets the 50 bytes
  // up to 600, and the one at 700 gets none.
  EXPECT_EQ(source.value().len(), 1000u);
  EXPECT_EQ(read_text(source.value(), 550, 100), contents.substr(550, 50));
  EXPECT_EQ(read_text(source.value(), 700, 100), "");
}

// --- system-call seam -------------------------------------------------------

struct SeamLog {
  // Counts every call of the replaced open, including those made to fail.
  int opens = 0;
  int interrupt_opens = 0;  // fail this many opens with EINTR first
  // Starts at -1 because O_RDONLY is 0 on Linux, so a zero here would look like flags that had
  // really been passed. The same holds for madvise_advice, where 0 is MADV_NORMAL.
  int open_flags = -1;
  int preads = 0;
  bool interrupt_first_pread = false;
  // The most bytes one scripted read may return. The default leaves the count as asked.
  std::size_t pread_cap = SIZE_MAX;
  std::vector<std::pair<std::size_t, off_t>> pread_asks;
  int madvise_advice = -1;
  std::size_t madvise_length = 0;
};
// Global because the replacement functions have the system calls' own parameters, with no room for
// a pointer to the test's state.
SeamLog g_seam;

int counting_open(const char* path, int flags) {
  ++g_seam.opens;
  g_seam.open_flags = flags;
  // Counts down, so the first few opens fail and later ones reach the real call. The attempt was
  // already counted above, which lets a test tell retries from a single try.
  if (g_seam.interrupt_opens > 0) {
    --g_seam.interrupt_opens;
    errno = EINTR;
    return -1;
  }
  return sys::real().open(path, flags);
}

ssize_t scripted_pread(int fd, void* buf, std::size_t count, off_t offset) {
  ++g_seam.preads;
  // The counter was raised just before, so 1 means the first call since the log was reset. Later
  // calls go through even though the flag stays set.
  if (g_seam.interrupt_first_pread && g_seam.preads == 1) {
    errno = EINTR;
    return -1;
  }
  // Capping the count gives real short reads: the bytes are right, there are only fewer of them
  // than asked for.
  return sys::real().pread(fd, buf, std::min(count, g_seam.pread_cap), offset);
}

// Claims to have read everything asked for and touches nothing.
ssize_t pretending_pread(int, void*, std::size_t count, off_t offset) {
  g_seam.pread_asks.emplace_back(count, offset);
  return static_cast<ssize_t>(count);
}

int failing_fstat(int, struct stat*) {
  errno = EIO;
  return -1;
}

// Notes the request and then passes it on, so the source sees the system's true answer.
int recording_madvise(void* addr, std::size_t length, int advice) {
  g_seam.madvise_advice = advice;
  g_seam.madvise_length = length;
  return sys::real().madvise(addr, length, advice);
}

// Failure is reported as mmap does it, with MAP_FAILED, which is not a null pointer.
void* failing_mmap(void*, std::size_t, int, int, int, off_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}

// Starts from a copy of the real table and a cleared log. gtest builds a new fixture for each
// test, so no count carries over. A test changes entries of table_ first and then builds a
// ScopedCalls from it.
class SeamTest : public ::testing::Test {
 protected:
  SeamTest() : table_(sys::real()) { g_seam = SeamLog{}; }
  quarnel::testing::TempDir dir_;
  sys::Calls table_;
};

TEST_F(SeamTest, PreadSourceFailsAnInterruptedReadWithoutRetrying) {
  const std::string contents = pattern(100);
  const std::string path = dir_.write("data", contents);
  Result<PreadSource> source = PreadSource::open(path);
  ASSERT_TRUE(source.ok());
  g_seam.interrupt_first_pread = true;
  table_.pread = scripted_pread;
  sys::ScopedCalls scoped(table_);

  std::uint8_t buf[10];
  Result<std::uint64_t> r = source.value().read_at(0, buf);
  ASSERT_FALSE(r.ok());
  // EINTR must come back to the caller as an OS error after a single call. This differs from open,
  // which a later test expects to be repeated.
  EXPECT_EQ(r.error().kind(), IoErrorKind::Os);
  EXPECT_EQ(r.error().os_code(), EINTR);
  EXPECT_EQ(g_seam.preads, 1);
  // The source stays usable: the next read asks again.
  EXPECT_EQ(read_text(source.value(), 0, 10), contents.substr(0, 10));
}

TEST_F(SeamTest, PreadSourceLoopsOverPartialReads) {
  const std::string contents = pattern(100);
  const std::string path = dir_.write("data", contents);
  Result<PreadSource> source = PreadSource::open(path);
  ASSERT_TRUE(source.ok());
  g_seam.pread_cap = 3;
  table_.pread = scripted_pread;
  sys::ScopedCalls scoped(table_);
  EXPECT_EQ(read_text(source.value(), 5, 95), contents.substr(5));
  // 95 bytes at 3 per call take 31 full reads for 93 bytes and one more for the last 2, so 32. A
  // source that made a further call to look for the end of the file would give 33.
  EXPECT_EQ(g_seam.preads, 32);
}

TEST_F(SeamTest, PreadSourceAsksAtMostIntMaxBytesPerCall) {
  // 3 GiB is 3221225472 bytes, more than one call may ask for but less than two full calls, so
  // exactly two requests are expected.
  constexpr std::uint64_t kSize = 3ull << 30;
  const std::string path = dir_.sparse("big", kSize);
  Result<PreadSource> source = PreadSource::open(path);
  ASSERT_TRUE(source.ok());
  ASSERT_EQ(source.value().len(), kSize);
  // Address space for the buffer, never touched: the pread below only pretends.
  void* space = ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(space, MAP_FAILED);
  table_.pread = pretending_pread;
  {
    sys::ScopedCalls scoped(table_);
    Result<std::uint64_t> r = source.value().read_at(0, {static_cast<std::uint8_t*>(space), kSize});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), kSize);
  }
  ::munmap(space, kSize);
  // The first request is capped at 2147483647 bytes. The second starts at that offset and asks for
  // the remaining 3221225472 - 2147483647 = 1073741825.
  const std::vector<std::pair<std::size_t, off_t>> expected = {{2147483647u, 0},
                                                               {kSize - 2147483647u, 2147483647}};
  EXPECT_EQ(g_seam.pread_asks, expected);
}

TEST_F(SeamTest, PreadSourceRepeatsAnInterruptedOpenOnly) {
  const std::string path = dir_.write("data", "abc");
  table_.open = counting_open;
  sys::ScopedCalls scoped(table_);

  g_seam.interrupt_opens = 2;
  Result<PreadSource> source = PreadSource::open(path);
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  // Two interrupted attempts and the one that succeeds.
  EXPECT_EQ(g_seam.opens, 3);
  EXPECT_EQ(g_seam.open_flags, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  EXPECT_EQ(source.value().len(), 3u);

  // Clears the count for the second half. The interruptions are used up by now, so the missing
  // file's ENOENT comes from the real call and must not be retried.
  g_seam.opens = 0;
  Result<PreadSource> missing = PreadSource::open(dir_.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_code(), ENOENT);
  EXPECT_EQ(g_seam.opens, 1);
}

TEST_F(SeamTest, PreadSourceClosesTheDescriptorWhenFstatFails) {
  const std::string path = dir_.write("data", "abc");
  table_.fstat = failing_fstat;
  // Counted before the failing table is in place and again after it has gone. The open itself
  // succeeds, so a descriptor does exist when fstat fails and has to be closed on that path.
  const int fds_before = quarnel::testing::count_open_fds();
  {
    sys::ScopedCalls scoped(table_);
    Result<PreadSource> source = PreadSource::open(path);
    ASSERT_FALSE(source.ok());
    EXPECT_EQ(source.error().kind(), IoErrorKind::Os);
    EXPECT_EQ(source.error().os_code(), EIO);
  }
  EXPECT_EQ(quarnel::testing::count_open_fds(), fds_before);
}

TEST_F(SeamTest, MmapSourceAdvisesSequentialReadingOverTheWholeMapping) {
  const std::string path = dir_.write("data", pattern(5000));
  table_.madvise = recording_madvise;
  sys::ScopedCalls scoped(table_);
  Result<MmapSource> source = MmapSource::open(path);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(g_seam.madvise_advice, MADV_SEQUENTIAL);
  // The length is the file's own 5000 bytes, not rounded up to whole pages.
  EXPECT_EQ(g_seam.madvise_length, 5000u);
}

TEST_F(SeamTest, WindowedMmapSourcePassesOnAFailedMapping) {
  const std::string path = dir_.write("data", pattern(5000));
  Result<WindowedMmapSource> source = WindowedMmapSource::open(path, 65536);
  ASSERT_TRUE(source.ok());
  // Replaced only after a successful open, so the failure must come from the mapping that the read
  // asks for.
  table_.mmap = failing_mmap;
  sys::ScopedCalls scoped(table_);
  std::uint8_t buf[10];
  Result<std::uint64_t> r = source.value().read_at(0, buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().os_code(), ENOMEM);
}

// --- the windowed source's readers -----------------------------------------

// The windows mapped through the seam while a test watches, and the
// positioned reads made.
struct WindowLog {
  // One mapping as it was requested: where it landed, the file offset of its first byte, and its
  // length in bytes.
  struct Window {
    const std::uint8_t* addr;
    std::uint64_t offset;
    std::uint64_t len;
  };
  std::vector<Window> live;  // mapped and not yet unmapped, oldest first
  std::size_t mapped = 0;    // windows mapped in all
  std::size_t most_live = 0;
  int lone_unmaps = 0;   // windows unmapped with no newer one mapped
  int stray_unmaps = 0;  // unmaps of no live window, or of a newer one before an older
  int preads = 0;
  int refuse_mmap = 0;  // errno for every mapping, 0 to let them through
};
WindowLog g_windows;

void* logged_mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  // A refused mapping is not logged, so the counters cover only windows that really exist.
  if (g_windows.refuse_mmap != 0) {
    errno = g_windows.refuse_mmap;
    return MAP_FAILED;
  }
  void* got = sys::real().mmap(addr, length, prot, flags, fd, offset);
  if (got != MAP_FAILED) {
    g_windows.live.push_back(
        {static_cast<const std::uint8_t*>(got), static_cast<std::uint64_t>(offset), length});
    ++g_windows.mapped;
    g_windows.most_live = std::max(g_windows.most_live, g_windows.live.size());
  }
  return got;
}

int logged_munmap(void* addr, std::size_t length) {
  std::vector<WindowLog::Window>& live = g_windows.live;
  // Only the oldest live window, unmapped with its exact address and length, counts as proper.
  // This holds the reader to replacing a window in order: map the new one, then drop the old. The
  // real munmap below runs either way.
  if (live.empty() || live.front().addr != addr || live.front().len != length) {
    ++g_windows.stray_unmaps;
  } else {
    g_windows.lone_unmaps += live.size() == 1 ? 1 : 0;
    live.erase(live.begin());
  }
  return sys::real().munmap(addr, length);
}

ssize_t logged_pread(int fd, void* buf, std::size_t count, off_t offset) {
  ++g_windows.preads;
  return sys::real().pread(fd, buf, count, offset);
}

// Logs the mappings and reads of every test built on it. scope_ is declared after table_ because
// members are initialised in that order and scope_ is built from the table.
class WindowReaderTest : public ::testing::Test {
 protected:
  WindowReaderTest() : table_(make_table()), scope_(table_) { g_windows = WindowLog{}; }
  static sys::Calls make_table() {
    sys::Calls t = sys::real();
    t.mmap = logged_mmap;
    t.munmap = logged_munmap;
    t.pread = logged_pread;
    return t;
  }
  quarnel::testing::TempDir dir_;
  sys::Calls table_;
  sys::ScopedCalls scope_;
};

// A fixed seed gives the same bytes on every run. Unlike pattern, the text has no 26-byte period,
// so a view taken from a wrong offset cannot match just by being a multiple of 26 away.
std::string random_text(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng() & 0xFF);
  }
  return s;
}

// Random views through a reader of the windowed source, near targets and
// reading everything: each is lent out of a mapped window, one of the
// reader's own at a time, and each window is mapped by the windowed file's
// rule: from the view's start rounded down to 64 KiB, reaching
// max(window_bytes, view) bytes past the start of the view, cut at the end
// of the file; the next window is mapped before the last goes, and nothing
// is read with pread.
TEST_F(WindowReaderTest, ViewsComeFromOneWindowAtATimeMappedByTheWindowRule) {
  constexpr std::uint64_t kSize = 1'000'000;
  const std::string contents = random_text(kSize, 41);
  const std::string path = dir_.write("data", contents);
  struct Case {
    const char* name;
    std::uint64_t window_bytes;
    Reads reads;
  };
  // The sizes cover a window equal to the 64 KiB rounding step, one that is no multiple of it, one
  // beyond the 1000000-byte file, and one so large that adding it to an offset would overflow.
  const Case cases[] = {
      {"64 KiB, near targets", 65536, Reads::NearTargets},
      {"100000 bytes, near targets", 100000, Reads::NearTargets},
      {"64 KiB, everything", 65536, Reads::Everything},
      {"larger than the file, everything", std::uint64_t{1} << 22, Reads::Everything},
      {"the top of the range", UINT64_MAX, Reads::NearTargets},
  };
  // Declared outside the loop, so each case draws different views, yet a failure repeats on the
  // next run.
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<WindowedMmapSource> source = WindowedMmapSource::open(path, c.window_bytes);
    ASSERT_TRUE(source.ok()) << source.error().to_string();
    // Cleared after the open, so that what follows counts the reader's work alone.
    g_windows = WindowLog{};
    {
      const std::unique_ptr<ViewReader> reader = source.value().reader(ReadPlan{.reads = c.reads});
      for (int i = 0; i < 400; ++i) {
        // The first far in, so that a window as large as the file is replaced too.
        const std::uint64_t from = i == 0 ? 700000 : rng() % (kSize + 10);
        // About one view in four may be up to 300000 bytes long, well over a 64 KiB window; the
        // others are at most 5000. The needed part below is between 1 and the wanted size.
        const std::uint64_t want = 1 + (rng() % 4 == 0 ? rng() % 300000 : rng() % 5000);
        const std::uint64_t need = 1 + rng() % want;
        SCOPED_TRACE(::testing::Message()
                     << "view of " << want << " (" << need << " needed) at " << from);
        const std::size_t mapped_before = g_windows.mapped;
        Result<ByteSpan> got = reader->view(from, want, need);
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        // At or past the end there is nothing to lend, so the view is empty and must not cost a
        // mapping.
        if (from >= kSize) {
          EXPECT_TRUE(got.value().empty());
          EXPECT_EQ(g_windows.mapped, mapped_before);
          continue;
        }
        // What the file can still give: 5000 bytes wanted at 999000 leave 1000. The view may be
        // shorter than this, but not shorter than the needed part when that much exists.
        const std::uint64_t can = std::min(want, kSize - from);
        const ByteSpan view = got.value();
        ASSERT_GE(view.size(), std::min(need, can));
        ASSERT_LE(view.size(), can);
        ASSERT_EQ(std::string(view.begin(), view.end()), contents.substr(from, view.size()));
        ASSERT_EQ(g_windows.live.size(), 1u);
        const WindowLog::Window& window = g_windows.live.back();
        // Lent in place: the view lies in the reader's one window.
        ASSERT_GE(view.data(), window.addr);
        ASSERT_LE(view.data() + view.size(), window.addr + window.len);
        EXPECT_EQ(view.data() - window.addr, static_cast<std::ptrdiff_t>(from - window.offset));
        // The counter moved, so this view made the reader map a new window, and only then can the
        // window be compared with this view's offset and size.
        if (g_windows.mapped != mapped_before) {
          ASSERT_EQ(g_windows.mapped, mapped_before + 1);
          // For 5000 bytes at 700000 with 64 KiB windows, the start is 10 * 65536 = 655360, the
          // reach is 65536 and the end is 765536. The window is then 110176 bytes long, because
          // the rounding adds to it in front.
          const std::uint64_t start = from / 65536 * 65536;
          const std::uint64_t reach = std::max(c.window_bytes, can);
          // Compares with the bytes left before adding, since from + reach would wrap for a window
          // size of UINT64_MAX.
          const std::uint64_t to = reach > kSize - from ? kSize : from + reach;
          EXPECT_EQ(window.offset, start);
          EXPECT_EQ(window.len, to - start);
          EXPECT_EQ(view.size(), can) << "a fresh window holds the whole view";
        }
      }
      EXPECT_GT(g_windows.mapped, 1u);
      // Exactly two windows overlap during a replacement, and never more.
      EXPECT_EQ(g_windows.most_live, 2u);
      EXPECT_EQ(g_windows.lone_unmaps, 0) << "a window went before the next was mapped";
    }
    EXPECT_TRUE(g_windows.live.empty());
    EXPECT_EQ(g_windows.lone_unmaps, 1) << "the last window goes with the reader";
    EXPECT_EQ(g_windows.stray_unmaps, 0);
    EXPECT_EQ(g_windows.preads, 0);
  }
}

// A mapping the system refuses fails the view with its OS error; the window
// the reader had stays mapped and serves the views inside it.
TEST_F(WindowReaderTest, ARefusedMappingFailsTheViewAndKeepsTheWindow) {
  const std::string contents = random_text(500000, 43);
  const std::string path = dir_.write("data", contents);
  Result<WindowedMmapSource> source = WindowedMmapSource::open(path, 65536);
  ASSERT_TRUE(source.ok());
  // Both kinds of reader go through the same steps: a refusal with no window yet, a success, a
  // refusal with a window in hand, and a success again.
  for (const Reads reads : {Reads::NearTargets, Reads::Everything}) {
    g_windows = WindowLog{};
    {
      const std::unique_ptr<ViewReader> reader = source.value().reader(ReadPlan{.reads = reads});
      g_windows.refuse_mmap = ENOMEM;
      Result<ByteSpan> first = reader->view(1000, 10, 10);
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().kind(), IoErrorKind::Os);
      EXPECT_EQ(first.error().os_code(), ENOMEM);
      g_windows.refuse_mmap = 0;
      ASSERT_TRUE(reader->view(1000, 10, 10).ok());
      ASSERT_EQ(g_windows.live.size(), 1u);
      // A copy, because the log's entries change as windows come and go. This window covers bytes
      // 0 to 66536, so the view at 2000 lies inside it and the one at 300000 does not.
      const WindowLog::Window window = g_windows.live.back();

      g_windows.refuse_mmap = EAGAIN;
      Result<ByteSpan> far = reader->view(300000, 10, 10);
      ASSERT_FALSE(far.ok());
      EXPECT_EQ(far.error().os_code(), EAGAIN);
      Result<ByteSpan> near = reader->view(2000, 100, 100);
      ASSERT_TRUE(near.ok()) << near.error().to_string();
      EXPECT_EQ(std::string(near.value().begin(), near.value().end()), contents.substr(2000, 100));
      ASSERT_EQ(g_windows.live.size(), 1u);
      // The same address shows that the near view was served from the old window. With mappings
      // still refused, a new one could not have been made.
      EXPECT_EQ(g_windows.live.back().addr, window.addr);

      g_windows.refuse_mmap = 0;
      Result<ByteSpan> again = reader->view(300000, 10, 10);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(std::string(again.value().begin(), again.value().end()), contents.substr(300000, 10));
      ASSERT_EQ(g_windows.live.size(), 1u);
      // 300000 rounded down to 64 KiB is 4 * 65536 = 262144.
      EXPECT_EQ(g_windows.live.back().offset, 262144u);
    }
    EXPECT_TRUE(g_windows.live.empty());
    EXPECT_EQ(g_windows.stray_unmaps, 0);
    EXPECT_EQ(g_windows.preads, 0);
  }
}

// --- descriptors, paths and failures ----------------------------------------

// Every source's descriptor is close-on-exec, so that a child a host starts
// inherits none. It was opened without blocking (for FIFOs); a character
// device, which may honour that, reads with blocking again.
TEST(Sources, EveryDescriptorIsCloseOnExecAndADeviceReadsBlocking) {
  quarnel::testing::TempDir dir;
  const std::string path = dir.write("data", pattern(100));
  for (const Kind& kind : kinds()) {
    for (const std::string& file : {path, std::string("/dev/null")}) {
      SCOPED_TRACE(std::string(kind.name) + " " + file);
      // Taken just before the open, so that whatever is new afterwards belongs to this source.
      const std::set<int> before = open_fd_set();
      std::unique_ptr<ByteSource> source = open_ok(kind, file);
      ASSERT_NE(source, nullptr);
      std::vector<int> added;
      for (int fd : open_fd_set()) {
        if (before.count(fd) == 0) {
          added.push_back(fd);
        }
      }
      // A whole mapping of nothing (/dev/null seeks to 0) holds no descriptor.
      if (kind.whole && file != path) {
        EXPECT_TRUE(added.empty());
        continue;
      }
      ASSERT_EQ(added.size(), 1u);
      const int fd_flags = ::fcntl(added[0], F_GETFD);
      ASSERT_GE(fd_flags, 0);
      EXPECT_NE(fd_flags & FD_CLOEXEC, 0);
      const int status_flags = ::fcntl(added[0], F_GETFL);
      ASSERT_GE(status_flags, 0);
      EXPECT_EQ(status_flags & O_ACCMODE, O_RDONLY);
      // Only the device is checked for blocking mode; the state of the flag on a regular file is
      // left open.
      if (file != path) {
        EXPECT_EQ(status_flags & O_NONBLOCK, 0);
      }
    }
  }
}

TEST(Sources, FailedOpensReportTheSourcesOwnErrors) {
  quarnel::testing::TempDir dir;
  const std::string missing = dir.path() + "/missing";
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at "ab".
  // The NUL stands at index 2, the position named in the expected messages.
  const std::string with_nul("ab\0cd", 5);
  struct Case {
    const char* source;
    std::string path;
    IoErrorKind kind;
    int os_code;
    std::string message;
  };
  // The sources word and classify the same failure differently, and callers can see it. For a
  // missing file the whole mapping reports kind Other with its own message but keeps ENOENT as the
  // code, while the other two report a plain OS error with an empty message.
  const Case cases[] = {
      {"MmapSource", with_nul, IoErrorKind::InvalidInput, 0,
       "nul byte found in provided data at position: 2"},
      {"WindowedMmapSource", with_nul, IoErrorKind::InvalidInput, 0,
       "nul byte found in provided data at position: 2"},
      {"PreadSource", with_nul, IoErrorKind::InvalidInput, 0,
       "file name contained an unexpected NUL byte"},
      {"MmapSource", missing, IoErrorKind::Other, ENOENT, "failed to open or map file"},
      {"WindowedMmapSource", missing, IoErrorKind::Os, ENOENT, ""},
      {"PreadSource", missing, IoErrorKind::Os, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + (c.path == missing ? "missing" : "NUL"));
    const Kind* kind = nullptr;
    for (const Kind& k : kinds()) {
      // One side is made a std::string so that the text is compared and not the two pointers.
      if (c.source == std::string(k.name)) {
        kind = &k;
      }
    }
    ASSERT_NE(kind, nullptr);
    const int fds_before = quarnel::testing::count_open_fds();
    Result<std::unique_ptr<ByteSource>> r = kind->open(c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().os_code(), c.os_code);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(quarnel::testing::count_open_fds(), fds_before);
  }
}

TEST(Sources, PathBytesReachTheSystemUnchanged) {
  quarnel::testing::TempDir dir;
  // The bytes 0xff and 0xfe do not occur in valid UTF-8, so any decoding or clean-up of the path
  // would change the name and the open would miss the file.
  const std::string path = dir.write("\xff\xfe-not-utf8", "hello");
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    std::unique_ptr<ByteSource> source = open_ok(kind, path);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(read_text(*source, 0, 10), "hello");
  }
}

TEST(Sources, NothingOutlivesASource) {
  quarnel::testing::TempDir dir;
  const std::string empty = dir.write("empty", "");
  const std::string data = dir.write("data", pattern(200000));
  for (const Kind& kind : kinds()) {
    for (const std::string& path : {empty, data}) {
      SCOPED_TRACE(std::string(kind.name) + " " + path);
      const int fds_before = quarnel::testing::count_open_fds();
      {
        std::unique_ptr<ByteSource> source = open_ok(kind, path);
        ASSERT_NE(source, nullptr);
        // The read comes before the mapping count because the windowed source maps when it is
        // read. Offset 150000 is past the end of the empty file, hence the expected 0 bytes there.
        EXPECT_EQ(read_text(*source, 150000, 10).size(), path == data ? 10u : 0u);
        EXPECT_EQ(quarnel::testing::count_mappings_of(path) > 0, kind.maps && path == data);
        // A whole mapping of an empty file needs no descriptor.
        const int held = kind.whole && path == empty ? 0 : 1;
        EXPECT_EQ(quarnel::testing::count_open_fds(), fds_before + held);
      }
      // With the source gone, descriptors and mappings must both be back where they were, for the
      // empty file as well as the full one.
      EXPECT_EQ(quarnel::testing::count_open_fds(), fds_before);
      EXPECT_EQ(quarnel::testing::count_mappings_of(path), 0);
    }
  }
}

}  // namespace
}  // namespace quarnel
