/*
 * Finds checkpoints by decompressed offset, holds them against a stream as it is decoded, and
 * makes file fingerprints and packed windows. A decode keeps one counter, `next`, which
 * meet_piece_start moves past each matched checkpoint and meet_stream_end expects at the end of
 * the list. Disagreement between file and index comes back as a Changed error, a bad packed window
 * as InvalidData, and a broken internal condition is thrown.
 */
#include "compressed/compressed_index.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#include "common/internal_error.h"

namespace quarnel {

const Checkpoint& CompressedIndex::at_or_before(std::uint64_t offset) const {
  if (checkpoints.empty()) {
    throw InternalError("a compressed index without checkpoints");
  }
  // The search needs checkpoints sorted by `out`. With outs 0, 100 and 200, offset 100 finds 200
  // and steps back to 100. An offset before the first checkpoint still gets the first.
  auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), offset,
                                [](std::uint64_t o, const Checkpoint& c) { return o < c.out; });
  return after == checkpoints.begin() ? checkpoints.front() : *(after - 1);
}

// The number comes from the address, so `point` must refer into this index's own vector; an equal
// copy is refused.
std::size_t CompressedIndex::number_of(const Checkpoint& point) const {
  if (checkpoints.empty() || &point < checkpoints.data() ||
      &point >= checkpoints.data() + checkpoints.size()) {
    throw InternalError("a checkpoint of another index");
  }
  return static_cast<std::size_t>(&point - checkpoints.data());
}

IoError file_disagrees(std::string text) { return IoError::changed(std::move(text)); }

IoError disagrees_with_checkpoint(std::uint64_t number, std::uint64_t out, const std::string& what) {
  // The index passed its own CRC and the file its fingerprint, so what is
  // left is a file rewritten in place or an index that lies.
  return file_disagrees("the file does not match index checkpoint " + std::to_string(number) +
                        " at decompressed byte " + std::to_string(out) + ": " + what +
                        "; the file changed since it was indexed, or the index is not its own");
}

Result<bool> meet_piece_start(const CompressedIndex& index, std::size_t& next, std::uint64_t at,
                              std::uint64_t out, const char* piece) {
  // The next checkpoint lies further on, so this piece has none and `next` stays. The division
  // rounds down: bit 805 belongs to byte 100.
  if (next >= index.checkpoints.size() || index.checkpoints[next].in_bit / 8 > at) {
    return false;
  }
  const Checkpoint& point = index.checkpoints[next];
  // A checkpoint already passed fails here too: one at byte 80 when a piece starts at byte 100 was
  // never met.
  if (point.kind != CheckpointKind::PieceStart || point.in_bit / 8 != at || point.out != out) {
    return disagrees_with_checkpoint(
        next, point.out,
        std::string("no ") + piece + " starts there (one starts at compressed byte " +
            std::to_string(at) + ", decompressed byte " + std::to_string(out) + ")");
  }
  ++next;
  return true;
}

Result<bool> meet_stream_end(const CompressedIndex& index, std::size_t next) {
  if (next < index.checkpoints.size()) {
    return disagrees_with_checkpoint(next, index.checkpoints[next].out, "the stream ends before it");
  }
  return true;
}

Result<FileFingerprint> fingerprint(const ByteSource& file) {
  FileFingerprint print;
  print.size = file.len();
  std::array<std::uint8_t, kFingerprintBytes> buf{};
  // A file no longer than kFingerprintBytes has both sums taken over all its bytes, and size - n
  // below cannot wrap.
  const std::uint64_t n = std::min<std::uint64_t>(print.size, kFingerprintBytes);
  Result<std::uint64_t> head = read_fully(file, 0, std::span(buf).first(n));
  if (!head) {
    return std::move(head).error();
  }
  // The head must be summed before the tail is read, since both use the same buffer.
  print.head_crc = static_cast<std::uint32_t>(crc32(0, buf.data(), static_cast<uInt>(head.value())));
  Result<std::uint64_t> tail = read_fully(file, print.size - n, std::span(buf).first(n));
  if (!tail) {
    return std::move(tail).error();
  }
  print.tail_crc = static_cast<std::uint32_t>(crc32(0, buf.data(), static_cast<uInt>(tail.value())));
  return print;
}

std::vector<std::uint8_t> pack_window(std::span<const std::uint8_t> window) {
  // A window of text deflates to about a third; one of a decompression bomb
  // to a few dozen bytes, which keeps such an index small however far the
  // bomb inflates.
  uLongf len = compressBound(static_cast<uLong>(window.size()));
  std::vector<std::uint8_t> packed(len);
  if (compress2(packed.data(), &len, window.data(), static_cast<uLong>(window.size()), 6) != Z_OK) {
    throw InternalError("deflating a checkpoint window failed");
  }
  // compress2 has replaced the capacity in `len` with the bytes written, so this cuts the unused
  // worst-case space.
  packed.resize(len);
  return packed;
}

Result<std::vector<std::uint8_t>> unpack_window(const Checkpoint& point) {
  std::vector<std::uint8_t> window(point.window_len);
  uLongf len = point.window_len;
  uLong src_len = static_cast<uLong>(point.window.size());
  // Both lengths are updated, to bytes written and bytes consumed. For a window_len of 1000, a
  // stream giving 900 bytes, or one followed by stray bytes, is refused.
  const int rc = uncompress2(window.data(), &len, point.window.data(), &src_len);
  if (point.window_len > kDeflateWindow || rc != Z_OK || len != point.window_len ||
      src_len != point.window.size()) {
    return IoError::invalid_data("index window at decompressed offset " + std::to_string(point.out) +
                                 " does not inflate to its " + std::to_string(point.window_len) +
                                 " bytes");
  }
  return window;
}

}  // namespace quarnel
