#pragma once
// Compressed fixtures made in the test itself with the libraries the library
// links (zlib, libzstd), so that no test depends on gzip, bgzip or pzstd
// being installed: gzip members, BGZF blocks, zstd frames, skippable frames.

#define ZLIB_CONST
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarnel::testing {

// One gzip member of `data`. `block_bytes` > 0 makes the deflate blocks end
// every that many input bytes (Z_FULL_FLUSH would reset the window; Z_BLOCK
// does not), so a small file already has many block boundaries.
inline std::string gzip_member(std::string_view data, int level = 6, std::size_t block_bytes = 0,
                               std::string_view extra = {}) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  gz_header header{};
  std::string extra_copy(extra);
  if (!extra.empty()) {
    header.extra = reinterpret_cast<Bytef*>(extra_copy.data());
    header.extra_len = static_cast<uInt>(extra_copy.size());
    header.os = 255;
    deflateSetHeader(&s, &header);
  }
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 64 + data.size() / 8, '\0');
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const std::size_t step = block_bytes == 0 ? std::max<std::size_t>(data.size(), 1) : block_bytes;
  for (std::size_t at = 0;; at += step) {
    const std::size_t n = at < data.size() ? std::min(step, data.size() - at) : 0;
    s.next_in = reinterpret_cast<const Bytef*>(data.data() + std::min(at, data.size()));
    s.avail_in = static_cast<uInt>(n);
    const bool last = at + n >= data.size();
    if (deflate(&s, last ? Z_FINISH : Z_BLOCK) == Z_STREAM_ERROR) {
      throw std::runtime_error("deflate");
    }
    if (last) {
      break;
    }
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// BGZF: members of at most `block` input bytes, each stating its size in a
// "BC" extra field, and the empty end-of-file block bgzip writes.
inline std::string bgzf(std::string_view data, std::size_t block = 65280, int level = 6) {
  std::string out;
  auto member = [&](std::string_view piece) {
    std::string extra("BC\x02\x00\x00\x00", 6);
    std::string m = gzip_member(piece, level, 0, extra);
    const std::size_t bsize = m.size() - 1;
    m[16] = static_cast<char>(bsize & 0xff);
    m[17] = static_cast<char>(bsize >> 8);
    out += m;
  };
  for (std::size_t at = 0; at < data.size(); at += block) {
    member(data.substr(at, block));
  }
  member({});
  return out;
}

// zstd frames of at most `frame` input bytes each (0: one frame).
inline std::string zstd_frames(std::string_view data, std::size_t frame = 0, bool checksum = true,
                               int level = 3) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out;
  const std::size_t step = frame == 0 ? std::max<std::size_t>(data.size(), 1) : frame;
  for (std::size_t at = 0; at == 0 || at < data.size(); at += step) {
    const std::string_view piece = data.substr(std::min(at, data.size()), step);
    std::string f(ZSTD_compressBound(piece.size()), '\0');
    const std::size_t n = ZSTD_compress2(c, f.data(), f.size(), piece.data(), piece.size());
    if (ZSTD_isError(n)) {
      throw std::runtime_error("ZSTD_compress2");
    }
    out.append(f.data(), n);
  }
  ZSTD_freeCCtx(c);
  return out;
}

// The bytes of every gzip member in `file`, one after another, as gzip -d
// gives them: a zlib loop that starts afresh wherever a member follows and
// stops at anything else (padding).
inline std::string gunzip_members(std::string_view file) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) {
    throw std::runtime_error("inflateInit2");
  }
  std::string out;
  std::string buffer(1 << 16, '\0');
  s.next_in = reinterpret_cast<const Bytef*>(file.data());
  s.avail_in = static_cast<uInt>(file.size());
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&s, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - s.avail_out);
    if (rc == Z_STREAM_END) {
      if (s.avail_in < 2 || s.next_in[0] != 0x1f || s.next_in[1] != 0x8b) {
        break;
      }
      inflateReset(&s);
    } else if (rc != Z_OK) {
      inflateEnd(&s);
      throw std::runtime_error("inflate");
    }
  }
  inflateEnd(&s);
  return out;
}

inline std::string zstd_skippable(std::string_view payload) {
  std::string out("\x50\x2a\x4d\x18", 4);
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>(n >> (8 * i)));
  }
  return out + std::string(payload);
}

}  // namespace quarnel::testing
