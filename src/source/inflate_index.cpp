#include "source/inflate_index.h"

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
#include "source/inflate_decoder.h"
#include "source/inflate_finder.h"

namespace quarnel::inflate {
namespace {

constexpr const char* kNotGzip = "not a gzip member";
constexpr const char* kUnknownMethod = "gzip member uses an unknown compression method";
constexpr const char* kReservedFlags = "gzip member has reserved flags set";
constexpr const char* kTruncatedHeader = "truncated gzip header";
constexpr const char* kTruncatedTrailer = "truncated gzip trailer";
constexpr const char* kCrcMismatch = "gzip member's CRC-32 does not match its data";
constexpr const char* kLengthMismatch = "gzip member's length does not match its data";
constexpr const char* kTooFarBack = "corrupt deflate data: distance too far back";

// Byte buffers slide by this much: large enough that the 32 KiB moved to
// the front each time costs little, small enough to stay in the caches.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// Output as 16-bit symbols stays where it was decoded, in buffers of this
// many symbols (after the 32 KiB of history each starts with), until the
// window is known. A piece is given up past kMaxWideBuffers of them, and
// decoded again in order, so that memory stays bounded however far the data
// inflates.
constexpr std::size_t kWideChunk = std::size_t{4} << 20;
constexpr std::size_t kMaxWideBuffers = 8;
constexpr const char* kPieceTooLong = "piece too long for placeholders";
constexpr const char* kCancelled = "piece no longer needed";
// Pieces of this many compressed bytes: a few hundred blocks, so that
// finding the first one costs little beside decoding the rest.
constexpr std::uint64_t kPieceBytes = std::uint64_t{4} << 20;
constexpr std::uint64_t kMinPieceBytes = std::uint64_t{1} << 20;

// Buffers of 16-bit symbols, handed back for the next piece: fresh ones of
// this size would cost a page fault every 4 KiB.
class WidePool {
 public:
  WidePool(std::size_t symbols, std::size_t buffers) : size_(kWindowSize + symbols), buffers_(buffers) {}

  // The most buffers a piece may fill before it is given up.
  std::size_t buffers() const { return buffers_; }

  std::vector<std::uint16_t> take() {
    {
      std::lock_guard guard(mutex_);
      if (!free_.empty()) {
        std::vector<std::uint16_t> v = std::move(free_.back());
        free_.pop_back();
        return v;
      }
    }
    return std::vector<std::uint16_t>(size_);
  }

  void give(std::vector<std::uint16_t>&& v) {
    if (v.size() != size_) {
      return;
    }
    std::lock_guard guard(mutex_);
    free_.push_back(std::move(v));
  }

 private:
  std::size_t size_;
  std::size_t buffers_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint16_t>> free_;
};

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto step = static_cast<uInt>(std::min<std::size_t>(n, std::size_t{1} << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, p, step));
    p += step;
    n -= step;
  }
  return crc;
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

struct PieceCheckpoint {
  std::uint64_t bit_offset;
  std::uint64_t out_offset;  // from the piece's start
  PendingWindow window;
};

// What decoding one stretch of the stream gives.
struct Piece {
  const char* error = nullptr;
  std::uint64_t end_bit = 0;  // where it stopped: a block header, or the end of the deflate data
  bool stream_end = false;
  std::uint64_t size = 0;
  // Output before the placeholders died out: the symbols after the first
  // kWindowSize of each buffer, up to head_end in the last one.
  std::vector<std::vector<std::uint16_t>> head;
  std::size_t head_end = 0;
  std::uint32_t tail_crc = 0;  // of the output after the head
  std::uint64_t tail_size = 0;
  std::vector<PieceCheckpoint> checkpoints;
  PendingWindow last_window;
};

template <class Sym>
PendingWindow window_of(const std::vector<Sym>& buf, std::size_t pos) {
  const auto first = buf.begin() + static_cast<std::ptrdiff_t>(pos > kWindowSize ? pos - kWindowSize : 0);
  const auto last = buf.begin() + static_cast<std::ptrdiff_t>(pos);
  PendingWindow w;
  if constexpr (sizeof(Sym) == 1) {
    w.bytes.assign(first, last);
  } else if (std::all_of(first, last, [](std::uint16_t s) { return s < 256; })) {
    w.bytes.assign(first, last);
  } else {
    w.symbols.assign(first, last);
  }
  return w;
}

// Decodes from the block header at start_bit to the first block header at
// or after stop_bit (kNoBlock: to the stream's end), placing a checkpoint
// at the start and then at the first header `spacing` bytes on from the
// last one. With a known window (the output before start_bit, up to 32 KiB)
// the output is bytes throughout; without, it starts as 16-bit symbols
// with placeholders, and turns to bytes once the last 32 KiB hold none.
// Gives up at a block boundary once *cancel is set.
Piece decode_piece(std::span<const std::uint8_t> input, std::uint64_t start_bit,
                   const std::vector<std::uint8_t>* window, std::uint64_t stop_bit, std::uint64_t spacing,
                   WidePool& pool, const std::atomic<bool>* cancel) {
  Piece piece;
  Inflater inflater(input, start_bit);
  std::vector<std::uint16_t> wide;
  std::vector<std::uint8_t> narrow;
  std::size_t pos = 0;
  bool placeholders = window == nullptr;
  if (placeholders) {
    wide = pool.take();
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

  // Accounts for the output in [emitted, pos) and, when the buffer is full,
  // carries its last 32 KiB into the next one.
  auto flush = [&](bool full) -> bool {
    piece.size += pos - emitted;
    if (!placeholders) {
      crc = crc_of(crc, narrow.data() + emitted, pos - emitted);
      piece.tail_size += pos - emitted;
    }
    emitted = pos;
    if (!full) {
      return true;
    }
    if (!placeholders) {
      std::copy(narrow.end() - kWindowSize, narrow.end(), narrow.begin());
    } else if (std::all_of(wide.end() - kWindowSize, wide.end(), [](std::uint16_t s) { return s < 256; })) {
      // No placeholder can be copied any more: the rest is plain bytes.
      narrow.resize(kWindowSize + kChunk);
      std::copy(wide.end() - kWindowSize, wide.end(), narrow.begin());
      piece.head_end = wide.size();
      piece.head.push_back(std::move(wide));
      placeholders = false;
    } else {
      if (piece.head.size() + 1 >= pool.buffers()) {
        piece.error = kPieceTooLong;
        return false;
      }
      std::vector<std::uint16_t> next = pool.take();
      std::copy(wide.end() - kWindowSize, wide.end(), next.begin());
      piece.head_end = wide.size();
      piece.head.push_back(std::move(wide));
      wide = std::move(next);
    }
    pos = emitted = kWindowSize;
    return true;
  };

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
      if (at >= next_checkpoint) {
        piece.checkpoints.push_back({bit, at, placeholders ? window_of(wide, pos) : window_of(narrow, pos)});
        next_checkpoint = at + spacing;
      }
      continue;
    }
    if (s == Status::OutputFull) {
      if (!flush(true)) {
        return piece;
      }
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
  if (placeholders) {
    piece.head.push_back(std::move(wide));
    piece.head_end = pos;
  }
  piece.tail_crc = crc;
  return piece;
}

void release(Piece& piece, WidePool& pool) {
  for (std::vector<std::uint16_t>& v : piece.head) {
    pool.give(std::move(v));
  }
  piece.head.clear();
}

// Placeholder i stands for window[i - (kWindowSize - window.size())]; one
// before the window's start is a distance too far back.
bool resolve(const std::uint16_t* symbols, std::size_t n, const std::vector<std::uint8_t>& window,
             std::uint8_t* out) {
  const std::size_t missing = kWindowSize - window.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t s = symbols[i];
    if (s < 256) {
      out[i] = static_cast<std::uint8_t>(s);
      continue;
    }
    const std::size_t index = s - kMarkerBase;
    if (index < missing) {
      return false;
    }
    out[i] = window[index - missing];
  }
  return true;
}

// Every symbol to its byte, for a whole window: resolving is then one load
// per symbol and no branch (literals and placeholders mix at random in
// text that repeats itself, where a branch would be mispredicted often).
class Resolver {
 public:
  explicit Resolver(const std::vector<std::uint8_t>& window) : window_(window) {
    if (window.size() == kWindowSize) {
      for (unsigned s = 0; s < 256; ++s) {
        table_[s] = static_cast<std::uint8_t>(s);
      }
      std::copy(window.begin(), window.end(), table_ + kMarkerBase);
    }
  }

  bool operator()(const std::uint16_t* symbols, std::size_t n, std::uint8_t* out) const {
    if (window_.size() != kWindowSize) {
      return resolve(symbols, n, window_, out);
    }
    for (std::size_t i = 0; i < n; ++i) {
      out[i] = table_[symbols[i]];
    }
    return true;
  }

 private:
  const std::vector<std::uint8_t>& window_;
  std::uint8_t table_[kMarkerBase + kWindowSize];
};

// The window `at` bytes into a piece that starts after `window`: where that
// is less than 32 KiB into the stream, the placeholders before its start
// are no history and go.
bool resolve_window(PendingWindow& w, const std::vector<std::uint8_t>& window, std::uint64_t at) {
  if (w.symbols.empty()) {
    return true;
  }
  const std::uint64_t history = window.size() + at;
  if (w.symbols.size() > history) {
    w.symbols.erase(w.symbols.begin(), w.symbols.end() - static_cast<std::ptrdiff_t>(history));
  }
  w.bytes.resize(w.symbols.size());
  if (!resolve(w.symbols.data(), w.symbols.size(), window, w.bytes.data())) {
    return false;
  }
  std::vector<std::uint16_t>().swap(w.symbols);
  return true;
}

// A piece's contribution once its window is known.
struct Segment {
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::vector<InflateCheckpoint> checkpoints;
};

// Resolves the head and the checkpoints' windows of a piece whose output
// starts at `base` after `window`.
bool finish_piece(Piece& piece, const std::vector<std::uint8_t>& window, std::uint64_t base, Segment& segment) {
  std::uint32_t crc = crc_of(0, nullptr, 0);
  std::uint64_t head_size = 0;
  const auto resolver = std::make_unique<Resolver>(window);
  std::uint8_t bytes[16384];
  for (std::size_t b = 0; b < piece.head.size(); ++b) {
    const std::vector<std::uint16_t>& buffer = piece.head[b];
    const std::size_t end = b + 1 == piece.head.size() ? piece.head_end : buffer.size();
    for (std::size_t i = kWindowSize; i < end; i += sizeof bytes) {
      const std::size_t n = std::min(sizeof bytes, end - i);
      if (!(*resolver)(buffer.data() + i, n, bytes)) {
        return false;
      }
      crc = crc_of(crc, bytes, n);
      head_size += n;
    }
  }
  segment.crc = crc_combine(crc, piece.tail_crc, piece.tail_size);
  segment.size = head_size + piece.tail_size;
  for (PieceCheckpoint& c : piece.checkpoints) {
    if (!resolve_window(c.window, window, c.out_offset)) {
      return false;
    }
    segment.checkpoints.push_back({c.bit_offset, base + c.out_offset, std::move(c.window.bytes)});
  }
  return true;
}

// The pieces, their starts, and the order in which trusted stretches join.
//
// One thread, the runner, decodes the stream in order with its window known,
// as a single thread would. The others (helpers) take pieces ahead of it,
// find their first block, and decode them with placeholders. Where the
// runner reaches a block boundary at exactly the start of a piece a helper
// has decoded, it takes that piece's output (queueing its resolution, which
// any thread may do) and jumps to the piece's end; where a helper is still
// at work it waits for it, resolving meanwhile; anywhere else it decodes on
// itself. So every byte is either decoded in order or joined at a verified
// boundary.
class Indexer {
 public:
  Indexer(std::span<const std::uint8_t> input, std::uint64_t first_bit, std::uint64_t spacing, unsigned threads,
          const IndexTuning& tuning)
      : input_(input),
        first_bit_(first_bit),
        spacing_(spacing),
        threads_(threads),
        pool_(tuning.wide_symbols != 0 ? std::min(kWideChunk, tuning.wide_symbols) : kWideChunk,
              tuning.wide_symbols != 0 ? std::max<std::size_t>(1, tuning.wide_symbols / kWideChunk)
                                       : kMaxWideBuffers) {
    const std::uint64_t bytes = input.size() - first_bit / 8;
    const std::uint64_t piece_bytes =
        tuning.piece_bytes != 0 ? tuning.piece_bytes
                                : std::max(kMinPieceBytes, std::min(kPieceBytes, bytes / std::max(1U, threads)));
    const std::uint64_t count = threads <= 1 ? 1 : std::max<std::uint64_t>(1, bytes / piece_bytes);
    jobs_ = std::vector<Job>(count);
    for (std::uint64_t k = 0; k < count; ++k) {
      jobs_[k].split = first_bit + k * piece_bytes * 8;
    }
    limit_ = 2 * std::uint64_t{threads};
  }

  // Runs the pieces to the end; the result, or the first fault.
  Result<GzipCheckpoints> run() {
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
    GzipCheckpoints result;
    std::uint32_t crc = crc_of(0, nullptr, 0);
    for (Segment& s : segments_) {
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
    result.member_end = (end_bit_ + 7) / 8;
    return result;
  }

 private:
  enum class Claim : std::uint8_t { None, Helper, Runner };

  struct Job {
    std::uint64_t split = 0;
    std::once_flag found;
    std::uint64_t start = kNoBlock;  // valid once `found` has run
    Claim claim = Claim::None;
    bool done = false;               // a helper's decoding has ended
    bool taken = false;              // joined to the chain
    bool dropped = false;            // of no use to the chain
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
      release(*job.piece, pool_);
      job.piece.reset();
      --in_flight_;
      ready_.notify_all();
    }
  }

  struct Task {
    std::uint64_t job;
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
      const std::uint64_t to = k + 1 < jobs_.size() ? jobs_[k + 1].split : std::uint64_t{input_.size()} * 8;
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

  // Runs one queued resolution, if any; with the lock held on entry and exit.
  bool resolve_one(std::unique_lock<std::mutex>& lock) {
    if (tasks_.empty()) {
      return false;
    }
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    Segment segment;
    Piece& piece = *jobs_[task.job].piece;
    const bool ok = finish_piece(piece, task.window, task.base, segment);
    release(piece, pool_);
    lock.lock();
    jobs_[task.job].piece.reset();
    --in_flight_;
    if (!ok && error_ == nullptr) {
      error_ = kTooFarBack;
    }
    segments_[task.segment] = std::move(segment);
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
    // Resolutions still queued are finished here or by the helpers.
    while (!stopping() && resolve_one(lock)) {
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
          if (!resolve_one(lock)) {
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
          segments_.emplace_back();
          tasks_.push_back({k, segments_.size() - 1, std::move(window), out});
          ready_.notify_all();
          window = std::move(piece.last_window.bytes);
          bit = piece.end_bit;
          out += piece.size;
          if (piece.stream_end) {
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
      Piece own = decode_piece(input_, bit, &window, stop, spacing_, pool_, nullptr);
      if (own.error != nullptr) {
        std::lock_guard guard(mutex_);
        error_ = own.error;
        ready_.notify_all();
        return;
      }
      Segment segment;
      finish_piece(own, window, out, segment);
      {
        std::lock_guard guard(mutex_);
        segments_.push_back(std::move(segment));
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
        if (resolve_one(lock)) {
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
          piece = decode_piece(input_, start, nullptr, next_start(k).second, spacing_, pool_, &runner_done_flag_);
        }
        lock.lock();
        jobs_[k].done = true;
        if (!piece || jobs_[k].dropped) {
          if (piece) {
            release(*piece, pool_);
          }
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
  WidePool pool_;
  std::vector<Job> jobs_;
  std::uint64_t limit_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::uint64_t runner_at_ = 0;  // the piece the runner is at
  std::uint64_t next_free_ = 1;  // no piece below is free
  std::uint64_t in_flight_ = 0;  // pieces a helper took and nobody has resolved or dropped
  bool runner_done_ = false;
  std::atomic<bool> runner_done_flag_{false};
  std::deque<Task> tasks_;
  std::deque<Segment> segments_;
  std::uint64_t end_bit_ = 0;
  const char* error_ = nullptr;
  std::exception_ptr failure_;
};

std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

Result<std::uint64_t> gzip_header_size(std::span<const std::uint8_t> member) {
  if ((!member.empty() && member[0] != 0x1F) || (member.size() > 1 && member[1] != 0x8B)) {
    return IoError::invalid_data(kNotGzip);
  }
  if (member.size() > 2 && member[2] != 8) {
    return IoError::invalid_data(kUnknownMethod);
  }
  if (member.size() > 3 && (member[3] & 0xE0) != 0) {
    return IoError::invalid_data(kReservedFlags);
  }
  if (member.size() < 10) {
    return IoError::invalid_data(member.size() < 2 ? kNotGzip : kTruncatedHeader);
  }
  const std::uint8_t flags = member[3];
  std::uint64_t at = 10;
  if ((flags & 4) != 0) {  // FEXTRA
    if (member.size() < at + 2) {
      return IoError::invalid_data(kTruncatedHeader);
    }
    at += 2 + (member[at] | (std::uint64_t{member[at + 1]} << 8));
  }
  for (const std::uint8_t text : {std::uint8_t{8}, std::uint8_t{16}}) {  // FNAME, FCOMMENT
    if ((flags & text) != 0) {
      while (at < member.size() && member[at] != 0) {
        ++at;
      }
      ++at;
    }
  }
  if ((flags & 2) != 0) {  // FHCRC
    at += 2;
  }
  if (at > member.size()) {
    return IoError::invalid_data(kTruncatedHeader);
  }
  return at;
}

Result<GzipCheckpoints> build_one_member_gzip_checkpoints(std::span<const std::uint8_t> member,
                                                          std::uint64_t spacing, unsigned threads) {
  return build_one_member_gzip_checkpoints(member, spacing, threads, IndexTuning{});
}

Result<GzipCheckpoints> build_one_member_gzip_checkpoints(std::span<const std::uint8_t> member,
                                                          std::uint64_t spacing, unsigned threads,
                                                          const IndexTuning& tuning) {
  Result<std::uint64_t> header = gzip_header_size(member);
  if (!header) {
    return std::move(header).error();
  }
  Indexer indexer(member, header.value() * 8, std::max<std::uint64_t>(spacing, 1), std::max(threads, 1U), tuning);
  Result<GzipCheckpoints> result = indexer.run();
  if (!result) {
    return result;
  }
  GzipCheckpoints& index = result.value();
  if (member.size() < index.member_end + 8) {
    return IoError::invalid_data(kTruncatedTrailer);
  }
  const std::uint8_t* trailer = member.data() + index.member_end;
  if (le32(trailer) != index.crc32) {
    return IoError::invalid_data(kCrcMismatch);
  }
  if (le32(trailer + 4) != static_cast<std::uint32_t>(index.size)) {
    return IoError::invalid_data(kLengthMismatch);
  }
  index.member_end += 8;
  return result;
}

}  // namespace quarnel::inflate
