// The piece finders and the index build over any bytes read as gzip and as
// zstd: the BGZF blocks and zstd frames found must tile the input, and where
// an index is built, every read from any of its checkpoints must give the
// bytes that decoding the whole stream from its first byte gives.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "compressed/compressed_source.h"
#include "compressed/compression_forms.h"
#include "compressed/gzip/gzip_index.h"
#include "compressed/zstd/zstd_frames.h"
#include "fuzz/reference.h"

namespace {

using quarnel::fuzz::check;

// Decoding a few KiB of input can give up to about a thousand times as much:
// enough to reach the checkpoints, little enough to stay fast.
constexpr std::uint64_t kSpacing = quarnel::kLeastSpacing;

void tiles(std::uint64_t len, std::uint64_t offset, std::uint64_t size, std::uint64_t& at) {
  check(offset == at && size > 0 && size <= len - at, "a piece that does not follow the one before");
  at += size;
}

void reads_agree(const std::vector<std::uint8_t>& input, quarnel::Compression form) {
  quarnel::SpanSource file(std::span(input.data(), input.size()));
  quarnel::Result<quarnel::CompressedIndex> index = quarnel::build_index(file, form, kSpacing, 2);
  if (!index) {
    return;
  }
  const std::uint64_t total = index.value().decompressed_size;
  auto shared = std::make_shared<const quarnel::CompressedIndex>(std::move(index).value());
  auto source = quarnel::CompressedSource::open(
      std::make_unique<quarnel::SpanSource>(quarnel::ByteSpan(input.data(), input.size())), shared);
  check(source.ok(), "an index refused the file it was built from");
  std::vector<std::uint8_t> whole(total);
  auto got = quarnel::read_fully(*source.value(), 0, whole);
  check(got.ok() && got.value() == total, "a stream that indexed does not read back whole");
  // Fresh sources, so that each read starts from its checkpoint, not from a
  // cursor the one before left.
  for (const quarnel::Checkpoint& point : shared->checkpoints) {
    for (const std::uint64_t at : {point.out, point.out + 1}) {
      if (at >= total) {
        continue;
      }
      auto fresh = quarnel::CompressedSource::open(
          std::make_unique<quarnel::SpanSource>(quarnel::ByteSpan(input.data(), input.size())), shared);
      std::vector<std::uint8_t> part(std::min<std::uint64_t>(total - at, 70000));
      auto n = quarnel::read_fully(*fresh.value(), at, part);
      check(n.ok() && n.value() == part.size(), "a read from a checkpoint failed");
      check(std::equal(part.begin(), part.end(), whole.begin() + static_cast<std::ptrdiff_t>(at)),
            "a read from a checkpoint differs from the whole stream");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  quarnel::SpanSource file(std::span(input.data(), input.size()));
  auto blocks = quarnel::find_bgzf_blocks(file);
  if (blocks.ok() && blocks.value()) {
    std::uint64_t at = 0;
    for (const quarnel::BgzfBlock& b : *blocks.value()) {
      tiles(size, b.offset, b.size, at);
    }
    // Zero bytes after the last block are padding, as gzip reads them.
    check(std::all_of(input.begin() + static_cast<std::ptrdiff_t>(at), input.end(),
                      [](std::uint8_t b) { return b == 0; }),
          "BGZF blocks that stop short of the end");
  }
  auto frames = quarnel::find_zstd_frames(file);
  if (frames.ok()) {
    std::uint64_t at = 0;
    for (const quarnel::ZstdFrame& f : frames.value()) {
      tiles(size, f.offset, f.size, at);
    }
    check(at == size, "zstd frames that stop short of the end");
  }
  reads_agree(input, quarnel::Compression::Gzip);
  reads_agree(input, quarnel::Compression::Zstd);
  return 0;
}
