#pragma once
// The balanced rule's outer loop, shared by the plain references of every
// record rule: targets at floor(length * j / count) for count =
// min(requested, length), each moved to the boundary the rule gives it.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarnel::testing {

// `boundary_at(t)`: the record end the rule picks for target t, or length
// when there is none.
template <class BoundaryAt>
std::vector<std::pair<std::uint64_t, std::uint64_t>> reference_balanced_by(std::uint64_t length,
                                                                           std::uint64_t requested,
                                                                           BoundaryAt boundary_at) {
  if (length == 0 || requested == 0) {
    return {};
  }
  if (requested == 1) {
    return {{0, length}};
  }
  const std::uint64_t count = std::min(requested, length);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t prev = 0;
  for (std::uint64_t j = 1; j < count; ++j) {
    __extension__ typedef unsigned __int128 u128;
    const auto t = static_cast<std::uint64_t>(static_cast<u128>(length) * j / count);
    if (t <= prev) {
      continue;
    }
    const std::uint64_t boundary = boundary_at(t);
    out.emplace_back(prev, boundary);
    prev = boundary;
    if (boundary == length) {
      break;
    }
  }
  if (prev < length) {
    out.emplace_back(prev, length);
  }
  return out;
}

}  // namespace quarnel::testing
