#pragma once
// The checkpoints of a gzip file, and a cursor that decompresses from one.
//
// A file of BGZF blocks (bgzip) is indexed in parallel: each block states
// its own size, so the blocks are found without decompressing and then
// decompressed (and checked) on several threads. Any other gzip file, one
// member or many, is indexed member by member by our own decoder
// (gzip_member.h, on several threads) when its bytes are in memory, and
// otherwise by one zlib pass (scan_gzip_stream), which also decides every
// file our decoder refuses; build_gzip_index says why each is chosen.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/decode_cursor.h"
#include "compressed/gzip/bgzf.h"
#include "source/byte_source.h"

namespace quarnel {

// What one pass over a gzip stream found.
struct GzipScan {
  std::vector<Checkpoint> checkpoints;
  std::uint64_t decompressed_size = 0;
};

// One pass over all of `file`, checking every member (CRC and length) and
// noting a checkpoint at the first deflate block boundary or member start
// `spacing` or more bytes of output after the last. Memory: two buffers and
// zlib's state, whatever the output. Trailing zero bytes are accepted as
// gzip accepts them. Errors (InvalidData):
//   "gzip stream ends early, inside a member (gzip -t: unexpected end of file)",
//   "corrupt gzip data at compressed byte N: <zlib's reason>" (for instance
//     "incorrect data check", the CRC, or "incorrect length check"),
//   "trailing garbage after the last gzip member, at byte N (gzip -t:
//     decompression OK, trailing garbage ignored)",
// and those of the reads.
Result<GzipScan> scan_gzip_stream(const ByteSource& file, std::uint64_t spacing);

// The index of a gzip file: BGZF blocks decompressed on up to `threads`
// threads (0 and 1: the calling thread), with checkpoints block_spacing
// apart; anything else with checkpoints about `spacing` apart, each member
// indexed on up to `threads` threads when file.as_slice() lends the bytes,
// by scan_gzip_stream otherwise. The checkpoints may sit at other blocks
// than scan_gzip_stream's, and a checkpoint where the builder's pieces meet
// may be closer to the one before; what reads from them is the same.
// Errors: those of find_bgzf_blocks, scan_gzip_stream (the same texts
// whichever builder ran) and the reads, and for a BGZF block that does not
// decompress: "corrupt gzip data in the BGZF block at byte N: ...".
Result<CompressedIndex> build_gzip_index(const ByteSource& file, std::uint64_t spacing,
                                         std::uint64_t block_spacing, std::uint64_t threads);

// A cursor starting at `point` of a gzip `index`: a PieceStart decodes a
// member from its header, a DeflateBlock resumes raw deflate at its bit with
// its window. Members that follow are decoded in turn; with index.bgzf (an
// index of BGZF blocks), whole blocks at once (open_bgzf_cursor). As it
// goes it checks each member's trailer (zlib does for a member decoded from
// its header; from a DeflateBlock, against the count and CRC-32 the index
// claims there), each checkpoint it reaches against what the index claims
// (a member start at its byte and offset; a DeflateBlock's member count and
// CRC-32), and that none is passed unmet. Errors besides those of the
// stream: disagrees_with_checkpoint's, and "the gzip member ending at
// decompressed byte N does not match its trailer (...)".
Result<std::unique_ptr<DecodeCursor>> open_gzip_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point);

}  // namespace quarnel
