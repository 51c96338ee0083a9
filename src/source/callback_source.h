#pragma once
// CallbackSource: the bytes of an object the host reads for us (an object in
// a store, a file behind a URL), through a read function and a size it gives.

#include <cstdint>
#include <optional>
#include <span>

#include "common/io_error.h"
#include "source/byte_source.h"

namespace quarnel {

// The host's read, mmap_engine_read_fn: reads up to `length` bytes at
// `offset` into `buffer`, stores how many in *bytes_read and returns 0, or
// returns a non-zero status of its own choosing.
using ReadCallback = std::int32_t (*)(void* context, std::uint64_t offset, std::uint64_t length,
                                      std::uint8_t* buffer, std::uint64_t* bytes_read);

// Reads through the host's callback; holds nothing but the callback, its
// context and the size. Thread-safe as far as the callback is: read_at keeps
// no state, so calls overlap whenever the planner reads from several threads.
class CallbackSource final : public ByteSource {
 public:
  CallbackSource(std::uint64_t size, ReadCallback read, void* context) noexcept
      : size_(size), read_(read), context_(context) {}

  CallbackSource(CallbackSource&&) noexcept = default;
  CallbackSource& operator=(CallbackSource&&) noexcept = default;
  CallbackSource(const CallbackSource&) = delete;
  CallbackSource& operator=(const CallbackSource&) = delete;
  ~CallbackSource() override = default;

  std::uint64_t len() const override { return size_; }

  // Asks for min(buf.size(), size - offset) bytes, never past the size, and
  // asks again from where a short answer stopped until all are there.
  // Errors (the os code 0):
  //   a non-zero status, Other: "read callback failed with status S reading N bytes at offset O";
  //   more bytes than asked, InvalidInput: "read callback reported R bytes for a read of N bytes at
  //     offset O";
  //   none at all before the size, Changed: "read callback returned no bytes at offset O, before the
  //     size Z".
  // The callback is only ever handed the part of buf that is still empty.
  Result<std::uint64_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) const override;
  std::optional<std::span<const std::uint8_t>> as_slice() const override { return std::nullopt; }

 private:
  std::uint64_t size_;
  ReadCallback read_;
  void* context_;
};

}  // namespace quarnel
