// The handle road of the C interface, driven through the public header against
// the built shared library, as a host uses it.

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "support/fail_allocation.h"
#include "support/in_child.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::count_mappings_of;
using quarnel::testing::count_open_fds;
using quarnel::testing::in_child;
using quarnel::testing::TempDir;

using quarnel::testing::FailAllocation;

// ---------------------------------------------------------------------------
// Host-side helpers.

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The smallest value that a signed 64-bit integer cannot hold. It serves as a delimiter length
// beyond the supported range and as an oversized chunk size.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Lets unique_ptr free handles through the library. Locals are destroyed in reverse order, so a
// Handle declared after its TempDir drops its mapping before the directory object goes away.
struct HandleFree {
  void operator()(CEngineHandle* handle) const { mmap_engine_free(handle); }
};
using Handle = std::unique_ptr<CEngineHandle, HandleFree>;

// Returns an empty Handle when the open fails and leaves the error text in place, so callers check
// for nullptr before they use it.
Handle open_handle(const std::string& path) { return Handle(mmap_engine_open(path.c_str())); }

// A view of the same bytes, without a copy and without a length. Callers pass the size separately,
// and the string has to outlive the call that receives the pointer.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
using Refs = std::vector<std::pair<const std::uint8_t*, std::uint64_t>>;

// Fetches chunks 0 to count - 1 and checks that index `count` is past the end.
Refs fetch_all(const CEngineHandle* handle, std::uint64_t count) {
  // Uses EXPECT and not ASSERT because the function returns a value, and gtest's ASSERT macros
  // work only in functions returning void. A failed fetch therefore adds a zeroed entry and the
  // walk goes on.
  Refs refs;
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkRef chunk{};
    EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0) << "index " << i;
    EXPECT_EQ(mmap_engine_last_error(), nullptr) << "index " << i;
    refs.emplace_back(chunk.ptr, chunk.len);
  }
  // This last fetch fails on purpose and leaves its text on the calling thread. A test that checks
  // for an absent error after a scan has to do so before it calls fetch_all.
  ChunkRef past{};
  EXPECT_EQ(mmap_engine_get_chunk(handle, count, &past), -1);
  EXPECT_STREQ(mmap_engine_last_error(), "chunk index out of bounds");
  return refs;
}

// Chunks as offset ranges, measured from the first chunk's pointer (the start
// of the mapping).
Ranges ranges_of(const Refs& refs) {
  // `refs` has to start with chunk 0, since its pointer stands for file offset 0. An empty list is
  // fine: front() is reached only inside the loop.
  Ranges ranges;
  for (const auto& [ptr, len] : refs) {
    const auto start = static_cast<std::uint64_t>(ptr - refs.front().first);
    ranges.emplace_back(start, start + len);
  }
  return ranges;
}

// The chunks must lie back to back, be non-empty, spell out the file, and all
// but the last must end just after an occurrence of the delimiter (when there
// is one). With a self-overlapping delimiter that occurrence may begin in the
// chunk before.
void expect_tiles(const Refs& refs, std::string_view contents, std::string_view delimiter) {
  // Collects the chunks so far. Its size is the file offset where the current chunk ends, and at
  // the end it has to equal the whole file.
  std::string joined;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& [ptr, len] = refs[i];
    EXPECT_GT(len, 0u) << "chunk " << i;
    if (i > 0) {
      EXPECT_EQ(ptr, refs[i - 1].first + refs[i - 1].second) << "chunk " << i;
    }
    joined.append(reinterpret_cast<const char*>(ptr), len);
    if (i + 1 < refs.size() && !delimiter.empty()) {
      // Looks at the file up to the chunk's end, not at the chunk alone. With delimiter "aba",
      // "ababababab" in four partitions has targets 2, 5 and 7 and is cut at 5 and 7. The middle
      // chunk is "ba", and the delimiter that ends it began at 4, in the chunk before.
      const std::string_view before_end = contents.substr(0, std::min(joined.size(), contents.size()));
      EXPECT_TRUE(before_end.ends_with(delimiter))
          << "chunk " << i << " does not end after the delimiter";
    }
  }
  EXPECT_EQ(joined, contents);
}

enum class Scan { kChunks, kChunksEx, kChunksPattern, kPartition, kPartitionPattern };

const char* scan_name(Scan scan) {
  switch (scan) {
    case Scan::kChunks: return "scan_chunks";
    case Scan::kChunksEx: return "scan_chunks_ex";
    case Scan::kChunksPattern: return "scan_chunks_pattern";
    case Scan::kPartition: return "partition_records";
    case Scan::kPartitionPattern: return "partition_records_pattern";
  }
  return "?";
}

// Runs one of the five scans; the byte exports take the delimiter's first byte
// (scan_chunks always uses the newline).
std::uint64_t run_scan(CEngineHandle* handle, Scan scan, std::uint64_t n, std::string_view delimiter) {
  // `n` is a chunk size for the first three scans and a partition count for the last two. The
  // delimiter must not be empty, because the byte scans read its first element.
  switch (scan) {
    case Scan::kChunks: return mmap_engine_scan_chunks(handle, n);
    case Scan::kChunksEx: return mmap_engine_scan_chunks_ex(handle, n, bytes(delimiter)[0]);
    case Scan::kChunksPattern:
      return mmap_engine_scan_chunks_pattern(handle, n, bytes(delimiter), delimiter.size());
    case Scan::kPartition: return mmap_engine_partition_records(handle, n, bytes(delimiter)[0]);
    case Scan::kPartitionPattern:
      return mmap_engine_partition_records_pattern(handle, n, bytes(delimiter), delimiter.size());
  }
  return 0;
}

constexpr Scan kAllScans[] = {Scan::kChunks, Scan::kChunksEx, Scan::kChunksPattern, Scan::kPartition,
                              Scan::kPartitionPattern};

// ---------------------------------------------------------------------------
// Naive reference of the cuts, written for clarity, not speed.

std::uint64_t find_from(std::string_view data, std::uint64_t from, std::string_view delimiter) {
  // Returns the start of the first occurrence at or after `from`. kMax stands for none and cannot
  // be mistaken for an offset into data of any real size. An occurrence that began before `from`
  // is not seen, which is why a CRLF straddling a target is passed over.
  for (std::uint64_t p = from; p + delimiter.size() <= data.size(); ++p) {
    if (data.substr(p, delimiter.size()) == delimiter) {
      return p;
    }
  }
  return kMax;
}

// Each chunk aims at start + size and ends behind the first delimiter that begins there or later.
// For "aaaa\nbbbb\n" with size 4, the target 4 is the newline itself, giving [0, 5) and [5, 10).
// With size 5 the newline at 4 lies before the target, so the chunk runs to the next one and
// covers [0, 10).
Ranges reference_chunks(std::string_view data, std::uint64_t chunk_size, std::string_view delimiter) {
  Ranges ranges;
  const std::uint64_t length = data.size();
  // A size of 0 counts as 1. Each target then lies beyond its start, so the loop moves forward in
  // every round.
  const std::uint64_t s = chunk_size == 0 ? 1 : chunk_size;
  for (std::uint64_t start = 0; start < length;) {
    // Saturates where start + s would wrap around. With a size near 2^64 a wrapped target could
    // land inside the file and yield a cut that should not exist.
    const std::uint64_t target = start > kMax - s ? kMax : start + s;
    std::uint64_t end = length;
    if (target < length) {
      const std::uint64_t p = find_from(data, target, delimiter);
      if (p != kMax) {
        end = p + delimiter.size();
      }
    }
    ranges.emplace_back(start, end);
    start = end;
  }
  return ranges;
}

// Places count - 1 evenly spaced targets and moves each to the end of a record. For "aaaa\nbbbb\n"
// and three partitions the targets are 3 and 6, which move to 5 and 10, so two ranges come out:
// [0, 5) and [5, 10).
Ranges reference_partitions(std::string_view data, std::uint64_t requested, std::string_view delimiter) {
  const std::uint64_t length = data.size();
  if (length == 0 || requested == 0) {
    return {};
  }
  // There cannot be more non-empty ranges than bytes, so a request for 100 partitions of a 10-byte
  // file is treated as one for 10.
  const std::uint64_t count = std::min(requested, length);
  std::vector<std::uint64_t> boundaries;
  std::uint64_t prev = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    // length * j can exceed 64 bits, so the product is formed in 128 bits before the division. The
    // __extension__ keyword keeps pedantic builds from warning about the non-standard type.
    __extension__ typedef unsigned __int128 u128;
    const auto t = static_cast<std::uint64_t>(static_cast<u128>(length) * j / count);
    // A long record may have carried the last boundary past this target. Such a target adds
    // nothing, which is how fewer ranges than requested arise.
    if (t <= prev) {
      continue;
    }
    std::uint64_t boundary = t;
    const std::uint64_t m = delimiter.size();
    // A target that already stands right behind a delimiter stays where it is. Two partitions of
    // "aaaa\nbbbb\n" aim at 5, and since byte 4 is the newline the cut is at 5, not at the next
    // record end. The test t >= m keeps t - m from wrapping below zero.
    if (!(t >= m && data.substr(t - m, m) == delimiter)) {
      const std::uint64_t p = find_from(data, t, delimiter);
      // With no delimiter from the target on, the rest of the data belongs to the current range
      // and no later target is tried.
      if (p == kMax) {
        boundaries.push_back(length);
        break;
      }
      boundary = p + m;
    }
    boundaries.push_back(boundary);
    prev = boundary;
  }
  Ranges ranges;
  std::uint64_t start = 0;
  // Turns boundaries into ranges. A boundary equal to the start would give an empty range and is
  // dropped; the bytes behind the last boundary, if there are any, form the final range.
  for (const std::uint64_t b : boundaries) {
    if (b > start) {
      ranges.emplace_back(start, b);
    }
    start = b;
  }
  if (start < length) {
    ranges.emplace_back(start, length);
  }
  return ranges;
}

// Picks the delimiter the same way run_scan does: the newline for scan_chunks whatever was passed,
// the first byte for the byte scans, the whole string for the pattern scans. The two have to
// change together, or the comparison would set different cuts against each other.
Ranges reference(Scan scan, std::string_view data, std::uint64_t n, std::string_view delimiter) {
  switch (scan) {
    case Scan::kChunks: return reference_chunks(data, n, "\n");
    case Scan::kChunksEx: return reference_chunks(data, n, delimiter.substr(0, 1));
    case Scan::kChunksPattern: return reference_chunks(data, n, delimiter);
    case Scan::kPartition: return reference_partitions(data, n, delimiter.substr(0, 1));
    case Scan::kPartitionPattern: return reference_partitions(data, n, delimiter);
  }
  return {};
}

// Records differ in length through i % 7 trailing dots, so cuts do not fall at regular distances.
// Record 8, for instance, is "record 8." and a newline. The text ends with a newline, so `count`
// is also the number of records.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "record " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '.') + "\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Constants.

TEST(Constants, VersionAndCapabilitiesNeverChangeAndLeaveTheErrorText) {
  // 65541 is 0x10005, the value the C host compares against.
  EXPECT_EQ(mmap_engine_abi_version(), 65541u);
  EXPECT_EQ(mmap_engine_capabilities(), 255u);

  ASSERT_EQ(mmap_engine_open(nullptr), nullptr);
  const char* text = mmap_engine_last_error();
  EXPECT_EQ(mmap_engine_abi_version(), 65541u);
  EXPECT_EQ(mmap_engine_capabilities(), 255u);
  // EXPECT_EQ on two char pointers compares addresses, so this proves that the very same buffer is
  // still current. EXPECT_STREQ then compares its content.
  EXPECT_EQ(mmap_engine_last_error(), text);
  EXPECT_STREQ(mmap_engine_last_error(), "path is null");

  TempDir dir;
  Handle handle = open_handle(dir.write("f.txt", "a\nb\n"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(mmap_engine_abi_version(), 65541u);
  EXPECT_EQ(mmap_engine_capabilities(), 255u);
  EXPECT_EQ(mmap_engine_last_error(), nullptr);

  std::uint32_t version = 0;
  std::uint32_t capabilities = 0;
  // Asked again on a fresh thread, which has no earlier call behind it, to show that the values do
  // not depend on per-thread state. The join comes before the variables are read.
  std::thread([&] {
    version = mmap_engine_abi_version();
    capabilities = mmap_engine_capabilities();
  }).join();
  EXPECT_EQ(version, 65541u);
  EXPECT_EQ(capabilities, 255u);
}

// ---------------------------------------------------------------------------
// Opening.

TEST(Open, NullPathIsRefused) {
  EXPECT_EQ(mmap_engine_open(nullptr), nullptr);
  EXPECT_STREQ(mmap_engine_last_error(), "path is null");
}

// Descriptors are counted around each failing open. A directory can be opened read-only on Linux,
// so a refusal that follows such an open has to close the descriptor again, and a leak would show
// in the count.
TEST(Open, UnopenablePathsFailWithoutLeakingDescriptors) {
  TempDir dir;
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing file", dir.path() + "/missing.csv"},
      {"empty path", ""},
      {"directory", dir.path()},
      {"file inside a missing directory", dir.path() + "/nowhere/x.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = count_open_fds();
    EXPECT_EQ(mmap_engine_open(c.path.c_str()), nullptr);
    EXPECT_STREQ(mmap_engine_last_error(), "failed to open or map file");
    EXPECT_EQ(count_open_fds(), fds);
  }
}

// Uses the raw pointer so that the free happens at a known point between the counts. At least one
// mapping must exist before it, otherwise the zero afterwards would prove nothing.
TEST(Open, FreeReleasesDescriptorAndMapping) {
  TempDir dir;
  const std::string path = dir.write("data.csv", numbered_lines(50));
  const int fds = count_open_fds();
  CEngineHandle* handle = mmap_engine_open(path.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(mmap_engine_last_error(), nullptr);
  EXPECT_GE(count_mappings_of(path), 1);
  mmap_engine_free(handle);
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_EQ(count_mappings_of(path), 0);
}

// A host that starts a program while it holds a handle must not hand the
// program the handle's descriptor: the child lists its descriptors after
// exec, and the file must not be among them.
TEST(Open, DescriptorIsNotInheritedAcrossExec) {
  TempDir dir;
  const std::string path = dir.write("held.csv", numbered_lines(20));
  Handle handle = open_handle(path);
  ASSERT_NE(handle, nullptr);
  ASSERT_GE(count_open_fds(), 1);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Flushed before the fork, so the child does not inherit a copy of output still waiting in the
  // stdio buffer.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/bin/ls", "ls", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  // Reads until end of file, which arrives once every write end is closed, the parent's own
  // included. The pipe is drained before waitpid: a child blocked on a full pipe would not exit,
  // and both sides would wait for each other.
  for (ssize_t n = 0; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    listing.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // The child exits with 127 if the exec itself fails, so a missing program is reported as such
  // and not taken for an empty listing.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ls failed:\n" << listing;
  // Shows that the listing does contain descriptors and their targets. Without this, the absence
  // of the path below could just mean that nothing was listed.
  EXPECT_NE(listing.find("pipe:["), std::string::npos) << listing;  // its standard output
  EXPECT_EQ(listing.find(path), std::string::npos) << "the child inherited the handle's file:\n"
                                                   << listing;
}

// The null free must leave the failure recorded before it: same address, same text. A cleanup path
// can therefore free an empty handle without losing the error it is about to report.
TEST(Open, FreeOfNullDoesNothing) {
  ASSERT_EQ(mmap_engine_open(nullptr), nullptr);
  const char* text = mmap_engine_last_error();
  mmap_engine_free(nullptr);
  EXPECT_EQ(mmap_engine_last_error(), text);
  EXPECT_STREQ(text, "path is null");
}

// mmap refuses a length of 0, so an empty file needs a handle with no mapping behind it. Both
// counts are taken while the handle is alive, and freeing it must not close a descriptor that it
// does not own.
TEST(Open, EmptyFileGivesAHandleThatHoldsNoDescriptor) {
  TempDir dir;
  const std::string path = dir.write("empty.csv", "");
  const int fds = count_open_fds();
  Handle handle = open_handle(path);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(mmap_engine_last_error(), nullptr);
  EXPECT_EQ(count_open_fds(), fds);
  EXPECT_EQ(count_mappings_of(path), 0);
  handle.reset();
  EXPECT_EQ(count_open_fds(), fds);
}

// The byte 0xE9 alone is not valid UTF-8. A second file carries the name that replacing it with
// U+FFFD would give, so a library that converted the path would open a file successfully, but the
// wrong one. The content check tells the two apart; the kMax piece size fetches the whole file as
// one chunk.
TEST(Open, PathBytesThatAreNotUtf8NameThatVeryFile) {
  TempDir dir;
  const std::string latin1 = dir.write("caf\xe9.csv", "latin-1 name\n");
  // The name that a lossy conversion of the path would produce.
  dir.write("caf\xef\xbf\xbd.csv", "replacement name\n");

  Handle handle = open_handle(latin1);
  ASSERT_NE(handle, nullptr) << mmap_engine_last_error();
  ASSERT_EQ(mmap_engine_scan_fixed(handle.get(), kMax), 1u);
  ChunkRef chunk{};
  ASSERT_EQ(mmap_engine_get_chunk(handle.get(), 0, &chunk), 0);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(chunk.ptr), chunk.len), "latin-1 name\n");
}

// An empty file is a success with 0 chunks for each scan here, a partition count of 0 included,
// although the same count is refused for a file with bytes. The return value alone cannot tell the
// two apart; the absent error text does.
TEST(Open, EveryScanOfAnEmptyFileYieldsNothingWithoutText) {
  TempDir dir;
  Handle handle = open_handle(dir.write("empty.csv", ""));
  ASSERT_NE(handle, nullptr);
  const struct {
    const char* name;
    std::uint64_t (*scan)(CEngineHandle*);
  } cases[] = {
      {"scan_fixed 10", [](CEngineHandle* h) { return mmap_engine_scan_fixed(h, 10); }},
      {"scan_fixed 0", [](CEngineHandle* h) { return mmap_engine_scan_fixed(h, 0); }},
      {"scan_chunks", [](CEngineHandle* h) { return mmap_engine_scan_chunks(h, 1); }},
      {"scan_chunks_ex", [](CEngineHandle* h) { return mmap_engine_scan_chunks_ex(h, 0, 0); }},
      {"scan_chunks_pattern",
       [](CEngineHandle* h) { return mmap_engine_scan_chunks_pattern(h, 4, bytes("\r\n"), 2); }},
      {"partition_records", [](CEngineHandle* h) { return mmap_engine_partition_records(h, 4, '\n'); }},
      {"partition_records of 0",
       [](CEngineHandle* h) { return mmap_engine_partition_records(h, 0, '\n'); }},
      {"partition_records_pattern",
       [](CEngineHandle* h) { return mmap_engine_partition_records_pattern(h, 4, bytes("\r\n"), 2); }},
      {"partition_records_pattern of 0",
       [](CEngineHandle* h) { return mmap_engine_partition_records_pattern(h, 0, bytes("\r\n"), 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mmap_engine_open(nullptr), nullptr);  // leaves a text that the scan must clear
    EXPECT_EQ(c.scan(handle.get()), 0u);
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    ChunkRef chunk{};
    EXPECT_EQ(mmap_engine_get_chunk(handle.get(), 0, &chunk), -1);
    EXPECT_STREQ(mmap_engine_last_error(), "chunk index out of bounds");
  }
}

// ---------------------------------------------------------------------------
// Fixed-size pieces and fetching.

TEST(ScanFixed, PiecesFollowTheChunkSize) {
  // Pieces start at multiples of the size and the last one takes what is left: ten bytes in pieces
  // of 4 give [0, 4), [4, 8) and [8, 10). Sizes up to 2^64 - 1 have to give a single piece, which
  // a rounding-up sum that wraps around would miss.
  TempDir dir;
  const std::string contents = "0123456789";
  Handle handle = open_handle(dir.write("ten.bin", contents));
  ASSERT_NE(handle, nullptr);
  Ranges ones;
  for (std::uint64_t i = 0; i < 10; ++i) {
    ones.emplace_back(i, i + 1);
  }
  const struct {
    const char* name;
    std::uint64_t chunk_size;
    Ranges pieces;
  } cases[] = {
      {"4", 4, {{0, 4}, {4, 8}, {8, 10}}},
      {"0 counts as 1", 0, ones},
      {"1", 1, ones},
      {"3", 3, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {"5 divides the length", 5, {{0, 5}, {5, 10}}},
      {"9", 9, {{0, 9}, {9, 10}}},
      {"the length", 10, {{0, 10}}},
      {"100", 100, {{0, 10}}},
      {"2^63", kTwoTo63, {{0, 10}}},
      {"2^64 - 1", kMax, {{0, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mmap_engine_scan_fixed(handle.get(), c.chunk_size), c.pieces.size());
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    const Refs refs = fetch_all(handle.get(), c.pieces.size());
    EXPECT_EQ(ranges_of(refs), c.pieces);
    // The empty delimiter switches off the record-end check, as fixed pieces may end anywhere.
    expect_tiles(refs, contents, "");
    ChunkRef chunk{};
    // The largest index catches a bounds test that first adds to the index or multiplies it by the
    // piece size, since either could wrap back into the table.
    EXPECT_EQ(mmap_engine_get_chunk(handle.get(), kMax, &chunk), -1);
    EXPECT_STREQ(mmap_engine_last_error(), "chunk index out of bounds");
  }
}

TEST(ScanFixed, NullHandleIsRefused) {
  EXPECT_EQ(mmap_engine_scan_fixed(nullptr, 4), 0u);
  EXPECT_STREQ(mmap_engine_last_error(), "handle is null");
}

TEST(GetChunk, FreshHandleHasNoChunks) {
  TempDir dir;
  Handle handle = open_handle(dir.write("f.csv", "a\nb\n"));
  ASSERT_NE(handle, nullptr);
  ChunkRef chunk{};
  EXPECT_EQ(mmap_engine_get_chunk(handle.get(), 0, &chunk), -1);
  EXPECT_STREQ(mmap_engine_last_error(), "chunk index out of bounds");
}

// Pins the order handle, out_chunk, index, by combining invalid arguments and expecting the text
// of the first one. With no table even index 0 is past the end, so there the plain "null
// out_chunk" case also shows that the pointer is checked before the index.
TEST(GetChunk, ChecksRunInOrderAndLeaveTheRecordUntouched) {
  TempDir dir;
  Handle handle = open_handle(dir.write("f.csv", "aaaa\nbbbb\n"));
  ASSERT_NE(handle, nullptr);

  const struct {
    const char* name;
    std::uint64_t (*set_table)(CEngineHandle*);  // count of the table it leaves
  } tables[] = {
      {"no table", [](CEngineHandle*) -> std::uint64_t { return 0; }},
      {"fixed table", [](CEngineHandle* h) { return mmap_engine_scan_fixed(h, 4); }},
      {"range table", [](CEngineHandle* h) { return mmap_engine_scan_chunks(h, 1); }},
  };
  struct Case {
    const char* name;
    bool null_handle;
    bool null_out;
    bool index_past_end;  // `count`, else 0
    const char* text;
  };
  const Case cases[] = {
      {"null handle", true, false, false, "handle is null"},
      {"null handle wins over everything", true, true, true, "handle is null"},
      {"null out_chunk", false, true, false, "out_chunk is null"},
      {"null out_chunk wins over a bad index", false, true, true, "out_chunk is null"},
      {"index past the end", false, false, true, "chunk index out of bounds"},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    const std::uint64_t count = t.set_table(handle.get());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::uint8_t marker = 0;
      // Recognisable values, so that any write to the record on a failing call shows up in the two
      // checks at the end of the loop.
      ChunkRef chunk{&marker, 77};
      const std::int32_t status =
          mmap_engine_get_chunk(c.null_handle ? nullptr : handle.get(), c.index_past_end ? count : 0,
                                c.null_out ? nullptr : &chunk);
      EXPECT_EQ(status, -1);
      EXPECT_STREQ(mmap_engine_last_error(), c.text);
      EXPECT_EQ(chunk.ptr, &marker);
      EXPECT_EQ(chunk.len, 77u);
    }
  }
}

// Alternates fixed tables with range tables on one handle, so each scan meets a table of the other
// sort and nothing of it may remain. In the last step size 0 counts as 1, the search for "b\n"
// from offset 1 finds it at 8, and one chunk covers all 10 bytes.
TEST(GetChunk, EveryScanReplacesTheTableWhateverItHeld) {
  TempDir dir;
  const std::string contents = "aaaa\nbbbb\n";
  Handle handle = open_handle(dir.write("f.csv", contents));
  ASSERT_NE(handle, nullptr);
  CEngineHandle* h = handle.get();

  ASSERT_EQ(mmap_engine_scan_chunks(h, 1), 2u);
  EXPECT_EQ(ranges_of(fetch_all(h, 2)), (Ranges{{0, 5}, {5, 10}}));
  ASSERT_EQ(mmap_engine_scan_fixed(h, 4), 3u);
  EXPECT_EQ(ranges_of(fetch_all(h, 3)), (Ranges{{0, 4}, {4, 8}, {8, 10}}));
  ASSERT_EQ(mmap_engine_partition_records(h, 1, '\n'), 1u);
  EXPECT_EQ(ranges_of(fetch_all(h, 1)), (Ranges{{0, 10}}));
  ASSERT_EQ(mmap_engine_scan_fixed(h, 3), 4u);
  EXPECT_EQ(ranges_of(fetch_all(h, 4)), (Ranges{{0, 3}, {3, 6}, {6, 9}, {9, 10}}));
  ASSERT_EQ(mmap_engine_scan_chunks_pattern(h, 0, bytes("b\n"), 2), 1u);
  EXPECT_EQ(ranges_of(fetch_all(h, 1)), (Ranges{{0, 10}}));
}

// ---------------------------------------------------------------------------
// The five scans: argument checks.

TEST(ScanArguments, NullHandleIsReportedFirstByEveryScan) {
  // Every other argument is invalid too.
  for (Scan scan : kAllScans) {
    SCOPED_TRACE(scan_name(scan));
    // Starts at 1 so that the check for 0 depends on the scan having returned it.
    std::uint64_t result = 1;
    switch (scan) {
      case Scan::kChunks: result = mmap_engine_scan_chunks(nullptr, 0); break;
      case Scan::kChunksEx: result = mmap_engine_scan_chunks_ex(nullptr, 0, '\n'); break;
      case Scan::kChunksPattern: result = mmap_engine_scan_chunks_pattern(nullptr, 0, nullptr, 0); break;
      case Scan::kPartition: result = mmap_engine_partition_records(nullptr, 0, '\n'); break;
      case Scan::kPartitionPattern:
        result = mmap_engine_partition_records_pattern(nullptr, 0, nullptr, 0);
        break;
    }
    EXPECT_EQ(result, 0u);
    EXPECT_STREQ(mmap_engine_last_error(), "handle is null");
  }
}

// Failing checks of the byte-string scans, on a handle whose table must survive.
TEST(ScanArguments, PatternChecksRunInOrderAndKeepThePreviousTable) {
  // Runs through the order of checks: handle, zero length, null delimiter, length range, and last
  // the partition count, which matters only for a file with bytes. Each case that combines faults
  // expects the text of the earliest one. Lengths of 2^63 and more come with a two-byte buffer, so
  // they have to be refused before any byte is read through them.
  TempDir dir;
  Handle full = open_handle(dir.write("crlf.csv", "ab\r\ncd\r\nef"));
  Handle empty = open_handle(dir.write("empty.csv", ""));
  ASSERT_NE(full, nullptr);
  ASSERT_NE(empty, nullptr);
  // The byte scan takes its delimiter as *c.delimiter, so its cases pass crlf + 1, which points at
  // the newline.
  const std::uint8_t crlf[2] = {'\r', '\n'};

  enum class On { kNull, kFull, kEmpty };
  struct Case {
    const char* name;
    Scan scan;
    On on;
    std::uint64_t n;
    const std::uint8_t* delimiter;
    std::uint64_t delimiter_len;
    const char* text;  // nullptr: success with 0 chunks
  };
  const Case cases[] = {
      {"null handle, null delimiter, length 0", Scan::kChunksPattern, On::kNull, 1, nullptr, 0,
       "handle is null"},
      {"null handle, length 2^63", Scan::kChunksPattern, On::kNull, 1, crlf, kTwoTo63, "handle is null"},
      {"length 0 before the null delimiter", Scan::kChunksPattern, On::kFull, 1, nullptr, 0,
       "delimiter_len must be > 0"},
      {"length 0", Scan::kChunksPattern, On::kFull, 1, crlf, 0, "delimiter_len must be > 0"},
      {"null delimiter of length 3", Scan::kChunksPattern, On::kFull, 1, nullptr, 3,
       "delimiter is null"},
      {"null delimiter before the range", Scan::kChunksPattern, On::kFull, 1, nullptr, kTwoTo63,
       "delimiter is null"},
      {"length 2^63", Scan::kChunksPattern, On::kFull, 1, crlf, kTwoTo63,
       "delimiter_len exceeds supported range"},
      {"length 2^64 - 1", Scan::kChunksPattern, On::kFull, 1, crlf, kMax,
       "delimiter_len exceeds supported range"},
      {"empty file, length 0", Scan::kChunksPattern, On::kEmpty, 1, crlf, 0,
       "delimiter_len must be > 0"},
      {"empty file, null delimiter", Scan::kChunksPattern, On::kEmpty, 1, nullptr, 2,
       "delimiter is null"},
      {"empty file, length 2^63", Scan::kChunksPattern, On::kEmpty, 1, crlf, kTwoTo63,
       "delimiter_len exceeds supported range"},
      {"empty file, valid delimiter", Scan::kChunksPattern, On::kEmpty, 1, crlf, 2, nullptr},

      {"null handle, nothing valid", Scan::kPartitionPattern, On::kNull, 0, nullptr, 0,
       "handle is null"},
      {"length 0 before the null delimiter", Scan::kPartitionPattern, On::kFull, 2, nullptr, 0,
       "delimiter_len must be > 0"},
      {"length 0 before the partition count", Scan::kPartitionPattern, On::kFull, 0, crlf, 0,
       "delimiter_len must be > 0"},
      {"null delimiter of length 3", Scan::kPartitionPattern, On::kFull, 2, nullptr, 3,
       "delimiter is null"},
      {"null delimiter before the range", Scan::kPartitionPattern, On::kFull, 2, nullptr, kTwoTo63,
       "delimiter is null"},
      {"length 2^63", Scan::kPartitionPattern, On::kFull, 2, crlf, kTwoTo63,
       "delimiter_len exceeds supported range"},
      {"length 2^63 before the partition count", Scan::kPartitionPattern, On::kFull, 0, crlf, kTwoTo63,
       "delimiter_len exceeds supported range"},
      {"partition count 0", Scan::kPartitionPattern, On::kFull, 0, crlf, 2,
       "requested_partitions must be > 0"},
      {"empty file, length 0", Scan::kPartitionPattern, On::kEmpty, 2, nullptr, 0,
       "delimiter_len must be > 0"},
      {"empty file, length 0, count 0", Scan::kPartitionPattern, On::kEmpty, 0, crlf, 0,
       "delimiter_len must be > 0"},
      {"empty file, null delimiter", Scan::kPartitionPattern, On::kEmpty, 2, nullptr, 2,
       "delimiter is null"},
      {"empty file, partition count 0", Scan::kPartitionPattern, On::kEmpty, 0, crlf, 2, nullptr},
      {"empty file, valid arguments", Scan::kPartitionPattern, On::kEmpty, 3, crlf, 2, nullptr},

      {"partition count 0", Scan::kPartition, On::kFull, 0, crlf + 1, 1,
       "requested_partitions must be > 0"},
      {"empty file, partition count 0", Scan::kPartition, On::kEmpty, 0, crlf + 1, 1, nullptr},
  };

  // The table that failing calls must leave in place.
  ASSERT_EQ(mmap_engine_scan_chunks_pattern(full.get(), 0, crlf, 2), 3u);
  // Keeps pointers as well as lengths. The comparison after each case therefore demands the same
  // addresses, not just an equal cut.
  const Refs before = fetch_all(full.get(), 3);
  EXPECT_EQ(ranges_of(before), (Ranges{{0, 4}, {4, 8}, {8, 10}}));

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scan_name(c.scan)) + ": " + c.name);
    CEngineHandle* handle = c.on == On::kNull ? nullptr : c.on == On::kFull ? full.get() : empty.get();
    std::uint64_t result = 1;
    switch (c.scan) {
      case Scan::kChunksPattern:
        result = mmap_engine_scan_chunks_pattern(handle, c.n, c.delimiter, c.delimiter_len);
        break;
      case Scan::kPartitionPattern:
        result = mmap_engine_partition_records_pattern(handle, c.n, c.delimiter, c.delimiter_len);
        break;
      case Scan::kPartition: result = mmap_engine_partition_records(handle, c.n, *c.delimiter); break;
      // FAIL is fatal and returns from the test, so a new case with a scan that this switch does
      // not handle cannot pass unnoticed.
      default: FAIL() << "no such case";
    }
    EXPECT_EQ(result, 0u);
    if (c.text == nullptr) {
      EXPECT_EQ(mmap_engine_last_error(), nullptr);
    } else {
      EXPECT_STREQ(mmap_engine_last_error(), c.text);
    }
    // Follows the checks on the error text because fetch_all leaves a text of its own. It also
    // runs after the successful scans of the empty file, which must not touch the other handle's
    // table.
    EXPECT_EQ(fetch_all(full.get(), 3), before);
  }
}

// ---------------------------------------------------------------------------
// The five scans: results.

TEST(Scans, SmallFilesCutAsDescribed) {
  const std::string lines = "aaaa\nbbbb\n";
  const std::string crlf = "ab\r\ncd\r\nef";
  // One newline at offset 0 and 40 other bytes. The first search starts at offset 1, so the
  // newline is passed over and the file stays one chunk of 41 bytes.
  std::string lone_newline(41, 'x');
  lone_newline[0] = '\n';
  // The explicit length is needed, as a string built from the bare literal would end at its first
  // zero byte.
  const std::string nul_records("ab\0cd\0ef", 8);
  struct Case {
    const char* name;
    std::string contents;
    Scan scan;
    std::uint64_t n;
    std::string delimiter;
    Ranges expected;
  };
  // Expected cuts are written out by hand, so they do not depend on the naive reference. In
  // "ab\r\ncd\r\nef" with size 3 the target is the \n of the first CRLF; the search misses the \r
  // before it, finds the pair at 6 and cuts at 8. Byte 255 is written in octal in one literal
  // because a hex escape would take the following b as another digit.
  const Case cases[] = {
      {"newline on the target", lines, Scan::kChunksEx, 4, "\n", {{0, 5}, {5, 10}}},
      {"newline before the target is passed over", lines, Scan::kChunksEx, 5, "\n", {{0, 10}}},
      {"size 0 counts as 1", lines, Scan::kChunksEx, 0, "\n", {{0, 5}, {5, 10}}},
      {"size 1", lines, Scan::kChunksEx, 1, "\n", {{0, 5}, {5, 10}}},
      {"size beyond the file", lines, Scan::kChunksEx, 20, "\n", {{0, 10}}},
      {"size 2^64 - 2", lines, Scan::kChunksEx, kMax - 1, "\n", {{0, 10}}},
      {"size 2^64 - 1", lines, Scan::kChunksEx, kMax, "\n", {{0, 10}}},
      {"no newline at all", "abcdefghij", Scan::kChunksEx, 3, "\n", {{0, 10}}},
      {"no final newline", "aaaa\nbbbb", Scan::kChunks, 2, "\n", {{0, 5}, {5, 9}}},
      {"only newline at 0", lone_newline, Scan::kChunks, 1, "\n", {{0, 41}}},
      {"byte 0 delimits chunks",
       nul_records,
       Scan::kChunksEx,
       1,
       std::string(1, '\0'),
       {{0, 3}, {3, 6}, {6, 8}}},
      {"byte 0 is no newline", nul_records, Scan::kChunks, 1, "\n", {{0, 8}}},
      {"byte 255 delimits chunks", "a\377b\377c", Scan::kChunksEx, 1, "\xff", {{0, 2}, {2, 4}, {4, 5}}},
      {"CRLF, size 0", crlf, Scan::kChunksPattern, 0, "\r\n", {{0, 4}, {4, 8}, {8, 10}}},
      {"CRLF, size 2", crlf, Scan::kChunksPattern, 2, "\r\n", {{0, 4}, {4, 8}, {8, 10}}},
      {"CRLF straddling the target is not seen",
       crlf,
       Scan::kChunksPattern,
       3,
       "\r\n",
       {{0, 8}, {8, 10}}},
      {"CRLF, size 6", crlf, Scan::kChunksPattern, 6, "\r\n", {{0, 8}, {8, 10}}},
      {"one-byte pattern", lines, Scan::kChunksPattern, 4, "\n", {{0, 5}, {5, 10}}},
      {"pattern longer than the file", "ab", Scan::kChunksPattern, 0, "abc", {{0, 2}}},

      {"one partition", lines, Scan::kPartition, 1, "\n", {{0, 10}}},
      {"target right after a newline stays", lines, Scan::kPartition, 2, "\n", {{0, 5}, {5, 10}}},
      {"three requested, two made", lines, Scan::kPartition, 3, "\n", {{0, 5}, {5, 10}}},
      {"four requested", lines, Scan::kPartition, 4, "\n", {{0, 5}, {5, 10}}},
      {"more requested than bytes", lines, Scan::kPartition, 100, "\n", {{0, 5}, {5, 10}}},
      {"no newline after the first target", "abcdefghij", Scan::kPartition, 4, "\n", {{0, 10}}},
      {"one byte, five requested", "x", Scan::kPartition, 5, "\n", {{0, 1}}},
      {"byte 0 delimits partitions",
       nul_records,
       Scan::kPartition,
       3,
       std::string(1, '\0'),
       {{0, 3}, {3, 6}, {6, 8}}},
      {"CRLF, two", crlf, Scan::kPartitionPattern, 2, "\r\n", {{0, 8}, {8, 10}}},
      {"CRLF straddling a target", crlf, Scan::kPartitionPattern, 3, "\r\n", {{0, 8}, {8, 10}}},
      {"CRLF, five", crlf, Scan::kPartitionPattern, 5, "\r\n", {{0, 4}, {4, 8}, {8, 10}}},
      {"CRLF, ten", crlf, Scan::kPartitionPattern, 10, "\r\n", {{0, 4}, {4, 8}, {8, 10}}},
      {"one-byte pattern", lines, Scan::kPartitionPattern, 3, "\n", {{0, 5}, {5, 10}}},
  };
  TempDir dir;
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(scan_name(c.scan)) + ": " + c.name);
    // Each case gets a file name of its own, so no two cases share a file whatever their contents.
    Handle handle = open_handle(dir.write("case" + std::to_string(file++), c.contents));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(run_scan(handle.get(), c.scan, c.n, c.delimiter), c.expected.size());
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    const Refs refs = fetch_all(handle.get(), c.expected.size());
    EXPECT_EQ(ranges_of(refs), c.expected);
    expect_tiles(refs, c.contents, c.delimiter);
  }
}

TEST(Scans, AgreeWithANaiveReferenceOnRandomFiles) {
  // A fixed seed makes a failing round come back on the next run. The standard fixes this engine's
  // output, and taking remainders avoids the distributions, whose results may differ between
  // libraries.
  std::mt19937_64 rng(20261215);
  // The shapes vary how often the delimiter occurs: frequent newlines, rare ones between long
  // records, a two-byte delimiter whose halves also occur alone, one that overlaps itself, and
  // zero bytes. The last shape needs explicit lengths, since its views contain zero bytes.
  const struct {
    std::string_view alphabet;
    std::string_view delimiter;
  } shapes[] = {
      {"ab\n", "\n"},
      {"aaaaaaaaaaaaaaaaaab\n", "\n"},
      {"ab\r\n", "\r\n"},
      {"ab", "aba"},
      {std::string_view("x\0\0", 3), std::string_view("\0", 1)},
  };
  TempDir dir;
  int file = 0;
  for (int round = 0; round < 30; ++round) {
    for (const auto& shape : shapes) {
      const std::size_t length = rng() % 200;
      std::string contents;
      for (std::size_t i = 0; i < length; ++i) {
        contents += shape.alphabet[rng() % shape.alphabet.size()];
      }
      Handle handle = open_handle(dir.write("random" + std::to_string(file++), contents));
      ASSERT_NE(handle, nullptr);
      // Sizes sit around the edges: 0, 1, the length and its neighbours, and the largest value.
      // For an empty file length - 1 wraps to 2^64 - 1, which is simply one more large size.
      const std::uint64_t sizes[] = {0, 1, 2, 3, 7, 16, length - 1, length, length + 1, kMax};
      for (const Scan scan : kAllScans) {
        for (const std::uint64_t n : sizes) {
          const bool partition = scan == Scan::kPartition || scan == Scan::kPartitionPattern;
          if (partition && n == 0 && length > 0) {
            continue;  // refused; covered by the argument tests
          }
          SCOPED_TRACE(::testing::Message()
                       << scan_name(scan) << " n=" << n << " on \"" << contents << "\"");
          const Ranges expected = reference(scan, contents, n, shape.delimiter);
          ASSERT_EQ(run_scan(handle.get(), scan, n, shape.delimiter), expected.size());
          ASSERT_EQ(mmap_engine_last_error(), nullptr);
          const Refs refs = fetch_all(handle.get(), expected.size());
          ASSERT_EQ(ranges_of(refs), expected);
          // Tiling is checked against the delimiter that the scan really used. For the shape with
          // "\r\n", the byte scans cut behind a lone \r, so the full pair would be the wrong thing
          // to look for.
          expect_tiles(refs, contents,
                       scan == Scan::kChunks ? "\n"
                       : scan == Scan::kChunksEx || scan == Scan::kPartition
                           ? shape.delimiter.substr(0, 1)
                           : shape.delimiter);
        }
      }
    }
  }
}

// The Refs hold addresses, so equality means the same cuts in the same mapping. The 10 passed to
// the second call is the newline's code. The text has no final newline, which brings in a last
// chunk that ends without one.
TEST(Scans, ScanChunksIsScanChunksExWithNewline) {
  TempDir dir;
  const std::string contents = numbered_lines(40) + "no final newline";
  Handle handle = open_handle(dir.write("lines.csv", contents));
  ASSERT_NE(handle, nullptr);
  for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{9},
                                   std::uint64_t{10}, std::uint64_t{64}, std::uint64_t{500}, kMax}) {
    SCOPED_TRACE(size);
    const std::uint64_t plain = mmap_engine_scan_chunks(handle.get(), size);
    const Refs plain_refs = fetch_all(handle.get(), plain);
    const std::uint64_t ex = mmap_engine_scan_chunks_ex(handle.get(), size, 10);
    EXPECT_EQ(plain, ex);
    EXPECT_EQ(fetch_all(handle.get(), ex), plain_refs);
    expect_tiles(plain_refs, contents, "\n");
  }
}

// Chunk pointers lead into the mapping, which belongs to the handle, and not into the table, so a
// host may go on using them after further scans until it frees the handle. Unmapping or remapping
// in a scan would make the final read fail.
TEST(Scans, PointersFromAReplacedTableStayReadable) {
  TempDir dir;
  const std::string contents = numbered_lines(100);
  Handle handle = open_handle(dir.write("lines.csv", contents));
  ASSERT_NE(handle, nullptr);
  const std::uint64_t count = mmap_engine_partition_records(handle.get(), 7, '\n');
  ASSERT_EQ(count, 7u);
  const Refs old_refs = fetch_all(handle.get(), count);

  // Adding 2 before dividing by 3 rounds up, giving the number of pieces including a shorter last
  // one.
  ASSERT_EQ(mmap_engine_scan_fixed(handle.get(), 3), (contents.size() + 2) / 3);
  ASSERT_GT(mmap_engine_scan_chunks_pattern(handle.get(), 10, bytes("7\n"), 2), 0u);
  ASSERT_EQ(mmap_engine_partition_records(handle.get(), 0, '\n'), 0u);  // a failing one too

  expect_tiles(old_refs, contents, "\n");
}

// Four threads read one handle at the same time, with no scan running meanwhile. Mismatches go
// into an atomic counter and are judged once, after the joins, so thousands of fetches do not each
// run an assertion on a worker thread. The locals captured by reference outlive the threads for
// the same reason: all are joined before the test ends.
TEST(Scans, ConcurrentFetchesOfOneHandleSeeTheSameTable) {
  TempDir dir;
  const std::string contents = numbered_lines(2000);
  Handle handle = open_handle(dir.write("lines.csv", contents));
  ASSERT_NE(handle, nullptr);
  const std::uint64_t count = mmap_engine_scan_chunks(handle.get(), 64);
  ASSERT_GT(count, 100u);
  const Refs expected = fetch_all(handle.get(), count);

  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (std::uint64_t i = 0; i < count; ++i) {
          ChunkRef chunk{};
          if (mmap_engine_get_chunk(handle.get(), i, &chunk) != 0 ||
              mmap_engine_last_error() != nullptr || chunk.ptr != expected[i].first ||
              chunk.len != expected[i].second) {
            ++mismatches;
          }
        }
        // A failure on this thread, interleaved with the others' successes.
        ChunkRef chunk{};
        // The text read here must be this thread's own. Were it shared, the other threads'
        // successful fetches could clear it between the two calls.
        if (mmap_engine_get_chunk(handle.get(), count, &chunk) != -1 ||
            std::strcmp(mmap_engine_last_error(), "chunk index out of bounds") != 0) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches.load(), 0);
}

// The search starts at offset 1 and has to cross the whole file, since the holes of a sparse file
// read as zeros and the newline is its last byte. At 3 GiB the length no longer fits a signed
// 32-bit integer, so a narrow offset or length would show up here.
TEST(Scans, SizeOneScanOfAHugeSparseFileRunsToTheFinalNewline) {
  TempDir dir;
  const std::uint64_t size = std::uint64_t{3} << 30;
  Handle handle = open_handle(dir.sparse("sparse.bin", size, "\n"));
  ASSERT_NE(handle, nullptr) << mmap_engine_last_error();
  ASSERT_EQ(mmap_engine_scan_chunks(handle.get(), 1), 1u) << mmap_engine_last_error();
  EXPECT_EQ(mmap_engine_last_error(), nullptr);
  ChunkRef chunk{};
  ASSERT_EQ(mmap_engine_get_chunk(handle.get(), 0, &chunk), 0);
  EXPECT_EQ(chunk.len, size);
  EXPECT_EQ(chunk.ptr[size - 1], '\n');
}

// ---------------------------------------------------------------------------
// The error channel seen from the host.

TEST(ErrorText, NewThreadStartsWithoutText) {
  // A failure on the main thread comes first, so a text shared between threads would be visible to
  // the new one. `seen` starts non-null to show that the thread really stored its answer.
  ASSERT_EQ(mmap_engine_open(nullptr), nullptr);
  const char* seen = "not read";
  std::thread([&] { seen = mmap_engine_last_error(); }).join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_STREQ(mmap_engine_last_error(), "path is null");
}

// Each case starts from a failure and must end with none. The counts follow from the six bytes
// "a\nb\nc\n": with size 1 and delimiter 'b' the first chunk ends at 3 and the second takes the
// rest, hence 2. The get_chunk case relies on the table that the scan above the list built.
TEST(ErrorText, EverySuccessfulClearingCallEmptiesIt) {
  TempDir dir;
  const std::string path = dir.write("f.csv", "a\nb\nc\n");
  Handle handle = open_handle(path);
  Handle empty = open_handle(dir.write("empty.csv", ""));
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(empty, nullptr);
  CEngineHandle* h = handle.get();
  ASSERT_EQ(mmap_engine_scan_fixed(h, 2), 3u);
  const struct {
    const char* name;
    std::function<bool()> succeed;
  } cases[] = {
      {"open", [&] { return Handle(mmap_engine_open(path.c_str())) != nullptr; }},
      {"get_chunk",
       [&] {
         ChunkRef chunk{};
         return mmap_engine_get_chunk(h, 0, &chunk) == 0;
       }},
      {"scan_fixed", [&] { return mmap_engine_scan_fixed(h, 2) == 3; }},
      {"scan_chunks", [&] { return mmap_engine_scan_chunks(h, 1) == 3; }},
      {"scan_chunks_ex", [&] { return mmap_engine_scan_chunks_ex(h, 1, 'b') == 2; }},
      {"scan_chunks_pattern",
       [&] { return mmap_engine_scan_chunks_pattern(h, 0, bytes("\nb"), 2) == 2; }},
      {"partition_records", [&] { return mmap_engine_partition_records(h, 3, '\n') == 3; }},
      {"partition_records_pattern",
       [&] { return mmap_engine_partition_records_pattern(h, 3, bytes("\n"), 1) == 3; }},
      {"scan of an empty file, another handle",
       [&] { return mmap_engine_scan_chunks(empty.get(), 1) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mmap_engine_scan_fixed(nullptr, 1), 0u);
    const char* text = mmap_engine_last_error();
    ASSERT_STREQ(text, "handle is null");
    EXPECT_TRUE(c.succeed());
    // After a success there is no text at all, not an empty one. The pointer handed out earlier
    // still has to be readable, though, so the library must reuse the buffer and not free it.
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    // The address handed out before now reads as the empty string.
    EXPECT_STREQ(text, "");
  }
}

TEST(ErrorText, ReadingTwiceGivesTheSameAddressAndText) {
  ChunkRef chunk{};
  ASSERT_EQ(mmap_engine_get_chunk(nullptr, 0, &chunk), -1);
  const char* first = mmap_engine_last_error();
  const char* second = mmap_engine_last_error();
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "handle is null");
}

// The text belongs to the thread and not to the handle whose call failed, so a host may free the
// handle first and report the error afterwards.
TEST(ErrorText, SurvivesFreeAndTheConstants) {
  TempDir dir;
  CEngineHandle* handle = mmap_engine_open(dir.write("f.csv", "a\n").c_str());
  ASSERT_NE(handle, nullptr);
  ChunkRef chunk{};
  ASSERT_EQ(mmap_engine_get_chunk(handle, 5, &chunk), -1);
  const char* text = mmap_engine_last_error();
  mmap_engine_free(handle);
  mmap_engine_free(nullptr);
  EXPECT_EQ(mmap_engine_abi_version(), 65541u);
  EXPECT_EQ(mmap_engine_capabilities(), 255u);
  EXPECT_EQ(mmap_engine_last_error(), text);
  EXPECT_STREQ(mmap_engine_last_error(), "chunk index out of bounds");
}

// The promises fix the order: b fails, then the main thread fails with a different text, and only
// then do b and c read. Thread c makes no failing call and must see nothing. The future is shared
// because both threads wait for the same signal.
TEST(ErrorText, FailuresStayOnTheirOwnThread) {
  std::promise<void> b_failed;
  std::promise<void> a_failed;
  std::shared_future<void> a_done = a_failed.get_future().share();
  std::string b_text_after;
  const char* c_text_after = "not read";

  std::thread b([&] {
    mmap_engine_open(nullptr);
    b_failed.set_value();
    a_done.wait();
    const char* text = mmap_engine_last_error();
    // Copied inside the thread, because the text is per thread and the pointer need not stay valid
    // once b has ended.
    b_text_after = text != nullptr ? text : "<none>";
  });
  std::thread c([&] {
    a_done.wait();
    c_text_after = mmap_engine_last_error();
  });
  b_failed.get_future().wait();
  EXPECT_EQ(mmap_engine_scan_chunks(nullptr, 1), 0u);
  a_failed.set_value();
  b.join();
  c.join();

  EXPECT_STREQ(mmap_engine_last_error(), "handle is null");
  EXPECT_EQ(b_text_after, "path is null");
  EXPECT_EQ(c_text_after, nullptr);
}

// ---------------------------------------------------------------------------
// The error number behind a failure.

// One road to a file: the handle (mode -1), or a plan in a source mode.
struct OsRoad {
  // Mode -1 is a marker within these tests for opening a handle; the other values go to the
  // library as source_mode.
  const char* name;
  std::int32_t mode;
};

constexpr OsRoad kOsRoads[] = {
    {"handle", -1},
    {"plan mmap", MMAP_ENGINE_SOURCE_MMAP},
    {"plan windowed", MMAP_ENGINE_SOURCE_WINDOWED},
    {"plan pread", MMAP_ENGINE_SOURCE_PREAD},
};

// What one attempt left behind. The text is a copy, since the next library call on the thread may
// overwrite the original.
struct Outcome {
  bool failed;
  std::string text;
  std::int32_t os_error;
};

// Opens `path` (and frees the handle: that must leave both alone), or plans
// it into no buffer.
Outcome take_road(const OsRoad& road, const char* path) {
  const auto text = [] {
    const char* t = mmap_engine_last_error();
    return std::string(t == nullptr ? "<null>" : t);
  };
  if (road.mode < 0) {
    // The outcome is recorded before the free, and the number is read once more after it, so each
    // use also checks that freeing leaves the number alone. After a failed open this is the free
    // of a null handle.
    CEngineHandle* handle = mmap_engine_open(path);
    Outcome out{handle == nullptr, text(), mmap_engine_last_os_error()};
    mmap_engine_free(handle);
    EXPECT_EQ(mmap_engine_last_os_error(), out.os_error) << "free changed the number";
    return out;
  }
  const std::uint8_t newline = '\n';
  std::uint64_t count = 0;
  // Planning into no buffer answers -2 for a readable file, so -1 alone counts as a failure. The
  // window of 65536 bytes is the smallest that the library accepts, which keeps the windowed mode
  // from failing on its argument.
  const std::int32_t status =
      mmap_engine_plan_partition_ranges(path, 2, &newline, 1, road.mode, 65536, nullptr, 0, &count);
  return {status == -1, text(), mmap_engine_last_os_error()};
}

// The text each road gives for a failure of the system with `code`: the
// handle and mode 0 keep their fixed text.
std::string text_for(const OsRoad& road, int code) {
  // The other two modes append the system's message and number: for ENOENT the text is "range
  // planning failed: No such file or directory (os error 2)". A host that needs the cause on the
  // fixed-text roads has to read the number instead.
  if (road.mode < 0) {
    return "failed to open or map file";
  }
  if (road.mode == MMAP_ENGINE_SOURCE_MMAP) {
    return "range planning failed: failed to open or map file";
  }
  return std::string("range planning failed: ") + std::strerror(code) + " (os error " +
         std::to_string(code) + ")";
}

// Every road on `path` fails with `code` behind it.
void expect_os_error_on_every_road(const std::string& path, int code) {
  // Uses EXPECT throughout, so a wrong answer on one road does not hide the others; the trace
  // names the road.
  for (const OsRoad& road : kOsRoads) {
    SCOPED_TRACE(road.name);
    const Outcome got = take_road(road, path.c_str());
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.text, text_for(road, code));
    EXPECT_EQ(got.os_error, code) << std::strerror(got.os_error);
  }
}

TEST(OsError, EachRoadReportsTheNumberBehindAFailedOpen) {
  TempDir dir;
  const std::string file = dir.write("data.csv", "a\nb\n");
  // Each path fails for a reason of its own. The 300-character name exceeds the 255 bytes that
  // common Linux file systems allow for one component, and data.csv used as a directory gives
  // ENOTDIR. A directory opens read-only without complaint, so EISDIR has to come from a later
  // step than the open.
  const struct {
    const char* name;
    std::string path;
    int code;
  } cases[] = {
      {"missing file", dir.path() + "/missing.csv", ENOENT},
      {"empty path", "", ENOENT},
      {"a file taken for a directory", file + "/x.csv", ENOTDIR},
      {"directory", dir.path(), EISDIR},
      {"name too long", dir.path() + "/" + std::string(300, 'n'), ENAMETOOLONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = count_open_fds();
    expect_os_error_on_every_road(c.path, c.code);
    EXPECT_EQ(count_open_fds(), fds);
  }
}

// Root reads any file, so a refused read needs a process that is not root:
// the child drops to nobody first when it runs as root.
TEST(OsError, UnreadableFileGivesPermissionDenied) {
  TempDir dir;
  const std::string file = dir.write("secret.csv", "a\nb\n");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  // Runs in a child because giving up root cannot be undone, and the tests that follow still need
  // the original identity.
  in_child([&] {
    if (::geteuid() == 0) {
      constexpr gid_t kNobodyGroup = 65534;
      constexpr uid_t kNobody = 65534;
      // The order matters: the groups go first, because a process that has already changed its
      // user id no longer has the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobodyGroup) != 0 || ::setuid(kNobody) != 0) {
        std::printf("cannot leave root (%s): the check is skipped\n", std::strerror(errno));
        return;
      }
    }
    expect_os_error_on_every_road(file, EACCES);
  });
}

// A full descriptor table: every slot below a lowered limit is taken.
TEST(OsError, FullDescriptorTableGivesTooManyOpenFiles) {
  TempDir dir;
  const std::string file = dir.write("data.csv", "a\nb\n");
  in_child([&] {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // A low limit keeps the number of descriptors to open small. The limit and the opened
    // descriptors belong to the child and vanish with it.
    limit.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    // Confirms that the loop ended because the table is full and not for some other reason. errno
    // has to be read before another call can change it.
    ASSERT_EQ(errno, EMFILE);
    expect_os_error_on_every_road(file, EMFILE);
  });
}

// What has no number behind it gives 0: argument checks, internal failures
// (see CallGuard below), and every success, whatever failed before.
TEST(OsError, ArgumentChecksAndSuccessesGiveZero) {
  TempDir dir;
  const std::string file = dir.write("data.csv", "a\nb\n");
  const std::string missing = dir.path() + "/missing.csv";
  const std::uint8_t newline = '\n';
  std::uint64_t count = 0;
  ChunkRef chunk{};
  const struct {
    const char* name;
    std::function<bool()> call;  // true when the call succeeded
  } cases[] = {
      {"open of a null path", [] { return mmap_engine_open(nullptr) != nullptr; }},
      {"plan of a null path",
       [&] {
         return mmap_engine_plan_partition_ranges(nullptr, 2, &newline, 1, 2, 0, nullptr, 0, &count) ==
                0;
       }},
      {"plan with a bad mode",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 2, &newline, 1, 9, 0, nullptr, 0,
                                                  &count) == 0;
       }},
      {"plan with a small window",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 2, &newline, 1, 1, 4096, nullptr, 0,
                                                  &count) == 0;
       }},
      {"scan of a null handle", [] { return mmap_engine_scan_chunks(nullptr, 1) != 0; }},
      {"chunk of a null handle", [&] { return mmap_engine_get_chunk(nullptr, 0, &chunk) == 0; }},
      {"open", [&] { return Handle(mmap_engine_open(file.c_str())) != nullptr; }},
      {"plan asking for the count",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 2, &newline, 1, 2, 0, nullptr, 0,
                                                  &count) == -2;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plants ENOENT before each case, so a zero afterwards must have been set by the call under
    // test and not left from the start.
    ASSERT_EQ(mmap_engine_open(missing.c_str()), nullptr);
    ASSERT_EQ(mmap_engine_last_os_error(), ENOENT);
    const bool succeeded = c.call();
    // Ties the two channels together: a text exists exactly when the call failed, while the number
    // is 0 either way.
    EXPECT_EQ(mmap_engine_last_error() == nullptr, succeeded);
    EXPECT_EQ(mmap_engine_last_os_error(), 0);
  }
}

// Goes through the number's life on one thread: absent after a success, set by a failed open, kept
// by the calls that leave the text, untouched by failures elsewhere, and replaced with 0 by a
// failure that has no number.
TEST(OsError, FollowsTheTextsRulesForThreadsAndTheCallsThatLeaveIt) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.csv";
  Handle handle = open_handle(dir.write("f.csv", "a\nb\n"));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(mmap_engine_last_os_error(), 0);

  ASSERT_EQ(mmap_engine_open(missing.c_str()), nullptr);
  std::int32_t other_thread = -1;
  std::thread([&] { other_thread = mmap_engine_last_os_error(); }).join();
  EXPECT_EQ(other_thread, 0) << "a new thread starts with no number";

  mmap_engine_free(nullptr);
  EXPECT_EQ(mmap_engine_abi_version(), 65541u);
  EXPECT_EQ(mmap_engine_capabilities(), 255u);
  EXPECT_STREQ(mmap_engine_last_error(), "failed to open or map file");
  EXPECT_EQ(mmap_engine_last_os_error(), ENOENT);
  EXPECT_EQ(mmap_engine_last_os_error(), ENOENT);

  // A failure on another thread leaves this one's number alone.
  std::thread([&] { EXPECT_EQ(mmap_engine_open(dir.path().c_str()), nullptr); }).join();
  EXPECT_EQ(mmap_engine_last_os_error(), ENOENT);

  // A failure with no number replaces one with a number.
  ChunkRef chunk{};
  // The handle has no table, so the index is out of bounds. That failure has no system number, and
  // the earlier ENOENT must not show through as its cause.
  EXPECT_EQ(mmap_engine_get_chunk(handle.get(), 7, &chunk), -1);
  EXPECT_EQ(mmap_engine_last_os_error(), 0);
}

// ---------------------------------------------------------------------------
// The kind of a failure, what a host acts on.

constexpr const char* kCsvRefused =
    "range planning failed: no exact CSV cut: after a lone \\r line end, a line of blanks goes on "
    "with a field, and pandas 1.5 reads it again from the \\n before the \\r, repeating the rows "
    "between; plan the file as one range";

// A host's read that misbehaves at once: a status of its own, more bytes
// than asked, or nothing where the size says there is more (an object that
// shrank).
enum class HostFault { kStatus, kTooMany, kNothing };

// A read callback that ignores the offset and the buffer and writes no data. `context` has to
// point at a HostFault that lives as long as the plan call. kStatus returns a host-defined 5,
// kTooMany claims one byte more than requested while reporting success, and kNothing falls out of
// the switch to report success with 0 bytes.
std::int32_t misread(void* context, std::uint64_t, std::uint64_t length, std::uint8_t*,
                     std::uint64_t* bytes_read) {
  switch (*static_cast<const HostFault*>(context)) {
    case HostFault::kStatus: return 5;
    case HostFault::kTooMany: *bytes_read = length + 1; return 0;
    case HostFault::kNothing: break;
  }
  *bytes_read = 0;
  return 0;
}

// One failing call with everything that it must leave behind: text, kind and number. `call`
// returns true for a failure, the opposite of the lists that collect successes.
struct KindCase {
  const char* name;
  std::function<bool()> call;  // true when the call reported a failure
  std::string text;
  std::int32_t kind;
  std::int32_t os_error;
};

// A failure of another kind than `kind`, so that a case shows its call set
// the kind rather than left one behind.
void fail_otherwise(std::int32_t kind, const std::string& missing) {
  // INVALID_ARGUMENT cases are preceded by a missing file, the others by a null path, so the kind
  // before a case differs from the expected one. After the missing file the number is ENOENT too,
  // which makes the expected 0 meaningful.
  if (kind == MMAP_ENGINE_ERROR_INVALID_ARGUMENT) {
    ASSERT_EQ(mmap_engine_open(missing.c_str()), nullptr);
    ASSERT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OS);
  } else {
    ASSERT_EQ(mmap_engine_open(nullptr), nullptr);
    ASSERT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  }
}

// Plants a different failure, runs the call, then compares text, kind and number. The text goes
// through a std::string with "<null>" for a null pointer, so a call that unexpectedly succeeded
// gives a readable mismatch.
void expect_kinds(const std::vector<KindCase>& cases, const std::string& missing) {
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    fail_otherwise(c.kind, missing);
    EXPECT_TRUE(c.call());
    const char* text = mmap_engine_last_error();
    EXPECT_EQ(std::string(text == nullptr ? "<null>" : text), c.text);
    EXPECT_EQ(mmap_engine_last_error_kind(), c.kind);
    EXPECT_EQ(mmap_engine_last_os_error(), c.os_error);
  }
}

// Starts from the macro so that struct_size and the dialect are filled in; the tests then change
// single members to provoke single failures.
MmapEnginePlanOptions csv_options(std::uint64_t partitions) {
  MmapEnginePlanOptions o = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  o.requested_partitions = partitions;
  o.rule = MMAP_ENGINE_RULE_CSV;
  return o;
}

TEST(ErrorKind, EachFailureOfTheHandleAndPathRoadsHasItsKind) {
  TempDir dir;
  const std::string file = dir.write("lines.csv", numbered_lines(20));
  const std::string refused = dir.write("refused.csv", std::string(100, '\n') + "1\r  2\n");
  const std::string missing = dir.path() + "/missing.csv";
  Handle handle = open_handle(file);
  Handle refusing = open_handle(refused);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(refusing, nullptr);
  const std::uint8_t newline = '\n';
  std::uint64_t count = 0;
  ChunkRef chunk{};
  const MmapEnginePlanOptions csv = csv_options(4);
  // The callables capture the test's locals by reference and run before the test returns. No scan
  // has been made on `handle`, so index 99 is out of bounds with any table size. The expected
  // texts are complete, so a change of wording in the library shows up here too.
  const std::vector<KindCase> cases = {
      {"open of a null path", [] { return mmap_engine_open(nullptr) == nullptr; }, "path is null",
       MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"open of a missing file", [&] { return mmap_engine_open(missing.c_str()) == nullptr; },
       "failed to open or map file", MMAP_ENGINE_ERROR_OS, ENOENT},
      {"open of a directory", [&] { return mmap_engine_open(dir.path().c_str()) == nullptr; },
       "failed to open or map file", MMAP_ENGINE_ERROR_OS, EISDIR},
      {"scan of a null handle", [] { return mmap_engine_scan_fixed(nullptr, 1) == 0; }, "handle is null",
       MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"chunk out of bounds", [&] { return mmap_engine_get_chunk(handle.get(), 99, &chunk) == -1; },
       "chunk index out of bounds", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"no partitions", [&] { return mmap_engine_partition_records(handle.get(), 0, '\n') == 0; },
       "requested_partitions must be > 0", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"quote in the delimiter",
       [&] {
         return mmap_engine_partition_records_quoted(handle.get(), 2, bytes("\"\n"), 2, '"', 0) == 0;
       },
       "delimiter must not contain the quote byte", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"CSV refusal of a handle",
       [&] { return mmap_engine_partition_with_options(refusing.get(), &csv) == 0; }, kCsvRefused,
       MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT, 0},
      {"plan of a null path",
       [&] {
         return mmap_engine_plan_partition_ranges(nullptr, 2, &newline, 1, 2, 0, nullptr, 0, &count) ==
                -1;
       },
       "path is null", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"plan with a bad mode",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 2, &newline, 1, 9, 0, nullptr, 0,
                                                  &count) == -1;
       },
       "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)", MMAP_ENGINE_ERROR_INVALID_ARGUMENT,
       0},
      {"plan with a small window",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 2, &newline, 1, 1, 4096, nullptr, 0,
                                                  &count) == -1;
       },
       "range planning failed: window_bytes must be at least 64 KiB", MMAP_ENGINE_ERROR_INVALID_ARGUMENT,
       0},
      {"plan of a missing file",
       [&] {
         return mmap_engine_plan_partition_ranges(missing.c_str(), 2, &newline, 1, 2, 0, nullptr, 0,
                                                  &count) == -1;
       },
       "range planning failed: No such file or directory (os error 2)", MMAP_ENGINE_ERROR_OS, ENOENT},
      {"quoted plan of a missing file in mode 0",
       [&] {
         return mmap_engine_plan_partition_ranges_quoted(missing.c_str(), 2, &newline, 1, '"', 0, 0, 0,
                                                         nullptr, 0, &count) == -1;
       },
       "range planning failed: failed to open or map file", MMAP_ENGINE_ERROR_OS, ENOENT},
  };
  expect_kinds(cases, missing);
}

TEST(ErrorKind, EachFailureOfPlanObjectsSummariesAndReadersHasItsKind) {
  TempDir dir;
  const std::string refused_bytes = std::string(100, '\n') + "1\r  2\n";
  const std::string refused = dir.write("refused.csv", refused_bytes);
  const std::string missing = dir.path() + "/missing.csv";
  const MmapEnginePlanOptions csv = csv_options(4);
  // Each bad variant differs from working options in one member, so the refusal can be traced to
  // it: a rule above 2, and a separator that is the newline.
  MmapEnginePlanOptions bad_rule = csv;
  bad_rule.rule = 3;
  MmapEnginePlanOptions bad_dialect = csv;
  bad_dialect.csv.sep = '\n';
  MmapEnginePlanOptions lines = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  lines.requested_partitions = 2;
  // Zeroed storage for the size check. The call is given 8 as the size and has to refuse it before
  // filling in anything.
  MmapEnginePlanOptions small{};
  // Frees whatever came back before it judges the result, so an unexpected plan does not leak; a
  // null plan passes through the free call as well.
  const auto plan_fails = [](MmapEnginePlan* plan) {
    mmap_engine_plan_free(plan);
    return plan == nullptr;
  };
  // The library states the size of a summary at run time, so the buffer is allocated to it. The
  // summary made here covers the 4 bytes at offset 0; composing it as a file of 9 bytes is
  // refused, because [4, 9) is missing.
  std::vector<std::uint8_t> summary(mmap_engine_csv_summary_size());
  ASSERT_EQ(mmap_engine_csv_summarize(bytes("a,b\n"), 4, 0, &csv, summary.data(), summary.size()), 0);
  std::vector<std::uint8_t> foreign = summary;
  foreign[7] ^= 0xFF;  // the format's version byte: a summary of another build
  std::vector<std::uint8_t> garbage(summary.size(), 'x');
  // One object per fault, since the callback receives its address as context and reads the fault
  // from it during the plan call.
  HostFault status = HostFault::kStatus;
  HostFault too_many = HostFault::kTooMany;
  HostFault nothing = HostFault::kNothing;
  // The offsets in the reader texts follow from the cut. Six bytes in two partitions aim at 3, and
  // the byte before it is read first to see whether the target already follows a newline: 1 byte
  // at offset 2. With size 8 the target is 4, so that read is at offset 3.
  const std::vector<KindCase> cases = {
      {"options null", [&] { return plan_fails(mmap_engine_plan_path(refused.c_str(), nullptr)); },
       "options is null", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"rule out of range",
       [&] { return plan_fails(mmap_engine_plan_path(refused.c_str(), &bad_rule)); },
       "rule must be 0 (delimiter), 1 (quote parity) or 2 (csv)", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"dialect refused",
       [&] { return plan_fails(mmap_engine_plan_path(refused.c_str(), &bad_dialect)); },
       "sep must not be \\n: pandas hands that separator to its Python engine",
       MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"options too small", [&] { return mmap_engine_plan_options_init(&small, 8) == -1; },
       "options struct_size is too small", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"CSV refusal of a path", [&] { return plan_fails(mmap_engine_plan_path(refused.c_str(), &csv)); },
       kCsvRefused, MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT, 0},
      {"CSV refusal of bytes",
       [&] {
         return plan_fails(mmap_engine_plan_bytes(bytes(refused_bytes), refused_bytes.size(), &csv));
       },
       kCsvRefused, MMAP_ENGINE_ERROR_NO_EXACT_CSV_CUT, 0},
      {"plan of a missing file",
       [&] { return plan_fails(mmap_engine_plan_path(missing.c_str(), &lines)); },
       "range planning failed: No such file or directory (os error 2)", MMAP_ENGINE_ERROR_OS, ENOENT},
      {"summary out too small",
       [&] { return mmap_engine_csv_summarize(bytes("a"), 1, 0, &csv, summary.data(), 8) == -1; },
       "out_size is smaller than mmap_engine_csv_summary_size()", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"summary of nothing known",
       [&] { return plan_fails(mmap_engine_plan_csv_summaries(4, garbage.data(), 1, &csv)); },
       "summary 0 is not a CSV summary of this library", MMAP_ENGINE_ERROR_INVALID_DATA, 0},
      {"summary of another build",
       [&] { return plan_fails(mmap_engine_plan_csv_summaries(4, foreign.data(), 1, &csv)); },
       "summary 0 was made by another build of the library (another version or other tables): "
       "summarise and compose with one build",
       MMAP_ENGINE_ERROR_INVALID_DATA, 0},
      {"summaries that miss bytes",
       [&] { return plan_fails(mmap_engine_plan_csv_summaries(9, summary.data(), 1, &csv)); },
       "the summaries cover [0, 4), not [0, 9)", MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"read callback's status",
       [&] { return plan_fails(mmap_engine_plan_reader(6, &misread, &status, &lines)); },
       "range planning failed: read callback failed with status 5 reading 1 bytes at offset 2",
       MMAP_ENGINE_ERROR_OS, 0},
      {"read callback reporting more than asked",
       [&] { return plan_fails(mmap_engine_plan_reader(6, &misread, &too_many, &lines)); },
       "range planning failed: read callback reported 2 bytes for a read of 1 bytes at offset 2",
       MMAP_ENGINE_ERROR_INVALID_ARGUMENT, 0},
      {"read callback ending before its size",
       [&] { return plan_fails(mmap_engine_plan_reader(8, &misread, &nothing, &lines)); },
       "range planning failed: read callback returned no bytes at offset 3, before the size 8",
       MMAP_ENGINE_ERROR_CHANGED, 0},
  };
  expect_kinds(cases, missing);
}

// NONE is what a success, and a -2 that only reports a count, leave; the
// calls that leave the text leave the kind; and each thread has its own.
TEST(ErrorKind, FollowsTheTextsRules) {
  TempDir dir;
  const std::string file = dir.write("f.csv", "a\nb\nc\n");
  const std::string missing = dir.path() + "/missing.csv";
  EXPECT_NE(mmap_engine_features() & MMAP_ENGINE_FEATURE_ERROR_KIND, 0u);
  const std::uint8_t newline = '\n';
  std::uint64_t count = 0;
  // Room for a single range. Three partitions of "a\nb\nc\n" make three ranges, so the plan
  // answers -2 and, as a mere report of the count, has to leave the kind at NONE.
  ByteRange one{};
  std::vector<std::uint8_t> summary(mmap_engine_csv_summary_size());
  const MmapEnginePlanOptions csv = csv_options(2);
  const struct {
    const char* name;
    std::function<bool()> succeed;
  } successes[] = {
      {"open", [&] { return Handle(mmap_engine_open(file.c_str())) != nullptr; }},
      {"a count too large for the buffer",
       [&] {
         return mmap_engine_plan_partition_ranges(file.c_str(), 3, &newline, 1, 2, 0, &one, 1, &count) ==
                -2;
       }},
      {"a plan",
       [&] {
         // The result is compared with nullptr after the free, which uses the pointer's value and
         // does not touch the object. The error state read afterwards must still be that of a
         // success.
         MmapEnginePlan* plan = mmap_engine_plan_path(file.c_str(), &csv);
         mmap_engine_plan_free(plan);
         return plan != nullptr;
       }},
      {"a summary",
       [&] {
         return mmap_engine_csv_summarize(bytes("a\n"), 2, 0, &csv, summary.data(), summary.size()) == 0;
       }},
  };
  for (const auto& c : successes) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mmap_engine_open(missing.c_str()), nullptr);
    ASSERT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OS);
    EXPECT_TRUE(c.succeed());
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_NONE);
  }

  ASSERT_EQ(mmap_engine_open(missing.c_str()), nullptr);
  // A series of calls that must leave the recorded failure alone. The counting calls get null
  // objects and answer 0 without reporting an error, so a host can make them while it still means
  // to read the failure of an earlier call.
  mmap_engine_free(nullptr);
  mmap_engine_plan_free(nullptr);
  mmap_engine_index_free(nullptr);
  EXPECT_EQ(mmap_engine_abi_version(), 0x10005u);
  EXPECT_EQ(mmap_engine_capabilities(), 0xFFu);
  EXPECT_NE(mmap_engine_interface_version(), 0u);
  EXPECT_NE(mmap_engine_features(), 0u);
  EXPECT_EQ(mmap_engine_plan_count(nullptr), 0u);
  EXPECT_EQ(mmap_engine_index_checkpoints(nullptr), 0u);
  EXPECT_NE(mmap_engine_csv_summary_size(), 0u);
  EXPECT_STREQ(mmap_engine_last_error(), "failed to open or map file");
  EXPECT_EQ(mmap_engine_last_os_error(), ENOENT);
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OS);
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OS) << "reading changed the kind";

  // A failure on another thread leaves this one's kind; a new thread starts
  // with none.
  std::int32_t fresh = -1;
  std::int32_t failed = -1;
  // The new thread reads before it fails, then fails with a kind other than the main thread's. The
  // three comparisons after the join thus cover the empty start, the thread's own failure and the
  // main thread's untouched OS kind.
  std::thread([&] {
    fresh = mmap_engine_last_error_kind();
    EXPECT_EQ(mmap_engine_scan_chunks(nullptr, 1), 0u);
    failed = mmap_engine_last_error_kind();
  }).join();
  EXPECT_EQ(fresh, MMAP_ENGINE_ERROR_NONE);
  EXPECT_EQ(failed, MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OS);
}

// ---------------------------------------------------------------------------
// Internal failures caught by the call guard: allocation fails inside a call.

struct GuardedScan {
  const char* name;
  // The function named in the library's text. It is not always the function called: scan_chunks_ex
  // is expected to report under the name of scan_chunks.
  const char* guard_text;
  std::uint64_t (*scan)(CEngineHandle*);
};

// Repeats each scan while letting its first, second, third allocation fail, and so on, until a run
// completes in which no allocation was left to fail. Each caught failure must return 0, give the
// guard's text and the OUT_OF_MEMORY kind, and leave the table from before. Each run that gets
// through must give the full result.
TEST(CallGuard, AllocationFailureInAScanKeepsThePreviousTable) {
  TempDir dir;
  const std::string contents = numbered_lines(60);
  Handle handle = open_handle(dir.write("lines.csv", contents));
  ASSERT_NE(handle, nullptr);
  const GuardedScan cases[] = {
      {"scan_chunks", "internal error: panic in mmap_engine_scan_chunks",
       [](CEngineHandle* h) { return mmap_engine_scan_chunks(h, 100); }},
      {"scan_chunks_ex", "internal error: panic in mmap_engine_scan_chunks",
       [](CEngineHandle* h) { return mmap_engine_scan_chunks_ex(h, 100, '\n'); }},
      {"scan_chunks_pattern", "internal error: panic in mmap_engine_scan_chunks_pattern",
       [](CEngineHandle* h) { return mmap_engine_scan_chunks_pattern(h, 100, bytes(".\n"), 2); }},
      {"partition_records", "internal error: panic in mmap_engine_partition_records",
       [](CEngineHandle* h) { return mmap_engine_partition_records(h, 9, '\n'); }},
      {"partition_records_pattern", "internal error: panic in mmap_engine_partition_records_pattern",
       [](CEngineHandle* h) { return mmap_engine_partition_records_pattern(h, 9, bytes("\n"), 1); }},
      {"partition_records_pattern, two bytes",
       "internal error: panic in mmap_engine_partition_records_pattern",
       [](CEngineHandle* h) { return mmap_engine_partition_records_pattern(h, 9, bytes(".\n"), 2); }},
  };
  for (const GuardedScan& c : cases) {
    SCOPED_TRACE(c.name);
    // What the scan gives when nothing fails.
    const std::uint64_t expected_count = c.scan(handle.get());
    ASSERT_GT(expected_count, 2u);
    const Ranges expected = ranges_of(fetch_all(handle.get(), expected_count));

    int caught = 0;
    for (long n = 0;; ++n) {
      // Bounds the search, so a scan that keeps allocating ends the test and not the patience of
      // whoever runs it.
      ASSERT_LT(n, 1000) << "the scan never stopped allocating";
      SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
      // Sets a table of 7-byte pieces before each attempt. It differs from what the scans produce,
      // so a half-installed new table could not pass for the old one. The expected count is the
      // length divided by 7, rounded up.
      ASSERT_EQ(mmap_engine_scan_fixed(handle.get(), 7), (contents.size() + 6) / 7);
      const Refs before = fetch_all(handle.get(), (contents.size() + 6) / 7);

      std::uint64_t result = 0;
      bool fired = false;
      {
        // The inner scope limits the failing allocation to the scan. The checks afterwards build
        // strings and vectors themselves and would otherwise be hit. `fired` is copied out before
        // the object is gone.
        FailAllocation fail(n);
        result = c.scan(handle.get());
        fired = fail.fired();
      }
      if (result == 0) {
        // A result of 0 is acceptable only if an allocation was really made to fail, since the
        // undisturbed scan above gave more than 2 chunks.
        ASSERT_TRUE(fired);
        EXPECT_STREQ(mmap_engine_last_error(), c.guard_text);
        EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OUT_OF_MEMORY);
        EXPECT_EQ(fetch_all(handle.get(), before.size()), before);
        ++caught;
        continue;
      }
      // Either nothing was left to fail, or the library got by without the
      // failed allocation; both must give the full result.
      EXPECT_EQ(result, expected_count);
      EXPECT_EQ(mmap_engine_last_error(), nullptr);
      const Refs refs = fetch_all(handle.get(), result);
      EXPECT_EQ(ranges_of(refs), expected);
      // The empty delimiter suits every case, as the scans use different ones. The cuts themselves
      // were already compared with the undisturbed result.
      expect_tiles(refs, contents, "");
      if (!fired) {
        break;
      }
    }
    // Demands at least one caught failure per scan. Without it the test would also pass if the
    // injection had no effect and the guard was not exercised.
    EXPECT_GT(caught, 0);
  }
}

// The same stepwise search for open, where a failure may strike after the file has been opened or
// mapped. Each caught failure must therefore leave the descriptor count as it was and no mapping
// of the path. The number has to be 0, since exhausted memory comes from no failed system call on
// the file.
TEST(CallGuard, AllocationFailureInOpenLeavesNothingOpen) {
  TempDir dir;
  const std::string path = dir.write("lines.csv", numbered_lines(10));
  int caught = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 1000) << "open never stopped allocating";
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
    const int fds = count_open_fds();
    CEngineHandle* handle = nullptr;
    bool fired = false;
    {
      FailAllocation fail(n);
      handle = mmap_engine_open(path.c_str());
      fired = fail.fired();
    }
    if (handle == nullptr) {
      ASSERT_TRUE(fired);
      EXPECT_STREQ(mmap_engine_last_error(), "internal error: panic in mmap_engine_open");
      EXPECT_EQ(mmap_engine_last_os_error(), 0);
      EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_OUT_OF_MEMORY);
      EXPECT_EQ(count_open_fds(), fds);
      EXPECT_EQ(count_mappings_of(path), 0);
      ++caught;
      continue;
    }
    EXPECT_EQ(mmap_engine_last_error(), nullptr);
    // A handle from a run that got by without the failed allocation has to work in full: with size
    // 1 each of the ten records becomes a chunk. It is freed in each such round, so the descriptor
    // count can be compared again.
    EXPECT_EQ(mmap_engine_scan_chunks(handle, 1), 10u);
    mmap_engine_free(handle);
    EXPECT_EQ(count_open_fds(), fds);
    if (!fired) {
      break;
    }
  }
  EXPECT_GT(caught, 0);
}

}  // namespace
