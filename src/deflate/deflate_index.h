#pragma once
// The checkpoints of one deflate stream: where, every so often, a block
// starts, with the 32 KiB of output before it, so that a reader can start
// inflating there (zlib: inflatePrime with the bits of the block's first
// byte, inflateSetDictionary with the window). Made over the stream's bytes
// in memory, in one pass on one thread, or on several.
//
// On several threads the compressed bytes are cut into pieces; each piece's
// first block is found by trial (deflate/block_finder.h) and decoded with
// placeholders for the window it does not know yet, which tells where it
// ends and its last 32 KiB; once the piece before it is done, that window
// resolves and the next piece can start from it at once. A start is only
// trusted where the decoding before it reached a block boundary at exactly
// that bit offset; elsewhere the stretch is decoded in order. So the
// checkpoints, size and CRC never depend on a guess.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"

namespace quarnel::inflate {

struct InflateCheckpoint {
  // Bit offset, from the first byte of the member, of a block header: bit 0
  // is the lowest bit of byte 0.
  std::uint64_t bit_offset = 0;
  // Decompressed bytes before it, and their CRC-32.
  std::uint64_t out_offset = 0;
  std::uint32_t crc = 0;
  // The output just before it: 32 KiB, or all of it when less was made.
  std::vector<std::uint8_t> window;
};

struct DeflateCheckpoints {
  // In increasing order; the first is the stream's first block, at output 0
  // with an empty window. Consecutive checkpoints are at most `spacing`
  // decompressed bytes apart plus the rest of the block where the spacing
  // ran out (a checkpoint can only sit at a block header); where pieces
  // meet they may be closer.
  std::vector<InflateCheckpoint> checkpoints;
  std::uint64_t size = 0;      // decompressed bytes
  std::uint32_t crc32 = 0;     // of the decompressed bytes
  std::uint64_t data_end = 0;  // the byte just past the final block
};

// Sizes the function below chooses itself, set small to make tests cross
// many pieces (0: the function's own choice).
struct IndexTuning {
  std::uint64_t piece_bytes = 0;  // compressed bytes per piece
};

// build_deflate_checkpoints(input, first_bit, spacing, threads): the
// checkpoints of the raw deflate stream whose first block header is at bit
// `first_bit` of `input` (bits after its final block are not read, and
// data_end says where they begin), at least every `spacing` decompressed
// bytes (0 is taken as 1), decoding on `threads` threads: 0 or 1 decodes on
// the calling thread and starts none; more starts threads - 1 of them
// (through run_parts), which are joined before it returns. Streams under
// 2 MiB are decoded on the calling thread alone. The result is the same on
// any number of threads but for where the checkpoints sit.
//
// Errors (IoError::invalid_data): the first fault in the deflate data, as
// the decoder words it ("truncated deflate data", "corrupt deflate data:
// ...").
//
// Thread rule: a pure function of its arguments; any number of calls may
// run at once. Memory: the checkpoints, plus a few MiB per thread, whatever
// the stream inflates to; running out throws std::bad_alloc, as elsewhere
// below the C boundary.
Result<DeflateCheckpoints> build_deflate_checkpoints(std::span<const std::uint8_t> input,
                                                     std::uint64_t first_bit, std::uint64_t spacing,
                                                     unsigned threads, const IndexTuning& tuning = {});

}  // namespace quarnel::inflate
