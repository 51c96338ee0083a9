// libzstd is the reference decoder and the only maintained one in Debian; it
// checks each frame's checksum and content size as it goes.

#include "compressed/zstd/zstd_frames.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/internal_error.h"
#include "compressed/compressed_feed.h"
#include "compressed/piece_index.h"

namespace quarnel {
namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528U;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50U;  // the low 4 bits are free
constexpr std::uint64_t kBlockMax = 128 << 10;

// Reads n bytes as a little-endian number, from the last byte down: 28 B5 2F FD gives 0xFD2FB528.
// With n = 0 it gives 0, so an absent header field reads as 0. n may be at most 8.
std::uint64_t le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) {
    v = v << 8 | p[i];
  }
  return v;
}

std::string at_byte(std::uint64_t at) { return "zstd frame at byte " + std::to_string(at); }

// `needs` ends in "more than" or "than": what the frame needs beside the limit.
IoError window_over(std::string needs, std::uint64_t limit) {
  return IoError::limit(std::move(needs) + " the limit of " + std::to_string(limit) +
                        " bytes; a host may raise the limit to read it");
}

// The window the frame header at `head` asks for (RFC 8878 3.1.1.1.2): its
// window descriptor, or for a single-segment frame its content size, and
// never less than libzstd's least window.
std::uint64_t window_of(const std::uint8_t* head, bool single_segment, int dict_bytes, int fcs_bytes) {
  if (!single_segment) {
    // The high five bits are an exponent above 10 and the low three count eighths of that base.
    // 0x5A has exponent 11 and eighths 2: a base of 2 MiB plus 2 * 256 KiB, so 2.5 MiB.
    const std::uint8_t descriptor = head[5];
    const std::uint64_t base = std::uint64_t{1} << (10 + (descriptor >> 3));
    return base + base / 8 * (descriptor & 7);
  }
  // A single-segment frame has no window descriptor, so the dictionary id starts at byte 5 and the
  // content size follows it. The two-byte form is stored less 256: the bytes 00 00 mean 256.
  std::uint64_t size = le(head + 5 + dict_bytes, fcs_bytes);
  if (fcs_bytes == 2) {
    size += 256;
  }
  return std::max(size, kLeastZstdWindow);
}

IoError premature(std::uint64_t at) {
  return IoError::invalid_data(at_byte(at) + " runs past the end of the file (zstd -t: premature end)");
}

// The size of the frame at `at` from its headers, or the error that stops it.
Result<ZstdFrame> frame_at(const ByteSource& file, std::uint64_t at, std::uint64_t window_limit) {
  // Walks one frame by its headers. The caller passes an offset below the file's length, and later
  // steps keep the position within it, so that the unsigned subtractions from len cannot wrap.
  // Sizes are compared with what is left of the file rather than added to an offset first.
  const std::uint64_t len = file.len();
  std::array<std::uint8_t, 18> head{};  // magic and the largest frame header
  Result<std::uint64_t> got = read_fully(file, at, head);
  if (!got) {
    return std::move(got).error();
  }
  // Near the end of the file fewer than 18 bytes arrive and the rest of head stays zero, so n is
  // tested before each group of fields is believed.
  const std::uint64_t n = got.value();
  if (n < 4) {
    return IoError::invalid_data("trailing garbage after the last zstd frame, at byte " +
                                 std::to_string(at) + " (zstd -t: unknown header)");
  }
  const std::uint32_t magic = static_cast<std::uint32_t>(le(head.data(), 4));
  if ((magic & 0xFFFFFFF0U) == kSkippableMagic) {
    if (n < 8) {
      return premature(at);
    }
    // The stored size leaves out the 8 bytes of magic and size field. The sum is 64 bits wide, so
    // even the largest 32-bit size does not overflow.
    const std::uint64_t size = 8 + le(head.data() + 4, 4);
    if (size > len - at) {
      return premature(at);
    }
    return ZstdFrame{at, size, true};
  }
  if (magic != kFrameMagic) {
    return IoError::invalid_data(
        (at == 0 ? std::string("no zstd frame at byte 0")
                 : "trailing garbage after the last zstd frame, at byte " + std::to_string(at)) +
        " (zstd -t: unknown header)");
  }
  if (n < 5) {
    return premature(at);
  }
  // The descriptor byte decides which fields follow. 0x24, for instance, is a single segment with
  // a checksum and size code 0: one content size byte, no dictionary id, and a header of 5 + 0 + 0
  // + 1 = 6 bytes.
  const std::uint8_t fhd = head[4];
  const int fcs_code = fhd >> 6;
  const bool single_segment = (fhd & 0x20) != 0;
  const bool checksum = (fhd & 0x04) != 0;
  const int dict_code = fhd & 0x03;
  if ((fhd & 0x08) != 0) {
    return IoError::invalid_data(
        at_byte(at) + " has a reserved bit or block type set (zstd -t: corrupted block detected)");
  }
  static constexpr std::array<int, 4> kDictBytes{0, 1, 2, 4};
  static constexpr std::array<int, 4> kFcsBytes{0, 2, 4, 8};
  const int dict_bytes = kDictBytes[dict_code];
  // Size code 0 means no content size field, except in a single-segment frame, which must state
  // its size and then uses one byte.
  const int fcs_bytes = fcs_code == 0 && single_segment ? 1 : kFcsBytes[fcs_code];
  const std::uint64_t header = 5 + (single_segment ? 0 : 1) + dict_bytes + fcs_bytes;
  if (header > n) {
    return premature(at);
  }
  const std::uint64_t dict = le(head.data() + 5 + (single_segment ? 0 : 1), dict_bytes);
  // An id of 0 is the same as no dictionary, so such a frame goes on.
  if (dict != 0) {
    return IoError::limit(at_byte(at) + " needs dictionary " + std::to_string(dict) +
                          "; zstd dictionaries are not supported");
  }
  // Tested before the blocks are walked, so a frame over the limit costs no further reads.
  // window_of reads fields up to the header's end, which the length test above has shown to be
  // present.
  if (const std::uint64_t window = window_of(head.data(), single_segment, dict_bytes, fcs_bytes);
      window > window_limit) {
    return window_over(
        at_byte(at) + " needs " + std::to_string(window) + " bytes of window memory, more than",
        window_limit);
  }
  std::uint64_t p = at + header;
  // Hops from block header to block header without reading contents. Each turn moves p on by at
  // least 3 bytes and a short read ends the walk, so it stops even when no block is marked last.
  for (;;) {
    std::array<std::uint8_t, 3> block{};
    Result<std::uint64_t> b = read_fully(file, p, block);
    if (!b) {
      return std::move(b).error();
    }
    if (b.value() < 3) {
      return premature(at);
    }
    // Bit 0 marks the last block, bits 1 and 2 hold the type, and the rest is the size. 0x00002D
    // is a last block of type 2 with size 5, so p moves on by 8.
    const std::uint64_t bh = le(block.data(), 3);
    const bool last = (bh & 1) != 0;
    const std::uint64_t type = (bh >> 1) & 3;
    const std::uint64_t size = bh >> 3;
    if (type == 3 || size > kBlockMax) {
      return IoError::invalid_data(
          at_byte(at) + " has a reserved bit or block type set (zstd -t: corrupted block detected)");
    }
    const std::uint64_t stored = type == 1 ? 1 : size;  // an RLE block stores its byte once
    // The three header bytes were read in full, so len - p is at least 3 here. For an RLE block
    // size is the decompressed run: a run of 1000 takes 4 bytes of file with its header.
    if (stored > len - p - 3) {
      return premature(at);
    }
    p += 3 + stored;
    if (last) {
      break;
    }
  }
  if (checksum) {
    if (len - p < 4) {
      return premature(at);
    }
    p += 4;
  }
  return ZstdFrame{at, p - at, false};
}

// Owns one libzstd decoder with its window limit set. Copying is deleted because two owners would
// free the same decoder.
struct DStream {
  ZSTD_DStream* s = ZSTD_createDStream();
  explicit DStream(std::uint64_t window_limit) {
    if (s == nullptr) {
      throw std::bad_alloc();
    }
    // Set even at the default: libzstd's own default admits one byte more.
    int log = 0;
    // Finds the least exponent whose power of two reaches the limit, as libzstd takes the limit as
    // a logarithm: 134217728 bytes gives 27.
    while ((std::uint64_t{1} << log) < window_limit) {
      ++log;
    }
    if (ZSTD_isError(ZSTD_DCtx_setParameter(s, ZSTD_d_windowLogMax, log))) {
      // The destructor does not run when the constructor throws, so the decoder is freed here.
      ZSTD_freeDStream(s);
      throw InternalError("libzstd refused a window limit of 2^" + std::to_string(log));
    }
  }
  DStream(const DStream&) = delete;
  DStream& operator=(const DStream&) = delete;
  ~DStream() { ZSTD_freeDStream(s); }
};

IoError corrupt_frame(std::uint64_t at, std::size_t rc) {
  return IoError::invalid_data("corrupt zstd data in the frame at byte " + std::to_string(at) + ": " +
                               ZSTD_getErrorName(rc));
}

// Size of the buffer that decompressed bytes are written to and then overwritten; indexing needs
// only their count.
constexpr std::uint64_t kOutBytes = 256 << 10;

// Decompresses whole frames, each on its own, keeping its buffers.
class FrameDecoder final : public PieceDecoder {
 public:
  FrameDecoder(const ByteSource& file, std::uint64_t window_limit)
      : file_(file),
        d_(window_limit),
        window_limit_(window_limit),
        in_(CompressedFeed::kFeedBytes),
        out_(kOutBytes) {}

  Result<std::uint64_t> decoded_size(const IndependentPiece& frame) override {
    // Drops whatever state the last frame left, even one that failed midway, but keeps the
    // parameters, so the window limit set in DStream still holds.
    ZSTD_DCtx_reset(d_.s, ZSTD_reset_session_only);
    std::uint64_t produced = 0;
    std::uint64_t at = frame.offset;
    const std::uint64_t end = frame.offset + frame.size;
    // Nonzero stands for an unfinished frame. libzstd returns 0 only once a frame is fully decoded
    // and its output handed over, and that 0 is what the test after the loop asks for.
    std::size_t rc = 1;
    while (at < end) {
      const std::uint64_t want = std::min<std::uint64_t>(in_.size(), end - at);
      Result<std::uint64_t> got = read_fully(file_, at, std::span(in_).first(want));
      if (!got) {
        return std::move(got).error();
      }
      // The frame walk found these bytes within the file, so a short read means that the file no
      // longer reaches as far as it did.
      if (got.value() != want) {
        return premature(frame.offset);
      }
      at += want;
      ZSTD_inBuffer input{in_.data(), want, 0};
      // Until the piece is used up and the decoder holds no more output.
      do {
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        rc = ZSTD_decompressStream(d_.s, &output, &input);
        if (ZSTD_isError(rc)) {
          return ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge
                     ? window_over(at_byte(frame.offset) + " needs more window memory than",
                                   window_limit_)
                     : corrupt_frame(frame.offset, rc);
        }
        produced += output.pos;
        // Room left in the output and no input left means the decoder needs more bytes. A full
        // output buffer may hide more output, so the call is repeated even when the input is used
        // up.
        if (output.pos < output.size && input.pos == input.size) {
          break;
        }
      } while (rc != 0);
      // The frame must end exactly at the piece's last byte. Ending sooner would leave bytes that
      // no frame accounts for, and the sizes would no longer tile the file.
      if (rc == 0 && (input.pos != input.size || at != end)) {
        return IoError::invalid_data("corrupt zstd data in the frame at byte " +
                                     std::to_string(frame.offset) +
                                     ": its blocks end before its headers say");
      }
    }
    if (rc != 0) {
      return premature(frame.offset);
    }
    return produced;
  }

 private:
  const ByteSource& file_;
  DStream d_;
  std::uint64_t window_limit_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
};

// Holds only what a decoder needs to start. make changes nothing here, so several threads can call
// it on one object; the file must outlive the decoders made.
class FrameDecoders final : public PieceDecoderMaker {
 public:
  FrameDecoders(const ByteSource& file, std::uint64_t window_limit)
      : file_(file), window_limit_(window_limit) {}
  std::unique_ptr<PieceDecoder> make() const override {
    return std::make_unique<FrameDecoder>(file_, window_limit_);
  }

 private:
  const ByteSource& file_;
  std::uint64_t window_limit_;
};

// Decodes forward from a checkpoint across as many frames as the reads ask for, one decoder
// carrying on from frame to frame. At each frame end it compares its place with the index, so a
// wrong checkpoint is noticed on reaching it.
class ZstdCursor final : public DecodeCursor {
 public:
  ZstdCursor(const ByteSource& file, const CompressedIndex& index, std::size_t number,
             std::uint64_t window_limit)
      : index_(index),
        d_(window_limit),
        feed_(file, index.checkpoints[number].in_bit / 8),
        position_(index.checkpoints[number].out),
        checked_(position_),
        point_(number + 1),
        window_limit_(window_limit) {}

  std::uint64_t position() const noexcept override { return position_; }
  std::uint64_t checked() const noexcept override { return checked_; }

  // Fills out completely unless the stream ends first, so a short count, or 0 for a nonempty out,
  // means the end. Input left over stays in input_ for the next call.
  Result<std::uint64_t> read(std::span<std::uint8_t> out) override {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    while (output.pos < output.size) {
      if (input_.pos == input_.size) {
        Result<std::span<const std::uint8_t>> piece = feed_.next();
        if (!piece) {
          return std::move(piece).error();
        }
        if (piece.value().empty()) {
          // The end of the file is an end of the stream only between frames.
          if (in_frame_) {
            return IoError::invalid_data(
                "zstd stream ends early, inside a frame (zstd -t: premature end)");
          }
          Result<bool> met = meet_stream_end(index_, point_);
          if (!met) {
            return std::move(met).error();
          }
          checked_ = position_;
          break;
        }
        input_ = ZSTD_inBuffer{piece.value().data(), piece.value().size(), 0};
      }
      const std::size_t before = output.pos;
      const std::size_t taken = input_.pos;
      const std::size_t rc = ZSTD_decompressStream(d_.s, &output, &input_);
      if (ZSTD_isError(rc)) {
        // The feed's offset lies after the piece it last gave, so the unread part is taken off:
        // offset 1000 with 300 bytes unread gives 700.
        const std::string near =
            "near compressed byte " + std::to_string(feed_.offset() - (input_.size - input_.pos));
        if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge) {
          return window_over("zstd frame " + near + " needs more window memory than", window_limit_);
        }
        return IoError::invalid_data("corrupt zstd data " + near + ": " + ZSTD_getErrorName(rc));
      }
      position_ += output.pos - before;
      // A small frame can start and end within one call, while in_frame_ is still false, so bytes
      // taken or produced also count as a frame having ended. A call that returns 0 and moved
      // nothing is not a second end.
      if (rc == 0 && (in_frame_ || input_.pos != taken || output.pos != before)) {
        // A frame ended, its checksum and content size checked by libzstd
        // where it carries them; the next starts here.
        in_frame_ = false;
        Result<bool> met = meet_piece_start(index_, point_, feed_.offset() - (input_.size - input_.pos),
                                            position_, "zstd frame");
        if (!met) {
          return std::move(met).error();
        }
        // Output counts as checked only up to here; what later frames produce waits for its own
        // frame end or the stream's.
        if (met.value()) {
          checked_ = position_;
        }
      } else if (rc != 0) {
        in_frame_ = true;
      }
    }
    return static_cast<std::uint64_t>(output.pos);
  }

 private:
  const CompressedIndex& index_;
  DStream d_;
  CompressedFeed feed_;
  // A view into the feed's current piece, not a copy, so the next piece is fetched only when this
  // one is used up.
  ZSTD_inBuffer input_{nullptr, 0, 0};
  // Declared before checked_, which is initialised from it.
  std::uint64_t position_;
  std::uint64_t checked_;
  std::size_t point_;  // the next checkpoint to meet
  std::uint64_t window_limit_;
  bool in_frame_ = false;
};

}  // namespace

Result<bool> zstd_leads(std::span<const std::uint8_t> head) {
  if (head.size() < 4) {
    return false;
  }
  // Clearing the low 4 bits accepts the sixteen skippable magics, 0x184D2A50 to 0x184D2A5F.
  const std::uint32_t magic = static_cast<std::uint32_t>(le(head.data(), 4));
  return magic == kFrameMagic || (magic & 0xFFFFFFF0U) == kSkippableMagic;
}

Result<std::vector<ZstdFrame>> find_zstd_frames(const ByteSource& file, std::uint64_t window_limit) {
  std::vector<ZstdFrame> frames;
  // A frame is never empty and never reaches past the end of the file, so at grows each turn and
  // stops exactly at the length. An empty file gives an empty list.
  for (std::uint64_t at = 0; at < file.len();) {
    Result<ZstdFrame> frame = frame_at(file, at, window_limit);
    if (!frame) {
      return std::move(frame).error();
    }
    frames.push_back(frame.value());
    at += frame.value().size;
  }
  return frames;
}

Result<CompressedIndex> build_zstd_index(const ByteSource& file, std::uint64_t spacing,
                                         std::uint64_t threads, std::uint64_t window_limit) {
  Result<std::vector<ZstdFrame>> found = find_zstd_frames(file, window_limit);
  if (!found) {
    return std::move(found).error();
  }
  const std::vector<ZstdFrame>& frames = found.value();
  // An empty file comes this far without an error, and index_independent_pieces needs at least one
  // piece.
  if (frames.empty()) {
    return IoError::invalid_data("no zstd frame at byte 0 (zstd -t: unknown header)");
  }
  std::vector<IndependentPiece> pieces;
  pieces.reserve(frames.size());
  for (const ZstdFrame& frame : frames) {
    // Skippable frames stay in the list as pieces without data, so they are never decoded or given
    // a checkpoint.
    pieces.push_back(IndependentPiece{frame.offset, frame.size, !frame.skippable});
  }
  // The temporary FrameDecoders lives until this whole statement ends, which covers the threads'
  // use of it.
  Result<CompressedIndex> index =
      index_independent_pieces(pieces, spacing, threads, FrameDecoders(file, window_limit));
  if (index) {
    index.value().compression = Compression::Zstd;
  }
  return index;
}

Result<std::unique_ptr<DecodeCursor>> open_zstd_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point,
                                                       std::uint64_t window_limit) {
  return std::unique_ptr<DecodeCursor>(
      std::make_unique<ZstdCursor>(file, index, index.number_of(point), window_limit));
}

}  // namespace quarnel
