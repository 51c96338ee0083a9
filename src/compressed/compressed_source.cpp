#include "compressed/compressed_source.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/internal_error.h"

namespace quarnel {
namespace {

// Enough for a few range reads at once (a plan's readers keep cursors of
// their own); each idle cursor holds a decoder and a feed buffer.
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
  if (cursor->position() < offset) {
    std::vector<std::uint8_t> scratch(std::min(kSkipBytes, offset - cursor->position()));
    while (cursor->position() < offset) {
      const std::uint64_t want = std::min<std::uint64_t>(scratch.size(), offset - cursor->position());
      Result<std::uint64_t> got = decode(*cursor, std::span(scratch).first(want));
      if (!got) {
        return std::move(got).error();
      }
      if (got.value() < want) {
        return short_stream(cursor->position());
      }
    }
  }
  Result<std::uint64_t> got = decode(*cursor, buf.first(n));
  if (!got) {
    return std::move(got).error();
  }
  if (got.value() < n) {
    return short_stream(cursor->position());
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

Result<std::uint64_t> CompressedSource::decode(DecodeCursor& cursor, std::span<std::uint8_t> out) const {
  Result<std::uint64_t> got = cursor.read(out);
  if (got) {
    decoded_.fetch_add(got.value(), std::memory_order_relaxed);
  }
  return got;
}

IoError CompressedSource::short_stream(std::uint64_t position) const {
  return IoError::changed("the compressed stream ends at decompressed byte " + std::to_string(position) +
                          ", before the " + std::to_string(len()) +
                          " bytes it was indexed with: it changed since it was indexed");
}

// Keeps what it decoded in buffer_: the bytes [start_, start_ + held_), the
// cursor standing at their end.
class CompressedSource::Reader final : public ViewReader {
 public:
  explicit Reader(const CompressedSource& source) noexcept : source_(source) {}

  std::uint64_t len() override { return source_.len(); }
  bool decodes() const noexcept override { return true; }

  Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t /*need*/) override {
    const std::uint64_t total = source_.len();
    if (from >= total || want == 0) {
      return ByteSpan{};
    }
    want = std::min(want, total - from);
    if (!cursor_ || from < start_ || from > start_ + held_) {
      Result<bool> moved = move_to(from);
      if (!moved) {
        return std::move(moved).error();
      }
    }
    if (from + want > start_ + held_) {
      if (from + want - start_ > buffer_.size()) {
        make_room(from, want);
      }
      const std::uint64_t need_held = from + want - start_;
      Result<bool> filled = fill(std::span(buffer_).subspan(held_, need_held - held_));
      if (!filled) {
        return std::move(filled).error();
      }
      held_ = need_held;
      if (start_ + held_ == total) {
        // As read_at does: a view that reaches the decompressed size decodes
        // on to the stream's end, which an index may have told short.
        Result<bool> on = source_.read_on(*cursor_, total);
        if (!on) {
          cursor_.reset();
          held_ = 0;
          return std::move(on).error();
        }
      }
    }
    return ByteSpan(buffer_.data() + (from - start_), want);
  }

 private:
  // Empties the buffer and brings the cursor to `from`: on from what was
  // decoded last when no checkpoint lies between, else from the checkpoint
  // at or before `from`.
  Result<bool> move_to(std::uint64_t from) {
    const Checkpoint& point = source_.index_->at_or_before(from);
    const std::uint64_t end = start_ + held_;
    held_ = 0;
    if (!cursor_ || from < end || point.out > end) {
      cursor_.reset();
      Result<std::unique_ptr<DecodeCursor>> opened =
          open_cursor(*source_.file_, *source_.index_, point, source_.limits_);
      if (!opened) {
        return std::move(opened).error();
      }
      cursor_ = std::move(opened).value();
    }
    if (buffer_.size() < kSkipBytes) {
      buffer_.resize(kSkipBytes);
    }
    while (cursor_->position() < from) {
      const std::uint64_t n = std::min<std::uint64_t>(buffer_.size(), from - cursor_->position());
      Result<bool> skipped = fill(std::span(buffer_).first(n));
      if (!skipped) {
        return std::move(skipped).error();
      }
    }
    start_ = from;
    return true;
  }

  // Room in the buffer for [from, from + want), from at or after start_:
  // what lies before both `from` and kKeptBehind bytes before the end is
  // dropped, and a buffer still too small grows with kKeptBehind to spare,
  // so that the bytes moved stay in proportion to the bytes decoded.
  void make_room(std::uint64_t from, std::uint64_t want) {
    const std::uint64_t end = start_ + held_;
    const std::uint64_t keep = std::max(start_, std::min(from, end - std::min(end, kKeptBehind)));
    if (keep > start_) {
      std::memmove(buffer_.data(), buffer_.data() + (keep - start_), end - keep);
      held_ = end - keep;
      start_ = keep;
    }
    const std::uint64_t need = from + want - start_;
    if (need > buffer_.size()) {
      buffer_.resize(need + kKeptBehind);
    }
  }

  // Decodes exactly out.size() bytes into `out`; the stream must not end
  // before them. After an error the cursor is gone.
  Result<bool> fill(std::span<std::uint8_t> out) {
    Result<std::uint64_t> got = source_.decode(*cursor_, out);
    if (!got || got.value() < out.size()) {
      const std::uint64_t at = cursor_->position();
      cursor_.reset();
      held_ = 0;
      if (!got) {
        return std::move(got).error();
      }
      return source_.short_stream(at);
    }
    return true;
  }

  const CompressedSource& source_;
  std::unique_ptr<DecodeCursor> cursor_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t start_ = 0;
  std::uint64_t held_ = 0;
};

std::unique_ptr<ViewReader> CompressedSource::reader(const ReadPlan& /*plan*/) const {
  return std::make_unique<Reader>(*this);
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
    Result<std::uint64_t> got = decode(cursor, scratch);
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
