#pragma once
// Finds where a deflate block starts, by trial, from an arbitrary bit offset
// inside a stream whose earlier blocks were not decoded: the first step of
// indexing one gzip member on several threads.

#include <cstdint>
#include <limits>
#include <span>

namespace quarnel::inflate {

inline constexpr std::uint64_t kNoBlock = std::numeric_limits<std::uint64_t>::max();

// The first bit offset b in [from_bit, to_bit) at which a block header
// decodes validly and the data after it is consistent, or kNoBlock. The
// candidates are dynamic-Huffman headers (a complete code-length code, then
// complete literal/length and distance codes with an end-of-block code) and
// the block right after a stored block (whose length fields are each
// other's complement); either must then decode two whole blocks in a row,
// the stream's end, or a long stretch of output, with 16-bit placeholders
// for the unknown window. Fixed-Huffman headers are not tried: three bits
// that say "fixed" and a code that is always complete pass almost anywhere.
//
// A start found here may still be false: callers must confirm it, by seeing
// the decoding of the data before it reach a block boundary at exactly that
// offset.
std::uint64_t find_block_start(std::span<const std::uint8_t> input, std::uint64_t from_bit,
                               std::uint64_t to_bit);

}  // namespace quarnel::inflate
