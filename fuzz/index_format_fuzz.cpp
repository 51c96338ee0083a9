// The index reader over any bytes: it must refuse or accept without a fault,
// and an index it accepts must be exactly what writing it back gives (one
// spelling per index, so nothing it read was ignored). Each input is read as
// it is and once more with its last four bytes made the right CRC-32, so
// that the checks behind the CRC are reached as often as the CRC itself.
//
// An input whose first byte has its top bit set is instead a forgery: the
// true index of one of a few files made here (the byte's low bits choose
// which) with the input's (offset, value) pairs written over its bytes and
// its CRC made good again, so that what the fuzzer explores is lies in the
// fields rather than accidents. Whatever the reader accepts, every checked
// read through it must give the file's own bytes or a refusal. The one lie a
// read cannot see (docs/compression.md) is the whole tail of the index moved
// together, every checkpoint from some point on and the decompressed size
// shifted alike: a read from past that point checks its span against the
// checkpoints around it, which agree, and gets the file's own bytes at the
// shifted offsets. Those it must give exactly.

// As tests/support/compress.h has it, which comes after.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "compressed/compression_forms.h"
#include "fuzz/reference.h"
#include "tests/support/compress.h"
#include "tests/support/quoted_reference.h"
#include "tests/support/string_source.h"

namespace {

using quarnel::fuzz::check;

void read_back(std::span<const std::uint8_t> bytes) {
  quarnel::Result<quarnel::CompressedIndex> index = quarnel::deserialize_index(bytes);
  if (!index) {
    check(!index.error().message().empty(), "a refusal without a text");
    return;
  }
  const std::vector<std::uint8_t> again = quarnel::serialize_index(index.value());
  check(again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()),
        "an accepted index that does not write back the same");
  (void)index.value().at_or_before(index.value().decompressed_size);
}

void fix_crc(std::vector<std::uint8_t>& bytes) {
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size() - 4));
  for (int i = 0; i < 4; ++i) {
    bytes[bytes.size() - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  }
}

// A file, what it decompresses to, and its true index as bytes.
struct Original {
  std::string plain;
  std::string file;
  std::vector<std::uint8_t> index;
};

const std::vector<Original>& originals() {
  static const std::vector<Original> all = [] {
    std::mt19937_64 rng(41);
    const std::string plain = quarnel::testing::csv_like(rng, 400000, "\n", '"');
    namespace t = quarnel::testing;
    const std::vector<std::pair<std::string, quarnel::Compression>> files = {
        {t::gzip_member(plain, 6, 20000), quarnel::Compression::Gzip},
        {t::gzip_member(plain.substr(0, 150000)) + t::gzip_member(plain.substr(150000)),
         quarnel::Compression::Gzip},
        {t::bgzf(plain, 20000), quarnel::Compression::Gzip},
        {t::zstd_frames(plain, 40000), quarnel::Compression::Zstd},
    };
    std::vector<Original> made;
    for (const auto& [file, form] : files) {
      t::StringSource source(file);
      quarnel::Result<quarnel::CompressedIndex> index =
          quarnel::build_index(source, form, quarnel::kLeastSpacing, 1);
      check(index.ok(), "the index of a fixture does not build");
      made.push_back({plain, file, quarnel::serialize_index(index.value())});
    }
    return made;
  }();
  return all;
}

void forge(std::span<const std::uint8_t> recipe) {
  const Original& original = originals()[recipe[0] % originals().size()];
  std::vector<std::uint8_t> bytes = original.index;
  for (std::size_t i = 1; i + 3 <= recipe.size(); i += 3) {
    const std::size_t at = (recipe[i] | std::size_t{recipe[i + 1]} << 8) % (bytes.size() - 4);
    bytes[at] = recipe[i + 2];
  }
  fix_crc(bytes);
  quarnel::Result<quarnel::CompressedIndex> index = quarnel::deserialize_index(bytes);
  if (!index) {
    return;
  }
  const quarnel::CompressedIndex lie = std::move(index).value();
  quarnel::Result<quarnel::CompressedIndex> truth = quarnel::deserialize_index(original.index);
  check(truth.ok(), "a fixture's index does not read back");
  // How far the tail moved, when it moved whole: the size and the last
  // checkpoint alike.
  const std::uint64_t shift = lie.decompressed_size - truth.value().decompressed_size;
  const bool tail_moved = lie.checkpoints.size() == truth.value().checkpoints.size() &&
                          lie.checkpoints.back().out - truth.value().checkpoints.back().out == shift;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  const std::uint64_t size = lie.decompressed_size;
  for (const quarnel::Checkpoint& c : lie.checkpoints) {
    const std::uint64_t at = std::min(c.out, size);
    ranges.emplace_back(at - std::min<std::uint64_t>(at, 20), std::min(size, at + 20));
  }
  ranges.emplace_back(size - std::min<std::uint64_t>(size, 3000), size);
  ranges.emplace_back(0, std::min<std::uint64_t>(size, 3000));
  auto shared = std::make_shared<const quarnel::CompressedIndex>(lie);
  for (const auto& [start, end] : ranges) {
    auto source = quarnel::CompressedSource::open(
        std::make_unique<quarnel::testing::StringSource>(original.file), shared, true);
    if (!source) {
      continue;
    }
    std::vector<std::uint8_t> got(end - start);
    quarnel::Result<std::uint64_t> n = quarnel::read_fully(*source.value(), start, got);
    if (!n) {
      continue;
    }
    const auto same_at = [&](std::uint64_t from) {
      return from <= original.plain.size() && got.size() <= original.plain.size() - from &&
             std::equal(got.begin(), got.end(),
                        original.plain.begin() + static_cast<std::ptrdiff_t>(from));
    };
    check(n.value() == got.size() && (same_at(start) || (tail_moved && same_at(start - shift))),
          "a forged index the reader accepted gave other bytes than the file's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 0x80) != 0) {
    forge(std::span(data, size));
    return 0;
  }
  read_back(std::span(data, size));
  if (size >= 4) {
    std::vector<std::uint8_t> fixed(data, data + size);
    fix_crc(fixed);
    read_back(fixed);
  }
  return 0;
}
