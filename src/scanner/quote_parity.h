#pragma once
// The parity of the quote bytes before a position, as a quote-aware plan
// tracks it: pure bookkeeping over counts that its caller makes.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "scanner/partition_rule.h"
#include "scanner/scanner.h"

namespace quarnel {

// Found by counting forward from the nearest place where the parity is
// known: position 0, the last position asked about, or one of the grid
// points of a threaded count. Positions are asked about in increasing order,
// so without a grid each byte is counted once.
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

// The grid of a threaded count: `points` grid points at
// partition_target(total, k, points), and [0, last grid point) cut into
// `parts` equal parts, each counted on its own.
struct QuoteGrid {
  std::uint64_t total;
  std::uint64_t points;
  std::uint64_t parts;

  std::uint64_t end() const noexcept { return partition_target(total, points - 1, points); }
  std::uint64_t part_start(std::uint64_t i) const noexcept { return partition_target(end(), i, parts); }
  std::uint64_t part_end(std::uint64_t i) const noexcept {
    return i + 1 == parts ? end() : partition_target(end(), i + 1, parts);
  }

  // Calls point(k, g) for the grid points g in (from, to], in order.
  template <class Point>
  void each_point(std::uint64_t from, std::uint64_t to, Point&& point) const {
    for (std::uint64_t k = first_target_after(total, points, from); k < points; ++k) {
      const std::uint64_t g = partition_target(total, k, points);
      if (g > to) {
        break;
      }
      point(k, g);
    }
  }

  // Chains the parts: parities[k] holds the parity at grid point k relative
  // to the start of its part, part_odd[i] that of the whole part i; on return
  // parities[k] is relative to position 0.
  void chain(std::vector<std::uint8_t>& parities, std::span<const std::uint8_t> part_odd) const {
    std::uint8_t before = 0;
    std::uint64_t k = 1;
    for (std::uint64_t i = 0; i < parts; ++i) {
      const std::uint64_t to = part_end(i);
      for (; k < points && partition_target(total, k, points) <= to; ++k) {
        parities[k] ^= before;
      }
      before ^= part_odd[i];
    }
  }
};

}  // namespace quarnel
