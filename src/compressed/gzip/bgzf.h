#pragma once
// BGZF (bgzip, htslib): a gzip file of members of at most 64 KiB, each
// stating its own size in a "BC" extra subfield (gzip_header.h), so that the
// blocks are found from their headers alone and each decompresses on its
// own. They are decompressed with libdeflate, which decodes such whole
// members about twice as fast as zlib (docs/performance.md), checking the
// CRC and the length as zlib does.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/decode_cursor.h"
#include "source/byte_source.h"

namespace quarnel {

// One BGZF block: a whole gzip member of `size` bytes at `offset`.
struct BgzfBlock {
  std::uint64_t offset;
  std::uint32_t size;
};

// The blocks of `file` when every member is a BGZF block (a gzip header with
// the "BC" extra field, whose BSIZE says where the next one starts) and they
// tile the file, or are followed by zero bytes alone (padding, as gzip reads
// it); nullopt when the first member is no BGZF block, or when a gzip member
// of another kind follows the blocks (the file is then read as members, as
// gzip reads it). Errors: InvalidData "BGZF block at byte N ..." for a chain
// that breaks after its first block (a block that runs past the end, bytes
// that are neither a gzip member nor zeros), those of the reads. Reads the
// headers, and the bytes after the last block.
Result<std::optional<std::vector<BgzfBlock>>> find_bgzf_blocks(const ByteSource& file);

// The index of a file of `blocks` (not empty): every block decompressed and
// checked on up to `threads` threads, a checkpoint at the first block start
// `spacing` or more bytes of output after the last, `bgzf` set. Errors: those
// of the reads, and for a block that does not decompress: "corrupt gzip
// data in the BGZF block at byte N: ...".
Result<CompressedIndex> build_bgzf_index(const ByteSource& file, std::span<const BgzfBlock> blocks,
                                         std::uint64_t spacing, std::uint64_t threads);

// A cursor decoding whole blocks from the block start at `point` of
// `index`, each checked by its CRC-32 and ISIZE; a checkpoint it reaches
// must start a block and claim the output decoded before it, and the
// stream's end must come after every checkpoint (meet_piece_start).
Result<std::unique_ptr<DecodeCursor>> open_bgzf_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point);

}  // namespace quarnel
