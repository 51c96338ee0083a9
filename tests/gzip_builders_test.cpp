// The two builders of a gzip index against each other: our own decoder,
// which indexes a file whose bytes are in memory (on several threads), and
// zlib's pass, which indexes one read through calls. Same file, same
// bytes out of every range, same refusals.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "compressed/compression_forms.h"
#include "source/byte_source.h"
#include "support/compress.h"
#include "support/quoted_reference.h"
#include "support/string_source.h"

namespace quarnel {
namespace {

using testing::gzip_member;
using testing::StringSource;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// StringSource reads through calls (zlib's pass); SpanSource lends its
// bytes (our decoder).
Result<CompressedIndex> build(const std::string& file, bool in_memory, std::uint64_t spacing,
                              std::uint64_t threads) {
  if (in_memory) {
    SpanSource source(bytes_of(file));
    return build_index(source, Compression::Gzip, spacing, threads);
  }
  StringSource source(file);
  return build_index(source, Compression::Gzip, spacing, threads);
}

std::string read_range(const std::string& file, const CompressedIndex& index, std::uint64_t start,
                       std::uint64_t end) {
  // Checked as a host's range read is: each read also meets the checkpoint
  // after it, so each builder's member counts and CRCs are tried.
  Result<std::unique_ptr<CompressedSource>> source = CompressedSource::open(
      std::make_unique<StringSource>(file), std::make_shared<const CompressedIndex>(index), true);
  EXPECT_TRUE(source) << source.error().to_string();
  std::string out(end - start, '\0');
  Result<std::uint64_t> got = read_fully(
      *source.value(), start, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  EXPECT_TRUE(got) << got.error().to_string();
  out.resize(got ? got.value() : 0);
  return out;
}

std::uint64_t widest_gap(const CompressedIndex& index) {
  std::uint64_t widest = index.decompressed_size - index.checkpoints.back().out;
  for (std::size_t i = 1; i < index.checkpoints.size(); ++i) {
    widest = std::max(widest, index.checkpoints[i].out - index.checkpoints[i - 1].out);
  }
  return widest;
}

TEST(CompressedIndexBuilders, ReadEveryRangeAlike) {
  std::mt19937_64 rng(24);
  // Large enough (a few MiB compressed) for the parallel builder to cut the
  // member into pieces; quoted line ends and stray quotes, as real exports.
  const std::string plain = testing::csv_like(rng, 9 << 20, "\n", '"');
  const std::string stored = plain.substr(0, 3 << 20);
  const std::string zeros(std::size_t{48} << 20, '\0');
  struct Case {
    const char* name;
    const std::string& plain;
    std::string file;
  };
  std::string members = gzip_member("");
  for (std::size_t at = 0; at < plain.size(); at += 3000000) {
    members += gzip_member(plain.substr(at, 3000000), 6) + gzip_member("");
  }
  const std::vector<Case> cases = {
      {"one member", plain, gzip_member(plain, 6)},
      {"level 1, small blocks", plain, gzip_member(plain, 1, 5000)},
      {"stored blocks", stored, gzip_member(stored, 0)},
      {"members with empty ones between", plain, members},
      {"zero padding after the last member", plain, gzip_member(plain, 9) + std::string(77, '\0')},
      {"a bomb: 48 MiB of zeros in 48 KiB", zeros, gzip_member(zeros, 9)},
  };
  constexpr std::uint64_t kSpacing = 256 << 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<CompressedIndex> by_zlib = build(c.file, false, kSpacing, 1);
    ASSERT_TRUE(by_zlib) << by_zlib.error().to_string();
    const std::uint64_t size = by_zlib.value().decompressed_size;
    for (const std::uint64_t threads : {1, 3}) {
      SCOPED_TRACE(threads);
      const Result<CompressedIndex> ours = build(c.file, true, kSpacing, threads);
      ASSERT_TRUE(ours) << ours.error().to_string();
      const CompressedIndex& index = ours.value();
      EXPECT_EQ(index.decompressed_size, size);
      EXPECT_FALSE(index.bgzf);
      // Windows deflated as zlib's pass deflates them: a bomb's stay tiny.
      EXPECT_LT(serialize_index(index).size(), serialize_index(by_zlib.value()).size() * 2 + 1024);
      ASSERT_GE(index.checkpoints.size(), 4U);
      EXPECT_EQ(index.checkpoints[0].in_bit, 0U);
      for (std::size_t i = 1; i < index.checkpoints.size(); ++i) {
        EXPECT_GT(index.checkpoints[i].in_bit, index.checkpoints[i - 1].in_bit);
        EXPECT_GT(index.checkpoints[i].out, index.checkpoints[i - 1].out);
      }
      // No read starts much further back than zlib's pass would make it
      // (checkpoints sit only at block starts: a bomb's blocks are long).
      EXPECT_LE(widest_gap(index), widest_gap(by_zlib.value()) + kSpacing);
      // Ranges that start at, just before and just after each checkpoint
      // (the window, the primed bits and a member's trailer all matter
      // there), and one over the end.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {{size - 10, size + 10}};
      for (const Checkpoint& p : index.checkpoints) {
        for (const std::uint64_t from : {p.out, p.out > 0 ? p.out - 1 : 0, p.out + 7}) {
          ranges.emplace_back(std::min(from, size), std::min(from + 40000, size));
        }
      }
      for (const auto& [start, end] : ranges) {
        SCOPED_TRACE(start);
        const std::string want = read_range(c.file, by_zlib.value(), start, end);
        ASSERT_EQ(want, c.plain.substr(start, end - start));
        ASSERT_EQ(read_range(c.file, index, start, end), want);
      }
    }
  }
}

std::string with_byte(std::string s, std::size_t at, char value) {
  s[at] = value;
  return s;
}

TEST(CompressedIndexBuilders, RefuseBadStreamsAlike) {
  std::mt19937_64 rng(5);
  const std::string plain = testing::csv_like(rng, 3 << 20, "\n", '"');
  const std::string gz = gzip_member(plain);
  // A header with FHCRC: our decoder skips the two bytes, zlib checks them.
  std::string hcrc = gzip_member("a,b\n1,2\n");
  hcrc[3] = static_cast<char>(hcrc[3] | 2);
  hcrc.insert(10, "\x00\x00", 2);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut short", gz.substr(0, gz.size() / 2)},
      {"trailer cut", gz.substr(0, gz.size() - 1)},
      {"CRC wrong", with_byte(gz, gz.size() - 8, static_cast<char>(gz[gz.size() - 8] ^ 1))},
      {"length wrong", with_byte(gz, gz.size() - 4, static_cast<char>(gz[gz.size() - 4] ^ 1))},
      {"trailing garbage", gz + "junk"},
      {"garbage after zero padding", gz + std::string(5, '\0') + "x"},
      {"a lone magic byte after the member", gz + "\x1f"},
      {"a corrupt block type", with_byte(gz, 10, static_cast<char>(gz[10] | 6))},
      {"a corrupt byte in the middle",
       with_byte(gz, gz.size() / 3, static_cast<char>(~gz[gz.size() / 3]))},
      {"a corrupt second member", gz + with_byte(gz, 10, static_cast<char>(gz[10] | 6))},
      {"a header CRC that does not match", hcrc},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    const Result<CompressedIndex> by_zlib = build(file, false, 1 << 20, 1);
    ASSERT_FALSE(by_zlib);
    for (const std::uint64_t threads : {1, 4}) {
      const Result<CompressedIndex> ours = build(file, true, 1 << 20, threads);
      ASSERT_FALSE(ours);
      EXPECT_EQ(ours.error().to_string(), by_zlib.error().to_string());
    }
  }
}

}  // namespace
}  // namespace quarnel
