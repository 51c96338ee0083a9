#include "source/view_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/internal_error.h"
#include "mmap/mmap_file.h"
#include "mmap/windowed_mmap_file.h"
#include "source/byte_source.h"

namespace quarnel {
namespace {

// [from, from + want) of `bytes`, cut at its end.
ByteSpan cut(ByteSpan bytes, std::uint64_t from, std::uint64_t want) noexcept {
  if (from >= bytes.size()) {
    return {};
  }
  return bytes.subspan(from, std::min<std::uint64_t>(want, bytes.size() - from));
}

// How far apart the places lie that a plan over `length` bytes looks at.
std::uint64_t target_spacing(std::uint64_t length, const ReadPlan& plan) noexcept {
  if (plan.reads == Reads::Everything) {
    return 0;
  }
  if (plan.chunk_size != 0) {
    return plan.chunk_size;
  }
  return length / std::min(std::max<std::uint64_t>(plan.requested_partitions, 1),
                           std::max<std::uint64_t>(length, 1));
}

// A walk told of this much ahead has left its target far behind, and is
// better served by the kernel's own read-ahead of faults (MADV_NORMAL) than
// by asking for each window: the faults of a sequential walk keep the
// kernel's reads a window or more ahead of it, as positioned reads do, where
// pages asked for one window ahead came in at a third of that speed (records
// of 128 MiB on a cold file: 530 ms against 180 ms for positioned reads,
// 215 ms now; bench/cold_bench.cpp --long). Sequential advice did no better
// than random.
constexpr std::uint64_t kStreamingWalk = std::uint64_t{1} << 20;

// The whole file in a mapping. A plan that reads near its targets only has
// the mapping advised for random reads while the reader lives (see
// SparseScan), the first pages after the targets a little ahead asked
// for at once whenever the plan moves to a new place, and each window of a
// long walk asked for before it is needed; so a cold file brings in what the
// plan looks at, and a long record streams in.
class MappedReader final : public ViewReader {
 public:
  MappedReader(const MmapFile& file, const ReadPlan& plan) noexcept
      : file_(file), sparse_(file, target_spacing(file.len(), plan)) {
    if (sparse_.active() && plan.chunk_size == 0 &&
        partition_targets_cold(file, plan.requested_partitions)) {
      requested_ = plan.requested_partitions;
      next_target_ = 1;
      prefetch_until(0);
    }
  }

  std::uint64_t len() override { return file_.len(); }
  Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t /*need*/) override {
    if (requested_ != 0 && (from < last_from_ || from > last_end_)) {
      prefetch_until(from);  // a new place: the plan has moved on to a target
    }
    const ByteSpan got = cut(file_.as_slice(), from, want);
    last_from_ = from;
    last_end_ = from + got.size();
    return got;
  }
  void ahead(std::uint64_t from, std::uint64_t length) noexcept override {
    if (!sparse_.active()) {
      return;
    }
    if (length >= kStreamingWalk) {
      file_.advise_normal(from, length);
    } else {
      file_.advise_willneed(from, length);
    }
  }
  std::uint64_t largest_view(std::uint64_t block) const noexcept override {
    return std::max(block, kLargestLentView);
  }

 private:
  // Asks for the pages of the targets past `from` that kPrefetchTargets and
  // kPrefetchReach take in and that have not been asked for.
  void prefetch_until(std::uint64_t from) noexcept {
    const std::uint64_t length = file_.len();
    const std::uint64_t count = std::min(requested_, length);
    while (passed_ < count && partition_target(length, passed_, count) <= from) {
      ++passed_;  // the plan looks there no more
    }
    std::uint64_t last = std::min(count, passed_ + kPrefetchTargets);
    while (last < count && partition_target(length, last, count) - from <= kPrefetchReach) {
      ++last;
    }
    prefetch_target_pages(file_, requested_, std::max(passed_, next_target_), last);
    next_target_ = std::max(next_target_, last);
  }

  const MmapFile& file_;
  SparseScan sparse_;
  std::uint64_t requested_ = 0;    // the plan's request when its targets are cold, else 0
  std::uint64_t next_target_ = 0;  // the first target not asked for
  std::uint64_t passed_ = 1;       // the first target past the last new place
  std::uint64_t last_from_ = 0;    // the last view lent, [last_from_, last_end_)
  std::uint64_t last_end_ = 0;
};

// Views in a window of the reader's own, mapped as WindowedMmapFile maps
// its windows (kWindowAlign-aligned starts, reaching the reader's window
// past the view's start, the new window mapped before the old one goes) and
// kept until a view needs bytes outside it: every byte comes through a
// mapping, lent without a copy, and no lock is shared with other readers.
// Near targets each window is advised for random reads, with the pages of
// the view that mapped it (and kPrefetchAfter bytes more) asked for at once;
// the kernel's read-around of a fault would read far more of a cold file. A
// walk that runs past its window streams instead: its next windows are
// advised for the kernel's own read-ahead of faults (MADV_NORMAL, see
// kStreamingWalk), which runs on across window boundaries, until a view
// starts somewhere else.
class WindowReader final : public ViewReader {
 public:
  WindowReader(const WindowedMmapFile& file, const ReadPlan& plan) noexcept
      : file_(file),
        window_(share_of(file.window_bytes(), plan.share)),
        advise_(plan.reads == Reads::NearTargets) {}
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;
  WindowReader(WindowReader&&) = delete;
  WindowReader& operator=(WindowReader&&) = delete;
  ~WindowReader() override {
    if (view_) {
      WindowedMmapFile::unmap_window(*view_);
    }
  }

  std::uint64_t len() override { return file_.file_len(); }

  Result<ByteSpan> view(std::uint64_t from, std::uint64_t want, std::uint64_t need) override {
    const std::uint64_t length = file_.file_len();
    if (from >= length || want == 0) {
      return ByteSpan{};
    }
    want = std::min(want, length - from);
    need = std::max<std::uint64_t>(std::min(need, want), 1);
    if (from < last_from_ || from > last_end_) {
      streaming_ = false;  // a new place: the walk that streamed has ended
    }
    if (!view_ || from < view_->offset || from - view_->offset + need > view_->len) {
      // A fresh window holds the whole view, even one larger than the
      // window; a refused one leaves the current window as it was.
      Result<WindowView> mapped = file_.map_window(from, want, window_);
      if (!mapped) {
        return std::move(mapped).error();
      }
      const WindowView& fresh = mapped.value();
      if (advise_ && streaming_) {
        WindowedMmapFile::advise(fresh, fresh.offset, fresh.len, MADV_NORMAL);
      } else if (advise_) {
        WindowedMmapFile::advise(fresh, fresh.offset, fresh.len, MADV_RANDOM);
        WindowedMmapFile::advise(fresh, from, saturating_add(want, kPrefetchAfter), MADV_WILLNEED);
      }
      WindowedMmapFile::replace_window(view_, fresh);
    }
    const std::uint64_t at = from - view_->offset;
    const std::uint64_t n = std::min(want, view_->len - at);
    last_from_ = from;
    last_end_ = from + n;
    return ByteSpan(view_->ptr + at, n);
  }

  void ahead(std::uint64_t from, std::uint64_t length) noexcept override {
    if (!advise_ || !view_ || streaming_) {
      return;  // a streaming walk has the kernel's read-ahead
    }
    WindowedMmapFile::advise(*view_, from, length, MADV_WILLNEED);
    if (saturating_add(from, length) > view_->offset + view_->len) {
      streaming_ = true;
    }
  }

 private:
  // 1/share of the window, in whole alignment units, and no less than one.
  static std::uint64_t share_of(std::uint64_t window, std::uint64_t share) noexcept {
    if (share <= 1) {
      return window;
    }
    const std::uint64_t part = window / share;
    return std::max(kWindowAlign, (part + kWindowAlign - 1) / kWindowAlign * kWindowAlign);
  }

  const WindowedMmapFile& file_;
  std::uint64_t window_;
  bool advise_;
  bool streaming_ = false;
  std::uint64_t last_from_ = 0;  // the last view lent, [last_from_, last_end_)
  std::uint64_t last_end_ = 0;
  std::optional<WindowView> view_;
};

}  // namespace

Result<ByteSpan> SpanReader::view(std::uint64_t from, std::uint64_t want, std::uint64_t /*need*/) {
  return cut(bytes_, from, want);
}

std::uint64_t SpanReader::largest_view(std::uint64_t block) const noexcept {
  return std::max(block, kLargestLentView);
}

std::uint64_t CopyReader::len() { return source_.len(); }

Result<ByteSpan> CopyReader::view(std::uint64_t from, std::uint64_t want, std::uint64_t /*need*/) {
  if (want > capacity_) {
    // Grows to the largest view asked for, never beyond: a walk's windows
    // double up to the block, and a small file never asks for a block.
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    capacity_ = want;
  }
  Result<std::uint64_t> got = read_fully(source_, from, std::span<std::uint8_t>(buffer_.get(), want));
  if (!got) {
    return std::move(got).error();
  }
  return ByteSpan(buffer_.get(), got.value());
}

WalkShape walk_shape(std::uint64_t delim_len, std::uint64_t largest_view) noexcept {
  const std::uint64_t twice = saturating_add(delim_len, delim_len);
  if (twice > largest_view) {
    return {twice, twice};
  }
  return {std::min(largest_view, std::max(kFirstWindow, delim_len)), largest_view};
}

Result<bool> delimiter_ends_at(ViewReader& reader, std::uint64_t t, ByteSpan delimiter) {
  const std::uint64_t m = delimiter.size();
  if (t < m) {
    return false;
  }
  Result<ByteSpan> got = reader.view(t - m, m, m);
  if (!got) {
    return std::move(got).error();
  }
  return got.value().size() == m && std::memcmp(got.value().data(), delimiter.data(), m) == 0;
}

std::unique_ptr<ViewReader> map_reader(const MmapFile& file, const ReadPlan& plan) {
  return std::make_unique<MappedReader>(file, plan);
}

std::unique_ptr<ViewReader> window_reader(const WindowedMmapFile& file, const ReadPlan& plan) {
  return std::make_unique<WindowReader>(file, plan);
}

bool partition_targets_cold(const MmapFile& file, std::uint64_t requested_partitions) noexcept {
  const std::uint64_t length = file.len();
  if (length == 0 || requested_partitions < 2) {
    return false;
  }
  const std::uint64_t count = std::min(requested_partitions, length);
  return length / count >= kSparseSpacing && !file.resident(partition_target(length, 1, count) - 1);
}

void prefetch_target_pages(const MmapFile& file, std::uint64_t requested_partitions, std::uint64_t first,
                           std::uint64_t last) noexcept {
  const std::uint64_t length = file.len();
  const std::uint64_t count = std::min(requested_partitions, length);
  for (std::uint64_t j = std::max<std::uint64_t>(first, 1); j < std::min(last, count); ++j) {
    const std::uint64_t t = partition_target(length, j, count);
    file.advise_willneed(t - 1, 1 + kPrefetchAfter);
  }
}

void prefetch_partition_targets(const MmapFile& file, std::uint64_t requested_partitions) noexcept {
  if (partition_targets_cold(file, requested_partitions)) {
    prefetch_target_pages(file, requested_partitions, 1, requested_partitions);
  }
}

}  // namespace quarnel
