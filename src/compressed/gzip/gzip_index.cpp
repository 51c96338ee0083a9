// Every gzip file but BGZF: zlib's one pass, which notes a checkpoint at a
// deflate block boundary (Z_BLOCK) with the window before it
// (inflateGetDictionary) and resumes there (inflatePrime,
// inflateSetDictionary); our own decoder's member index where the bytes are
// in memory; and the cursor that reads from either's checkpoints. Why zlib
// and libdeflate: docs/performance.md.

#include "compressed/gzip/gzip_index.h"

// next_in as a pointer to const, so that input needs no cast.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>

#include "common/fork_join.h"
#include "common/internal_error.h"
#include "compressed/compressed_feed.h"
#include "compressed/gzip/gzip_header.h"
#include "compressed/gzip/gzip_member.h"
#include "deflate/crc32.h"
#include "deflate/deflate_decoder.h"

namespace quarnel {
namespace {

constexpr std::uint64_t kOutBytes = 256 << 10;

// One zlib inflate stream, ended when it goes.
class ZlibStream {
 public:
  explicit ZlibStream(int window_bits) {
    if (inflateInit2(&s_, window_bits) != Z_OK) {
      throw std::bad_alloc();
    }
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  ~ZlibStream() { inflateEnd(&s_); }
  z_stream& operator*() noexcept { return s_; }
  z_stream* operator->() noexcept { return &s_; }

 private:
  z_stream s_{};
};

IoError corrupt(std::uint64_t at, const z_stream& s) {
  return IoError::invalid_data("corrupt gzip data at compressed byte " + std::to_string(at) + ": " +
                               (s.msg != nullptr ? s.msg : "invalid data"));
}

IoError ends_early() {
  return IoError::invalid_data(
      "gzip stream ends early, inside a member (gzip -t: unexpected end of file)");
}

// After the last member: zero bytes are padding, as gzip has it; anything
// else is refused where gzip would only warn, since a plan must not cut a
// file whose end means something nobody decoded.
Result<bool> check_tail(const ByteSource& file, std::uint64_t from) {
  CompressedFeed feed(file, from);
  for (;;) {
    const std::uint64_t at = feed.offset();
    Result<std::span<const std::uint8_t>> piece = feed.next();
    if (!piece) {
      return std::move(piece).error();
    }
    if (piece.value().empty()) {
      return true;
    }
    const auto bad =
        std::find_if(piece.value().begin(), piece.value().end(), [](std::uint8_t b) { return b != 0; });
    if (bad != piece.value().end()) {
      return IoError::invalid_data(
          "trailing garbage after the last gzip member, at byte " +
          std::to_string(at + static_cast<std::uint64_t>(bad - piece.value().begin())) +
          " (gzip -t: decompression OK, trailing garbage ignored)");
    }
  }
}

// Whether the two bytes at `at` start a gzip member.
Result<bool> member_follows(const ByteSource& file, std::uint64_t at) {
  std::array<std::uint8_t, 2> magic{};
  Result<std::uint64_t> got = read_fully(file, at, magic);
  if (!got) {
    return std::move(got).error();
  }
  return got.value() == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

Result<GzipScan> scan_gzip_stream(const ByteSource& file, std::uint64_t spacing) {
  GzipScan scan;
  scan.checkpoints.push_back(Checkpoint{});
  ZlibStream z(15 + 16);  // gzip members only
  CompressedFeed feed(file, 0);
  auto out = std::make_unique<std::uint8_t[]>(kOutBytes);
  std::uint64_t produced = 0;
  std::uint64_t member_start = 0;  // the output before the member being decoded
  std::uint64_t last_point = 0;
  bool in_member = true;
  for (;;) {
    if (z->avail_in == 0) {
      Result<std::span<const std::uint8_t>> piece = feed.next();
      if (!piece) {
        return std::move(piece).error();
      }
      if (piece.value().empty()) {
        if (in_member) {
          return ends_early();
        }
        break;
      }
      z->next_in = piece.value().data();
      z->avail_in = static_cast<uInt>(piece.value().size());
    }
    const std::uint64_t consumed = feed.offset() - z->avail_in;
    if (!in_member) {
      Result<bool> more = member_follows(file, consumed);
      if (!more) {
        return std::move(more).error();
      }
      if (!more.value()) {
        Result<bool> tail = check_tail(file, consumed);
        if (!tail) {
          return std::move(tail).error();
        }
        break;
      }
      inflateReset(&*z);
      in_member = true;
      member_start = produced;
      if (produced - last_point >= spacing) {
        scan.checkpoints.push_back(
            Checkpoint{consumed * 8, produced, CheckpointKind::PieceStart, 0, {}});
        last_point = produced;
      }
    }
    z->next_out = out.get();
    z->avail_out = static_cast<uInt>(kOutBytes);
    // Z_BLOCK returns at every block boundary, where a checkpoint may go.
    const int rc = ::inflate(&*z, Z_BLOCK);
    produced += kOutBytes - z->avail_out;
    if (rc == Z_STREAM_END) {
      in_member = false;
      continue;
    }
    if (rc == Z_BUF_ERROR && z->avail_in == 0) {
      continue;  // wants input
    }
    if (rc != Z_OK) {
      return corrupt(feed.offset() - z->avail_in, *z);
    }
    // Bit 128: just after a block's end (or the header); bit 64: inside the
    // last block, whose end is the member's.
    if ((z->data_type & 128) != 0 && (z->data_type & 64) == 0 && produced - last_point >= spacing) {
      const std::uint64_t at = feed.offset() - z->avail_in;
      std::array<std::uint8_t, kDeflateWindow> window{};
      uInt window_len = 0;
      inflateGetDictionary(&*z, window.data(), &window_len);
      // In a gzip stream zlib keeps the member's running CRC-32 in adler.
      Checkpoint point{at * 8 - static_cast<std::uint64_t>(z->data_type & 7),
                       produced,
                       CheckpointKind::DeflateBlock,
                       window_len,
                       {},
                       produced - member_start,
                       static_cast<std::uint32_t>(z->adler)};
      point.window = pack_window(std::span(window.data(), window_len));
      scan.checkpoints.push_back(std::move(point));
      last_point = produced;
    }
  }
  scan.decompressed_size = produced;
  return scan;
}

namespace {

// Whether the raw windows build_one_member_gzip_checkpoints holds until it
// returns stay within 256 MiB plus 4 bytes per compressed byte, which the
// default spacing keeps even for a bomb: at worst a checkpoint every
// `spacing` bytes of output at deflate's largest ratio, and one where each
// of its pieces starts.
bool windows_fit(std::uint64_t compressed, std::uint64_t spacing) {
  constexpr double kBudget = 256 << 20;
  constexpr double kLeastPiece = 64 << 10;
  const double c = static_cast<double>(compressed);
  const double points = c * inflate::kMaxRatio / static_cast<double>(spacing) + c / kLeastPiece + 2;
  return points * kDeflateWindow <= kBudget + 4 * c;
}

// The members of a non-BGZF gzip file whose bytes are in memory, each
// indexed by build_one_member_gzip_checkpoints on `threads` threads: the
// checkpoints zlib's pass would note (a member start, or a deflate block's
// first bit with the output before it in the member), though not always at
// the same blocks. nullopt where the builder refuses a member: the caller
// then lets zlib's pass decide.
//
// A checkpoint is left out when the one after it (or the end) is still
// within `spacing` of the last kept, so that member starts of many small
// members and points where the builder's pieces meet do not crowd the index,
// while no gap grows beyond those the builder left.
Result<std::optional<GzipScan>> index_members(const ByteSource& file,
                                              std::span<const std::uint8_t> bytes, std::uint64_t spacing,
                                              unsigned threads) {
  GzipScan scan;
  scan.checkpoints.push_back(Checkpoint{});
  std::uint64_t at = 0;
  std::uint64_t out = 0;
  std::uint64_t last_point = 0;
  for (bool first = true;; first = false) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    Result<GzipCheckpoints> member = build_one_member_gzip_checkpoints(rest, spacing, threads);
    if (!member) {
      return std::optional<GzipScan>();
    }
    Result<std::uint64_t> header = gzip_header_size(rest);
    if (!header || header_crc_wrong(rest, header.value())) {
      return std::optional<GzipScan>();
    }
    std::vector<inflate::InflateCheckpoint>& points = member.value().checkpoints;
    const std::uint64_t end = out + member.value().size;
    for (std::size_t i = first ? 1 : 0; i < points.size(); ++i) {
      const std::uint64_t here = out + points[i].out_offset;
      const std::uint64_t next = i + 1 < points.size() ? out + points[i + 1].out_offset : end;
      if (here == last_point || next - last_point <= spacing) {
        continue;
      }
      if (i == 0) {
        scan.checkpoints.push_back(Checkpoint{at * 8, here, CheckpointKind::PieceStart, 0, {}});
      } else {
        const std::vector<std::uint8_t>& window = points[i].window;
        scan.checkpoints.push_back(Checkpoint{at * 8 + points[i].bit_offset, here,
                                              CheckpointKind::DeflateBlock,
                                              static_cast<std::uint32_t>(window.size()),
                                              pack_window(window), points[i].out_offset, points[i].crc});
      }
      last_point = here;
      std::vector<std::uint8_t>().swap(points[i].window);
    }
    out = end;
    at += member.value().member_end;
    if (bytes.size() - at >= 2 && bytes[at] == 0x1f && bytes[at + 1] == 0x8b) {
      continue;
    }
    if (at < bytes.size()) {
      Result<bool> tail = check_tail(file, at);
      if (!tail) {
        return std::move(tail).error();
      }
    }
    break;
  }
  scan.decompressed_size = out;
  return std::optional<GzipScan>(std::move(scan));
}

}  // namespace

Result<CompressedIndex> build_gzip_index(const ByteSource& file, std::uint64_t spacing,
                                         std::uint64_t block_spacing, std::uint64_t threads) {
  Result<std::optional<std::vector<BgzfBlock>>> blocks = find_bgzf_blocks(file);
  if (!blocks) {
    return std::move(blocks).error();
  }
  if (blocks.value() && !blocks.value()->empty()) {
    return build_bgzf_index(file, *blocks.value(), block_spacing, threads);
  }
  // Our own decoder (gzip_member.h) indexes a member about 5 times as fast
  // as zlib on one thread, and in parallel beyond, but over bytes in memory:
  // a mapped file or a host's buffer. zlib's pass stays for sources that
  // read through calls (pread, a host's callbacks), for a spacing so small
  // against the file that the windows held meanwhile could outgrow
  // windows_fit's budget (a bomb), and for whatever our decoder refuses: zlib
  // then decides, so a bad file fails with the texts and byte offsets the
  // index has always given, and a stream only zlib accepts is still indexed.
  const std::optional<std::span<const std::uint8_t>> whole = file.as_slice();
  if (whole && !whole->empty() && windows_fit(whole->size(), std::max<std::uint64_t>(spacing, 1))) {
    const unsigned workers = static_cast<unsigned>(
        std::clamp<std::uint64_t>(std::min(threads, online_processors()), 1, 1024));
    Result<std::optional<GzipScan>> members = index_members(file, *whole, spacing, workers);
    if (!members) {
      return std::move(members).error();
    }
    if (members.value()) {
      CompressedIndex index;
      index.checkpoints = std::move(members.value()->checkpoints);
      index.decompressed_size = members.value()->decompressed_size;
      return index;
    }
  }
  Result<GzipScan> scan = scan_gzip_stream(file, spacing);
  if (!scan) {
    return std::move(scan).error();
  }
  CompressedIndex index;
  index.checkpoints = std::move(scan.value().checkpoints);
  index.decompressed_size = scan.value().decompressed_size;
  return index;
}

namespace {

class GzipCursor final : public DecodeCursor {
 public:
  GzipCursor(const ByteSource& file, const CompressedIndex& index, std::size_t number)
      : index_(index),
        z_(index.checkpoints[number].kind == CheckpointKind::DeflateBlock ? -15 : 15 + 16),
        feed_(file, (index.checkpoints[number].in_bit + 7) / 8),
        position_(index.checkpoints[number].out),
        checked_(position_),
        raw_(index.checkpoints[number].kind == CheckpointKind::DeflateBlock),
        member_known_(!raw_ || index.member_checks),
        member_out_(index.checkpoints[number].member_out),
        crc_(index.checkpoints[number].member_crc),
        next_(number + 1) {}

  // Primes the bits of the byte the checkpoint starts inside, and the window.
  Result<bool> start(const ByteSource& file, const Checkpoint& point) {
    if (!raw_) {
      return true;
    }
    const int used = static_cast<int>(point.in_bit % 8);
    if (used != 0) {
      std::array<std::uint8_t, 1> byte{};
      Result<std::uint64_t> got = read_fully(file, point.in_bit / 8, byte);
      if (!got) {
        return std::move(got).error();
      }
      if (got.value() != 1) {
        return ends_early();
      }
      inflatePrime(&*z_, 8 - used, byte[0] >> used);
    }
    Result<std::vector<std::uint8_t>> window = unpack_window(point);
    if (!window) {
      return std::move(window).error();
    }
    if (!window.value().empty() &&
        inflateSetDictionary(&*z_, window.value().data(), static_cast<uInt>(window.value().size())) !=
            Z_OK) {
      throw InternalError("zlib refused a window for raw inflate");
    }
    return true;
  }

  std::uint64_t position() const noexcept override { return position_; }
  std::uint64_t checked() const noexcept override { return checked_; }

  Result<std::uint64_t> read(std::span<std::uint8_t> out) override {
    const std::vector<Checkpoint>& points = index_.checkpoints;
    std::uint64_t filled = 0;
    while (filled < out.size()) {
      // A member start the index claims here, with the member still going.
      if (next_ < points.size() && points[next_].kind == CheckpointKind::PieceStart &&
          position_ > points[next_].out) {
        return disagrees_with_checkpoint(next_, points[next_].out,
                                         "the gzip member before it goes on past it");
      }
      if (z_->avail_in == 0) {
        Result<std::span<const std::uint8_t>> piece = feed_.next();
        if (!piece) {
          return std::move(piece).error();
        }
        if (piece.value().empty()) {
          if (trailer_have_ < trailer_.size() || !between_) {
            return ends_early();
          }
          Result<bool> end = stream_end();
          if (!end) {
            return std::move(end).error();
          }
          break;
        }
        z_->next_in = piece.value().data();
        z_->avail_in = static_cast<uInt>(piece.value().size());
      }
      if (trailer_have_ < trailer_.size()) {
        // Raw inflate leaves a member's trailer to us.
        const uInt take =
            static_cast<uInt>(std::min<std::uint64_t>(trailer_.size() - trailer_have_, z_->avail_in));
        std::memcpy(trailer_.data() + trailer_have_, z_->next_in, take);
        z_->next_in += take;
        z_->avail_in -= take;
        trailer_have_ += take;
        if (trailer_have_ == trailer_.size()) {
          Result<bool> ok = check_trailer();
          if (!ok) {
            return std::move(ok).error();
          }
        }
        continue;
      }
      if (between_) {
        if (z_->next_in[0] != 0x1f) {
          // Zero padding: the index build saw that nothing follows.
          Result<bool> end = stream_end();
          if (!end) {
            return std::move(end).error();
          }
          break;
        }
        Result<bool> met =
            meet_piece_start(index_, next_, feed_.offset() - z_->avail_in, position_, "gzip member");
        if (!met) {
          return std::move(met).error();
        }
        if (met.value() && member_known_) {  // the member before it was checked by its trailer
          checked_ = position_;
        }
        if (raw_) {
          inflateReset2(&*z_, 15 + 16);
          raw_ = false;
        } else {
          inflateReset(&*z_);
        }
        between_ = false;
        member_known_ = true;
        member_out_ = 0;
        crc_ = 0;
      }
      std::uint64_t room = std::min<std::uint64_t>(out.size() - filled, 1U << 30);
      // Stop exactly at a block checkpoint, to compare what it claims.
      const bool block_next =
          next_ < points.size() && points[next_].kind == CheckpointKind::DeflateBlock;
      if (block_next) {
        if (points[next_].out <= position_) {
          Result<bool> ok = meet_block();
          if (!ok) {
            return std::move(ok).error();
          }
          continue;
        }
        room = std::min(room, points[next_].out - position_);
      }
      std::uint8_t* const first = out.data() + filled;
      z_->next_out = first;
      z_->avail_out = static_cast<uInt>(room);
      const int rc = ::inflate(&*z_, Z_NO_FLUSH);
      const std::uint64_t made = room - z_->avail_out;
      filled += made;
      position_ += made;
      member_out_ += made;
      // In a gzip stream zlib keeps the member's CRC-32 in adler; raw inflate
      // keeps none.
      crc_ = raw_ ? inflate::crc32_update(crc_, first, made) : static_cast<std::uint32_t>(z_->adler);
      if (block_next && position_ == points[next_].out) {
        Result<bool> ok = meet_block();
        if (!ok) {
          return std::move(ok).error();
        }
      }
      if (rc == Z_STREAM_END) {
        between_ = true;
        if (raw_) {
          trailer_have_ = 0;  // zlib checks a trailer only of a member it decoded from its header
        }
        continue;
      }
      if (rc == Z_BUF_ERROR && z_->avail_in == 0) {
        continue;
      }
      if (rc != Z_OK) {
        return corrupt(feed_.offset() - z_->avail_in, *z_);
      }
    }
    return filled;
  }

 private:
  // At a DeflateBlock checkpoint: the member's count and CRC so far must be
  // the ones it claims (an index of version 1 claims none).
  Result<bool> meet_block() {
    const Checkpoint& point = index_.checkpoints[next_];
    if (index_.member_checks) {
      if (point.out != position_ || !member_known_ || point.member_out != member_out_ ||
          point.member_crc != crc_) {
        return disagrees_with_checkpoint(next_, point.out,
                                         "the bytes decoded up to it have another count or CRC-32 "
                                         "than it claims for its gzip member");
      }
      checked_ = position_;
    }
    ++next_;
    return true;
  }

  // The trailer of a member decoded raw: its CRC-32 and length against what
  // was decoded, where the member's count and CRC from its start are known.
  Result<bool> check_trailer() {
    const auto le32 = [&](std::size_t i) {
      return std::uint32_t{trailer_[i]} | std::uint32_t{trailer_[i + 1]} << 8 |
             std::uint32_t{trailer_[i + 2]} << 16 | std::uint32_t{trailer_[i + 3]} << 24;
    };
    if (member_known_) {
      if (le32(0) != crc_ || le32(4) != static_cast<std::uint32_t>(member_out_)) {
        return file_disagrees(
            "the gzip member ending at decompressed byte " + std::to_string(position_) +
            " does not match its trailer (" + (le32(0) != crc_ ? "CRC-32" : "length") +
            ", counted from the checkpoint the read started at): the file changed since it was "
            "indexed, or the index is not its own");
      }
    }
    // The trailer vouches for the member's bytes, not for the offsets they
    // were given from the checkpoint: only the next checkpoint met does.
    return true;
  }

  Result<bool> stream_end() {
    Result<bool> met = meet_stream_end(index_, next_);
    if (met) {
      checked_ = position_;
    }
    return met;
  }

  const CompressedIndex& index_;
  ZlibStream z_;
  CompressedFeed feed_;
  std::uint64_t position_;
  std::uint64_t checked_;
  bool raw_;
  bool between_ = false;  // a member has ended; the next, or the end, follows
  std::array<std::uint8_t, 8> trailer_{};
  std::size_t trailer_have_ = trailer_.size();  // less: a raw member's trailer is being read
  // Whether member_out_ and crc_ count the member being decoded from its
  // start: not for a read from a block checkpoint of a version 1 index.
  bool member_known_;
  std::uint64_t member_out_;
  std::uint32_t crc_;
  std::size_t next_;  // the next checkpoint to meet
};

}  // namespace

Result<std::unique_ptr<DecodeCursor>> open_gzip_cursor(const ByteSource& file,
                                                       const CompressedIndex& index,
                                                       const Checkpoint& point) {
  if (index.bgzf) {
    return open_bgzf_cursor(file, index, point);
  }
  auto cursor = std::make_unique<GzipCursor>(file, index, index.number_of(point));
  Result<bool> started = cursor->start(file, point);
  if (!started) {
    return std::move(started).error();
  }
  return std::unique_ptr<DecodeCursor>(std::move(cursor));
}

}  // namespace quarnel
