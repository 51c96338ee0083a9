// The C++ face (quarnel_core.hpp) over the built shared library: each method
// must reach the export it names with the arguments it was given, turn
// failures into quarnel::Error with the library's text, and plan() must hand
// back one whole plan, made in one call, even while the file changes.

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.hpp"
#include "support/test_files.h"

// ---------------------------------------------------------------------------
// This executable's definitions of the options exports take precedence over
// the library's for every call made from here, the wrapper's included. They
// record what they were given, forward to the library, and then let a test
// act after the call.

namespace {

using PlanPathFunction = MmapEnginePlan* (*)(const char*, const MmapEnginePlanOptions*);
using PartitionFunction = std::uint64_t (*)(CEngineHandle*, const MmapEnginePlanOptions*);

// Counts the path plans made since a test last reset it to 0; the handle road's interposer leaves
// it alone. It is plain, unsynchronised state, which suffices because the one extra thread in
// these tests writes to a file and makes no planning call.
int g_plan_calls = 0;
// A shallow copy of the options from the latest call on either road. The next planning call
// overwrites it, so a test has to inspect it before it plans or partitions again through an
// interposed export.
MmapEnginePlanOptions g_last_options{};
std::function<void(int)> g_after_plan_call;

}  // namespace

// The C linkage and the exact signature are what make this definition stand in for the library's
// symbol. Calls that code compiled into this executable makes under this name land here first and
// are then passed on, so the library still does the planning and its result goes back unchanged.
extern "C" MmapEnginePlan* mmap_engine_plan_path(const char* path,
                                                 const MmapEnginePlanOptions* options) {
  // RTLD_NEXT starts the search behind the object that asks, which is this executable, and so
  // finds the shared library's function. A default lookup would find this very definition and
  // recurse without end. The static local makes the lookup happen once, on the first call.
  static const auto library =
      reinterpret_cast<PlanPathFunction>(dlsym(RTLD_NEXT, "mmap_engine_plan_path"));
  // The copy is taken before forwarding, so the options are on record even when the library
  // refuses them. It dereferences the pointer, so callers must hand over a real options struct.
  g_last_options = *options;
  MmapEnginePlan* plan = library(path, options);
  // Incremented after the library returns and whatever it returned, so a failed plan counts as a
  // call too.
  ++g_plan_calls;
  // Calling an empty std::function throws std::bad_function_call, hence the test first. The hook
  // receives the count after the increment: the first call since a reset passes 1.
  if (g_after_plan_call) {
    g_after_plan_call(g_plan_calls);
  }
  return plan;
}

// The handle road's counterpart: it records the options and forwards, but neither counts nor runs
// the hook. A test that looks at g_plan_calls therefore sees plans made by path alone.
extern "C" std::uint64_t mmap_engine_partition_with_options(CEngineHandle* handle,
                                                            const MmapEnginePlanOptions* options) {
  static const auto library =
      reinterpret_cast<PartitionFunction>(dlsym(RTLD_NEXT, "mmap_engine_partition_with_options"));
  g_last_options = *options;
  return library(handle, options);
}

namespace {

using quarnel::testing::count_mappings_of;
using quarnel::testing::TempDir;

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Callers may catch std::runtime_error without naming the wrapper's type; the open test below does
// so and still expects the full text.
static_assert(std::is_base_of_v<std::runtime_error, quarnel::Error>);
// An Engine owns its handle and releases it when it is replaced, so two copies would both believe
// they own the same one. Ownership can be moved, not duplicated.
static_assert(!std::is_copy_constructible_v<quarnel::Engine>);
static_assert(!std::is_copy_assignable_v<quarnel::Engine>);
static_assert(std::is_nothrow_move_constructible_v<quarnel::Engine>);
static_assert(std::is_nothrow_move_assignable_v<quarnel::Engine>);
// A forward range may be walked more than once and its iterators compared, and a sized range knows
// its length without a walk. Standard range algorithms choose their method by these properties.
static_assert(std::ranges::forward_range<quarnel::ChunkRange<std::string_view>>);
static_assert(std::ranges::sized_range<quarnel::ChunkRange<std::span<const std::byte>>>);
// The enumerators share the numbering of the C field source_mode, where 0 is mmap, 1 is windowed
// and 2 is pread. Reordering the enum would select another road without any compile error
// elsewhere.
static_assert(static_cast<int>(quarnel::SourceMode::Mmap) == 0 &&
              static_cast<int>(quarnel::SourceMode::Windowed) == 1 &&
              static_cast<int>(quarnel::SourceMode::Pread) == 2);

// What a quarnel::Error thrown by a call carried.
struct Thrown {
  // The defaults describe a call that threw nothing. The marker text and -1 keep that case apart
  // from an Error that carries os_error 0, which is how argument errors arrive. The struct is
  // filled by position in thrown_by, so the order of its members matters.
  std::string what = "<no error>";
  int os_error = -1;
  std::error_code code;
  quarnel::ErrorKind kind = quarnel::ErrorKind::None;
};

// Runs the body once, drops whatever it returns, and copies the parts of a quarnel::Error into a
// Thrown. An exception of another type passes through and fails the test in GoogleTest's own
// handler.
template <class F>
Thrown thrown_by(F&& body) {
  try {
    std::forward<F>(body)();
  } catch (const quarnel::Error& e) {
    // The text is copied into a std::string here because the pointer from what() is not usable
    // once the exception object is gone.
    return {e.what(), e.os_error(), e.code(), e.kind()};
  }
  return {};
}

// Runs `body` and returns the text of the quarnel::Error it throws, or a
// marker when it throws nothing.
template <class F>
std::string error_of(F&& body) {
  return thrown_by(std::forward<F>(body)).what;
}

// Builds the expected system text from strerror, so the tests don't hard-code wording that belongs
// to the platform. On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Turns a plan into plain pairs that GoogleTest can compare and print. The pairs are half open:
// the end of one range is the offset of the first byte after it.
Ranges ranges_of(const std::vector<quarnel::ByteRange>& plan) {
  Ranges ranges;
  for (const auto& r : plan) {
    ranges.emplace_back(r.start, r.end);
  }
  return ranges;
}

// The engine's current table as file offsets, measured from its first chunk.
Ranges ranges_of(const quarnel::Engine& engine) {
  Ranges ranges;
  // An empty table has no chunk 0, and asking for it would throw, so the base stays null and the
  // loop below has nothing to visit. Distances from the base are file offsets because the first
  // chunk starts at byte 0: two chunks of 5 bytes each give {0, 5} and {5, 10}.
  const char* base = engine.size() == 0 ? nullptr : engine.chunk(0).data();
  for (std::string_view chunk : engine.chunks()) {
    const auto start = static_cast<std::uint64_t>(chunk.data() - base);
    ranges.emplace_back(start, start + chunk.size());
  }
  return ranges;
}

// The same table read straight from a C handle.
Ranges ranges_of(const CEngineHandle* handle, std::uint64_t count) {
  Ranges ranges;
  ChunkRef first{};
  for (std::uint64_t i = 0; i < count; ++i) {
    ChunkRef chunk{};
    EXPECT_EQ(mmap_engine_get_chunk(handle, i, &chunk), 0);
    // The first chunk supplies the base for all later subtractions, so it has to be saved before
    // the offset is worked out. For chunk 0 itself the difference is then 0.
    if (i == 0) {
      first = chunk;
    }
    const auto start = static_cast<std::uint64_t>(chunk.ptr - first.ptr);
    ranges.emplace_back(start, start + chunk.len);
  }
  return ranges;
}

// The C exports take unsigned bytes and a length. The result points into the caller's text, so
// that text has to outlive the call, and its size must be passed separately because a string_view
// need not end in a NUL.
const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Records of uneven length with both delimiters the cases use.
std::string sample_records(int records) {
  std::string text;
  for (int i = 0; i < records; ++i) {
    // The run of x has i * 7 % 23 characters, so lengths jump about: none for record 0, 7 for
    // record 1, 21 for record 3 and 5 for record 4. Records divisible by three end in ;CR LF and
    // the others in a bare newline, so a cut at one delimiter falls elsewhere than a cut at
    // another.
    text += "row-" + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 23), 'x');
    text += (i % 3 == 0) ? ";\r\n" : "\n";
  }
  // Without a closing delimiter the last chunk has to end at the end of the file, which exercises
  // the scans' end-of-input case.
  text += "tail without a delimiter";
  return text;
}

// ---------------------------------------------------------------------------

// The library's one text for a failed open says neither why nor what: the
// wrapper adds the reason behind it and the path, and carries the number.
TEST(CppEngine, OpenThrowsTheLibrarysTextWithTheReasonAndThePath) {
  TempDir dir;
  const std::string file = dir.write("file", "x\n");
  // The three paths fail for different reasons: nothing there, a directory where a regular file is
  // needed, and a regular file used as a directory component. They must yield different numbers
  // even though the library's own opening words are the same.
  const struct {
    const char* name;
    std::string path;
    int os_error;
  } cases[] = {
      {"missing file", dir.path() + "/missing", ENOENT},
      {"directory", dir.path(), EISDIR},
      {"a file taken for a directory", file + "/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown got = thrown_by([&] { quarnel::Engine engine(c.path); });
    EXPECT_EQ(got.what, "failed to open or map file: " + os_text(c.os_error) + " [" + c.path + "]");
    EXPECT_EQ(got.os_error, c.os_error);
    EXPECT_EQ(got.code, std::error_code(c.os_error, std::generic_category()));
    EXPECT_EQ(got.kind, quarnel::ErrorKind::Os);
  }
  // Comparing with std::errc goes through the generic category, so a caller can test for a missing
  // file portably without knowing the raw number.
  EXPECT_EQ(thrown_by([&] { quarnel::Engine engine(dir.path() + "/missing"); }).code,
            std::errc::no_such_file_or_directory);

  // The cast gives the null the type const char*, so the call reaches the constructor that takes a
  // C string. The refusal is an argument error, not a system one: the number is 0, the error_code
  // tests false, and no path is appended.
  const Thrown null_path = thrown_by([] { quarnel::Engine engine(static_cast<const char*>(nullptr)); });
  EXPECT_EQ(null_path.what, "path is null");
  EXPECT_EQ(null_path.os_error, 0);
  EXPECT_FALSE(null_path.code);
  EXPECT_EQ(null_path.kind, quarnel::ErrorKind::InvalidArgument);
  try {
    quarnel::Engine engine(dir.path() + "/missing");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(
        e.what(),
        ("failed to open or map file: " + os_text(ENOENT) + " [" + dir.path() + "/missing]").c_str());
  }
}

// The mapping roads' one text gains what the positioned-read road says of a
// FIFO or a socket, so that every road names what is wrong with the file.
TEST(CppEngine, OpenNamesAFifoOrASocketAsThePathRoadDoes) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string socket_path = dir.path() + "/socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array. The strict comparison leaves room for the terminating NUL, which
  // the copy below includes by adding 1 to the size.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  // Binding is what creates the socket's entry in the file system, so it has to come before any
  // attempt to open that path.
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << std::strerror(errno);
  const std::string why =
      "file is a FIFO or socket, which has no size and cannot be mapped or read at an offset";
  for (const std::string& path : {fifo, socket_path}) {
    SCOPED_TRACE(path);
    const Thrown opened = thrown_by([&] { quarnel::Engine engine(path); });
    // The three calls differ in their opening words. A plan with the default mode says that range
    // planning failed, an Engine says that the file could not be opened or mapped, and a plan in
    // mmap mode says both, one after the other. From there on the tail must be identical.
    const Thrown planned = thrown_by([&] { quarnel::plan(path, 2); });
    const Thrown mapped = thrown_by([&] { quarnel::plan(path, 2, "\n", quarnel::SourceMode::Mmap); });
    std::string tail = ": ";  // the reason, the system's text and the path
    // The loop needs a single element type for the braced list, which is why even the separators
    // are spelled as std::string. The result reads ": ", the reason, ": ", the system's text, and
    // the path in brackets.
    for (const std::string& piece :
         {why, std::string(": "), os_text(opened.os_error), " [" + path, std::string("]")}) {
      tail += piece;
    }
    EXPECT_EQ(opened.what, "failed to open or map file" + tail);
    EXPECT_EQ(planned.what, "range planning failed" + tail);
    EXPECT_EQ(mapped.what, "range planning failed: failed to open or map file" + tail);
    // The numbers differ because the failures do: a FIFO has no file offset, which is ESPIPE,
    // whereas opening a socket's path fails with ENXIO on Linux.
    EXPECT_EQ(opened.os_error, path == fifo ? ESPIPE : ENXIO);
    EXPECT_EQ(opened.os_error, planned.os_error);
  }
  ::close(sock);
}

// A C string ends at its first NUL, so this path would silently name a different file. File "a"
// exists here, so without the wrapper's check both calls would succeed and give Thrown's defaults.
TEST(CppEngine, PathWithANulByteIsRefusedBeforeTheLibrarySeesIt) {
  TempDir dir;
  dir.write("a", "x\n");
  const std::string path = dir.path() + "/a" + std::string(1, '\0') + "ignored";
  // The position is a zero-based index. If the directory's path has 6 characters, "/a" occupies 6
  // and 7 and the NUL sits at 8, which is 6 + 2.
  const std::string text = "path holds a NUL byte at position " + std::to_string(dir.path().size() + 2);
  for (const Thrown& got :
       {thrown_by([&] { quarnel::Engine engine{path}; }), thrown_by([&] { quarnel::plan(path, 2); })}) {
    EXPECT_EQ(got.what, text);
    EXPECT_EQ(got.os_error, 0);
    EXPECT_EQ(got.kind, quarnel::ErrorKind::InvalidArgument);
  }
}

// Each wrapper method against the export it stands for, on the same file:
// a swapped argument or a wrong export (the newline scan for a byte, the byte
// variant for a string) shows up as different tables.
TEST(CppEngine, ScansGiveTheSameTablesAsTheCInterface) {
  TempDir dir;
  const std::string contents = sample_records(300);
  const std::string path = dir.write("records", contents);

  enum class Kind { kFixed, kChunksByte, kChunksString, kPartitionByte, kPartitionString };
  struct Case {
    const char* name;
    Kind kind;
    std::uint64_t n;
    std::string_view delimiter;
  };
  const Case cases[] = {
      {"fixed 100", Kind::kFixed, 100, ""},
      {"fixed 0 counts as 1", Kind::kFixed, 0, ""},
      {"chunks newline", Kind::kChunksByte, 64, "\n"},
      {"chunks semicolon", Kind::kChunksByte, 64, ";"},
      {"chunks CR LF", Kind::kChunksString, 64, "\r\n"},
      {"chunks ;CR LF", Kind::kChunksString, 200, ";\r\n"},
      {"partition newline", Kind::kPartitionByte, 7, "\n"},
      {"partition semicolon", Kind::kPartitionByte, 13, ";"},
      {"partition CR LF", Kind::kPartitionString, 9, "\r\n"},
      {"partition more than bytes", Kind::kPartitionString, 1u << 20, "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Engine and the raw handle are opened separately, so each scan fills its own table and
    // neither result can leak into the other.
    quarnel::Engine engine(path);
    CEngineHandle* handle = mmap_engine_open(path.c_str());
    ASSERT_NE(handle, nullptr);
    // The fixed cases have an empty delimiter, and reading its first byte would run past the view.
    // The 0 is a filler, since those cases don't use the byte.
    const auto byte = c.delimiter.empty() ? std::uint8_t{0} : bytes_of(c.delimiter)[0];
    std::uint64_t got = 0;
    std::uint64_t want = 0;
    switch (c.kind) {
      case Kind::kFixed:
        got = engine.scan_fixed(c.n);
        want = mmap_engine_scan_fixed(handle, c.n);
        break;
      case Kind::kChunksByte:
        got = engine.scan_chunks(c.n, byte);
        want = mmap_engine_scan_chunks_ex(handle, c.n, byte);
        break;
      case Kind::kChunksString:
        // Passing the string_view, not the byte, selects the overload for delimiter strings, which
        // must match the pattern export even when the string is a single newline.
        got = engine.scan_chunks(c.n, c.delimiter);
        want = mmap_engine_scan_chunks_pattern(handle, c.n, bytes_of(c.delimiter), c.delimiter.size());
        break;
      case Kind::kPartitionByte:
        got = engine.partition_records(c.n, byte);
        want = mmap_engine_partition_records(handle, c.n, byte);
        break;
      case Kind::kPartitionString:
        got = engine.partition_records(c.n, c.delimiter);
        want = mmap_engine_partition_records_pattern(handle, c.n, bytes_of(c.delimiter),
                                                     c.delimiter.size());
        break;
    }
    // A table of one chunk would look the same for many wrong arguments, so each case has to
    // produce at least two before the comparison means much.
    EXPECT_GT(want, 1u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(engine.size(), want);
    EXPECT_EQ(ranges_of(engine), ranges_of(handle, want));
    // The handle goes last because ranges_of reads the table through it just above.
    mmap_engine_free(handle);
  }
}

// With a target of 4 bytes the first chunk runs on to the newline at offset 4 and so holds 5
// bytes. Asking for 3 partitions of a file with two records gives 2: the count is an upper limit,
// and no empty range is added to reach it.
TEST(CppEngine, DefaultDelimiterIsTheNewline) {
  TempDir dir;
  // Chunk boundaries: aaaa\n | bbbb\n (the example the scans are documented with).
  quarnel::Engine engine(dir.write("f", "aaaa\nbbbb\n"));
  EXPECT_EQ(engine.scan_chunks(4), 2u);
  EXPECT_EQ(engine.chunk(0), "aaaa\n");
  EXPECT_EQ(engine.partition_records(3), 2u);
  EXPECT_EQ(engine.chunk(1), "bbbb\n");
  EXPECT_EQ(ranges_of(quarnel::plan(dir.path() + "/f", 3)), (Ranges{{0, 5}, {5, 10}}));
}

// The string views, the byte spans and the raw C references must describe the same memory, not
// copies of it, so the addresses are compared as well as the sizes. The views are also joined in
// order, which must rebuild the file without a gap or an overlap.
TEST(CppEngine, ChunksIterateAsStringViewsAndByteSpansOverTheMapping) {
  TempDir dir;
  const std::string contents = sample_records(100);
  const std::string path = dir.write("f", contents);
  quarnel::Engine engine(path);
  ASSERT_GT(engine.partition_records(5), 1u);

  std::string joined;
  std::size_t i = 0;
  for (std::string_view chunk : engine.chunks()) {
    const std::span<const std::byte> bytes = engine.chunk_bytes(i);
    // The two pointers have different element types, and the cast to const void* makes them
    // comparable. It also makes a failure print addresses; a char pointer would be printed as a C
    // string.
    EXPECT_EQ(static_cast<const void*>(chunk.data()), static_cast<const void*>(bytes.data()));
    EXPECT_EQ(chunk.size(), bytes.size());
    EXPECT_EQ(chunk.data(), reinterpret_cast<const char*>(engine.chunk_ref(i).ptr));
    joined += chunk;
    ++i;
  }
  EXPECT_EQ(i, engine.size());
  EXPECT_EQ(joined, contents);

  std::size_t total = 0;
  for (std::span<const std::byte> bytes : engine.chunk_spans()) {
    total += bytes.size();
  }
  EXPECT_EQ(total, contents.size());
  // For a sized range std::ranges::distance asks for the size instead of walking, so this checks
  // the range's own size against the Engine's.
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::distance(engine.chunks())), engine.size());
}

// A failed count throws and leaves the previous table, as the C interface
// does; the wrapper's idea of the table size must not follow the failure.
TEST(CppEngine, FailedScansThrowTheLibrarysTextAndKeepTheTable) {
  TempDir dir;
  quarnel::Engine engine(dir.write("f", sample_records(50)));
  const std::uint64_t n = engine.partition_records(4);
  ASSERT_GT(n, 1u);
  // The table is saved as offsets before the failures, so the later comparison covers where the
  // chunks lie as well as how many there are.
  const Ranges before = ranges_of(engine);

  EXPECT_EQ(error_of([&] { engine.partition_records(0); }), "requested_partitions must be > 0");
  EXPECT_EQ(error_of([&] { engine.partition_records(0, "\r\n"); }), "requested_partitions must be > 0");
  // A default string_view has length 0 and selects the delimiter-string overload, so the refusal
  // concerns the length, not a particular byte.
  EXPECT_EQ(error_of([&] { engine.scan_chunks(8, std::string_view{}); }), "delimiter_len must be > 0");
  EXPECT_EQ(error_of([&] { engine.partition_records(3, std::string_view{}); }),
            "delimiter_len must be > 0");
  EXPECT_EQ(engine.size(), n);
  EXPECT_EQ(ranges_of(engine), before);

  // The last valid index is n - 1, so n is the nearest index that must fail. The next line uses
  // the largest 64-bit value, for which a test of index + 1 would wrap to 0 and pass.
  EXPECT_EQ(error_of([&] { engine.chunk(n); }), "chunk index out of bounds");
  EXPECT_EQ(error_of([&] { engine.chunk_bytes(~std::uint64_t{0}); }), "chunk index out of bounds");
}

// No chunks is a proper answer for a file without bytes, so each scan must return 0 rather than
// throw. The range must then be empty with begin equal to end, and every source mode must give an
// empty plan, mmap included, although a mapping of zero length is not possible.
TEST(CppEngine, EmptyFileGivesEmptyTablesWithoutThrowing) {
  TempDir dir;
  const std::string path = dir.write("empty", "");
  quarnel::Engine engine(path);
  EXPECT_EQ(engine.scan_fixed(4), 0u);
  EXPECT_EQ(engine.scan_chunks(4, "\r\n"), 0u);
  EXPECT_EQ(engine.partition_records(8), 0u);
  EXPECT_TRUE(engine.chunks().empty());
  EXPECT_EQ(engine.chunks().begin(), engine.chunks().end());
  for (auto mode :
       {quarnel::SourceMode::Mmap, quarnel::SourceMode::Windowed, quarnel::SourceMode::Pread}) {
    EXPECT_TRUE(quarnel::plan(path, 8, "\n", mode).empty());
  }
}

TEST(CppEngine, MovesTransferTheHandleAndFreeTheReplacedOne) {
  TempDir dir;
  const std::string first = dir.write("first", "one\ntwo\n");
  const std::string second = dir.write("second", "three\nfour\n");
  quarnel::Engine a(first);
  ASSERT_EQ(a.scan_chunks(1), 2u);
  // This view is taken before the moves and checked after the first one. It stays readable because
  // a move hands over the existing mapping instead of making a new one.
  const std::string_view chunk = a.chunk(1);

  quarnel::Engine b(std::move(a));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.chunk(1), "two\n");
  EXPECT_EQ(chunk, "two\n");  // still the same mapping
  // The moved-from Engine is left with a null handle and a size of 0. Using it throws the
  // library's text for a null handle, so a stray call cannot reach the table that now belongs to
  // b.
  EXPECT_EQ(a.size(), 0u);    // NOLINT(bugprone-use-after-move): moved-from state is specified
  EXPECT_EQ(a.native_handle(), nullptr);
  EXPECT_EQ(error_of([&] { a.scan_fixed(1); }), "handle is null");
  EXPECT_EQ(error_of([&] { a.chunk(0); }), "handle is null");

  quarnel::Engine c(second);
  // One mapping of the second file before the assignment and none after it shows that the replaced
  // handle was released at once. The first file stays mapped exactly once, owned by c.
  ASSERT_EQ(count_mappings_of(second), 1);
  c = std::move(b);
  EXPECT_EQ(count_mappings_of(second), 0);
  EXPECT_EQ(count_mappings_of(first), 1);
  EXPECT_EQ(c.chunk(0), "one\n");
}

// ---------------------------------------------------------------------------

TEST(CppPlan, MatchesTheHandleInEveryMode) {
  TempDir dir;
  const std::string path = dir.write("f", sample_records(2000));
  quarnel::Engine engine(path);
  struct Case {
    const char* name;
    quarnel::SourceMode mode;
    std::uint64_t window;
  };
  // 65536 is the smallest window that is accepted, so the windowed road has to refill as often as
  // it can. The other two modes are given 0.
  const Case cases[] = {
      {"mmap", quarnel::SourceMode::Mmap, 0},
      {"windowed", quarnel::SourceMode::Windowed, 65536},
      {"pread", quarnel::SourceMode::Pread, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An Engine holds one table at a time, so it is partitioned anew before each comparison. The
    // two rounds use different counts and delimiters, a byte and then a string, to cover both
    // overloads.
    engine.partition_records(16, '\n');
    EXPECT_EQ(ranges_of(quarnel::plan(path, 16, '\n', c.mode, c.window)), ranges_of(engine));
    engine.partition_records(11, "\r\n");
    EXPECT_EQ(ranges_of(quarnel::plan(path, 11, "\r\n", c.mode, c.window)), ranges_of(engine));
  }
}

// The library's text, and for a path the system refused, the reason (where
// the text lacks it) and the path, with the number.
TEST(CppPlan, ThrowsTheLibrarysTextWithTheReasonAndThePath) {
  TempDir dir;
  const std::string path = dir.write("f", "a\nb\n");
  const std::string missing = dir.path() + "/missing";
  const std::string no_such_file = "range planning failed: " + os_text(ENOENT) + " [" + missing + "]";
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
    int os_error;
  };
  // System failures carry the reason, the path and a number, and the mmap road adds its own
  // opening words in between. Argument errors carry number 0 and no path. The window of 65535 is
  // one byte under the limit, and mode 7 is a legal value of the enum's type without being an
  // enumerator, so it reaches the library's own check.
  const Case cases[] = {
      {"missing file", [&] { quarnel::plan(missing, 2); }, no_such_file, ENOENT},
      {"windowed missing file", [&] { quarnel::plan(missing, 2, "\n", quarnel::SourceMode::Windowed); },
       no_such_file, ENOENT},
      {"mmap missing file", [&] { quarnel::plan(missing, 2, "\n", quarnel::SourceMode::Mmap); },
       "range planning failed: failed to open or map file: " + os_text(ENOENT) + " [" + missing + "]",
       ENOENT},
      {"directory", [&] { quarnel::plan(dir.path(), 2); },
       "range planning failed: " + os_text(EISDIR) + " [" + dir.path() + "]", EISDIR},
      {"small window", [&] { quarnel::plan(path, 2, "\n", quarnel::SourceMode::Windowed, 65535); },
       "range planning failed: window_bytes must be at least 64 KiB", 0},
      {"no partitions", [&] { quarnel::plan(path, 0); }, "requested_partitions must be > 0", 0},
      {"empty delimiter", [&] { quarnel::plan(path, 2, std::string_view{}); },
       "delimiter_len must be > 0", 0},
      {"unknown mode", [&] { quarnel::plan(path, 2, "\n", static_cast<quarnel::SourceMode>(7)); },
       "source_mode must be 0 (mmap), 1 (windowed), or 2 (pread)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Thrown got = thrown_by(c.call);
    EXPECT_EQ(got.what, c.text);
    EXPECT_EQ(got.os_error, c.os_error);
  }
}

// Each plan is one planning call, whatever the rule; and a file that a
// writer appends to while it is planned gives one whole plan of what the
// call saw, which no later call revises.
TEST(CppPlan, PlansOnceEvenWhileAWriterAppends) {
  TempDir dir;
  const std::string path = dir.write("f", sample_records(500));
  const std::function<void()> calls[] = {
      [&] { quarnel::plan(path, 64); },
      [&] { quarnel::plan_quoted(path, 64, "\n", '"', quarnel::SourceMode::Mmap, 2); },
      [&] { quarnel::plan(path, 7, "\r\n", quarnel::SourceMode::Windowed); },
  };
  for (const auto& call : calls) {
    // Reset before each call, so the count belongs to that plan and not to earlier ones or to
    // other tests. It must then equal the wrapper's published kPlanCalls.
    g_plan_calls = 0;
    call();
    EXPECT_EQ(g_plan_calls, quarnel::kPlanCalls);
  }

  // Atomic because the main thread sets it while the writer reads it in its loop condition.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    for (int i = 0; !stop.load(); ++i) {
      std::fputs(("appended-" + std::to_string(i) + "\n").c_str(), out);
      // Without the flush the records would gather in the stdio buffer and the file would grow in
      // rare large steps. Flushing each one lets it grow during the planning calls.
      std::fflush(out);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::fclose(out);
  });
  for (int round = 0; round < 10; ++round) {
    for (const quarnel::SourceMode mode :
         {quarnel::SourceMode::Mmap, quarnel::SourceMode::Windowed, quarnel::SourceMode::Pread}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", mode " << static_cast<int>(mode));
      const auto plan = quarnel::plan(path, 100000, "\n", mode, 65536);
      // The end of the last range is not compared with a file size, since the writer may have
      // moved it by the time it is read. What can be demanded is a whole plan: it begins at 0,
      // each range starts where the previous one ends, none is empty, and the count stays within
      // the request.
      ASSERT_FALSE(plan.empty());
      ASSERT_LE(plan.size(), 100000u);
      EXPECT_EQ(plan.front().start, 0u);
      for (std::size_t i = 1; i < plan.size(); ++i) {
        ASSERT_EQ(plan[i].start, plan[i - 1].end);
        ASSERT_LT(plan[i].start, plan[i].end);
      }
    }
  }
  // The flag must be set before the join, since the writer loops until it sees it.
  stop = true;
  writer.join();
}

// A range, and every iterator from it, belongs to the table it was made
// from. Once its Engine holds another table, or no longer holds the handle,
// using it throws instead of walking another table with the old count.
TEST(CppEngine, ChunkRangeThatOutlivesItsTableThrows) {
  TempDir dir;
  const std::string path = dir.write("f", sample_records(200));
  const std::string other_path = dir.write("g", sample_records(30));
  const std::string stale =
      "chunk range used after a rescan of its Engine (or after the Engine was "
      "moved from or assigned to)";
  struct Case {
    const char* name;
    std::function<void(quarnel::Engine&)> change;
  };
  // The second case repeats the very same scan, so the new table equals the old one in count and
  // content. The range must still be refused, which a comparison of counts alone would miss. In
  // the last two cases the table leaves the Engine altogether.
  const Case cases[] = {
      {"rescan to another table", [](quarnel::Engine& e) { e.partition_records(3); }},
      {"the same scan again", [](quarnel::Engine& e) { e.scan_chunks(64); }},
      {"a rescan that finds a different count", [](quarnel::Engine& e) { e.scan_fixed(1); }},
      {"moved from", [](quarnel::Engine& e) { quarnel::Engine taken(std::move(e)); }},
      {"assigned to",
       [&](quarnel::Engine& e) {
         quarnel::Engine other(other_path);
         other.scan_chunks(64);
         e = std::move(other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::Engine engine(path);
    ASSERT_GT(engine.scan_chunks(64), 4u);
    const quarnel::ChunkRange<std::string_view> range = engine.chunks();
    const quarnel::ChunkRange<std::span<const std::byte>> spans = engine.chunk_spans();
    // The iterator is made and read once while its table is current, so the failures below come
    // from the change and not from a bad iterator. It is then used without going back to the
    // range, which shows that iterators carry the check themselves.
    auto it = range.begin();
    EXPECT_EQ((*it).size(), engine.chunk(0).size());
    c.change(engine);
    EXPECT_EQ(error_of([&] { return *it; }), stale);
    EXPECT_EQ(error_of([&] { return range.begin(); }), stale);
    EXPECT_EQ(error_of([&] { return range.size(); }), stale);
    EXPECT_EQ(error_of([&] { return spans.end(); }), stale);
    EXPECT_EQ(thrown_by([&] { return range.size(); }).kind, quarnel::ErrorKind::InvalidArgument);
  }

  // A rescan in the middle of a loop stops the loop at its next chunk.
  quarnel::Engine engine(path);
  ASSERT_GT(engine.scan_chunks(64), 4u);
  int seen = 0;
  EXPECT_EQ(error_of([&] {
              for (std::string_view chunk : engine.chunks()) {
                EXPECT_FALSE(chunk.empty());
                // The rescan happens inside the second pass, after that chunk was delivered. The
                // loop must throw before the body runs a third time, so seen stays at 2. One-byte
                // chunks also make the new table much longer than the old one.
                if (++seen == 2) {
                  engine.scan_fixed(1);
                }
              }
            }),
            stale);
  EXPECT_EQ(seen, 2);
  // The range of the current table reads it.
  EXPECT_EQ(ranges_of(engine).size(), engine.size());
}

}  // namespace

namespace quoted {

// Quoted fields holding both delimiters, escaped quotes, and plain records.
std::string quoted_records(int records) {
  std::string text;
  for (int i = 0; i < records; ++i) {
    // Record 0 is 0,"two(newline)lines ""q""(CR LF)",x and record 1 is 1,plain,x. Every fourth
    // record thus holds a bare newline, a CR LF and doubled quotes inside one field, while the
    // newline that ends the record stands outside the quotes.
    text += std::to_string(i) + (i % 4 == 0 ? ",\"two\nlines \"\"q\"\"\r\n\"," : ",plain,") + "x\n";
  }
  return text;
}

TEST(CppQuoted, PlanMatchesTheQuotedHandleInEveryModeAndNeverCutsAQuotedField) {
  TempDir dir;
  const std::string text = quoted_records(3000);
  const std::string path = dir.write("q.csv", text);
  quarnel::Engine engine(path);
  for (const quarnel::SourceMode mode :
       {quarnel::SourceMode::Mmap, quarnel::SourceMode::Windowed, quarnel::SourceMode::Pread}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Both thread settings must yield the same ranges, so splitting the work may not move a cut.
    for (const std::uint32_t threads : {0u, 2u}) {
      EXPECT_EQ(engine.partition_records_quoted(37, "\n", '"', threads), 37u);
      const Ranges planned = ranges_of(quarnel::plan_quoted(path, 37, "\n", '"', mode, threads));
      EXPECT_EQ(planned, ranges_of(engine));
      // Each record begins with its number. A cut at a newline inside the quotes would start a
      // range with the l of "lines" or with the closing quote, so the first byte gives it away.
      // The end is exclusive, so the delimiter is the byte at end - 1.
      for (const auto& [start, end] : planned) {
        // Every range starts a record: a number, never the middle of a field.
        EXPECT_TRUE(text[start] >= '0' && text[start] <= '9') << "range at " << start;
        EXPECT_EQ(text[end - 1], '\n');
      }
    }
  }
}

TEST(CppQuoted, FailuresThrowTheLibrarysText) {
  TempDir dir;
  // The records cover bytes 0 to 2, 2 to 8 and 8 to 10, ends excluded. The newline at offset 4
  // lies inside the quotes and may not be a cut. Halving the 10 bytes points at offset 5, inside
  // the quoted record, and the next record start is 8, which gives {0, 8} and {8, 10}.
  const std::string path = dir.write("q.csv", "a\n\"b\nc\"\nd\n");
  quarnel::Engine engine(path);
  EXPECT_EQ(engine.partition_records_quoted(2), 2u);
  EXPECT_EQ(error_of([&] { engine.partition_records_quoted(2, "\"\n"); }),
            "delimiter must not contain the quote byte");
  EXPECT_EQ(engine.size(), 2u) << "the failure kept the table";
  // Delimiter and quote are the same byte here, so no scan could tell the end of a record from the
  // start of a quoted field.
  EXPECT_EQ(error_of([&] { quarnel::plan_quoted(path, 2, "x", 'x'); }),
            "delimiter must not contain the quote byte");
  EXPECT_EQ(error_of([&] { quarnel::plan_quoted(path, 0); }), "requested_partitions must be > 0");
  EXPECT_EQ(ranges_of(quarnel::plan_quoted(path, 2)), (Ranges{{0, 8}, {8, 10}}));
}

}  // namespace quoted

namespace csv {

using quarnel::testing::TempDir;

// The wrapper's options come from mmap_engine_plan_options_init: the
// macro's defaults, byte for byte, and the CSV refusal arrives as the
// library's text.
TEST(CppCsv, OptionsAreTheLibrarysDefaultsAndARefusedCutThrowsItsText) {
  const MmapEnginePlanOptions macro = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  const MmapEnginePlanOptions options = quarnel::plan_options();
  EXPECT_EQ(std::memcmp(&options, &macro, sizeof options), 0);
  TempDir dir;
  // The 100 newlines put most of the file ahead of the lone CR, which sits at offset 101 of 106
  // bytes and is followed by two spaces.
  const std::string path = dir.write("r.csv", std::string(100, '\n') + "1\r  2\n");
  try {
    (void)quarnel::plan_csv(path, 4);
    ADD_FAILURE() << "no throw";
  } catch (const quarnel::Error& e) {
    // Searches for a fragment because the full message says more than this test fixes.
    EXPECT_NE(std::string(e.what()).find("no exact CSV cut: after a lone \\r line end"),
              std::string::npos)
        << e.what();
    EXPECT_EQ(e.kind(), quarnel::ErrorKind::NoExactCsvCut);
  }
  // A single range needs no cut inside the file, so the same file that was refused for 4
  // partitions plans without an error for 1.
  EXPECT_EQ(quarnel::plan_csv(path, 1).size(), 1u);
}

// Every member of a CsvDialect, and the road's mode, window and threads,
// reach the library as the C struct holds them, on both roads.
TEST(CppCsv, TheDialectReachesTheLibraryMemberByMember) {
  TempDir dir;
  const std::string path = dir.write("c.csv", "a;b\n'c\nd';e\n");
  quarnel::CsvDialect dialect;
  // Every member gets an explicit value, which the check below expects in the member of the same
  // name. The booleans arrive in the C struct as 0 or 1.
  dialect.sep = ';';
  dialect.quotechar = '\'';
  dialect.quoting = false;
  dialect.doublequote = false;
  dialect.escapechar = '\\';
  dialect.comment = '#';
  dialect.lineterminator = '\n';
  dialect.skipinitialspace = true;
  dialect.skip_blank_lines = false;
  const auto check = [](const MmapEnginePlanOptions& o, std::uint64_t partitions,
                        std::uint32_t threads) {
    EXPECT_EQ(o.struct_size, sizeof(MmapEnginePlanOptions));
    EXPECT_EQ(o.rule, MMAP_ENGINE_RULE_CSV);
    EXPECT_EQ(o.requested_partitions, partitions);
    EXPECT_EQ(o.threads, threads);
    EXPECT_EQ(o.csv.sep, ';');
    EXPECT_EQ(o.csv.quotechar, '\'');
    EXPECT_EQ(o.csv.quoting, 0);
    EXPECT_EQ(o.csv.doublequote, 0);
    EXPECT_EQ(o.csv.escapechar, '\\');
    EXPECT_EQ(o.csv.comment, '#');
    EXPECT_EQ(o.csv.lineterminator, '\n');
    EXPECT_EQ(o.csv.skipinitialspace, 1);
    EXPECT_EQ(o.csv.skip_blank_lines, 0);
  };
  EXPECT_EQ(
      error_of([&] { quarnel::plan_csv(path, 5, dialect, quarnel::SourceMode::Windowed, 131072, 3); }),
      "<no error>");
  // Has to follow the call directly, because the record holds just the latest options. Source mode
  // and window are checked here alone, since the handle road takes neither argument.
  check(g_last_options, 5, 3);
  EXPECT_EQ(g_last_options.source_mode, MMAP_ENGINE_SOURCE_WINDOWED);
  EXPECT_EQ(g_last_options.window_bytes, 131072u);

  quarnel::Engine engine(path);
  ASSERT_EQ(engine.partition_records(2), 2u);
  // The counts 4 and 2 differ from the 5 and 3 of the path road, so a stale record from that call
  // could not pass the check.
  EXPECT_EQ(error_of([&] { engine.partition_csv(4, dialect, 2); }), "<no error>");
  check(g_last_options, 4, 2);

  // Unset optional bytes are -1, as in MMAP_ENGINE_CSV_DIALECT_INIT.
  error_of([&] { quarnel::plan_csv(path, 2); });
  const MmapEngineCsvDialect defaults = MMAP_ENGINE_CSV_DIALECT_INIT;
  EXPECT_EQ(std::memcmp(&g_last_options.csv, &defaults, sizeof defaults), 0);
}

}  // namespace csv

namespace csv_plans {

using quarnel::testing::TempDir;

// The stray-quote file: an inch mark in an unquoted field, then quoted line
// breaks. Every road and thread count gives one plan, which never starts a
// range inside a quoted field.
TEST(CppCsv, PlansAreTheSameOnEveryRoadAndKeepQuotedFieldsWhole) {
  TempDir dir;
  // The quote after the 5 stands in the middle of an unquoted field and is plain data. A scan that
  // switched state at each quote would take it for an opening one and from then on mistake quoted
  // line breaks for record ends.
  std::string text = "id,size,kind\n0,5\" screw,plain\n";
  for (int i = 1; i < 300; ++i) {
    // Every third record has a quoted field with a line break, such as 3,"first(newline)second",x.
    // The others hold a backslash before a quote, which is why the dialect below sets the
    // backslash as its escape character.
    text += std::to_string(i) + (i % 3 == 0 ? ",\"first\nsecond\",x\n" : ",\\\"escaped,y\n");
  }
  const std::string path = dir.write("inches.csv", text);
  quarnel::CsvDialect dialect;
  dialect.escapechar = '\\';
  quarnel::Engine engine(path);
  ASSERT_EQ(engine.partition_csv(16, dialect), 16u);
  const auto expected = ranges_of(engine);
  for (const quarnel::SourceMode mode :
       {quarnel::SourceMode::Mmap, quarnel::SourceMode::Windowed, quarnel::SourceMode::Pread}) {
    for (const std::uint32_t threads : {0u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", threads " << threads);
      EXPECT_EQ(ranges_of(quarnel::plan_csv(path, 16, dialect, mode, 65536, threads)), expected);
      EXPECT_EQ(engine.partition_csv(16, dialect, threads), 16u);
      EXPECT_EQ(ranges_of(engine), expected);
    }
  }
  // The first range starts with the header's letters, so offset 0 is exempt. Every other record
  // starts with its number, whereas a cut inside a quoted field would start with the s of
  // "second".
  for (const auto& [start, end] : expected) {
    EXPECT_TRUE(start == 0 || (text[start] >= '0' && text[start] <= '9'))
        << "a range starts inside a field at " << start;
  }
  quarnel::CsvDialect bad;
  // A newline as separator is refused on both roads with the same text. The Engine already holds
  // 16 ranges, and the refusal must leave them in place.
  bad.sep = '\n';
  EXPECT_EQ(error_of([&] { quarnel::plan_csv(path, 4, bad); }),
            "sep must not be \\n: pandas hands that separator to its Python engine");
  EXPECT_EQ(error_of([&] { engine.partition_csv(4, bad); }),
            "sep must not be \\n: pandas hands that separator to its Python engine");
  EXPECT_EQ(engine.size(), 16u) << "the failure kept the table";
}

}  // namespace csv_plans
