#pragma once
// CompressedIndex: what reading a compressed file from the middle takes.
// Checkpoints pair a place in the compressed bytes with the decompressed
// offset it yields, so that a range is decompressed from the last checkpoint
// at or before its start instead of from the file's first byte.

#include <cstdint>
#include <span>
#include <string>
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
  // DeflateBlock: the bytes its gzip member has given before it, and their
  // CRC-32, so that a read from here can check what it decodes against the
  // next checkpoint and the member's trailer. 0 for a PieceStart.
  std::uint64_t member_out = 0;
  std::uint32_t member_crc = 0;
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
  // Whether the DeflateBlock checkpoints carry member_out and member_crc: an
  // index of format version 1 does not, and its reads check only what a
  // member's or the stream's end carries.
  bool member_checks = true;
  // Ordered: in_bit strictly increasing, out non-decreasing; the first is a
  // PieceStart at {0, 0}.
  std::vector<Checkpoint> checkpoints;

  // The last checkpoint whose out is at or before `offset`.
  const Checkpoint& at_or_before(std::uint64_t offset) const;
  // The number of `point`, one of `checkpoints`.
  std::size_t number_of(const Checkpoint& point) const;
};

// A read's finding that the compressed file and its index no longer agree.
IoError file_disagrees(std::string text);

// What a read says when the decoding of the file disagrees with what its
// index claims at checkpoint `number` (decompressed byte `out`): `what`
// says how ("its gzip member's count or CRC-32 differs", ...).
IoError disagrees_with_checkpoint(std::uint64_t number, std::uint64_t out, const std::string& what);

// The fingerprint of `file` as it is now. Errors: those of its reads; a file
// that shrinks meanwhile is read as it is.
Result<FileFingerprint> fingerprint(const ByteSource& file);

// Deflates a window for a DeflateBlock checkpoint, and inflates it back
// (InvalidData "index window ..." when the bytes do not inflate to exactly
// window_len bytes).
std::vector<std::uint8_t> pack_window(std::span<const std::uint8_t> window);
Result<std::vector<std::uint8_t>> unpack_window(const Checkpoint& point);

// A cursor's checks where a piece (a gzip member, a BGZF block, a zstd
// frame; `piece` names it) starts at compressed byte `at` and decompressed
// byte `out`, `next` being the first checkpoint it has not met: a
// checkpoint at or before `at` must be a PieceStart at `at` claiming `out`,
// and is then met (++next, true). Errors: disagrees_with_checkpoint's.
// Where a checkpoint is met the bytes before it are vouched for: their
// content by the pieces' own checks, their offsets by the claim.
Result<bool> meet_piece_start(const CompressedIndex& index, std::size_t& next, std::uint64_t at,
                              std::uint64_t out, const char* piece);
// At the end of the stream: every checkpoint must have been met.
Result<bool> meet_stream_end(const CompressedIndex& index, std::size_t next);

}  // namespace quarnel
