#pragma once
// CompressedIndex: what reading a compressed file from the middle takes.
// Checkpoints pair a place in the compressed bytes with the decompressed
// offset it yields, so that a range is decompressed from the last checkpoint
// at or before its start instead of from the file's first byte.

#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "source/byte_source.h"

namespace quarnel {

// The values of MMAP_ENGINE_COMPRESSION_* that name a form.
enum class Compression : std::uint8_t { None = 1, Gzip = 2, Zstd = 3 };

enum class CheckpointKind : std::uint8_t {
  // A gzip member or a zstd frame starts at byte in_bit / 8: decoding starts
  // afresh there, with no window.
  PieceStart = 0,
  // A deflate block starts at bit in_bit of a gzip member; `window` holds the
  // (up to 32 KiB of) output before it, which the block may refer back to.
  DeflateBlock = 1,
};

// The most output a deflate block can refer back to.
inline constexpr std::uint32_t kDeflateWindow = 32768;

struct Checkpoint {
  std::uint64_t in_bit = 0;  // bit offset in the compressed file (LSB first within a byte)
  std::uint64_t out = 0;     // decompressed offset of the first byte decoded from here
  CheckpointKind kind = CheckpointKind::PieceStart;
  std::uint32_t window_len = 0;      // DeflateBlock: the window's length decompressed
  std::vector<std::uint8_t> window;  // DeflateBlock: the window, deflated (raw)
};

// What identifies the compressed file an index was built from: its size, and
// a CRC-32 of its first and of its last kFingerprintBytes bytes. Catches a
// file grown, shortened or replaced since; not a same-size change in the
// middle (a read from a checkpoint fails there only where the change breaks
// the stream).
struct FileFingerprint {
  std::uint64_t size = 0;
  std::uint32_t head_crc = 0;
  std::uint32_t tail_crc = 0;
  bool operator==(const FileFingerprint&) const = default;
};
inline constexpr std::uint64_t kFingerprintBytes = 4096;

// The spacing of checkpoints unless the host asks for another, and the least
// it may ask for. 8 MiB keeps a gzip index near 0.5% of a text file's
// compressed size (a window deflates to about 11 KiB) and adds at most 8 MiB
// of decoding to a range read.
inline constexpr std::uint64_t kDefaultSpacing = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kLeastSpacing = std::uint64_t{64} << 10;
// Pieces that decode on their own (BGZF blocks, zstd frames) make
// checkpoints of 28 bytes, so their indexes keep one at least every MiB: a
// plan's look at each target then decodes at most about that much.
inline constexpr std::uint64_t kPieceSpacing = std::uint64_t{1} << 20;

// Immutable once built: any number of threads may read it.
struct CompressedIndex {
  Compression compression = Compression::Gzip;
  FileFingerprint file;
  std::uint64_t decompressed_size = 0;
  // The decompressed bytes between checkpoints the build aimed at; a range
  // read decodes at most about this much before its start.
  std::uint64_t spacing = 0;
  // Gzip only: every member is a BGZF block, decoded whole.
  bool bgzf = false;
  // Ordered: in_bit strictly increasing, out non-decreasing; the first is a
  // PieceStart at {0, 0}.
  std::vector<Checkpoint> checkpoints;

  // The last checkpoint whose out is at or before `offset`.
  const Checkpoint& at_or_before(std::uint64_t offset) const;
};

// The fingerprint of `file` as it is now. Errors: those of its reads; a file
// that shrinks meanwhile is read as it is.
Result<FileFingerprint> fingerprint(const ByteSource& file);

// Deflates a window for a DeflateBlock checkpoint, and inflates it back
// (InvalidData "index window ..." when the bytes do not inflate to exactly
// window_len bytes).
std::vector<std::uint8_t> pack_window(std::span<const std::uint8_t> window);
Result<std::vector<std::uint8_t>> unpack_window(const Checkpoint& point);

}  // namespace quarnel
