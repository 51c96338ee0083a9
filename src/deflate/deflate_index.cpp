#include "deflate/deflate_index.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/fork_join.h"
#include "deflate/block_finder.h"
#include "deflate/crc32.h"
#include "deflate/deflate_decoder.h"

namespace quarnel::inflate {
namespace {

// Buffers slide by this much: large enough that the 32 KiB moved to the
// front each time costs little, small enough to stay in the caches.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// Pieces of this many compressed bytes: a few hundred blocks, so that
// finding the first one costs little beside decoding the rest.
constexpr std::uint64_t kPieceBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kMinPieceBytes = std::uint64_t{1} << 20;
constexpr const char* kCancelled = "piece no longer needed";
// How often, in output, a piece decoded with placeholders looks whether its
// last 32 KiB still hold one.
constexpr std::uint64_t kPlaceholderLook = std::uint64_t{1} << 16;
constexpr const char* kReplayDiffers = "internal error: a piece decoded again differs";

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  return crc32_update(crc, p, n);
}

std::uint32_t crc_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
  return static_cast<std::uint32_t>(::crc32_combine(first, second, static_cast<z_off_t>(second_size)));
}

// A window as the piece saw it: bytes, or symbols with placeholders for the
// window before the piece.
struct PendingWindow {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint16_t> symbols;
};

// What decoding one stretch of the stream gives.
struct Piece {
  const char* error = nullptr;
  std::uint64_t end_bit = 0;  // where it stopped: a block header, or the end of the deflate data
  bool stream_end = false;
  std::uint64_t size = 0;
  // Without a window, where the placeholders died out: the first block
  // header after which the last 32 KiB held none (kNoBlock: never), and
  // the output before it. From there on the output is known as if the
  // window had been.
  std::uint64_t tail_bit = kNoBlock;
  std::uint64_t tail_at = 0;
  // Of the known output (all of it with a window, else from tail_at on):
  // its CRC and checkpoints, at offsets from the piece's start.
  std::uint32_t crc = 0;
  std::vector<InflateCheckpoint> checkpoints;
  PendingWindow last_window;
};

template <class Sym>
PendingWindow window_of(const std::vector<Sym>& buf, std::size_t pos) {
  const auto first =
      buf.begin() + static_cast<std::ptrdiff_t>(pos > kWindowSize ? pos - kWindowSize : 0);
  const auto last = buf.begin() + static_cast<std::ptrdiff_t>(pos);
  bool plain = true;
  if constexpr (sizeof(Sym) > 1) {
    plain = std::all_of(first, last, [](std::uint16_t s) { return s < 256; });
  }
  PendingWindow w;
  if (plain) {
    w.bytes.assign(first, last);
  } else {
    w.symbols.assign(first, last);
  }
  return w;
}

// Decodes from the block header at start_bit to the first block header at
// or after stop_bit (kNoBlock: to the stream's end).
//
// With a known window (the output before start_bit, up to 32 KiB) it
// computes the CRC and places checkpoints: at the start, then at the first
// header `spacing` bytes on from the last one. Without one, it decodes
// with placeholders only to learn where the piece ends, its size, and its
// last 32 KiB (placeholders included); the output itself is not kept, for
// once the window is known it is decoded again with it, which costs less
// than keeping two bytes a symbol in memory and resolving them. Once no
// placeholder is left in the last 32 KiB, the rest is known: from the next
// block header on (tail_bit), CRC and checkpoints are made as with a
// window, and only the stretch before it needs decoding again. Either
// gives up at a block boundary once *cancel is set.
Piece decode_piece(std::span<const std::uint8_t> input, std::uint64_t start_bit,
                   const std::vector<std::uint8_t>* window, std::uint64_t stop_bit,
                   std::uint64_t spacing, const std::atomic<bool>* cancel) {
  Piece piece;
  DeflateDecoder inflater(input, start_bit);
  std::vector<std::uint16_t> wide;
  std::vector<std::uint8_t> narrow;
  std::size_t pos = 0;
  const bool known = window != nullptr;
  bool placeholders = !known;
  if (window == nullptr) {
    wide.resize(kWindowSize + kChunk);
    for (std::size_t i = 0; i < kWindowSize; ++i) {
      wide[i] = static_cast<std::uint16_t>(kMarkerBase + i);
    }
    pos = kWindowSize;
  } else {
    narrow.resize(kWindowSize + kChunk);
    std::copy(window->begin(), window->end(), narrow.begin());
    pos = window->size();
  }
  std::size_t emitted = pos;
  std::uint64_t next_checkpoint = 0;
  std::uint32_t crc = crc_of(0, nullptr, 0);
  bool counting = known;  // CRC and checkpoints

  // Accounts for the output in [emitted, pos); with `full`, carries the
  // buffer's last 32 KiB to its front.
  auto flush = [&](bool full) {
    piece.size += pos - emitted;
    if (counting) {
      crc = crc_of(crc, narrow.data() + emitted, pos - emitted);
    }
    emitted = pos;
    if (!full) {
      return;
    }
    if (placeholders) {
      std::copy(wide.end() - kWindowSize, wide.end(), wide.begin());
    } else {
      std::copy(narrow.end() - kWindowSize, narrow.end(), narrow.begin());
    }
    pos = emitted = kWindowSize;
  };
  std::uint64_t next_look = kPlaceholderLook;

  for (;;) {
    const Status s = placeholders ? inflater.run(wide.data(), pos, wide.size())
                                  : inflater.run(narrow.data(), pos, narrow.size());
    if (s == Status::Boundary) {
      const std::uint64_t bit = inflater.bit_position();
      const std::uint64_t at = piece.size + (pos - emitted);
      if (bit >= stop_bit && bit != start_bit) {
        piece.end_bit = bit;
        break;
      }
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
        piece.error = kCancelled;
        return piece;
      }
      if (placeholders && at >= next_look) {
        next_look = at + kPlaceholderLook;
        const auto last = wide.begin() + static_cast<std::ptrdiff_t>(pos);
        if (std::all_of(last - kWindowSize, last, [](std::uint16_t s) { return s < 256; })) {
          // No placeholder can be copied any more: the rest is plain bytes.
          flush(false);
          narrow.resize(kWindowSize + kChunk);
          std::copy(last - kWindowSize, last, narrow.begin());
          std::vector<std::uint16_t>().swap(wide);
          placeholders = false;
          pos = emitted = kWindowSize;
          counting = true;
          piece.tail_bit = bit;
          piece.tail_at = at;
          next_checkpoint = at;
        }
      }
      if (counting && at >= next_checkpoint) {
        PendingWindow w = window_of(narrow, pos);
        // The CRC of what was counted before it; run() makes it the stream's.
        piece.checkpoints.push_back(
            {bit, at, crc_of(crc, narrow.data() + emitted, pos - emitted), std::move(w.bytes)});
        next_checkpoint = at + spacing;
      }
      continue;
    }
    if (s == Status::OutputFull) {
      flush(true);
      continue;
    }
    if (s == Status::Error) {
      piece.error = inflater.error();
      return piece;
    }
    piece.end_bit = inflater.bit_position();
    piece.stream_end = true;
    break;
  }
  piece.last_window = placeholders ? window_of(wide, pos) : window_of(narrow, pos);
  flush(false);
  piece.crc = crc;
  return piece;
}

// The window `at` bytes into a piece that starts after `window`, its
// placeholders replaced by the bytes they stand for: placeholder i stands
// for window[i - (kWindowSize - window.size())]. Where that is less than
// 32 KiB into the stream, the placeholders before its start are no history
// and go; a copy of one of them would have been a distance too far back.
bool resolve_window(PendingWindow& w, const std::vector<std::uint8_t>& window, std::uint64_t at) {
  if (w.symbols.empty()) {
    return true;
  }
  const std::uint64_t history = window.size() + at;
  if (w.symbols.size() > history) {
    w.symbols.erase(w.symbols.begin(), w.symbols.end() - static_cast<std::ptrdiff_t>(history));
  }
  const std::size_t missing = kWindowSize - window.size();
  w.bytes.resize(w.symbols.size());
  for (std::size_t i = 0; i < w.symbols.size(); ++i) {
    const std::uint16_t s = w.symbols[i];
    if (s < 256) {
      w.bytes[i] = static_cast<std::uint8_t>(s);
      continue;
    }
    const std::size_t index = s - kMarkerBase;
    if (index < missing) {
      return false;
    }
    w.bytes[i] = window[index - missing];
  }
  std::vector<std::uint16_t>().swap(w.symbols);
  return true;
}

// A piece's contribution, in order.
struct Segment {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::vector<InflateCheckpoint> checkpoints;
};

Segment segment_of(Piece& piece, std::uint64_t base) {
  Segment segment{piece.crc, piece.size, std::move(piece.checkpoints)};
  for (InflateCheckpoint& c : segment.checkpoints) {
    c.out_offset += base;
  }
  return segment;
}

// The pieces, their starts, and the order in which trusted stretches join.
//
// One thread, the runner, decodes the stream in order with its window known,
// as a single thread would. The others (helpers) take pieces ahead of it,
// find their first block, and decode them with placeholders. Where the
// runner reaches a block boundary at exactly the start of a piece a helper
// has decoded, it takes the piece's end and last window from it, queues the
// piece to be decoded again with its window now known (for the CRC and the
// checkpoints, by any thread), and jumps to the piece's end; where a helper
// is still at work it waits, doing queued work meanwhile; anywhere else it
// decodes on itself. So every byte is decoded in order with its window,
// and a piece's start is only trusted where the decoding before it reached
// exactly that boundary.
class Indexer {
 public:
  Indexer(std::span<const std::uint8_t> input, std::uint64_t first_bit, std::uint64_t spacing,
          unsigned threads, const IndexTuning& tuning)
      : input_(input), first_bit_(first_bit), spacing_(spacing), threads_(threads) {
    const std::uint64_t bytes = input.size() - first_bit / 8;
    const std::uint64_t piece_bytes =
        tuning.piece_bytes != 0
            ? tuning.piece_bytes
            : std::max(kMinPieceBytes, std::min(kPieceBytes, bytes / std::max(1U, threads)));
    const std::uint64_t count = threads <= 1 ? 1 : std::max<std::uint64_t>(1, bytes / piece_bytes);
    jobs_ = std::vector<Job>(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      jobs_[k].split = first_bit + k * piece_bytes * 8;
    }
    limit_ = 2 * std::uint64_t{threads};
  }

  // Runs the pieces to the end; the result, or the first fault.
  Result<DeflateCheckpoints> run() {
    if (jobs_.size() == 1) {
      runner();
    } else {
      run_parts(threads_, [this](std::uint64_t part) {
        if (part == 0) {
          runner();
        } else {
          helper();
        }
      });
    }
    if (failure_) {
      std::rethrow_exception(failure_);
    }
    if (error_ != nullptr) {
      return IoError::invalid_data(error_);
    }
    DeflateCheckpoints result;
    std::uint32_t crc = crc_of(0, nullptr, 0);
    for (Segment& s : segments_) {
      for (InflateCheckpoint& c : s.checkpoints) {
        // Its CRC covered its segment's bytes before it.
        c.crc = crc_combine(crc, c.crc, c.out_offset - result.size);
      }
      crc = crc_combine(crc, s.crc, s.size);
      result.size += s.size;
      for (InflateCheckpoint& c : s.checkpoints) {
        // Where pieces meet after blocks with no output, keep the first.
        if (result.checkpoints.empty() || result.checkpoints.back().out_offset != c.out_offset) {
          result.checkpoints.push_back(std::move(c));
        }
      }
    }
    result.crc32 = crc;
    result.data_end = (end_bit_ + 7) / 8;
    return result;
  }

 private:
  enum class Claim : std::uint8_t { None, Helper, Runner };

  struct Job {
    std::uint64_t split = 0;
    std::once_flag found;
    std::uint64_t start = kNoBlock;  // valid once `found` has run
    Claim claim = Claim::None;
    bool done = false;     // a helper's decoding has ended
    bool taken = false;    // joined to the chain
    bool dropped = false;  // of no use to the chain
    std::optional<Piece> piece;
  };

  // With the lock held: gives back what a helper's piece holds, now or when
  // the helper is done with it.
  void drop(std::uint64_t k) {
    Job& job = jobs_[k];
    if (job.claim != Claim::Helper || job.taken || job.dropped) {
      return;
    }
    job.dropped = true;
    if (job.done && job.piece) {
      job.piece.reset();
      --in_flight_;
      ready_.notify_all();
    }
  }

  struct Task {
    std::uint64_t start;  // bit offsets of the piece's first block and of where it ends
    std::uint64_t end;
    std::uint64_t size;
    std::size_t segment;
    std::vector<std::uint8_t> window;
    std::uint64_t base;
  };

  std::uint64_t start_of(std::uint64_t k) {
    Job& job = jobs_[k];
    std::call_once(job.found, [&] {
      if (k == 0) {
        job.start = first_bit_;
        return;
      }
      const std::uint64_t to =
          k + 1 < jobs_.size() ? jobs_[k + 1].split : std::uint64_t{input_.size()} * 8;
      job.start = find_block_start(input_, job.split, to);
    });
    return job.start;
  }

  // The first piece after k with a start, and that start (kNoBlock: none).
  std::pair<std::uint64_t, std::uint64_t> next_start(std::uint64_t k) {
    for (std::uint64_t next = k + 1; next < jobs_.size(); ++next) {
      const std::uint64_t s = start_of(next);
      if (s != kNoBlock) {
        return {next, s};
      }
    }
    return {jobs_.size(), kNoBlock};
  }

  bool stopping() const { return error_ != nullptr || failure_ != nullptr; }

  // Runs one queued replay, if any: the piece decoded again from its start
  // with its window, to the end the helper found. With the lock held on
  // entry and exit.
  bool replay_one(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty()) {
      return false;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    Piece again = decode_piece(input_, task.start, &task.window, task.end, spacing_, nullptr);
    lock.lock();
    --in_flight_;
    if (again.error != nullptr || again.end_bit != task.end || again.size != task.size) {
      if (error_ == nullptr) {
        error_ = again.error != nullptr ? again.error : kReplayDiffers;
      }
    } else {
      segments_[task.segment] = segment_of(again, task.base);
    }
    ready_.notify_all();
    return true;
  }

  void runner() {
    try {
      run_chain();
    } catch (...) {
      std::lock_guard guard(mutex_);
      if (!failure_) {
        failure_ = std::current_exception();
      }
    }
    std::unique_lock lock(mutex_);
    runner_done_ = true;
    runner_done_flag_.store(true, std::memory_order_relaxed);
    for (std::uint64_t k = 0; k < jobs_.size(); ++k) {
      drop(k);
    }
    ready_.notify_all();
    // Replays still queued are done here or by the helpers.
    while (!stopping() && replay_one(lock)) {
    }
    ready_.wait(lock, [&] { return stopping() || (tasks_.empty() && in_flight_ == 0); });
  }

  void run_chain() {
    std::uint64_t bit = first_bit_;
    std::vector<std::uint8_t> window;
    std::uint64_t out = 0;
    std::uint64_t k = 0;  // the piece whose start is ahead, or at `bit`
    for (;;) {
      // Pieces whose start the chain has passed were false starts; pieces
      // without one have nothing to join.
      while (k < jobs_.size() && (start_of(k) < bit || start_of(k) == kNoBlock)) {
        std::lock_guard guard(mutex_);
        drop(k++);
      }
      if (k < jobs_.size() && start_of(k) == bit) {
        std::unique_lock lock(mutex_);
        runner_at_ = k;
        Job& job = jobs_[k];
        if (job.claim == Claim::None) {
          job.claim = Claim::Runner;
        }
        while (job.claim == Claim::Helper && !job.done && !stopping()) {
          if (!replay_one(lock)) {
            ready_.wait(lock);
          }
        }
        if (stopping()) {
          return;
        }
        if (job.claim == Claim::Helper && job.piece && job.piece->error == nullptr) {
          Piece& piece = *job.piece;
          if (!resolve_window(piece.last_window, window, piece.size)) {
            error_ = kTooFarBack;
            return;
          }
          job.taken = true;
          const bool tail = piece.tail_bit != kNoBlock;
          segments_.emplace_back();
          tasks_.push_back({job.start, tail ? piece.tail_bit : piece.end_bit,
                            tail ? piece.tail_at : piece.size, segments_.size() - 1, std::move(window),
                            out});
          if (tail) {
            Segment rest = segment_of(piece, out);
            rest.size = piece.size - piece.tail_at;
            segments_.push_back(std::move(rest));
          }
          ready_.notify_all();
          window = std::move(piece.last_window.bytes);
          bit = piece.end_bit;
          out += piece.size;
          const bool end = piece.stream_end;
          job.piece.reset();
          if (end) {
            end_bit_ = bit;
            return;
          }
          ++k;
          continue;
        }
        if (job.claim == Claim::Helper) {  // the helper could not finish it
          drop(k);
        }
      }
      // Decode on from `bit` to the next piece's start.
      const std::uint64_t stop = next_start(k < jobs_.size() && start_of(k) == bit ? k : k - 1).second;
      {
        std::lock_guard guard(mutex_);
        runner_at_ = k;
      }
      Piece own = decode_piece(input_, bit, &window, stop, spacing_, nullptr);
      if (own.error != nullptr) {
        std::lock_guard guard(mutex_);
        error_ = own.error;
        ready_.notify_all();
        return;
      }
      {
        std::lock_guard guard(mutex_);
        segments_.push_back(segment_of(own, out));
      }
      window = std::move(own.last_window.bytes);
      bit = own.end_bit;
      out += own.size;
      if (own.stream_end) {
        end_bit_ = bit;
        return;
      }
    }
  }

  void helper() {
    try {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping()) {
          return;
        }
        if (replay_one(lock)) {
          continue;
        }
        if (runner_done_) {
          if (tasks_.empty() && in_flight_ == 0) {
            return;
          }
          ready_.wait(lock);
          continue;
        }
        // The next piece not taken, at least two ahead of the runner so that
        // it is done before the runner gets there.
        std::uint64_t k = std::max(next_free_, runner_at_ + 2);
        while (k < jobs_.size() && jobs_[k].claim != Claim::None) {
          ++k;
        }
        if (k >= jobs_.size() || in_flight_ >= limit_) {
          ready_.wait(lock);
          continue;
        }
        next_free_ = k + 1;
        jobs_[k].claim = Claim::Helper;
        ++in_flight_;
        lock.unlock();
        std::optional<Piece> piece;
        const std::uint64_t start = start_of(k);
        if (start != kNoBlock) {
          piece =
              decode_piece(input_, start, nullptr, next_start(k).second, spacing_, &runner_done_flag_);
        }
        lock.lock();
        jobs_[k].done = true;
        if (!piece || jobs_[k].dropped) {
          --in_flight_;
        } else {
          jobs_[k].piece = std::move(piece);
        }
        ready_.notify_all();
      }
    } catch (...) {
      std::lock_guard guard(mutex_);
      if (!failure_) {
        failure_ = std::current_exception();
      }
      ready_.notify_all();
    }
  }

  std::span<const std::uint8_t> input_;
  std::uint64_t first_bit_;
  std::uint64_t spacing_;
  unsigned threads_;
  std::vector<Job> jobs_;
  std::uint64_t limit_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint64_t runner_at_ = 0;  // the piece the runner is at
  std::uint64_t next_free_ = 1;  // no piece below is free
  std::uint64_t in_flight_ = 0;  // pieces a helper took, not yet replayed or dropped
  bool runner_done_ = false;
  std::atomic<bool> runner_done_flag_{false};
  std::deque<Task> tasks_;
  std::deque<Segment> segments_;
  std::uint64_t end_bit_ = 0;
  const char* error_ = nullptr;
  std::exception_ptr failure_;
};

}  // namespace

Result<DeflateCheckpoints> build_deflate_checkpoints(std::span<const std::uint8_t> input,
                                                     std::uint64_t first_bit, std::uint64_t spacing,
                                                     unsigned threads, const IndexTuning& tuning) {
  Indexer indexer(input, first_bit, std::max<std::uint64_t>(spacing, 1), std::max(threads, 1U), tuning);
  return indexer.run();
}

}  // namespace quarnel::inflate
