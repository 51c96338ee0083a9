#pragma once
// What a host bounds when the library decodes a compressed file: for now the
// window memory of a zstd frame. One record, so that the table of forms, the
// index build and every cursor pass the same bounds along, and a bound added
// later is one field here.

#include <cstdint>

namespace quarnel {

// The window memory a zstd frame may need, unless the host allows another:
// libzstd's own default, 128 MiB, which zstd -t holds to without --memory;
// the host may set any power of two from 1 KiB to 2 GiB, libzstd's most on
// a 64-bit system. A frame that needs more is refused (Limit), not decoded.
inline constexpr std::uint64_t kDefaultZstdWindow = std::uint64_t{1} << 27;
inline constexpr std::uint64_t kLeastZstdWindow = std::uint64_t{1} << 10;
inline constexpr std::uint64_t kMostZstdWindow = std::uint64_t{1} << 31;

// True for 0 (the default) and the limits the host may set.
constexpr bool valid_zstd_window_limit(std::uint64_t limit) noexcept {
  return limit == 0 ||
         (limit >= kLeastZstdWindow && limit <= kMostZstdWindow && (limit & (limit - 1)) == 0);
}

struct DecodeLimits {
  std::uint64_t zstd_window = kDefaultZstdWindow;
};

}  // namespace quarnel
