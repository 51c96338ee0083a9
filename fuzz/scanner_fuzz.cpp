// The scanner against plain loops: both searches, both chunk scans and both
// partition scans over fuzz-chosen bytes, delimiters, sizes, requests and
// start alignments.
//
// The bytes are copied to an allocation of exactly alignment + length bytes,
// so AddressSanitizer stops any read past the span's end. The alignment bytes
// in front hold the delimiter's last byte: a read before the span's start that
// took part in a result would show as a wrong answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "fuzz/reference.h"
#include "scanner/scanner.h"

namespace {

using quarnel::ByteSpan;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;
using quarnel::fuzz::same;

constexpr std::size_t kMaxContents = std::size_t{64} * 1024;

// The span's block comes from malloc (below), so it is released with free.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

std::optional<std::uint64_t> reference_find(ByteSpan span, const Bytes& pattern) {
  if (pattern.empty()) {
    return std::nullopt;
  }
  return quarnel::fuzz::first_from(span.data(), span.size(), 0, pattern);
}

void check_searches(ByteSpan span, const Bytes& delimiter) {
  const Bytes one{delimiter[0]};
  check(quarnel::find_byte_in_slice(span, delimiter[0]) == reference_find(span, one),
        "find_byte_in_slice");
  check(quarnel::find_pattern_in_slice(span, ByteSpan(delimiter)) == reference_find(span, delimiter),
        "find_pattern_in_slice");
  check(!quarnel::find_pattern_in_slice(span, ByteSpan()), "empty pattern found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  FuzzedDataProvider in(input, size);
  const auto alignment = in.ConsumeIntegralInRange<std::size_t>(0, 7);
  const Bytes delimiter = quarnel::fuzz::consume_delimiter(in, 12);
  const std::uint64_t chunk_size = quarnel::fuzz::consume_amount(in, kMaxContents);
  const std::uint64_t requested = quarnel::fuzz::consume_amount(in, kMaxContents);
  const auto sub_from = in.ConsumeIntegral<std::uint16_t>();
  const auto sub_len = in.ConsumeIntegral<std::uint16_t>();
  const Bytes contents = quarnel::fuzz::consume_contents(in, delimiter, kMaxContents);

  // malloc's result is at least 8-aligned, so the span starts at `alignment`
  // modulo 8, and the block ends where the span ends.
  const std::size_t total = alignment + contents.size();
  void* raw = std::malloc(total + (total == 0));  // NOLINT(cppcoreguidelines-no-malloc)
  std::unique_ptr<std::uint8_t, FreeDeleter> block(static_cast<std::uint8_t*>(raw));
  check(block != nullptr && reinterpret_cast<std::uintptr_t>(block.get()) % 8 == 0, "allocation");
  std::memset(block.get(), delimiter.back(), alignment);
  if (!contents.empty()) {
    std::memcpy(block.get() + alignment, contents.data(), contents.size());
  }
  const ByteSpan span(block.get() + alignment, contents.size());
  const std::uint8_t* data = span.data();
  const std::uint64_t length = span.size();
  const Bytes one{delimiter[0]};

  check_searches(span, delimiter);
  // A stretch inside the span: another start address and an end that is not
  // the allocation's.
  const std::uint64_t from = length == 0 ? 0 : sub_from % (length + 1);
  check_searches(span.subspan(from, std::min<std::uint64_t>(sub_len, length - from)), delimiter);

  check(same(quarnel::find_chunk_boundaries(span, chunk_size, delimiter[0]),
             quarnel::fuzz::chunks(data, length, chunk_size, one)),
        "find_chunk_boundaries");
  check(same(quarnel::find_chunk_boundaries_pattern(span, chunk_size, ByteSpan(delimiter)),
             quarnel::fuzz::chunks(data, length, chunk_size, delimiter)),
        "find_chunk_boundaries_pattern");
  check(same(quarnel::find_partition_boundaries(span, requested, delimiter[0]),
             quarnel::fuzz::partitions(data, length, requested, one)),
        "find_partition_boundaries");
  check(same(quarnel::find_partition_boundaries_pattern(span, requested, ByteSpan(delimiter)),
             quarnel::fuzz::partitions(data, length, requested, delimiter)),
        "find_partition_boundaries_pattern");
  return 0;
}
