#include "source/planner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "scanner/internal_error.h"
#include "scanner/partition_rule.h"
#include "scanner/scanner.h"
#include "source/fork_join.h"

namespace quarnel {
namespace {

// Every forward scan starts this small: most targets meet a delimiter within
// a few records, so reading a whole block first would be wasted.
constexpr std::uint64_t kFirstWindow = 4096;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The reads of one streaming plan: the look back before a target and the
// forward walk from it, through one scratch buffer.
class ForwardReader {
 public:
  ForwardReader(const ByteSource& source, std::uint64_t total, std::uint64_t delim_len,
                std::uint64_t block_size)
      : source_(source), total_(total), delim_len_(delim_len) {
    // A window keeps the last L - 1 bytes for the next, so a window of about L
    // would move on a byte at a time. Delimiters as long as the block get
    // windows of 2L instead, each moving on by more than half its length.
    const bool long_delimiter = delim_len >= block_size;
    scratch_len_ =
        long_delimiter ? saturating_add(delim_len, delim_len) : std::max(block_size, delim_len);
    first_window_ =
        long_delimiter ? scratch_len_ : std::min(scratch_len_, std::max(kFirstWindow, delim_len));
    // No read goes past the end: the look back happens only for L < total,
    // and a window never reaches beyond it. A small file gets a small buffer,
    // and nothing is zero-filled.
    reserve(std::min(scratch_len_, total));
  }

  // Why the last read failed.
  IoError take_failure() { return std::move(*failure_); }

  // Whether the delimiter ends exactly at t; nullopt after a failed read.
  std::optional<bool> delimiter_ends_at(std::uint64_t t, ByteSpan delimiter) {
    if (t < delim_len_) {
      return false;
    }
    Result<std::uint64_t> filled = read_fully(source_, t - delim_len_, buf_.first(delim_len_));
    if (!filled) {
      failure_ = std::move(filled).error();
      return std::nullopt;
    }
    return filled.value() == delim_len_ && std::memcmp(buf_.data(), delimiter.data(), delim_len_) == 0;
  }

  // Reads forward from t in windows that start at the first window's size and
  // double up to the scratch length. search(window) gives the position in it
  // of the first record end that lies wholly inside; passed(bytes) is shown
  // the bytes the walk moves past without finding one. Returns the end of the
  // record end (at most total), total when there is none, nullopt after a
  // failed read.
  template <class Search, class Passed>
  std::optional<std::uint64_t> walk(std::uint64_t t, Search&& search, Passed&& passed) {
    // The length is asked again so that a source that has shrunk ends the
    // scan instead of being read past its end.
    const std::uint64_t current = source_.len();
    std::uint64_t pos = t;
    std::uint64_t window = first_window_;
    while (pos < current) {
      const std::uint64_t want = std::min(current - pos, window);
      if (want > buf_.size()) {
        // Only a source that has grown since open asks for more than its
        // first length; it is read as it always was.
        reserve(want);
      }
      Result<std::uint64_t> got_or = read_fully(source_, pos, buf_.first(want));
      if (!got_or) {
        failure_ = std::move(got_or).error();
        return std::nullopt;
      }
      const std::uint64_t got = got_or.value();
      if (got == 0) {
        break;  // nothing more at pos: as if no delimiter followed
      }
      if (const std::optional<std::uint64_t> i = search(ByteSpan(buf_.first(got)))) {
        return std::min(total_, saturating_add(saturating_add(pos, *i), delim_len_));
      }
      if (saturating_add(pos, got) >= current) {
        break;
      }
      // Keep the last L - 1 bytes in view so that a delimiter straddling the
      // window's end is seen whole in the next one.
      const std::uint64_t advance =
          std::max<std::uint64_t>(got > delim_len_ - 1 ? got - (delim_len_ - 1) : 0, 1);
      passed(ByteSpan(buf_.first(advance)));
      pos = saturating_add(pos, advance);
      window = window > scratch_len_ / 2 ? scratch_len_ : 2 * window;
    }
    return total_;
  }

  // Hands [from, to) to each(bytes) in pieces of at most the buffer's size.
  // Returns false after a failed read.
  template <class Each>
  bool visit(std::uint64_t from, std::uint64_t to, Each&& each) {
    Result<bool> read = read_pieces(source_, from, to, buf_, each);
    if (!read) {
      failure_ = std::move(read).error();
      return false;
    }
    return true;
  }

 private:
  void reserve(std::uint64_t n) {
    scratch_ = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    buf_ = std::span<std::uint8_t>(scratch_.get(), n);
  }

  const ByteSource& source_;
  std::uint64_t total_;
  std::uint64_t delim_len_;
  std::uint64_t scratch_len_ = 0;
  std::uint64_t first_window_ = 0;
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::span<std::uint8_t> buf_;
  std::optional<IoError> failure_;
};

// --- Quote-aware plans ------------------------------------------------------

// The most grid points a threaded count records: their parities cost a byte
// each, whatever the request.
constexpr std::uint64_t kMaxGridPoints = 65536;

// Each counting thread of a streaming plan reads through a buffer of its own
// of this size.
constexpr std::uint64_t kCountBuffer = std::uint64_t{256} << 10;

// The parity of the quote bytes before any position, found by counting
// forward from the nearest place where it is known: position 0, the last
// position asked about, or one of the grid points that a threaded count
// recorded. Positions are asked about in increasing order, so without a grid
// each byte is counted once.
class QuoteParity {
 public:
  explicit QuoteParity(std::uint64_t total) : total_(total) {}

  // Grid point k of `points` lies at partition_target(total, k, points), and
  // parities[k] tells whether an odd number of quotes lie before it.
  void set_grid(std::uint64_t points, std::vector<std::uint8_t> parities) {
    points_ = points;
    parities_ = std::move(parities);
  }

  // Whether the quotes in [0, x) are odd in number, for x < total; count(a,
  // b) gives the quotes in [a, b), or nullopt after a failed read.
  template <class Count>
  std::optional<bool> odd_at(std::uint64_t x, Count&& count) {
    if (points_ > 1) {
      const std::uint64_t k = std::min(first_target_after(total_, points_, x), points_) - 1;
      const std::uint64_t g = partition_target(total_, k, points_);
      if (g > pos_ || x < pos_) {
        pos_ = g;
        odd_ = parities_[k] != 0;
      }
    } else if (x < pos_) {
      pos_ = 0;
      odd_ = false;
    }
    const std::optional<std::uint64_t> n = count(pos_, x);
    if (!n) {
      return std::nullopt;
    }
    odd_ = odd_ != ((*n & 1) != 0);
    pos_ = x;
    return odd_;
  }

  // A record end that finished at `end` leaves an even parity there.
  void even_at(std::uint64_t end) {
    pos_ = end;
    odd_ = false;
  }

 private:
  std::uint64_t total_;
  std::uint64_t points_ = 0;
  std::vector<std::uint8_t> parities_;
  std::uint64_t pos_ = 0;
  bool odd_ = false;
};

// The quote parities at the grid points of a plan, counted by `parts`
// threads: [0, last grid point) is cut into equal parts, each thread notes
// the parity at the grid points inside its part relative to the part's start
// and the parity of the whole part, and the parts are chained afterwards.
// count_part(from, to, points_inside, note) counts [from, to) and calls
// note(k, odd_so_far) at each grid point; it returns the part's parity, or
// nullopt after a failed read.
template <class CountPart>
std::optional<std::vector<std::uint8_t>> grid_parities(std::uint64_t total, std::uint64_t points,
                                                       std::uint64_t parts, CountPart& count_part) {
  std::vector<std::uint8_t> parities(points, 0);
  const std::uint64_t end = partition_target(total, points - 1, points);
  std::vector<std::uint8_t> part_odd(parts, 0);
  std::vector<std::uint8_t> part_failed(parts, 0);
  auto work = [&](std::uint64_t i) {
    const std::uint64_t from = partition_target(end, i, parts);
    const std::uint64_t to = i + 1 == parts ? end : partition_target(end, i + 1, parts);
    const std::optional<bool> odd = count_part(
        i, from, to, [&](std::uint64_t k, bool odd_so_far) { parities[k] = odd_so_far ? 1 : 0; });
    if (!odd) {
      part_failed[i] = 1;
    } else {
      part_odd[i] = *odd ? 1 : 0;
    }
  };
  run_parts(parts, work);
  std::uint8_t before = 0;
  std::uint64_t k = 1;
  for (std::uint64_t i = 0; i < parts; ++i) {
    if (part_failed[i] != 0) {
      return std::nullopt;
    }
    const std::uint64_t to = i + 1 == parts ? end : partition_target(end, i + 1, parts);
    for (; k < points && partition_target(total, k, points) <= to; ++k) {
      parities[k] ^= before;
    }
    before ^= part_odd[i];
  }
  return parities;
}

// The grid points in (from, to], in order, for a part's count.
template <class Note>
void each_grid_point(std::uint64_t total, std::uint64_t points, std::uint64_t from, std::uint64_t to,
                     Note&& note) {
  for (std::uint64_t k = first_target_after(total, points, from); k < points; ++k) {
    const std::uint64_t g = partition_target(total, k, points);
    if (g > to) {
      break;
    }
    note(k, g);
  }
}

// How many parts a threaded count uses: at most `threads` and the online
// processors, and none smaller than min_part bytes. 1 means no grid.
std::uint64_t count_parts(std::uint64_t threads, std::uint64_t total, std::uint64_t min_part) {
  if (threads <= 1) {
    return 1;
  }
  const std::uint64_t by_size = total / std::max<std::uint64_t>(min_part, 1);
  return std::max<std::uint64_t>(1, std::min({threads, online_processors(), by_size}));
}

void check_quoted_arguments(ByteSpan delimiter, std::uint8_t quote) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  if (std::memchr(delimiter.data(), quote, delimiter.size()) != nullptr) {
    throw InternalError(kDelimiterHoldsQuote);
  }
}

// The quote-aware steps of the partition rule over any way of reading:
// look_back(t) says whether the delimiter ends at t, walk(t, odd) finds the
// end of the first record end from t given the parity at t, count(a, b)
// counts the quotes in [a, b), and prepare(parity) sets up the grid of a
// threaded count. Each returns nullopt (or false) after a failed read.
template <class LookBack, class Walk, class Count, class Prepare>
std::optional<std::vector<ByteRange>> scan_quoted(std::uint64_t total,
                                                  std::uint64_t requested_partitions,
                                                  LookBack&& look_back, Walk&& walk, Count&& count,
                                                  Prepare&& prepare) {
  QuoteParity parity(total);
  bool prepared = false;
  // The first step sets the grid up, so requests of 0 and 1 read nothing.
  auto ready = [&]() {
    if (!prepared) {
      prepared = true;
      return prepare(parity);
    }
    return true;
  };
  auto ends_at = [&](std::uint64_t t) -> std::optional<bool> {
    if (!ready()) {
      return std::nullopt;
    }
    const std::optional<bool> delimiter_ends = look_back(t);
    if (!delimiter_ends || !*delimiter_ends) {
      return delimiter_ends;
    }
    // The delimiter holds no quote, so the parity where it begins is the
    // parity at t.
    const std::optional<bool> odd = parity.odd_at(t, count);
    if (!odd) {
      return std::nullopt;
    }
    return !*odd;
  };
  auto find_from = [&](std::uint64_t t) -> std::optional<std::uint64_t> {
    const std::optional<bool> odd = parity.odd_at(t, count);
    if (!odd) {
      return std::nullopt;
    }
    const std::optional<std::uint64_t> end = walk(t, *odd);
    if (end && *end < total) {
      parity.even_at(*end);
    }
    return end;
  };
  return scan_partitions(total, requested_partitions, ends_at, find_from);
}

// The plans that read nothing, so that they set up no reader either: none
// for an empty source or a request of 0, the whole source for a request of 1.
std::optional<std::vector<ByteRange>> plan_without_reading(std::uint64_t total,
                                                           std::uint64_t requested_partitions) {
  if (requested_partitions == 0 || total == 0) {
    return std::vector<ByteRange>{};
  }
  if (requested_partitions == 1) {
    return std::vector<ByteRange>{ByteRange{0, total}};
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<ByteRange>> plan_partition_boundaries(const ByteSource& source,
                                                         std::uint64_t requested_partitions,
                                                         std::span<const std::uint8_t> delimiter,
                                                         std::uint64_t block_size) {
  if (delimiter.empty()) {
    throw InternalError(kEmptyDelimiter);
  }
  if (const std::optional<std::span<const std::uint8_t>> whole = source.as_slice()) {
    return find_partition_boundaries_pattern(*whole, requested_partitions, delimiter);
  }

  const std::uint64_t total = source.len();
  if (std::optional<std::vector<ByteRange>> trivial =
          plan_without_reading(total, requested_partitions)) {
    return std::move(*trivial);
  }

  ForwardReader reader(source, total, delimiter.size(), block_size);
  std::optional<std::vector<ByteRange>> ranges = scan_partitions(
      total, requested_partitions,
      [&](std::uint64_t t) { return reader.delimiter_ends_at(t, delimiter); },
      [&](std::uint64_t t) {
        return reader.walk(
            t, [&](ByteSpan window) { return find_pattern_in_slice(window, delimiter); },
            [](ByteSpan) {});
      });
  if (!ranges) {
    return reader.take_failure();
  }
  return std::move(*ranges);
}

std::vector<ByteRange> find_quoted_partitions(ByteSpan bytes, std::uint64_t requested_partitions,
                                              ByteSpan delimiter, std::uint8_t quote,
                                              std::uint64_t threads, std::uint64_t min_part) {
  check_quoted_arguments(delimiter, quote);
  const std::uint64_t total = bytes.size();
  const std::uint64_t m = delimiter.size();
  auto count = [&](std::uint64_t a, std::uint64_t b) -> std::optional<std::uint64_t> {
    return count_byte_in_slice(bytes.subspan(a, b - a), quote);
  };
  auto prepare = [&](QuoteParity& parity) {
    const std::uint64_t parts = count_parts(threads, total, min_part);
    if (parts > 1) {
      const std::uint64_t points = std::min(std::min(requested_partitions, total), kMaxGridPoints);
      auto count_part = [&](std::uint64_t, std::uint64_t from, std::uint64_t to, auto&& note) {
        std::uint64_t at = from;
        std::uint64_t n = 0;
        each_grid_point(total, points, from, to, [&](std::uint64_t k, std::uint64_t g) {
          n += count_byte_in_slice(bytes.subspan(at, g - at), quote);
          at = g;
          note(k, (n & 1) != 0);
        });
        n += count_byte_in_slice(bytes.subspan(at, to - at), quote);
        return std::optional<bool>((n & 1) != 0);
      };
      parity.set_grid(points, *grid_parities(total, points, parts, count_part));
    }
    return true;
  };
  return *scan_quoted(
      total, requested_partitions,
      [&](std::uint64_t t) -> std::optional<bool> {
        return t >= m && std::memcmp(bytes.data() + (t - m), delimiter.data(), m) == 0;
      },
      [&](std::uint64_t t, bool odd) -> std::optional<std::uint64_t> {
        const std::optional<std::uint64_t> i =
            find_quoted_record_end(bytes.subspan(t), delimiter, quote, odd);
        return i ? t + *i + m : total;
      },
      count, prepare);
}

Result<std::vector<ByteRange>> plan_quoted_partitions(const ByteSource& source,
                                                      std::uint64_t requested_partitions,
                                                      std::span<const std::uint8_t> delimiter,
                                                      std::uint8_t quote, std::uint64_t threads,
                                                      std::uint64_t block_size, std::uint64_t min_part) {
  check_quoted_arguments(delimiter, quote);
  if (const std::optional<std::span<const std::uint8_t>> whole = source.as_slice()) {
    return find_quoted_partitions(*whole, requested_partitions, delimiter, quote, threads, min_part);
  }

  const std::uint64_t total = source.len();
  if (std::optional<std::vector<ByteRange>> trivial =
          plan_without_reading(total, requested_partitions)) {
    return std::move(*trivial);
  }

  ForwardReader reader(source, total, delimiter.size(), block_size);
  std::optional<IoError> count_failure;
  // The calling thread counts through a reader of its own too: in place in a
  // window of its own, or through a bounded buffer.
  std::unique_ptr<PieceReader> counter;
  auto count = [&](std::uint64_t a, std::uint64_t b) -> std::optional<std::uint64_t> {
    if (a >= b) {
      return std::uint64_t{0};
    }
    if (!counter) {
      counter = source.piece_reader(std::min(kCountBuffer, total));
    }
    std::uint64_t n = 0;
    Result<bool> read =
        counter->visit(a, b, [&](ByteSpan piece) { n += count_byte_in_slice(piece, quote); });
    if (!read) {
      count_failure = std::move(read).error();
      return std::nullopt;
    }
    return n;
  };
  auto prepare = [&](QuoteParity& parity) {
    const std::uint64_t parts = count_parts(threads, total, min_part);
    if (parts <= 1) {
      return true;
    }
    const std::uint64_t points = std::min(std::min(requested_partitions, total), kMaxGridPoints);
    std::vector<std::optional<IoError>> failures(parts);
    auto count_part = [&](std::uint64_t part, std::uint64_t from, std::uint64_t to, auto&& note) {
      // Each part reads through a bounded buffer, or a window, of its own.
      const std::unique_ptr<PieceReader> reader =
          source.piece_reader(std::min(kCountBuffer, std::max<std::uint64_t>(to - from, 1)));
      std::uint64_t at = from;
      std::uint64_t n = 0;
      std::optional<IoError> failed;
      auto count_to = [&](std::uint64_t g) {
        if (!failed) {
          Result<bool> read =
              reader->visit(at, g, [&](ByteSpan piece) { n += count_byte_in_slice(piece, quote); });
          if (!read) {
            failed = std::move(read).error();
          }
        }
        at = g;
      };
      each_grid_point(total, points, from, to, [&](std::uint64_t k, std::uint64_t g) {
        count_to(g);
        note(k, (n & 1) != 0);
      });
      count_to(to);
      if (failed) {
        failures[part] = std::move(failed);
        return std::optional<bool>();
      }
      return std::optional<bool>((n & 1) != 0);
    };
    std::optional<std::vector<std::uint8_t>> grid = grid_parities(total, points, parts, count_part);
    if (!grid) {
      for (std::optional<IoError>& f : failures) {
        if (f) {
          count_failure = std::move(f);
          break;
        }
      }
      return false;
    }
    parity.set_grid(points, std::move(*grid));
    return true;
  };
  std::optional<std::vector<ByteRange>> ranges = scan_quoted(
      total, requested_partitions,
      [&](std::uint64_t t) { return reader.delimiter_ends_at(t, delimiter); },
      [&](std::uint64_t t, bool odd) {
        return reader.walk(
            t, [&](ByteSpan window) { return find_quoted_record_end(window, delimiter, quote, odd); },
            [&](ByteSpan passed) { odd = odd != ((count_byte_in_slice(passed, quote) & 1) != 0); });
      },
      count, prepare);
  if (!ranges) {
    if (count_failure) {
      return std::move(*count_failure);
    }
    return reader.take_failure();
  }
  return std::move(*ranges);
}

}  // namespace quarnel
