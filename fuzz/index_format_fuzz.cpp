// The index reader over any bytes: it must refuse or accept without a fault,
// and an index it accepts must be exactly what writing it back gives (one
// spelling per index, so nothing it read was ignored).

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/reference.h"
#include "source/compressed_index_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  quarnel::Result<quarnel::CompressedIndex> index = quarnel::deserialize_index(bytes);
  if (!index) {
    quarnel::fuzz::check(!index.error().message().empty(), "a refusal without a text");
    return 0;
  }
  const std::vector<std::uint8_t> again = quarnel::serialize_index(index.value());
  quarnel::fuzz::check(again.size() == size && std::equal(again.begin(), again.end(), data),
                       "an accepted index that does not write back the same");
  (void)index.value().at_or_before(index.value().decompressed_size);
  return 0;
}
