// A decompression bomb through the decompressing source, with the largest
// allocation recorded (a program of its own: the recorder replaces the global
// operator new, which ThreadSanitizer's runtime also defines).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compressed/compressed_index_format.h"
#include "compressed/compressed_source.h"
#include "support/compress.h"
#include "support/compressed_fixture.h"
#include "support/fail_allocation.h"

namespace quarnel {
namespace {

using testing::built;
using testing::gzip_member;
using testing::opened;

TEST(CompressedSource, ADecompressionBombReadsInBoundedMemory) {
  // 256 MiB of zeros in about 250 KiB: the index stays small (a window of
  // zeros deflates to a few dozen bytes) and a read far in allocates no more
  // than its own bytes and the decoder's buffers.
  const std::string bomb = gzip_member(std::string(std::size_t{256} << 20, '\0'), 9);
  const CompressedIndex index = built(bomb, Compression::Gzip, kDefaultSpacing);
  EXPECT_EQ(index.decompressed_size, std::uint64_t{256} << 20);
  EXPECT_LT(serialize_index(index).size(), 8192U);
  std::unique_ptr<CompressedSource> source = opened(bomb, index);
  std::vector<std::uint8_t> got(100, 1);
  testing::RecordLargestAllocation largest;
  ASSERT_EQ(read_fully(*source, (std::uint64_t{256} << 20) - 1000, got).value(), 100U);
  EXPECT_EQ(got, std::vector<std::uint8_t>(100, 0));
  EXPECT_LE(largest.largest(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace quarnel
