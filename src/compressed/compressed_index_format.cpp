/*
 * Turns a CompressedIndex into one flat run of bytes and back. Writing appends a fixed header,
 * then the checkpoints with their deflated windows, then a CRC-32 of all that precedes it. Reading
 * checks length, magic, version and CRC before it believes another field, then walks the
 * checkpoints once, holding each against the header and the one before it. Both directions must
 * keep the same field order and widths, since nothing in the bytes marks where a field starts.
 */
#include "compressed/compressed_index_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "compressed/compression_forms.h"

namespace quarnel {
namespace {

constexpr char kMagic[8] = {'Q', 'R', 'N', 'L', 'I', 'N', 'D', 'X'};
// 56 bytes: the third term is compression, flags and two reserved bytes together. The closing CRC
// is not counted.
constexpr std::uint64_t kHeaderBytes = 8 + 4 + 4 + 8 + 4 + 4 + 8 + 8 + 8;
// 28 bytes, or 40 with the member fields. The deflated window comes on top, so these are the least
// a checkpoint can take.
constexpr std::uint64_t kPointBytesV1 = 8 + 8 + 4 + 4 + 4;
constexpr std::uint64_t kPointBytes = kPointBytesV1 + 8 + 4;
constexpr std::uint64_t kBgzfFlag = 1;

// Shifting, rather than copying memory, gives the same low-byte-first order on every machine:
// 0x0102 in 4 bytes goes out as 02 01 00 00.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}

// Reads fixed fields front to back; every get is checked against the end by
// the caller's `has` first.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  // Compares with what is left instead of adding n to at_, so a huge n cannot wrap around and
  // pass.
  bool has(std::uint64_t n) const noexcept { return bytes_.size() - at_ >= n; }
  std::uint64_t get(int n) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
      v |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
    }
    at_ += n;
    return v;
  }
  // The span points into the caller's bytes, so what must outlive them has to be copied.
  std::span<const std::uint8_t> take(std::uint64_t n) noexcept {
    auto part = bytes_.subspan(at_, n);
    at_ += n;
    return part;
  }
  std::uint64_t left() const noexcept { return bytes_.size() - at_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t at_ = 0;
};

IoError refused(const std::string& why) { return IoError::invalid_data(why); }
std::string point_text(std::uint64_t i) { return "index checkpoint " + std::to_string(i); }

}  // namespace

std::vector<std::uint8_t> serialize_index(const CompressedIndex& index) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  // An index read from version 1 has no member counts to write: it goes
  // back out as it came, rather than as a version 2 that claims zeros.
  const bool members = index.member_checks;
  put(out, members ? kIndexFormatVersion : kOldestIndexFormatVersion, 4);
  put(out, static_cast<std::uint8_t>(index.compression), 1);
  // The flag lands in the lowest of three bytes; the other two come out as the zeros the reader
  // insists on.
  put(out, index.bgzf ? kBgzfFlag : 0, 3);
  put(out, index.file.size, 8);
  put(out, index.file.head_crc, 4);
  put(out, index.file.tail_crc, 4);
  put(out, index.decompressed_size, 8);
  put(out, index.spacing, 8);
  put(out, index.checkpoints.size(), 8);
  for (const Checkpoint& c : index.checkpoints) {
    put(out, c.in_bit, 8);
    put(out, c.out, 8);
    // Four bytes for a one-byte kind: the upper three are the reserved zeros.
    put(out, static_cast<std::uint8_t>(c.kind), 4);
    put(out, c.window_len, 4);
    put(out, c.window.size(), 4);
    if (members) {
      put(out, c.member_out, 8);
      put(out, c.member_crc, 4);
    }
    out.insert(out.end(), c.window.begin(), c.window.end());
  }
  put(out, crc32(0, out.data(), static_cast<uInt>(out.size())), 4);
  return out;
}

Result<CompressedIndex> deserialize_index(std::span<const std::uint8_t> bytes) {
  // At least 60 bytes, which is what lets the header fields below be read without asking `has`.
  if (bytes.size() < kHeaderBytes + 4) {
    return refused("index is too short (" + std::to_string(bytes.size()) + " bytes)");
  }
  if (std::memcmp(bytes.data(), kMagic, 8) != 0) {
    return refused("not a quarnel index (its first bytes are not \"QRNLINDX\")");
  }
  // Leaves the closing CRC out, so that left() counts checkpoint bytes alone.
  Fields f(bytes.first(bytes.size() - 4));
  f.take(8);
  const std::uint64_t version = f.get(4);
  // Tested ahead of the CRC, so an index of another version is reported as that and not as
  // corrupt.
  if (version < kOldestIndexFormatVersion || version > kIndexFormatVersion) {
    return refused(
        "index version " + std::to_string(version) + " is not one this library reads (it reads " +
        std::to_string(kOldestIndexFormatVersion) + " and " + std::to_string(kIndexFormatVersion) + ")");
  }
  const bool members = version >= 2;
  const std::uint64_t point_bytes = members ? kPointBytes : kPointBytesV1;
  const std::span<const std::uint8_t> covered = bytes.first(bytes.size() - 4);
  const std::uint8_t* tail = bytes.data() + bytes.size() - 4;
  const std::uint32_t stored = std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 |
                               std::uint32_t{tail[2]} << 16 | std::uint32_t{tail[3]} << 24;
  // zlib's crc32 takes at most 4 GiB at once; crc32_z takes any size.
  if (static_cast<std::uint32_t>(crc32_z(0, covered.data(), covered.size())) != stored) {
    return refused("index CRC does not match: the index is corrupt");
  }
  CompressedIndex index;
  index.member_checks = members;
  const std::uint64_t form = f.get(1);
  if (compression_form(static_cast<Compression>(form)) == nullptr) {
    return refused("index names an unknown compression " + std::to_string(form));
  }
  index.compression = static_cast<Compression>(form);
  const std::uint64_t flags = f.get(1);
  // Only bit 0 may be set, and only for gzip: flags of 1 with zstd are refused, as are flags of 2
  // with either.
  if ((flags & ~kBgzfFlag) != 0 || (flags != 0 && index.compression != Compression::Gzip)) {
    return refused("index has flags it cannot have (" + std::to_string(flags) + ")");
  }
  index.bgzf = flags != 0;
  if (f.get(2) != 0) {
    return refused("index has non-zero reserved bytes");
  }
  index.file.size = f.get(8);
  index.file.head_crc = static_cast<std::uint32_t>(f.get(4));
  index.file.tail_crc = static_cast<std::uint32_t>(f.get(4));
  index.decompressed_size = f.get(8);
  index.spacing = f.get(8);
  const std::uint64_t count = f.get(8);
  // Dividing cannot overflow as count * point_bytes could, and it bounds the reserve below by the
  // input's length. With 100 bytes left in version 2, 100 / 40 allows 2 checkpoints, so a count of
  // 3 is refused.
  if (count == 0 || count > f.left() / point_bytes) {
    return refused("index checkpoint count " + std::to_string(count) + " does not fit its length");
  }
  index.checkpoints.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // The count check allowed for no windows; those of earlier checkpoints may have used up the
    // room.
    if (!f.has(point_bytes)) {
      return refused(point_text(i) + " runs past the index's end");
    }
    Checkpoint c;
    c.in_bit = f.get(8);
    c.out = f.get(8);
    const std::uint64_t kind = f.get(1);
    if (f.get(3) != 0) {
      return refused("index has non-zero reserved bytes");
    }
    c.window_len = static_cast<std::uint32_t>(f.get(4));
    const std::uint64_t packed = f.get(4);
    if (members) {
      c.member_out = f.get(8);
      c.member_crc = static_cast<std::uint32_t>(f.get(4));
    }
    if (!f.has(packed)) {
      return refused(point_text(i) + " runs past the index's end");
    }
    const auto window = f.take(packed);
    c.window.assign(window.begin(), window.end());
    if (kind > static_cast<std::uint8_t>(CheckpointKind::DeflateBlock)) {
      return refused(point_text(i) + " has an unknown kind " + std::to_string(kind));
    }
    c.kind = static_cast<CheckpointKind>(kind);
    if (i == 0 && (c.in_bit != 0 || c.out != 0 || c.kind != CheckpointKind::PieceStart)) {
      return refused("index checkpoint 0 is not the start of the file");
    }
    // Equal `out` values are allowed, since a piece may decode to nothing, but two checkpoints
    // never share a place in the file.
    if (i > 0 && (c.in_bit <= index.checkpoints.back().in_bit || c.out < index.checkpoints.back().out)) {
      return refused(point_text(i) + " is out of order");
    }
    // In a 100-byte file bit 799 is in the last byte and bit 800 is past it. `out` may equal the
    // decompressed size. Checkpoint 0, already known to be at 0 and 0, gets here only when the
    // file size is 0.
    if (c.in_bit / 8 >= index.file.size || c.out > index.decompressed_size) {
      if (i > 0 || index.file.size == 0) {
        return refused(point_text(i) + " lies past the end of the file");
      }
    }
    // Only a gzip index that is not BGZF may hold block checkpoints; a PieceStart has no window
    // and must fall on a whole byte, so in_bit 12 is refused for it.
    const bool block = c.kind == CheckpointKind::DeflateBlock;
    if ((block &&
         (index.compression != Compression::Gzip || index.bgzf || c.window_len > kDeflateWindow)) ||
        (!block && (c.window_len != 0 || !c.window.empty() || c.in_bit % 8 != 0))) {
      return refused(point_text(i) + " has a window it cannot have");
    }
    // A member's window is the output of the member before the block, all
    // of it up to 32 KiB: no other length can be true.
    if (members && (block ? c.member_out > c.out ||
                                c.window_len != std::min<std::uint64_t>(c.member_out, kDeflateWindow)
                          : c.member_out != 0 || c.member_crc != 0)) {
      // For a block, member_out 1000 demands a window_len of 1000, and 50000 demands 32768; a
      // PieceStart must have zeros in both member fields.
      return refused(point_text(i) + " has member counts it cannot have");
    }
    // Inflated only to prove that it can be; the result is dropped and the checkpoint keeps its
    // deflated form. By now window_len is known to be at most 32 KiB.
    if (block && !unpack_window(c)) {
      return refused(point_text(i) + "'s window is corrupt");
    }
    // Added only after every check, so back() in the next round is a checkpoint already accepted.
    index.checkpoints.push_back(std::move(c));
  }
  if (f.left() != 0) {
    return refused("index has " + std::to_string(f.left()) + " bytes after its last checkpoint");
  }
  return index;
}

}  // namespace quarnel
