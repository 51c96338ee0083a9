// The index reader over any bytes: it must refuse or accept without a fault,
// and an index it accepts must be exactly what writing it back gives (one
// spelling per index, so nothing it read was ignored). Each input is read as
// it is and once more with its last four bytes made the right CRC-32, so
// that the checks behind the CRC are reached as often as the CRC itself.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "compressed/compressed_index_format.h"
#include "fuzz/reference.h"

namespace {

void read_back(std::span<const std::uint8_t> bytes) {
  quarnel::Result<quarnel::CompressedIndex> index = quarnel::deserialize_index(bytes);
  if (!index) {
    quarnel::fuzz::check(!index.error().message().empty(), "a refusal without a text");
    return;
  }
  const std::vector<std::uint8_t> again = quarnel::serialize_index(index.value());
  quarnel::fuzz::check(
      again.size() == bytes.size() && std::equal(again.begin(), again.end(), bytes.begin()),
      "an accepted index that does not write back the same");
  (void)index.value().at_or_before(index.value().decompressed_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_back(std::span(data, size));
  if (size >= 4) {
    std::vector<std::uint8_t> fixed(data, data + size);
    const auto crc = static_cast<std::uint32_t>(crc32_z(0, fixed.data(), size - 4));
    for (int i = 0; i < 4; ++i) {
      fixed[size - 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    read_back(fixed);
  }
  return 0;
}
