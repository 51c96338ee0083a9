#include "compressed/compressed_source.h"

#include <algorithm>
#include <string>

#include "common/internal_error.h"

namespace quarnel {
namespace {

// Enough for every counting thread of a plan and a few readers besides; each
// idle cursor holds a decoder and a feed buffer.
constexpr std::size_t kPooledCursors = 8;
constexpr std::uint64_t kSkipBytes = 64 << 10;

}  // namespace

Result<std::unique_ptr<CompressedSource>> CompressedSource::open(
    std::unique_ptr<ByteSource> file, std::shared_ptr<const CompressedIndex> index, bool checked_reads,
    const DecodeLimits& limits) {
  Result<FileFingerprint> print = fingerprint(*file);
  if (!print) {
    return std::move(print).error();
  }
  const FileFingerprint& now = print.value();
  if (now.size != index->file.size) {
    return IoError::changed("the file changed since it was indexed: it has " + std::to_string(now.size) +
                            " bytes, the index was built from " + std::to_string(index->file.size));
  }
  if (!(now == index->file)) {
    return IoError::changed(
        "the file changed since it was indexed: its first or last bytes differ from those the index was "
        "built from");
  }
  return std::unique_ptr<CompressedSource>(
      new CompressedSource(std::move(file), std::move(index), checked_reads, limits));
}

std::uint64_t CompressedSource::len() const { return index_->decompressed_size; }

Result<std::unique_ptr<DecodeCursor>> CompressedSource::take(std::uint64_t offset) const {
  const Checkpoint& point = index_->at_or_before(offset);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      const std::uint64_t at = (*it)->position();
      if (at <= offset && at >= point.out && (best == idle_.end() || at > (*best)->position())) {
        best = it;
      }
    }
    if (best != idle_.end()) {
      std::unique_ptr<DecodeCursor> cursor = std::move(*best);
      idle_.erase(best);
      return cursor;
    }
  }
  return open_cursor(*file_, *index_, point, limits_);
}

void CompressedSource::give_back(std::unique_ptr<DecodeCursor> cursor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (idle_.size() == kPooledCursors) {
    idle_.erase(idle_.begin());  // the one given back longest ago
  }
  idle_.push_back(std::move(cursor));
}

Result<std::uint64_t> CompressedSource::read_at(std::uint64_t offset,
                                                std::span<std::uint8_t> buf) const {
  const std::uint64_t total = len();
  if (buf.empty() || offset >= total) {
    return std::uint64_t{0};
  }
  const std::uint64_t n = std::min<std::uint64_t>(buf.size(), total - offset);
  Result<std::unique_ptr<DecodeCursor>> taken = take(offset);
  if (!taken) {
    return std::move(taken).error();
  }
  std::unique_ptr<DecodeCursor> cursor = std::move(taken).value();
  auto short_stream = [&] {
    return IoError::changed("the compressed stream ends at decompressed byte " +
                            std::to_string(cursor->position()) + ", before the " +
                            std::to_string(total) +
                            " bytes it was indexed with: it changed since it was indexed");
  };
  if (cursor->position() < offset) {
    std::vector<std::uint8_t> scratch(std::min(kSkipBytes, offset - cursor->position()));
    while (cursor->position() < offset) {
      const std::uint64_t want = std::min<std::uint64_t>(scratch.size(), offset - cursor->position());
      Result<std::uint64_t> got = cursor->read(std::span(scratch).first(want));
      if (!got) {
        return std::move(got).error();
      }
      if (got.value() < want) {
        return short_stream();
      }
    }
  }
  Result<std::uint64_t> got = cursor->read(buf.first(n));
  if (!got) {
    return std::move(got).error();
  }
  if (got.value() < n) {
    return short_stream();
  }
  if (offset + n == total || (checked_reads_ && index_->member_checks)) {
    Result<bool> on = read_on(*cursor, offset + n);
    if (!on) {
      return std::move(on).error();
    }
  }
  give_back(std::move(cursor));
  return n;
}

// Decodes on, the bytes dropped, until what was read through `through` is
// checked; through the end of the stream when that is the decompressed
// size, which a lying index may have told short.
Result<bool> CompressedSource::read_on(DecodeCursor& cursor, std::uint64_t through) const {
  const std::uint64_t total = len();
  const bool to_end = through == total;
  std::vector<std::uint8_t> scratch;
  while (to_end || cursor.checked() < through) {
    scratch.resize(kSkipBytes);
    Result<std::uint64_t> got = cursor.read(scratch);
    if (!got) {
      return std::move(got).error();
    }
    if (cursor.position() > total) {
      return file_disagrees("the compressed stream goes on past decompressed byte " +
                            std::to_string(total) +
                            ", the size its index claims: the file changed since it was indexed, or "
                            "the index is not its own");
    }
    if (got.value() < scratch.size()) {
      if (cursor.position() < total) {
        return IoError::changed("the compressed stream ends at decompressed byte " +
                                std::to_string(cursor.position()) + ", before the " +
                                std::to_string(total) +
                                " bytes it was indexed with: it changed since it was indexed");
      }
      break;
    }
  }
  return true;
}

}  // namespace quarnel
