#pragma once
// Readers that lend views of a file's bytes where they are (in memory, in a
// whole-file mapping, in a window the reader maps, or in a buffer it reads
// into), and the forward walk that every plan runs over them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "common/saturating.h"
#include "scanner/scanner.h"

namespace quarnel {

class ByteSource;
class MmapFile;
class WindowedMmapFile;

// What a plan reads of a file: the stretches after its targets only, which a
// cold file should bring in alone, or everything, as a quote count does.
enum class Reads { NearTargets, Everything };

// How a plan will use the readers it asks a source for.
struct ReadPlan {
  Reads reads = Reads::NearTargets;
  // What places the targets, for the advice of a mapping: a balanced plan's
  // request, or a chunk scan's chunk size (0 for a balanced plan).
  std::uint64_t requested_partitions = 0;
  std::uint64_t chunk_size = 0;
  // How many readers of the plan read at once, each on a thread of its own:
  // a reader that maps windows maps 1/share of the source's window.
  std::uint64_t share = 1;
};

// Lends views of one source's bytes to one thread. Not shared between
// threads; it may outlive neither its source nor the call that made it.
class ViewReader {
 public:
  ViewReader() = default;
  ViewReader(const ViewReader&) = delete;
  ViewReader& operator=(const ViewReader&) = delete;
  ViewReader(ViewReader&&) = delete;
  ViewReader& operator=(ViewReader&&) = delete;
  virtual ~ViewReader() = default;

  // The length to read up to: the length at open, or for a source that may
  // change, its length asked again.
  virtual std::uint64_t len() = 0;
  // Lends the bytes [from, from + n) for some n with min(need, want) <= n <=
  // want, cut where the source ends (a source that shrank may end before its
  // length); empty at or past the end. A reader lends all `want` bytes unless
  // it would have to read or map again to do so. Valid until the next call
  // on this reader.
  virtual Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t need) = 0;
  // [from, from + length) will be viewed soon: a mapped reader advised for
  // random reads asks the kernel to start reading those pages now.
  virtual void ahead(std::uint64_t /*from*/, std::uint64_t /*length*/) noexcept {}
  // The largest view a walk should ask for when views cost no copy, or the
  // plan's block when they do.
  virtual std::uint64_t largest_view(std::uint64_t block) const noexcept { return block; }
  // Whether the reader decodes what it lends (a compressed file's), so that
  // a view starting before its last one may cost decoding again what it
  // decoded already: a plan then orders its looks so that they move forward.
  virtual bool decodes() const noexcept { return false; }
};

// Bytes already in memory.
class SpanReader final : public ViewReader {
 public:
  explicit SpanReader(ByteSpan bytes) noexcept : bytes_(bytes) {}
  std::uint64_t len() override { return bytes_.size(); }
  Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t need) override;
  std::uint64_t largest_view(std::uint64_t block) const noexcept override;

 private:
  ByteSpan bytes_;
};

// Copies through read_at into a buffer of its own, which grows to the
// largest view asked for.
class CopyReader final : public ViewReader {
 public:
  explicit CopyReader(const ByteSource& source) noexcept : source_(source) {}
  std::uint64_t len() override;
  // Reads all of [from, from + want) with read_fully: the same read_at calls
  // whatever `need` is.
  Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t need) override;

 private:
  const ByteSource& source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t capacity_ = 0;
};

// Readers of the two mapped files, for the sources that own or borrow them.
std::unique_ptr<ViewReader> map_reader(const MmapFile& file, const ReadPlan& plan);
std::unique_ptr<ViewReader> window_reader(const WindowedMmapFile& file, const ReadPlan& plan);

// Before a balanced plan of `requested_partitions` over a whole-file mapping
// whose targets lie at least kSparseSpacing apart: if the page just before the
// first target is not in memory (a cold file), asks the kernel to start
// reading the page before each target and kPrefetchAfter bytes from it, all
// at once, so that the plan waits on reads that overlap instead of on one
// page fault after another. A warm file costs one residency check.
void prefetch_partition_targets(const MmapFile& file, std::uint64_t requested_partitions) noexcept;
// The two halves of it, for a reader that asks for a few targets at a time:
// whether the targets are that far apart and the first one's page is not in
// memory (one residency check), and the asking, for targets j in [first,
// last) (from 1, to the request).
bool partition_targets_cold(const MmapFile& file, std::uint64_t requested_partitions) noexcept;
void prefetch_target_pages(const MmapFile& file, std::uint64_t requested_partitions, std::uint64_t first,
                           std::uint64_t last) noexcept;

// How far ahead of the plan a cold mapping's target pages are asked for:
// the next kPrefetchTargets targets, and all within kPrefetchReach bytes.
// Enough to keep the reads of a plan of short records overlapping; not all
// of them, because a long walk that meets pages already in memory loses the
// kernel's read-ahead there and waits on a fresh read each time (a cold plan
// of one 504 MiB record over 64 targets: 580 ms with every target's pages
// asked for at the start, 210 ms with none; bench/cold_bench.cpp --long).
inline constexpr std::uint64_t kPrefetchTargets = 8;
inline constexpr std::uint64_t kPrefetchReach = std::uint64_t{64} << 20;

// Views that lend more than this gain nothing, and a walk that asks for them
// would search far past a delimiter a few MiB on.
inline constexpr std::uint64_t kLargestLentView = std::uint64_t{4} << 20;

// Every forward walk starts this small: most targets meet a delimiter within
// a few records.
inline constexpr std::uint64_t kFirstWindow = 4096;

// The windows of a forward walk: the first, and the size at which doubling
// stops. A window keeps the last L - 1 bytes for the next, so windows not
// much longer than L would move on a few bytes at a time: where 2L exceeds
// the largest view, every window is 2L and moves on by more than half.
struct WalkShape {
  std::uint64_t first;
  std::uint64_t largest;
};
WalkShape walk_shape(std::uint64_t delim_len, std::uint64_t largest_view) noexcept;

// Whether the delimiter ends exactly at t.
Result<bool> delimiter_ends_at(ViewReader& reader, std::uint64_t t, ByteSpan delimiter);

// Reads forward from t in windows of `shape`. search(window) gives the
// position in it of the first record end that lies wholly inside;
// passed(bytes) is shown the bytes the walk moves past without finding one.
// From the second window on, the reader is told of the next window before
// the current one is searched, so a mapped reader's pages keep coming.
// Returns the end of the record end (at most total), or total when there is
// none before the reader's length.
template <class Search, class Passed>
Result<std::uint64_t> walk_forward(ViewReader& reader, std::uint64_t t, std::uint64_t total,
                                   std::uint64_t delim_len, WalkShape shape, Search&& search,
                                   Passed&& passed) {
  const std::uint64_t current = reader.len();
  std::uint64_t pos = t;
  std::uint64_t window = shape.first;
  std::uint64_t told = t;  // the walk has told the reader of the bytes before this
  while (pos < current) {
    const std::uint64_t want = std::min(current - pos, window);
    if (pos != t) {
      const std::uint64_t next = window > shape.largest / 2 ? shape.largest : 2 * window;
      const std::uint64_t until = std::min(current, saturating_add(pos + want, next));
      if (until > told) {
        const std::uint64_t from = std::max(told, pos);
        reader.ahead(from, until - from);
        told = until;
      }
    }
    Result<ByteSpan> got_or = reader.view(pos, want, std::min(want, delim_len));
    if (!got_or) {
      return std::move(got_or).error();
    }
    const ByteSpan got = got_or.value();
    if (got.empty()) {
      break;  // nothing more at pos: as if no delimiter followed
    }
    if (const std::optional<std::uint64_t> i = search(got)) {
      return std::min(total, saturating_add(saturating_add(pos, *i), delim_len));
    }
    if (saturating_add(pos, got.size()) >= current) {
      break;
    }
    // Keep the last L - 1 bytes in view so that a delimiter straddling the
    // window's end is seen whole in the next one.
    const std::uint64_t advance =
        std::max<std::uint64_t>(got.size() > delim_len - 1 ? got.size() - (delim_len - 1) : 0, 1);
    passed(got.first(advance));
    pos = saturating_add(pos, advance);
    window = window > shape.largest / 2 ? shape.largest : 2 * window;
  }
  return total;
}

// Hands [from, to) to each(bytes) in views of at most `piece` bytes; stops
// early where the source ends.
template <class Each>
Result<bool> visit_views(ViewReader& reader, std::uint64_t from, std::uint64_t to, std::uint64_t piece,
                         Each&& each) {
  while (from < to) {
    Result<ByteSpan> got = reader.view(from, std::min(to - from, piece), 1);
    if (!got) {
      return std::move(got).error();
    }
    if (got.value().empty()) {
      break;
    }
    each(got.value());
    from += got.value().size();
  }
  return true;
}

}  // namespace quarnel
