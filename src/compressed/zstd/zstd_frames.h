#pragma once
// The frames of a zstd file, its index, and a cursor that decompresses from
// a frame's start.
//
// Each frame decompresses on its own, and its header and block headers state
// where it ends, so the frames are found without decompressing and a file of
// many (pzstd, zstd -T with --rsyncable, concatenated files) is then
// decompressed and checked on several threads. A file of one frame is
// indexed in one pass and read from its start: the decoder's state inside a
// frame (entropy tables, repeat offsets) is not something libzstd lets a
// reader restart from.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "compressed/compressed_index.h"
#include "compressed/decode_cursor.h"
#include "compressed/decode_limits.h"
#include "source/byte_source.h"

namespace quarnel {

struct ZstdFrame {
  std::uint64_t offset;
  std::uint64_t size;  // compressed, header to checksum
  bool skippable;
};

// Whether `head` (a file's first bytes) starts a zstd frame or a skippable
// frame.
Result<bool> zstd_leads(std::span<const std::uint8_t> head);

// The frames of `file`, which must tile it: zstd frames and skippable frames.
// Reads only the frame and block headers. Errors: Limit "zstd frame at byte
// N needs dictionary D; zstd dictionaries are not supported", Limit "zstd
// frame at byte N needs W bytes of window memory, more than the limit of L
// bytes" (`window_limit`, a valid limit other than 0), and InvalidData:
//   "zstd frame at byte N runs past the end of the file (zstd -t: premature end)",
//   "zstd frame at byte N has a reserved bit or block type set (zstd -t: corrupted block detected)",
//   "trailing garbage after the last zstd frame, at byte N (zstd -t: unknown header)"
//     (or "no zstd frame at byte 0 ..." when nothing is a frame),
// and those of the reads.
Result<std::vector<ZstdFrame>> find_zstd_frames(const ByteSource& file,
                                                std::uint64_t window_limit = kDefaultZstdWindow);

// The index of a zstd file: its frames decompressed (and their checksums
// checked) on up to `threads` threads, a checkpoint at the first frame start
// `spacing` or more bytes of output after the last, no frame decoded with
// more window memory than `window_limit`. Errors: those of find_zstd_frames
// and the reads, and "corrupt zstd data in the frame at byte N: <libzstd's
// reason>" (for instance "Restored data doesn't match checksum").
Result<CompressedIndex> build_zstd_index(const ByteSource& file, std::uint64_t spacing,
                                         std::uint64_t threads, std::uint64_t window_limit);

// A cursor starting at the frame start at `point` of `index`; libzstd
// checks each frame's checksum and content size where it carries them, and
// a checkpoint the cursor reaches must start a frame and claim the output
// decoded before it, the stream's end coming after every checkpoint
// (meet_piece_start). It decodes with at most `window_limit` bytes of window
// memory; a frame that needs more ends a read with Limit "zstd frame near
// compressed byte N needs more window memory than the limit of L bytes; a
// host may raise the limit to read it".
Result<std::unique_ptr<DecodeCursor>> open_zstd_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point,
                                                       std::uint64_t window_limit);

}  // namespace quarnel
