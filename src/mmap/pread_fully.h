#pragma once
// Positioned reads that fill a buffer: the one loop behind every road that
// copies bytes out of a file instead of mapping them.

#include <cstdint>
#include <span>

#include "common/io_error.h"

namespace quarnel {

// Reads buf.size() bytes at `offset` of `fd` through sys::calls().pread, in
// as many calls as it takes, and returns how many it read: fewer only where
// the file ends early (it shrank since its size was taken). The caller keeps
// offset + buf.size() within the size it took from st_size, so every offset
// fits an off_t. Errors: Os, the first failed pread's error number (EINTR
// included: the caller decides whether an interrupted plan goes on).
Result<std::uint64_t> pread_fully(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

}  // namespace quarnel
