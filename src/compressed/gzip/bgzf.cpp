#include "compressed/gzip/bgzf.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "compressed/gzip/gzip_header.h"
#include "compressed/piece_index.h"
#include "deflate/deflate_decoder.h"

namespace quarnel {
namespace {

// The size of the BGZF block whose first bytes are `head` (up to 64), from
// its BSIZE field; nullopt when it is no BGZF block. The smallest member is
// 18 bytes of header and trailer with an empty deflate block.
std::optional<std::uint32_t> bgzf_block_size(std::span<const std::uint8_t> head) {
  const std::optional<std::uint32_t> size = read_gzip_header(head).bgzf_size;
  return size && *size < 20 ? std::nullopt : size;
}

// Where a block's header is read: the fixed header, XLEN, and room for the
// extra subfields that usually come (bgzip writes "BC" alone).
constexpr std::uint64_t kBgzfHead = 64;

Result<std::optional<std::uint32_t>> block_size_at(const ByteSource& file, std::uint64_t at) {
  std::array<std::uint8_t, kBgzfHead> head{};
  Result<std::uint64_t> got = read_fully(file, at, head);
  if (!got) {
    return std::move(got).error();
  }
  return bgzf_block_size(std::span(head.data(), got.value()));
}

// Decompresses whole BGZF blocks, checking CRC and length; keeps its buffers
// from one block to the next.
class BlockDecoder {
 public:
  BlockDecoder() : d_(libdeflate_alloc_decompressor(), libdeflate_free_decompressor) {
    if (d_ == nullptr) {
      throw std::bad_alloc();
    }
  }

  // The decompressed bytes of `block`, valid until the next call.
  Result<std::span<const std::uint8_t>> decode(const ByteSource& file, const BgzfBlock& block) {
    in_.resize(block.size);
    Result<std::uint64_t> got = read_fully(file, block.offset, in_);
    if (!got) {
      return std::move(got).error();
    }
    if (got.value() != block.size) {
      return IoError::changed("the compressed file ended inside the BGZF block at byte " +
                              std::to_string(block.offset) + ": it changed since it was opened");
    }
    const std::uint64_t isize = in_[block.size - 4] | std::uint64_t{in_[block.size - 3]} << 8 |
                                std::uint64_t{in_[block.size - 2]} << 16 |
                                std::uint64_t{in_[block.size - 1]} << 24;
    if (isize > std::uint64_t{block.size} * inflate::kMaxRatio) {
      return IoError::invalid_data("corrupt gzip data in the BGZF block at byte " +
                                   std::to_string(block.offset) + ": incorrect length check");
    }
    out_.resize(std::max<std::uint64_t>(isize, 1));
    std::size_t in_used = 0;
    std::size_t out_len = 0;
    const libdeflate_result rc = libdeflate_gzip_decompress_ex(d_.get(), in_.data(), in_.size(),
                                                               out_.data(), isize, &in_used, &out_len);
    if (rc != LIBDEFLATE_SUCCESS || in_used != block.size || out_len != isize) {
      return IoError::invalid_data(
          "corrupt gzip data in the BGZF block at byte " + std::to_string(block.offset) + ": " +
          (rc == LIBDEFLATE_BAD_DATA ? "invalid deflate data or incorrect data check"
                                     : "incorrect length check"));
    }
    return std::span<const std::uint8_t>(out_.data(), isize);
  }

 private:
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
};

// What follows the last BGZF block where the chain breaks.
enum class TailKind { Member, Zeros, Other };

Result<TailKind> tail_after_blocks(const ByteSource& file, std::uint64_t at) {
  std::array<std::uint8_t, 2> magic{};
  Result<std::uint64_t> got = read_fully(file, at, magic);
  if (!got) {
    return std::move(got).error();
  }
  if (got.value() == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
    return TailKind::Member;
  }
  std::vector<std::uint8_t> buffer(std::min<std::uint64_t>(file.len() - at, 64 << 10));
  bool zeros = true;
  Result<bool> read =
      read_pieces(file, at, file.len(), buffer, [&](std::span<const std::uint8_t> piece) {
        zeros = zeros && std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
      });
  if (!read) {
    return std::move(read).error();
  }
  return zeros ? TailKind::Zeros : TailKind::Other;
}

}  // namespace

Result<std::optional<std::vector<BgzfBlock>>> find_bgzf_blocks(const ByteSource& file) {
  std::vector<BgzfBlock> blocks;
  const std::uint64_t len = file.len();
  std::uint64_t at = 0;
  while (at < len) {
    Result<std::optional<std::uint32_t>> size = block_size_at(file, at);
    if (!size) {
      return std::move(size).error();
    }
    if (!size.value() || *size.value() > len - at) {
      if (blocks.empty()) {
        return std::optional<std::vector<BgzfBlock>>();
      }
      if (!size.value()) {
        // As gzip reads it: a member of another kind is read with the
        // blocks before it as a file of members, and zero bytes at the end
        // are padding.
        Result<TailKind> tail = tail_after_blocks(file, at);
        if (!tail) {
          return std::move(tail).error();
        }
        if (tail.value() == TailKind::Member) {
          return std::optional<std::vector<BgzfBlock>>();
        }
        if (tail.value() == TailKind::Zeros) {
          break;
        }
      }
      return IoError::invalid_data(
          "BGZF block at byte " + std::to_string(at) +
          (size.value() ? " runs past the end of the file" : " is not a BGZF block"));
    }
    blocks.push_back(BgzfBlock{at, *size.value()});
    at += *size.value();
  }
  return std::optional<std::vector<BgzfBlock>>(std::move(blocks));
}

namespace {

// The decoders of one index build, one per thread.
class BlockDecoders final : public PieceDecoderMaker {
 public:
  explicit BlockDecoders(const ByteSource& file) : file_(file) {}

  std::unique_ptr<PieceDecoder> make() const override {
    class Sizes final : public PieceDecoder {
     public:
      explicit Sizes(const ByteSource& file) : file_(file) {}
      Result<std::uint64_t> decoded_size(const IndependentPiece& piece) override {
        Result<std::span<const std::uint8_t>> out =
            decoder_.decode(file_, BgzfBlock{piece.offset, static_cast<std::uint32_t>(piece.size)});
        if (!out) {
          return std::move(out).error();
        }
        return static_cast<std::uint64_t>(out.value().size());
      }

     private:
      const ByteSource& file_;
      BlockDecoder decoder_;
    };
    return std::make_unique<Sizes>(file_);
  }

 private:
  const ByteSource& file_;
};

}  // namespace

Result<CompressedIndex> build_bgzf_index(const ByteSource& file, std::span<const BgzfBlock> blocks,
                                         std::uint64_t spacing, std::uint64_t threads) {
  std::vector<IndependentPiece> pieces;
  pieces.reserve(blocks.size());
  for (const BgzfBlock& block : blocks) {
    pieces.push_back(IndependentPiece{block.offset, block.size, true});
  }
  Result<CompressedIndex> index =
      index_independent_pieces(pieces, spacing, threads, BlockDecoders(file));
  if (index) {
    index.value().bgzf = true;
  }
  return index;
}

namespace {

// Decodes whole BGZF blocks with libdeflate, twice zlib's speed here, from a
// block's start.
class BgzfCursor final : public DecodeCursor {
 public:
  BgzfCursor(const ByteSource& file, const CompressedIndex& index, std::size_t number)
      : file_(file),
        index_(index),
        next_(index.checkpoints[number].in_bit / 8),
        position_(index.checkpoints[number].out),
        checked_(position_),
        point_(number + 1) {}

  std::uint64_t position() const noexcept override { return position_; }
  std::uint64_t checked() const noexcept override { return checked_; }

  Result<std::uint64_t> read(std::span<std::uint8_t> out) override {
    std::uint64_t filled = 0;
    while (filled < out.size()) {
      if (served_ == block_.size()) {
        // Each block checks its own CRC-32 and ISIZE; the offsets the index
        // claims are checked where its checkpoints' blocks start.
        Result<bool> met = next_ >= file_.len()
                               ? meet_stream_end(index_, point_)
                               : meet_piece_start(index_, point_, next_, position_, "BGZF block");
        if (!met) {
          return std::move(met).error();
        }
        if (met.value()) {
          checked_ = position_;
        }
        if (next_ >= file_.len()) {
          break;
        }
        Result<std::optional<std::uint32_t>> size = block_size_at(file_, next_);
        if (!size) {
          return std::move(size).error();
        }
        if (!size.value()) {
          Result<bool> zero = zero_at(next_);
          if (!zero) {
            return std::move(zero).error();
          }
          if (zero.value()) {
            break;  // zero padding: the index build saw that nothing else follows
          }
        }
        if (!size.value() || *size.value() > file_.len() - next_) {
          return IoError::changed("BGZF block at byte " + std::to_string(next_) +
                                  " is not a BGZF block: the file changed since it was indexed");
        }
        Result<std::span<const std::uint8_t>> got =
            decoder_.decode(file_, BgzfBlock{next_, *size.value()});
        if (!got) {
          return std::move(got).error();
        }
        block_ = got.value();
        served_ = 0;
        next_ += *size.value();
        continue;
      }
      const std::uint64_t n = std::min<std::uint64_t>(out.size() - filled, block_.size() - served_);
      std::memcpy(out.data() + filled, block_.data() + served_, n);
      filled += n;
      served_ += n;
      position_ += n;
    }
    return filled;
  }

 private:
  Result<bool> zero_at(std::uint64_t at) const {
    std::array<std::uint8_t, 1> byte{};
    Result<std::uint64_t> got = read_fully(file_, at, byte);
    if (!got) {
      return std::move(got).error();
    }
    return got.value() == 1 && byte[0] == 0;
  }

  const ByteSource& file_;
  const CompressedIndex& index_;
  BlockDecoder decoder_;
  std::span<const std::uint8_t> block_;
  std::uint64_t served_ = 0;
  std::uint64_t next_;  // the compressed offset of the next block
  std::uint64_t position_;
  std::uint64_t checked_;
  std::size_t point_;  // the next checkpoint to meet
};

}  // namespace

Result<std::unique_ptr<DecodeCursor>> open_bgzf_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point) {
  return std::unique_ptr<DecodeCursor>(
      std::make_unique<BgzfCursor>(file, index, index.number_of(point)));
}

}  // namespace quarnel
