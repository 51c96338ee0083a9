// The compressed-file exports as a host sees them: planning and reading by
// path, the index as bytes, and every argument check in its documented
// order.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quarnel_core.h"
#include "quarnel_core.hpp"
#include "support/compress.h"
#include "support/plan_call.h"
#include "support/quoted_reference.h"
#include "support/test_files.h"

namespace {

using quarnel::testing::last_error_text;
using quarnel::testing::take;
using quarnel::testing::TempDir;

// The generator starts from the same seed on each call, so a given size yields the same text every
// time and a failure can be repeated. The tests count on the length being exactly the size asked
// for: sample(50000) is later expected to have a decompressed size of 50000, and many substr
// comparisons use fixed offsets.
std::string sample(std::size_t size) {
  std::mt19937_64 rng(21);
  return quarnel::testing::csv_like(rng, size, "\n", '"');
}

// An index released at the end of the scope.
struct Index {
  // Null when the build or load failed, so tests assert on it before use. The destructor passes it
  // on as it is, so a failed build still reaches mmap_engine_index_free, with null.
  MmapEngineIndex* p;
  explicit Index(MmapEngineIndex* index) : p(index) {}
  // Two copies would hold the same handle and free it twice.
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index() { mmap_engine_index_free(p); }
};

// Starts from the library's initializer, so a field that is not set here keeps its default; a new
// option needs no change in the tests that do not care about it.
MmapEnginePlanOptions options_for(std::uint64_t partitions, std::uint32_t rule,
                                  std::uint32_t threads = 0) {
  // The macro has to come first: it fills the whole struct, and the assignments below then
  // override single fields.
  MmapEnginePlanOptions o = MMAP_ENGINE_PLAN_OPTIONS_INIT;
  o.requested_partitions = partitions;
  o.rule = rule;
  o.threads = threads;
  return o;
}

// A zstd frame as the format allows it: its window descriptor asks for 2^wlog
// bytes, its content size is stated (so that libzstd, once allowed, buffers
// only that much), and the content is one raw block (at most 128 KiB).
std::string zstd_wide_frame(std::string_view content, int wlog) {
  // The length is given because these are raw bytes, not text: the four-byte zstd magic, then a
  // frame header descriptor whose top two bits announce a four-byte content size. The other bits
  // are clear, so no dictionary id, no checksum, and a window descriptor follows.
  std::string out("\x28\xb5\x2f\xfd\x80", 5);
  // The window descriptor keeps the exponent above 10 in its upper five bits and leaves the three
  // mantissa bits zero, so the window is exactly a power of two. For wlog 30 this is 20 << 3 =
  // 0xa0, a window of 1073741824 bytes. A wlog below 10 has no encoding.
  out.push_back(static_cast<char>((wlog - 10) << 3));
  // Appends the low n bytes of v, least significant first, the byte order of zstd's header fields.
  const auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) {
      out.push_back(static_cast<char>(v >> (8 * i)));
    }
  };
  // Four bytes wide because the descriptor above promised that width; the two must change
  // together.
  le(content.size(), 4);
  // The shift binds tighter than the or: size in the upper bits, block type 0 (raw) in the two
  // below, the last-block flag in bit 0. The eight bytes of "a,b\n1,2\n" give 8 << 3 | 1 = 65,
  // written as 41 00 00.
  le(content.size() << 3 | 1, 3);  // last block, raw
  return out + std::string(content);
}

// Shared by the tests that pass a bad limit, so that path and reader calls, builds and reads are
// held to one wording.
constexpr const char* kWindowLimitText =
    "zstd_window_limit must be 0 (128 MiB) or a power of two from 1024 to 2147483648 (2 GiB)";

// Reads [start, end) of the decompressed bytes into a buffer of exactly that length. Start must
// not exceed end: the difference is unsigned and would wrap into a huge allocation.
std::string read_all(const char* path, const MmapEngineIndex* index, std::uint64_t start,
                     std::uint64_t end) {
  std::string out(end - start, '\0');
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function returns a
  // string. After a failure the caller still gets a string of the right length, and its own
  // comparison then fails as well.
  EXPECT_EQ(mmap_engine_read_compressed(path, index, start, end,
                                        reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
            0)
      << last_error_text();
  return out;
}

// The plan of the uncompressed file is the reference: a compressed file must give the same ranges,
// so they are offsets into the decompressed bytes and never into the file on disk. The second half
// reads those ranges back one at a time.
TEST(CompressedC, PlansAndReadsTheDecompressedBytesByPath) {
  TempDir dir;
  // More than ten times the 65536-byte spacing used below, so an index has several checkpoints to
  // resume from.
  const std::string plain = sample(700000);
  const std::string plain_path = dir.write("notes.csv", plain);
  // Named for what they are not: the first bytes decide.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"gz.csv", quarnel::testing::gzip_member(plain)},
      {"bgzf.txt", quarnel::testing::bgzf(plain)},
      {"frames.gz", quarnel::testing::zstd_frames(plain, 100000)},
      // As gzip reads them (cat a.bgz b.gz; a padded BGZF file).
      {"bgzf-then-gzip.gz", quarnel::testing::bgzf(plain.substr(0, 300000)) +
                                quarnel::testing::gzip_member(plain.substr(300000))},
      {"bgzf-padded.gz", quarnel::testing::bgzf(plain) + std::string(4096, '\0')},
  };
  // Each file stays in the directory after its turn; the checks after the loop open gz.csv again.
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir.write(name, bytes);
    for (const std::uint32_t rule :
         {MMAP_ENGINE_RULE_DELIMITER, MMAP_ENGINE_RULE_QUOTE_PARITY, MMAP_ENGINE_RULE_CSV}) {
      // Up to far more partitions than records, which a plan of a
      // compressed file answers as fast as the records allow.
      for (const std::uint64_t partitions : {std::uint64_t{9}, ~std::uint64_t{0}}) {
        const MmapEnginePlanOptions o = options_for(partitions, rule, 2);
        // Planned anew for each rule and partition count, with the very options the compressed
        // plan gets, so only the source of the bytes differs.
        const auto expected = take(mmap_engine_plan_path(plain_path.c_str(), &o));
        ASSERT_TRUE(expected.ok);
        // With a null index the call has to index the file itself before it can plan.
        const auto got =
            take(mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, nullptr, &o));
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.ranges, expected.ranges);
      }
    }
    // 65536 is the least spacing the library accepts, which gives the most checkpoints for this
    // size.
    Index index(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 65536, 2));
    ASSERT_NE(index.p, nullptr) << last_error_text();
    EXPECT_EQ(mmap_engine_index_decompressed_size(index.p), plain.size());
    // The size of the whole file, so the 4096 zero bytes that pad one of the BGZF files count too.
    EXPECT_EQ(mmap_engine_index_compressed_size(index.p), bytes.size());
    EXPECT_GT(mmap_engine_index_checkpoints(index.p), 1U);
    const MmapEnginePlanOptions o = options_for(5, MMAP_ENGINE_RULE_CSV);
    // The same entry point as above, now handed a ready index, which it uses in place of building
    // one.
    const auto planned =
        take(mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, index.p, &o));
    ASSERT_TRUE(planned.ok) << planned.error;
    std::string joined;
    for (const auto& [start, end] : planned.ranges) {
      // Each range is read by a call of its own, as separate workers would do it. Only ranges that
      // follow each other without gap or overlap can join up to the original text.
      joined += read_all(path.c_str(), index.p, start, end);
    }
    EXPECT_EQ(joined, plain);
  }
  // A plain file is planned as it is, compression inferred or named.
  const MmapEnginePlanOptions o = options_for(4, MMAP_ENGINE_RULE_DELIMITER);
  EXPECT_EQ(
      take(mmap_engine_plan_compressed(plain_path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, nullptr, &o))
          .ranges,
      take(mmap_engine_plan_path(plain_path.c_str(), &o)).ranges);
  const std::string gz_path = dir.path() + "/gz.csv";
  // Naming "none" turns detection off: the gzip bytes themselves are split at delimiters, just as
  // mmap_engine_plan_path does, which knows nothing of compression.
  EXPECT_EQ(take(mmap_engine_plan_compressed(gz_path.c_str(), MMAP_ENGINE_COMPRESSION_NONE, nullptr, &o))
                .ranges,
            take(mmap_engine_plan_path(gz_path.c_str(), &o)).ranges);
  EXPECT_EQ(mmap_engine_detect_compression(plain_path.c_str()), MMAP_ENGINE_COMPRESSION_NONE);
  // The name ends in .csv, yet the answer is gzip.
  EXPECT_EQ(mmap_engine_detect_compression(gz_path.c_str()), MMAP_ENGINE_COMPRESSION_GZIP);
}

// Walks through the two-call protocol of serialize: ask for the length, allocate, then fill. The
// index read back must then work in place of the one that was built.
TEST(CompressedC, AnIndexSavedAsBytesIsTheIndexBuilt) {
  TempDir dir;
  const std::string plain = sample(400000);
  const std::string path = dir.write("a.csv.gz", quarnel::testing::gzip_member(plain, 6, 5000));
  Index built(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_GZIP, 65536, 1));
  ASSERT_NE(built.p, nullptr) << last_error_text();
  std::uint64_t len = 0;
  // Null with capacity 0 asks for the size only: the call returns -2 and stores the needed length
  // in len.
  ASSERT_EQ(mmap_engine_index_serialize(built.p, nullptr, 0, &len), -2);
  // A -2 reports a size and is no error, so no message is left behind for a host that checks the
  // last error.
  EXPECT_EQ(mmap_engine_last_error(), nullptr);
  // One byte short of the needed length, the boundary at which the call must still refuse and
  // report the full length again.
  std::vector<std::uint8_t> bytes(len - 1);
  std::uint64_t len2 = 0;
  EXPECT_EQ(mmap_engine_index_serialize(built.p, bytes.data(), bytes.size(), &len2), -2);
  EXPECT_EQ(len2, len);
  bytes.resize(len);
  // A capacity equal to the length is enough; no spare byte or terminator is needed.
  ASSERT_EQ(mmap_engine_index_serialize(built.p, bytes.data(), bytes.size(), &len2), 0);
  Index loaded(mmap_engine_index_deserialize(bytes.data(), bytes.size()));
  ASSERT_NE(loaded.p, nullptr) << last_error_text();
  EXPECT_EQ(mmap_engine_index_compression(loaded.p), MMAP_ENGINE_COMPRESSION_GZIP);
  EXPECT_EQ(mmap_engine_index_checkpoints(loaded.p), mmap_engine_index_checkpoints(built.p));
  // The start is not a multiple of the spacing, so the read has to decode from an earlier
  // checkpoint and drop the bytes before 123456.
  EXPECT_EQ(read_all(path.c_str(), loaded.p, 123456, 300000), plain.substr(123456, 300000 - 123456));
  // A single flipped bit has to be caught by the checksum, before the damaged fields are put to
  // use.
  bytes[20] ^= 1;
  EXPECT_EQ(mmap_engine_index_deserialize(bytes.data(), bytes.size()), nullptr);
  EXPECT_EQ(last_error_text(), "index refused: index CRC does not match: the index is corrupt");
}

// An index describes one exact file. The first change alters the size; the second keeps the size
// and alters the last bytes, so a size check alone would miss it.
TEST(CompressedC, RefusesAFileChangedBetweenPlanAndRead) {
  TempDir dir;
  const std::string plain = sample(300000);
  const std::string gz = quarnel::testing::gzip_member(plain);
  const std::string path = dir.write("a.gz", gz);
  Index index(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 1));
  ASSERT_NE(index.p, nullptr);
  std::vector<std::uint8_t> out(100);
  dir.write("a.gz", gz + quarnel::testing::gzip_member("1,2\n"));  // appended to
  EXPECT_EQ(mmap_engine_read_compressed(path.c_str(), index.p, 0, 100, out.data(), out.size()), -1);
  // rfind with position 0 tests for a prefix; the rest of the message holds sizes, which depend on
  // how well the sample compressed.
  EXPECT_EQ(
      last_error_text().rfind("range read failed: the file changed since it was indexed: it has ", 0),
      0U)
      << last_error_text();
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_CHANGED);
  std::string replaced = gz;
  // A gzip member ends in a four-byte CRC and a four-byte length, so the fifth byte from the end
  // is the last byte of the CRC. Flipping it keeps the file size and stays within the bytes the
  // index remembers.
  replaced[replaced.size() - 5] ^= 1;
  dir.write("a.gz", replaced);  // the same size, another ending
  const MmapEnginePlanOptions o = options_for(3, MMAP_ENGINE_RULE_DELIMITER);
  const auto planned =
      take(mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, index.p, &o));
  EXPECT_FALSE(planned.ok);
  EXPECT_EQ(planned.error,
            "range planning failed: the file changed since it was indexed: its first or last bytes "
            "differ from "
            "those the index was built from");
  EXPECT_EQ(planned.kind, MMAP_ENGINE_ERROR_CHANGED);
}

// Compressed bytes the host reads: a string, and a read that fails on cue.
struct HostBytes {
  std::string bytes;
  // The largest offset there is, so by default no read fails. A test lowers it to make reads from
  // that offset onwards fail.
  std::uint64_t fail_from = ~std::uint64_t{0};
  // Static, so that it converts to the plain function pointer of the C interface; the object
  // itself travels through context and must outlive each call that is given it.
  static std::int32_t read(void* context, std::uint64_t offset, std::uint64_t length,
                           std::uint8_t* buffer, std::uint64_t* bytes_read) {
    const auto& self = *static_cast<const HostBytes*>(context);
    if (offset >= self.fail_from) {
      // A nonzero status means failure. The value is arbitrary, but one test looks for it in the
      // library's message. Neither buffer nor bytes_read is touched on this way out.
      return 7;
    }
    // Hands out at most 5000 bytes a call, so a longer request comes back short and the library
    // has to ask again for the rest. The offset must not lie past the end, or the unsigned
    // subtraction wraps; at the end exactly, n is 0.
    const std::uint64_t n =
        std::min<std::uint64_t>(std::min<std::uint64_t>(length, 5000), self.bytes.size() - offset);
    std::copy_n(self.bytes.data() + offset, n, buffer);
    *bytes_read = n;
    return 0;
  }
};

// Bytes that are not what they must be, and forms the library does not
// read: by path and from a host's reads, each with its kind.
TEST(CompressedC, RefusedBytesHaveTheirKinds) {
  TempDir dir;
  const std::string plain = sample(20000);
  const std::string gz = quarnel::testing::gzip_member(plain);
  std::string bad_crc = gz;
  // The eighth byte from the end is the first of the stored CRC. The compressed data still
  // decodes, and the mismatch shows only once the four CRC bytes are read, which is why the
  // expected position is size - 4.
  bad_crc[gz.size() - 8] = static_cast<char>(bad_crc[gz.size() - 8] ^ 1);
  std::string bad_method = gz;
  // The third byte of a gzip header names the method; 8 is deflate, the only one in use.
  bad_method[2] = 7;
  // Each row gives the bytes, the message after its common prefix and the kind. INVALID_DATA is
  // for bytes that break their format, LIMIT for well-known forms that the library does not read,
  // so a host can tell a damaged file from an unsupported one.
  const struct {
    const char* name;
    std::string bytes;
    std::string text;  // after "index build failed: "
    std::int32_t kind;
  } cases[] = {
      {"gzip CRC wrong", bad_crc,
       "corrupt gzip data at compressed byte " + std::to_string(gz.size() - 4) +
           ": incorrect data check",
       MMAP_ENGINE_ERROR_INVALID_DATA},
      {"gzip cut short", gz.substr(0, gz.size() / 2),
       "gzip stream ends early, inside a member (gzip -t: unexpected end of file)",
       MMAP_ENGINE_ERROR_INVALID_DATA},
      {"gzip of another method", bad_method, "the file is gzip with compression method 7, not deflate",
       MMAP_ENGINE_ERROR_INVALID_DATA},
      {"zstd with a dictionary", std::string("\x28\xb5\x2f\xfd\x01\x58\x07\x01\x00\x00", 10),
       "zstd frame at byte 0 needs dictionary 7; zstd dictionaries are not supported",
       MMAP_ENGINE_ERROR_LIMIT},
      // Valid, and once indexed but then read as corrupt: what zstd -t refuses
      // without --memory=1024MB of a frame it streams.
      {"zstd with a 1 GiB window", zstd_wide_frame("a,b\n1,2\n", 30),
       "zstd frame at byte 0 needs 1073741824 bytes of window memory, more than the limit of 134217728 "
       "bytes; a host may raise the limit to read it",
       MMAP_ENGINE_ERROR_LIMIT},
      {"xz",
       std::string("\xfd"
                   "7zXZ\0\0\0\0\0\0\0\0\0\0\0",
                   16),
       "the file is xz-compressed, which this library does not read (it reads gzip and zstd)",
       MMAP_ENGINE_ERROR_LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("f", c.bytes);
    // Nothing has to be freed here: a refused build returns null.
    EXPECT_EQ(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 2), nullptr);
    EXPECT_EQ(last_error_text(), "index build failed: " + c.text);
    EXPECT_EQ(mmap_engine_last_error_kind(), c.kind);
    // The file opened and read without trouble, so no OS error may linger from an earlier call.
    EXPECT_EQ(mmap_engine_last_os_error(), 0);
    // Built within a plan, the index's failure keeps its kind.
    const MmapEnginePlanOptions o = options_for(2, MMAP_ENGINE_RULE_DELIMITER);
    const auto planned =
        take(mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, nullptr, &o));
    EXPECT_FALSE(planned.ok);
    EXPECT_EQ(planned.kind, c.kind) << planned.error;
    // Only the bytes are given; fail_from keeps its default, so a failure below comes from the
    // content and not from the callback.
    HostBytes host{c.bytes};
    EXPECT_EQ(mmap_engine_index_build_reader(c.bytes.size(), &HostBytes::read, &host,
                                             MMAP_ENGINE_COMPRESSION_INFER, 0, 1),
              nullptr);
    // Word for word the message of the path build: where the bytes come from must not show in how
    // they are refused.
    EXPECT_EQ(last_error_text(), "index build failed: " + c.text);
    EXPECT_EQ(mmap_engine_last_error_kind(), c.kind);
  }

  // A damaged index is refused as data.
  const std::string path = dir.write("a.gz", gz);
  Index index(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 1));
  ASSERT_NE(index.p, nullptr);
  std::uint64_t len = 0;
  ASSERT_EQ(mmap_engine_index_serialize(index.p, nullptr, 0, &len), -2);
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_NONE) << "a -2 is no failure";
  std::vector<std::uint8_t> saved(len);
  ASSERT_EQ(mmap_engine_index_serialize(index.p, saved.data(), saved.size(), &len), 0);
  // The middle of the saved bytes this time, away from the header, to show that the checksum
  // covers the body too.
  saved[saved.size() / 2] ^= 1;
  EXPECT_EQ(mmap_engine_index_deserialize(saved.data(), saved.size()), nullptr);
  EXPECT_EQ(last_error_text(), "index refused: index CRC does not match: the index is corrupt");
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_INVALID_DATA);
}

// When several arguments are wrong, the first in the documented order must be the one reported.
// Some calls below therefore pass two bad arguments on purpose and expect the message of the
// earlier check. Results are gathered first and compared in one loop at the end.
TEST(CompressedC, ChecksArgumentsInTheirOrder) {
  TempDir dir;
  // Four bytes once decompressed, the size that the range checks below are built around.
  const std::string path = dir.write("a.gz", quarnel::testing::gzip_member("a\nb\n"));
  // Only the start of a bzip2 file: detection goes by the first bytes, so no valid stream is
  // needed.
  const std::string bz = dir.write("a.bz2", "BZh91AY&SY");
  const std::string plain = dir.write("a.txt", "a\n");
  Index index(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, 0, 1));
  ASSERT_NE(index.p, nullptr);
  const MmapEnginePlanOptions o = options_for(2, MMAP_ENGINE_RULE_DELIMITER);
  std::uint8_t buf[8];
  struct Case {
    const char* name;
    bool failed;
    const char* text;
    std::int32_t kind;
  };
  // Frees whatever comes back, so a build that succeeds against expectation does not leak. The
  // error text is read after this free, so the free must leave the last error as it was.
  auto build = [](const char* p, std::int32_t c, std::uint64_t spacing) {
    MmapEngineIndex* i = mmap_engine_index_build(p, c, spacing, 1);
    mmap_engine_index_free(i);
    return i == nullptr;
  };
  auto plan = [&](const char* p, std::int32_t c, const MmapEngineIndex* i,
                  const MmapEnginePlanOptions* opts) {
    return !take(mmap_engine_plan_compressed(p, c, i, opts)).ok;
  };
  // Only -1 counts as a failure here, so any other status fails the check.
  auto read = [&](const char* p, const MmapEngineIndex* i, std::uint64_t s, std::uint64_t e,
                  std::uint8_t* out,
                  std::uint64_t cap) { return mmap_engine_read_compressed(p, i, s, e, out, cap) == -1; };
  // What was expected beside what the library said, kept because the next library call may replace
  // the last error.
  struct Seen {
    Case expected;
    std::string text;
    std::int32_t kind;
  };
  std::vector<Seen> seen;
  // The call under test is an argument, so it has run by the time this body reads the last error.
  // Making the call earlier, with another library call in between, would record the wrong message.
  auto check = [&](const char* name, bool failed, const char* text, std::int32_t kind) {
    seen.push_back({Case{name, failed, text, kind}, last_error_text(), mmap_engine_last_error_kind()});
  };
  check("detect null", mmap_engine_detect_compression(nullptr) == -1, "path is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check(
      "detect bz2", mmap_engine_detect_compression(bz.c_str()) == -1,
      "compression detection failed: the file is bzip2-compressed, which this library does not read (it "
      "reads gzip and zstd)",
      MMAP_ENGINE_ERROR_LIMIT);
  check("build null", build(nullptr, 0, 0), "path is null", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // 4 is one past the last known form; the plan check below tries -1, the other side of the range.
  check("build compression", build(path.c_str(), 4, 0),
        "compression must be 0 (infer), 1 (none), 2 (gzip) or 3 (zstd)",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // 0 stands for the default, so a spacing is too small only from 1 to 65535.
  check("build spacing", build(path.c_str(), 0, 4096), "spacing must be 0 (8 MiB) or at least 65536",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("build plain", build(plain.c_str(), 0, 0),
        "index build failed: the file is not compressed: a plain file needs no index",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // The caller named a form and the bytes disagree, so the file is at fault: invalid data. An
  // index that disagrees with the named form, further down, is an invalid argument instead, as two
  // arguments contradict each other.
  check("build wrong form", build(path.c_str(), MMAP_ENGINE_COMPRESSION_ZSTD, 0),
        "index build failed: compression is zstd, but the file is not zstd (it starts with 1f 8b 08 00)",
        MMAP_ENGINE_ERROR_INVALID_DATA);
  // The one case here whose failure comes from the system, so its kind is OS and the text carries
  // the error number.
  check("build missing", build((dir.path() + "/none.gz").c_str(), 0, 0),
        "index build failed: No such file or directory (os error 2)", MMAP_ENGINE_ERROR_OS);
  check("plan null", plan(nullptr, 0, nullptr, &o), "path is null", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("plan compression", plan(path.c_str(), -1, nullptr, &o),
        "compression must be 0 (infer), 1 (none), 2 (gzip) or 3 (zstd)",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("plan options", plan(path.c_str(), 0, nullptr, nullptr), "options is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // The file is sound and so is the index; only the form asked for does not fit the index.
  check("plan mismatch", plan(path.c_str(), MMAP_ENGINE_COMPRESSION_ZSTD, index.p, &o),
        "the index is of a gzip file, but compression asks for zstd",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("plan bz2", plan(bz.c_str(), 0, nullptr, &o),
        "range planning failed: the file is bzip2-compressed, which this library does not read (it "
        "reads gzip and "
        "zstd)",
        MMAP_ENGINE_ERROR_LIMIT);
  check("read null", read(nullptr, index.p, 0, 1, buf, 8), "path is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("read index", read(path.c_str(), nullptr, 0, 1, buf, 8), "index is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("read order", read(path.c_str(), index.p, 2, 1, buf, 8), "start must not exceed end",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // One past the end: the file holds 4 bytes, and 5 is the first end to be refused. The buffer has
  // room for 8, so capacity is not what fails.
  check("read past", read(path.c_str(), index.p, 0, 5, buf, 8), "end exceeds the decompressed size 4",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // Null is refused although the capacity says 8: the range has a byte to deliver and nowhere to
  // put it.
  check("read out", read(path.c_str(), index.p, 0, 1, nullptr, 8), "out is null with a non-empty range",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("read capacity", read(path.c_str(), index.p, 0, 4, buf, 3),
        "out_capacity is smaller than end - start", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // The limited calls take the zstd window limit as one more argument. The value 3 used below is
  // never valid, so it shows which checks come before that of the limit.
  auto build_limited = [](const char* p, std::uint64_t spacing, std::uint64_t limit) {
    MmapEngineIndex* i = mmap_engine_index_build_limited(p, 0, spacing, 1, limit);
    mmap_engine_index_free(i);
    return i == nullptr;
  };
  // Asks for the whole file, bytes 0 to 4, so a capacity of 3 is one too few and 8 is ample.
  auto read_limited = [&](const char* p, std::uint64_t cap, std::uint64_t limit) {
    return mmap_engine_read_compressed_limited(p, index.p, 0, 4, buf, cap, limit) == -1;
  };
  // Path and limit are both wrong, and the path is reported. The next two calls correct one
  // argument at a time, so the spacing and then the limit come up.
  check("build limited null", build_limited(nullptr, 0, 3), "path is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("build limited spacing", build_limited(path.c_str(), 4096, 3),
        "spacing must be 0 (8 MiB) or at least 65536", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("build limited limit", build_limited(path.c_str(), 0, 3), kWindowLimitText,
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // The limit is valid here, so the call gets as far as the file and refuses it for its content.
  check("build limited plain", build_limited(plain.c_str(), 0, 1 << 20),
        "index build failed: the file is not compressed: a plain file needs no index",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // Capacity and limit are both wrong and the capacity wins; with room for 8 bytes in the next
  // call, the limit is named.
  check("read limited capacity", read_limited(path.c_str(), 3, 3),
        "out_capacity is smaller than end - start", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("read limited limit", read_limited(path.c_str(), 8, 3), kWindowLimitText,
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("read limited null",
        mmap_engine_read_compressed_limited(nullptr, index.p, 0, 4, buf, 8, 3) == -1, "path is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("build reader limited read",
        mmap_engine_index_build_reader_limited(4, nullptr, nullptr, 0, 0, 1, 3) == nullptr,
        "read is null", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  HostBytes host{"abcd"};
  // The host's bytes are plain text, which would be refused as not compressed. Getting the limit's
  // message instead shows that arguments are checked before any content is judged.
  check("build reader limited limit",
        mmap_engine_index_build_reader_limited(4, &HostBytes::read, &host, 0, 0, 1, 3) == nullptr,
        kWindowLimitText, MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // The index belongs to another file than these four bytes, yet the limit is reported first.
  check("read reader limited limit",
        mmap_engine_read_compressed_reader_limited(4, &HostBytes::read, &host, index.p, 0, 4, buf, 8,
                                                   3) == -1,
        kWindowLimitText, MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  std::uint64_t len = 0;
  check("serialize index", mmap_engine_index_serialize(nullptr, buf, 8, &len) == -1, "index is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("serialize len", mmap_engine_index_serialize(index.p, buf, 8, nullptr) == -1, "out_len is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // Null is allowed only together with capacity 0, the way to ask for the length; with a capacity
  // of 8 it is a mistake.
  check("serialize out", mmap_engine_index_serialize(index.p, nullptr, 8, &len) == -1,
        "out is null with non-zero capacity", MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  check("deserialize null", mmap_engine_index_deserialize(nullptr, 3) == nullptr, "data is null",
        MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  // A pointer and a length that are fine in themselves, so the refusal concerns the data and not
  // the arguments.
  check("deserialize short", mmap_engine_index_deserialize(buf, 8) == nullptr,
        "index refused: index is too short (8 bytes)", MMAP_ENGINE_ERROR_INVALID_DATA);
  // The case name is in the trace because each failure would otherwise point at these same few
  // lines.
  for (const auto& [c, text, kind] : seen) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failed);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(kind, c.kind);
  }
  // The getters have no way to report an error, so a null index yields 0.
  EXPECT_EQ(mmap_engine_index_compression(nullptr), 0);
  EXPECT_EQ(mmap_engine_index_decompressed_size(nullptr), 0U);
  EXPECT_NE(mmap_engine_features() & MMAP_ENGINE_FEATURE_COMPRESSED, 0U);
}

// The same work as by path, with the library seeing the file only through a callback that returns
// short reads. The plan of the plain file is again the reference.
TEST(CompressedC, TheHostsReadsServeAsTheFile) {
  TempDir dir;
  const std::string plain = sample(500000);
  const std::string plain_path = dir.write("plain.csv", plain);
  for (const std::string& bytes :
       {quarnel::testing::gzip_member(plain, 6, 7000), quarnel::testing::bgzf(plain),
        quarnel::testing::zstd_frames(plain, 90000)}) {
    HostBytes host{bytes};
    Index index(mmap_engine_index_build_reader(bytes.size(), &HostBytes::read, &host,
                                               MMAP_ENGINE_COMPRESSION_INFER, 65536, 2));
    ASSERT_NE(index.p, nullptr) << last_error_text();
    ASSERT_EQ(mmap_engine_index_decompressed_size(index.p), plain.size());
    const MmapEnginePlanOptions o = options_for(6, MMAP_ENGINE_RULE_CSV, 2);
    // Takes no compression argument: the index already knows the form. It cannot be left out
    // either, as the null case at the end of this test shows.
    const auto planned =
        take(mmap_engine_plan_compressed_reader(bytes.size(), &HostBytes::read, &host, index.p, &o));
    ASSERT_TRUE(planned.ok) << planned.error;
    EXPECT_EQ(planned.ranges, take(mmap_engine_plan_path(plain_path.c_str(), &o)).ranges);
    std::string got(100000, '\0');
    // A range from the middle, so the read has to start at a checkpoint and stop before the end of
    // the data.
    ASSERT_EQ(mmap_engine_read_compressed_reader(bytes.size(), &HostBytes::read, &host, index.p, 250000,
                                                 350000, reinterpret_cast<std::uint8_t*>(got.data()),
                                                 got.size()),
              0)
        << last_error_text();
    EXPECT_EQ(got, plain.substr(250000, 100000));
    // A read that fails ends the call with the host's status.
    host.fail_from = bytes.size() / 2;
    // Reading everything makes sure that the call needs bytes beyond the halfway point, where the
    // callback now fails.
    std::vector<std::uint8_t> out(plain.size());
    EXPECT_EQ(mmap_engine_read_compressed_reader(bytes.size(), &HostBytes::read, &host, index.p, 0,
                                                 plain.size(), out.data(), out.size()),
              -1);
    // Only the start is compared, up to and including the host's own status 7; what follows says
    // where the read was.
    EXPECT_EQ(
        last_error_text().rfind("range read failed: read callback failed with status 7 reading ", 0), 0U)
        << last_error_text();
  }
  EXPECT_EQ(mmap_engine_index_build_reader(4, nullptr, nullptr, 0, 0, 1), nullptr);
  EXPECT_EQ(last_error_text(), "read is null");
  HostBytes host{"abcd"};
  const MmapEnginePlanOptions o = options_for(2, MMAP_ENGINE_RULE_DELIMITER);
  EXPECT_EQ(mmap_engine_plan_compressed_reader(4, &HostBytes::read, &host, nullptr, &o), nullptr);
  EXPECT_EQ(last_error_text(), "index is null");
  EXPECT_EQ(mmap_engine_index_build_reader(4, &HostBytes::read, &host, 0, 0, 1), nullptr);
  EXPECT_EQ(last_error_text(),
            "index build failed: the file is not compressed: a plain file needs no index");
}

// A gzip member changed in place in the middle, its first and last 4 KiB
// as they were: by path and through the host's reads, a range read meets
// the member's trailer or the next checkpoint and refuses, where it used to
// return the changed bytes.
TEST(CompressedC, BothRoadsRefuseAMemberChangedInTheMiddle) {
  // The two reads cover the whole file and 2000 bytes around the change. Both must fail, although
  // the file's size and its remembered ends still match the index.
  TempDir dir;
  const std::string plain = sample(1500000);
  // Stored blocks: the changed byte decodes, so only the checks can see it.
  const std::string good = quarnel::testing::gzip_member(plain, 0);
  // One bit in the middle of the file, far from the ends that the index compares.
  std::string changed = good;
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x10);
  // One checkpoint: zlib decodes the member from its header and checks its
  // trailer. One every 64 KiB: the reads resume raw deflate at a block, and
  // the checkpoint after the range, or the trailer, holds what they check.
  // The stream zlib rejects is invalid data; a file that no longer agrees
  // with its index is one that changed.
  for (const auto& [spacing, found, kind] :
       {std::tuple<std::uint64_t, const char*, std::int32_t>{0, "incorrect data check",
                                                             MMAP_ENGINE_ERROR_INVALID_DATA},
        {65536, "checkpoint", MMAP_ENGINE_ERROR_CHANGED}}) {
    SCOPED_TRACE(spacing);
    // Written again for each spacing, since the pass before left the changed file in place and the
    // index must be built from the good one.
    const std::string path = dir.write("a.gz", good);
    Index index(mmap_engine_index_build(path.c_str(), MMAP_ENGINE_COMPRESSION_INFER, spacing, 1));
    ASSERT_NE(index.p, nullptr) << last_error_text();
    // Replaced only after the index exists, so the index describes bytes that are no longer there.
    dir.write("a.gz", changed);
    for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{0, plain.size()},
                                     {plain.size() / 2 - 1000, plain.size() / 2 + 1000}}) {
      SCOPED_TRACE(start);
      std::string out(end - start, '\0');
      auto* at = reinterpret_cast<std::uint8_t*>(out.data());
      EXPECT_EQ(mmap_engine_read_compressed(path.c_str(), index.p, start, end, at, out.size()), -1);
      // Copied now, because the read through the callback below sets the last error anew.
      const std::string by_path = last_error_text();
      EXPECT_EQ(by_path.rfind("range read failed: ", 0), 0U) << by_path;
      EXPECT_NE(by_path.find(found), std::string::npos) << by_path;
      EXPECT_EQ(mmap_engine_last_error_kind(), kind);
      HostBytes host{changed};
      EXPECT_EQ(mmap_engine_read_compressed_reader(changed.size(), &HostBytes::read, &host, index.p,
                                                   start, end, at, out.size()),
                -1);
      // The whole message is compared, so both ways have to notice the damage at the same place
      // and word it alike.
      EXPECT_EQ(last_error_text(), by_path);
    }
  }
}

// A frame that needs more window than the limit is a limit of the library,
// never corrupt data; a host raises the limit for the build, and the index
// keeps it for plans and reads, by path and through the host's reads.
TEST(CompressedC, AHostRaisesTheZstdWindowLimit) {
  TempDir dir;
  const std::string plain = sample(200000);
  const std::string head = quarnel::testing::zstd_frames(plain.substr(0, 100000));
  // Ordinary frames hold the first 100000 decompressed bytes and the wide frame the other 100000,
  // which fits its single raw block. Decompressed offset 100000 is thus the border that the reads
  // below cross or stop at.
  const std::string bytes = head + zstd_wide_frame(plain.substr(100000), 30);
  const std::string path = dir.write("wide.zst", bytes);
  const std::string plain_path = dir.write("wide.csv", plain);
  const std::string over = "needs 1073741824 bytes of window memory, more than the limit of ";
  // The wide frame begins where the ordinary ones end, so the error must name head.size() and not
  // byte 0.
  const std::string at_frame =
      "index build failed: zstd frame at byte " + std::to_string(head.size()) + " ";
  HostBytes host{bytes};
  for (const bool by_path : {true, false}) {
    SCOPED_TRACE(by_path ? "by path" : "through the host's reads");
    // At the least spacing the wide frame starts a checkpoint, where a read
    // that ends before it is checked.
    auto build = [&](std::uint64_t limit) {
      constexpr std::uint64_t kSpacing = 64 << 10;
      return by_path ? mmap_engine_index_build_limited(path.c_str(), 0, kSpacing, 2, limit)
                     : mmap_engine_index_build_reader_limited(bytes.size(), &HostBytes::read, &host, 0,
                                                              kSpacing, 2, limit);
    };
    // Reads from 90000 for as many bytes as out holds: 60000 bytes end at 150000, inside the wide
    // frame, while 10000 end at 100000, just before it.
    auto read = [&](const MmapEngineIndex* index, std::string& out, std::uint64_t limit) {
      auto* p = reinterpret_cast<std::uint8_t*>(out.data());
      return by_path ? mmap_engine_read_compressed_limited(path.c_str(), index, 90000,
                                                           90000 + out.size(), p, out.size(), limit)
                     : mmap_engine_read_compressed_reader_limited(bytes.size(), &HostBytes::read, &host,
                                                                  index, 90000, 90000 + out.size(), p,
                                                                  out.size(), limit);
    };
    // All below the 1 GiB that the frame needs: the default, the same 128 MiB spelled out, and 512
    // MiB. For 0 the message must give the real limit, 134217728.
    for (const std::uint64_t limit :
         {std::uint64_t{0}, std::uint64_t{1} << 27, std::uint64_t{1} << 29}) {
      EXPECT_EQ(build(limit), nullptr);
      EXPECT_EQ(last_error_text(), at_frame + over + std::to_string(limit == 0 ? 1 << 27 : limit) +
                                       " bytes; a host may raise the limit to read it");
      EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_LIMIT);
    }
    // Exactly what the frame needs, so a window equal to the limit is allowed.
    Index index(build(std::uint64_t{1} << 30));
    ASSERT_NE(index.p, nullptr) << last_error_text();
    ASSERT_EQ(mmap_engine_index_decompressed_size(index.p), plain.size());
    // Its plans and reads keep the limit it was built with.
    const MmapEnginePlanOptions o = options_for(5, MMAP_ENGINE_RULE_CSV, 2);
    const auto planned =
        by_path
            ? take(mmap_engine_plan_compressed(path.c_str(), MMAP_ENGINE_COMPRESSION_ZSTD, index.p, &o))
            : take(mmap_engine_plan_compressed_reader(bytes.size(), &HostBytes::read, &host, index.p,
                                                      &o));
    ASSERT_TRUE(planned.ok) << planned.error;
    EXPECT_EQ(planned.ranges, take(mmap_engine_plan_path(plain_path.c_str(), &o)).ranges);
    std::string got(60000, '\0');
    // Limit 0 here means the one kept in the index, not the library's default; under 128 MiB this
    // read would fail.
    ASSERT_EQ(read(index.p, got, 0), 0) << last_error_text();
    EXPECT_EQ(got, plain.substr(90000, got.size()));
    // The call without a limit argument must follow the index as well. This range lies wholly
    // inside the wide frame.
    if (by_path) {
      EXPECT_EQ(read_all(path.c_str(), index.p, 150000, 200000), plain.substr(150000));
    }
    // Read back from bytes, an index has the default limit: a read across
    // the wide frame needs the limit again, and says so.
    std::uint64_t len = 0;
    ASSERT_EQ(mmap_engine_index_serialize(index.p, nullptr, 0, &len), -2);
    std::vector<std::uint8_t> saved(len);
    ASSERT_EQ(mmap_engine_index_serialize(index.p, saved.data(), saved.size(), &len), 0);
    Index loaded(mmap_engine_index_deserialize(saved.data(), saved.size()));
    ASSERT_NE(loaded.p, nullptr);
    got.assign(60000, '\0');
    // The same call with the same 0 now fails: the saved bytes do not carry the raised limit.
    EXPECT_EQ(read(loaded.p, got, 0), -1);
    const std::string text = last_error_text();
    EXPECT_EQ(text.rfind("range read failed: zstd frame near compressed byte ", 0), 0U) << text;
    EXPECT_NE(
        text.find(" needs more window memory than the limit of 134217728 bytes; a host may raise the "
                  "limit to read it"),
        std::string::npos)
        << text;
    // A host that read "corrupt" might throw a good file away, while all it has to do is raise the
    // limit.
    EXPECT_EQ(text.find("corrupt"), std::string::npos) << text;
    EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_LIMIT);
    // A limit given to the read itself makes up for the one lost in saving. 2 GiB is the highest
    // value accepted.
    ASSERT_EQ(read(loaded.p, got, std::uint64_t{1} << 31), 0) << last_error_text();
    EXPECT_EQ(got, plain.substr(90000, got.size()));
    // Bytes before the wide frame read under the default: their check ends
    // at its checkpoint, before its window is asked for.
    ASSERT_EQ(mmap_engine_index_checkpoints(loaded.p), 2U);
    got.assign(10000, '\0');
    EXPECT_EQ(read(loaded.p, got, 0), 0) << last_error_text();
  }
  // A limit lowered below what an ordinary frame needs refuses it too.
  const std::string small = dir.write("small.zst", quarnel::testing::zstd_frames(plain.substr(0, 5000)));
  // The frame is charged 5000 bytes, its content size, and not a rounded-up window; 1024 is a
  // valid limit but too low for it.
  EXPECT_EQ(mmap_engine_index_build_limited(small.c_str(), 0, 0, 1, 1024), nullptr);
  EXPECT_EQ(last_error_text(),
            "index build failed: zstd frame at byte 0 needs 5000 bytes of window memory, "
            "more than the limit of 1024 bytes; a host may raise the limit to read it");
  EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_LIMIT);
  // The limits a host may set: 0, and powers of two from 1 KiB to 2 GiB.
  for (const std::uint64_t bad : {std::uint64_t{3}, std::uint64_t{512}, std::uint64_t{1025},
                                  std::uint64_t{3} << 20, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(mmap_engine_index_build_limited(small.c_str(), 0, 0, 1, bad), nullptr);
    EXPECT_EQ(last_error_text(), kWindowLimitText);
    EXPECT_EQ(mmap_engine_last_error_kind(), MMAP_ENGINE_ERROR_INVALID_ARGUMENT);
  }
  // 8192 is the smallest power of two that holds the 5000 bytes this frame needs; 1 << 31 is the
  // top of the range.
  for (const std::uint64_t good : {std::uint64_t{1} << 13, std::uint64_t{1} << 31}) {
    Index index(mmap_engine_index_build_limited(small.c_str(), 0, 0, 1, good));
    EXPECT_NE(index.p, nullptr) << good << ": " << last_error_text();
  }
  EXPECT_NE(mmap_engine_features() & MMAP_ENGINE_FEATURE_ZSTD_WINDOW_LIMIT, 0U);
}

// The C++ wrapper must pass the limit through and turn refusals into quarnel::Error. As in C, an
// index keeps its limit in memory and loses it when saved.
TEST(CompressedCpp, TheWrapperRaisesTheZstdWindowLimit) {
  TempDir dir;
  const std::string plain = sample(50000);
  const std::string path = dir.write("wide.zst", zstd_wide_frame(plain, 30));
  try {
    (void)quarnel::CompressedIndex::build(path);
    // Reached only if nothing was thrown; without it, a build that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE() << "built";
  } catch (const quarnel::Error& e) {
    EXPECT_NE(std::string(e.what()).find("more than the limit of 134217728 bytes"), std::string::npos)
        << e.what();
  }
  const auto index = quarnel::CompressedIndex::build(path, quarnel::Compression::Infer, 0, 1, 1 << 30);
  // No limit is passed, so this works only because the index remembers its own. The range of 3900
  // bytes lies inside the one wide frame.
  EXPECT_EQ(quarnel::read_compressed(path, index, 100, 4000), plain.substr(100, 3900));
  const auto loaded = quarnel::CompressedIndex::from_bytes(index.to_bytes());
  // The reloaded index is back at the default of 128 MiB; the next line gives the limit to the
  // read and succeeds.
  EXPECT_THROW((void)quarnel::read_compressed(path, loaded, 100, 4000), quarnel::Error);
  EXPECT_EQ(quarnel::read_compressed(path, loaded, 100, 4000, 1 << 30), plain.substr(100, 3900));
  // A range past the end is the library's to refuse, whatever its length.
  try {
    (void)quarnel::read_compressed(path, index, 0, std::uint64_t{1} << 62);
    // A wrapper that first allocated 2^62 bytes would fail with a standard exception, which the
    // handler below does not catch. The range has to reach the library's check before memory is
    // sized by it.
    ADD_FAILURE() << "read";
  } catch (const quarnel::Error& e) {
    EXPECT_NE(std::string(e.what()).find("end exceeds the decompressed size 50000"), std::string::npos)
        << e.what();
  }
}

TEST(CompressedCpp, TheWrapperBuildsSavesPlansAndReads) {
  TempDir dir;
  const std::string plain = sample(300000);
  const std::string path = dir.write("a.zst", quarnel::testing::zstd_frames(plain, 50000));
  quarnel::CompressedIndex built =
      quarnel::CompressedIndex::build(path, quarnel::Compression::Infer, 0, 2);
  // Everything after this uses the copy that went through bytes, so the round trip is tested by
  // planning and reading and not just by comparing fields.
  const quarnel::CompressedIndex index = quarnel::CompressedIndex::from_bytes(built.to_bytes());
  EXPECT_EQ(index.compression(), quarnel::Compression::Zstd);
  EXPECT_EQ(index.decompressed_size(), plain.size());
  MmapEnginePlanOptions o = quarnel::plan_options();
  o.requested_partitions = 4;
  o.rule = MMAP_ENGINE_RULE_CSV;
  std::string joined;
  // The index goes in by pointer, and the ranges come back as the C struct, in order, ready for
  // read_compressed.
  for (const ByteRange& r : quarnel::plan_compressed(path, o, &index)) {
    joined += quarnel::read_compressed(path, index, r.start, r.end);
  }
  EXPECT_EQ(joined, plain);
  try {
    (void)quarnel::CompressedIndex::build(dir.write("b.txt", "plain\n"));
    ADD_FAILURE() << "a plain file was indexed";
  } catch (const quarnel::Error& e) {
    EXPECT_STREQ(e.what(),
                 "index build failed: the file is not compressed: a plain file needs no index");
    // The typed kind must match the C code for the same refusal, as callers are meant to branch on
    // it and not on the text.
    EXPECT_EQ(e.kind(), quarnel::ErrorKind::InvalidArgument);
  }
  // A file that changed since it was indexed: the kind says to index it again.
  dir.write("a.zst", quarnel::testing::zstd_frames(plain + "1,2\n", 50000));
  try {
    (void)quarnel::read_compressed(path, index, 0, 10);
    ADD_FAILURE() << "a changed file was read";
  } catch (const quarnel::Error& e) {
    // The appended row changes the file's size, so even a read of the first ten bytes is refused.
    // Only the prefix is compared, since sizes follow it.
    EXPECT_EQ(std::string(e.what()).rfind("range read failed: the file changed since it was indexed", 0),
              0u)
        << e.what();
    EXPECT_EQ(e.kind(), quarnel::ErrorKind::Changed);
  }
}

}  // namespace
