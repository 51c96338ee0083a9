// The deflate decoder, the block finder and gzip checkpoints over fuzz-chosen
// bytes, judged by zlib: where zlib inflates the bytes as raw deflate, the
// decoder must give the same bytes (as 8-bit bytes and as 16-bit symbols,
// through a buffer of a fuzz-chosen size), and the checkpoints of a gzip
// member around them, on one thread and on three with tiny pieces, the same
// size and CRC; where zlib refuses, so must the decoder. The finder runs
// from a fuzz-chosen offset. The bytes sit in an allocation of exactly their
// size, so AddressSanitizer stops any read past the end.
//
// Input: byte 0 picks the buffer room (and the finder's start), the rest is
// the deflate data.

// zlib's next_in as a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "compressed/gzip/gzip_header.h"
#include "compressed/gzip/gzip_member.h"
#include "deflate/block_finder.h"
#include "deflate/deflate_decoder.h"
#include "fuzz/reference.h"

namespace {

namespace inflate = quarnel::inflate;
using quarnel::fuzz::Bytes;
using quarnel::fuzz::check;

constexpr std::size_t kLimit = std::size_t{1} << 22;  // output; beyond it the input is not judged

// zlib's verdict: true and its output, or false.
bool zlib_raw(const Bytes& raw, Bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) {
    return false;
  }
  z.next_in = raw.data();
  z.avail_in = static_cast<uInt>(raw.size());
  std::uint8_t buf[16384];
  int ret = Z_OK;
  while (ret == Z_OK && out.size() <= kLimit) {
    z.next_out = buf;
    z.avail_out = sizeof buf;
    ret = ::inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buf, buf + (sizeof buf - z.avail_out));
    if (ret == Z_BUF_ERROR) {
      break;
    }
  }
  inflateEnd(&z);
  return ret == Z_STREAM_END;
}

// Ours: 0 ended well, 1 refused, 2 over the limit.
template <class Sym>
int ours(const Bytes& raw, std::size_t room, Bytes& out) {
  inflate::DeflateDecoder inflater(raw, 0);
  std::vector<Sym> buf(inflate::kWindowSize + room);
  std::size_t pos = 0;
  std::size_t emitted = 0;
  for (;;) {
    const inflate::Status s = inflater.run(buf.data(), pos, buf.size());
    if (s == inflate::Status::Boundary) {
      continue;
    }
    for (std::size_t i = emitted; i < pos; ++i) {
      check(buf[i] < 256, "a placeholder with no window before the start");
      out.push_back(static_cast<std::uint8_t>(buf[i]));
    }
    if (s == inflate::Status::Error) {
      check(inflater.error() != nullptr, "an error without a text");
      return 1;
    }
    if (s == inflate::Status::StreamEnd) {
      return 0;
    }
    if (out.size() > kLimit) {
      return 2;
    }
    std::copy(buf.end() - inflate::kWindowSize, buf.end(), buf.begin());
    pos = emitted = inflate::kWindowSize;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t room = 1 + data[0] * 37;
  const Bytes raw(data + 1, data + size);

  Bytes reference;
  const bool accepted = zlib_raw(raw, reference);
  Bytes narrow;
  Bytes wide;
  const int narrow_verdict = ours<std::uint8_t>(raw, room, narrow);
  const int wide_verdict = ours<std::uint16_t>(raw, room, wide);
  check(narrow_verdict == wide_verdict && narrow == wide, "8-bit and 16-bit decoding differ");
  if (narrow_verdict != 2 && reference.size() <= kLimit) {
    check(accepted == (narrow_verdict == 0), "zlib and the decoder disagree on the verdict");
    check(!accepted || narrow == reference, "zlib and the decoder disagree on the bytes");
  }

  const std::uint64_t from = raw.empty() ? 0 : (std::uint64_t{data[0]} * 131) % (raw.size() * 8);
  const std::uint64_t found = inflate::find_block_start(raw, from, raw.size() * 8);
  check(found == inflate::kNoBlock || (found >= from && found < raw.size() * 8), "a start out of range");

  if (accepted && reference.size() <= kLimit) {
    Bytes member = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};
    member.insert(member.end(), raw.begin(), raw.end());
    const auto crc =
        static_cast<std::uint32_t>(crc32(0, reference.data(), static_cast<uInt>(reference.size())));
    const auto length = static_cast<std::uint32_t>(reference.size());
    for (int i = 0; i < 4; ++i) {
      member.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
      member.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
    // zlib stops at the final block: bytes after it are not deflate data,
    // and then the trailer is not where the member says.
    for (const unsigned threads : {1U, 3U}) {
      const auto index = quarnel::build_one_member_gzip_checkpoints(
          member, 1 + std::uint64_t{data[0]} * 1000, threads, inflate::IndexTuning{1 + size / 5});
      if (index) {
        check(index.value().size == reference.size(), "checkpoints: the wrong size");
        check(index.value().crc32 == crc, "checkpoints: the wrong CRC");
        check(!index.value().checkpoints.empty() && index.value().checkpoints[0].out_offset == 0,
              "checkpoints: none at the start");
      }
    }
  }
  return 0;
}
