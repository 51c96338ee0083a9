// The per-thread error text and the call guard, below the C boundary.

#include <pthread.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "common/io_error.h"
#include "ffi/error_channel.h"

namespace quarnel::ffi {
namespace {

// Walks the lengths around the limit: up to 255 bytes a text comes back whole, and anything longer
// comes back as its first 255 bytes, still terminated, since it is read as a C string.
TEST(ErrorChannel, TextsAreCutAt255Bytes) {
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t stored;
  };
  const Case cases[] = {
      {"empty", 0, 0},         {"short", 12, 12},       {"254 bytes", 254, 254},
      {"255 bytes", 255, 255}, {"256 bytes", 256, 255}, {"4 KiB", 4096, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(c.length, 'x');
    if (!text.empty()) {
      text.back() = 'y';  // shows whether the end survived
    }
    set_error(text, ErrorKind::InvalidArgument);
    const char* stored = last_error();
    // An empty text reads back as no error at all: last_error gives null, not a pointer to "".
    if (c.stored == 0) {
      EXPECT_EQ(stored, nullptr);
      continue;
    }
    ASSERT_NE(stored, nullptr);
    // With 256 bytes the 'y' sits at index 255 and is cut, so 255 x's are expected; with 255 bytes
    // it sits at index 254 and must come back.
    EXPECT_EQ(std::string(stored), text.substr(0, c.stored));
  }
  // The error state belongs to the thread and outlives the test, and a later test expects
  // ErrorKind::None before it sets anything.
  clear_error();
}

// A caller may hold on to the pointer: clearing and setting again reuse the same storage, so the
// old address shows whatever text is current.
TEST(ErrorChannel, ClearingEmptiesInPlaceAndKeepsTheAddress) {
  set_error("first", ErrorKind::InvalidArgument);
  const char* address = last_error();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(last_error(), address);
  clear_error();
  EXPECT_EQ(last_error(), nullptr);
  // Null from last_error means there is no text, not that the storage is gone: the earlier pointer
  // can still be read and is empty.
  EXPECT_STREQ(address, "");
  set_error("second", ErrorKind::InvalidArgument);
  EXPECT_EQ(last_error(), address);
  EXPECT_STREQ(address, "second");
  clear_error();
}

TEST(ErrorChannel, EachThreadHasItsOwnText) {
  set_error("main thread", ErrorKind::InvalidArgument);
  // "unset" differs from the expected "null", so the check fails if the lambda never stores its
  // reading.
  std::string seen_before = "unset";
  std::string seen_after;
  std::thread other([&] {
    const char* initial = last_error();
    // Null is mapped to a word because a std::string must not be built from a null pointer.
    seen_before = initial == nullptr ? "null" : initial;
    set_error("other thread", ErrorKind::InvalidArgument);
    // Copies the characters while the thread still runs; its own text need not outlive it.
    seen_after = last_error();
  });
  other.join();
  EXPECT_EQ(seen_before, "null");
  EXPECT_EQ(seen_after, "other thread");
  EXPECT_STREQ(last_error(), "main thread");
  clear_error();
}

// The kind is stored and emptied with the text, per thread, and reading it
// changes nothing.
TEST(ErrorChannel, TheKindTravelsWithTheTextOnItsOwnThread) {
  EXPECT_EQ(last_error_kind(), ErrorKind::None);
  set_error("refused", ErrorKind::NoExactCsvCut);
  EXPECT_EQ(last_error_kind(), ErrorKind::NoExactCsvCut);
  EXPECT_EQ(last_error_kind(), ErrorKind::NoExactCsvCut);
  EXPECT_STREQ(last_error(), "refused");
  // Both start at values other than the expected ones (None, then Limit), so a reading that was
  // never stored fails.
  ErrorKind seen_before = ErrorKind::Internal;
  ErrorKind seen_after = ErrorKind::None;
  std::thread other([&] {
    seen_before = last_error_kind();
    set_error("other", ErrorKind::Limit);
    seen_after = last_error_kind();
  });
  other.join();
  EXPECT_EQ(seen_before, ErrorKind::None) << "a new thread starts with no kind";
  EXPECT_EQ(seen_after, ErrorKind::Limit);
  EXPECT_EQ(last_error_kind(), ErrorKind::NoExactCsvCut);
  clear_error();
  EXPECT_EQ(last_error_kind(), ErrorKind::None);
}

// Each IoError reaches the host as one kind: a number behind it always makes
// it Os, whatever it was made as.
TEST(ErrorChannel, EachIoErrorHasOneKindForTheHost) {
  struct Case {
    const char* name = nullptr;
    IoError error;
    ErrorKind kind = ErrorKind::None;
  };
  const Case cases[] = {
      {"errno", IoError::from_errno(2), ErrorKind::Os},
      {"fixed text with a number", IoError::other("failed to open or map file", 13), ErrorKind::Os},
      {"read callback status", IoError::other("read callback failed with status 5"), ErrorKind::Os},
      {"argument", IoError::invalid_input("window_bytes must be at least 64 KiB"),
       ErrorKind::InvalidArgument},
      {"argument with a number", IoError::invalid_input("is a FIFO or socket", 29), ErrorKind::Os},
      {"data", IoError::invalid_data("corrupt gzip data"), ErrorKind::InvalidData},
      {"data with a number", IoError::invalid_data("file size does not fit in usize", 75),
       ErrorKind::Os},
      {"changed", IoError::changed("the file changed since it was indexed"), ErrorKind::Changed},
      {"csv refusal", IoError::no_exact_csv_cut("no exact CSV cut"), ErrorKind::NoExactCsvCut},
      {"limit", IoError::limit("zstd dictionaries are not supported"), ErrorKind::Limit},
      {"internal", IoError::internal("empty view"), ErrorKind::Internal},
      {"prefixed keeps the kind", IoError::changed("x").prefixed("index build failed: "),
       ErrorKind::Changed},
      {"prefixed errno", IoError::from_errno(2).prefixed("index build failed: "), ErrorKind::Os},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kind_of(c.error), c.kind);
  }
  const IoError prefixed = IoError::from_errno(2).prefixed("index build failed: ");
  // The expected text is built from a second from_errno(2), so the check does not depend on the
  // platform's wording for that number.
  EXPECT_EQ(prefixed.to_string(), "index build failed: " + IoError::from_errno(2).to_string());
  EXPECT_EQ(prefixed.os_code(), 2);
}

// Text, kind and number are all stale on entry, so each check proves its own part was cleared. The
// clearing has to come before the body runs, or it would wipe an error the body sets itself.
TEST(CallGuard, PassesTheBodysResultAndClearsFirst) {
  set_error("stale", ErrorKind::Changed, 5);
  const int result = guarded("guard text", -1, [] { return 7; });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(last_error(), nullptr);
  EXPECT_EQ(last_os_error(), 0);
  EXPECT_EQ(last_error_kind(), ErrorKind::None);
}

// The guard's own text is for exceptions only. This body returns normally, so its -1 is passed on
// as a result and its text and kind stay.
TEST(CallGuard, KeepsATextTheBodySet) {
  const int result = guarded("guard text", -1, [] {
    set_error("argument rejected", ErrorKind::InvalidArgument);
    return -1;
  });
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(last_error(), "argument rejected");
  EXPECT_EQ(last_error_kind(), ErrorKind::InvalidArgument);
  clear_error();
}

// Whatever was thrown, the text is the guard's; the kind tells an exhausted
// allocation (which a host may retry with less) from a fault to report.
TEST(CallGuard, StopsEveryKindOfExceptionWithTheGuardText) {
  struct Case {
    const char* name;
    void (*raise)();
    ErrorKind kind;
  };
  const Case cases[] = {
      {"internal condition", [] { throw InternalError(kEmptyDelimiter); }, ErrorKind::Internal},
      {"exhausted allocation", [] { throw std::bad_alloc(); }, ErrorKind::OutOfMemory},
      {"array too long", [] { throw std::bad_array_new_length(); }, ErrorKind::OutOfMemory},
      {"anything at all", [] { throw 42; }, ErrorKind::Internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case, so the stale number 2 has to be gone every time: a caught
    // exception leaves the OS error at 0.
    set_error("stale", ErrorKind::Os, 2);
    const long result = guarded("internal error: panic in test_export", -1L, [&]() -> long {
      c.raise();
      // Reached only if raise() returned; 1 differs from the failure value -1, so that would show.
      return 1;
    });
    EXPECT_EQ(result, -1L);
    EXPECT_STREQ(last_error(), "internal error: panic in test_export");
    EXPECT_EQ(last_error_kind(), c.kind);
    EXPECT_EQ(last_os_error(), 0);
  }
  clear_error();
}

TEST(CallGuard, ReleasesWhatTheBodyOwnedAsTheFailurePasses) {
  int released = 0;
  struct Owner {
    explicit Owner(int* c) : counter(c) {}
    // Without copies, one Owner means exactly one destructor call, so the count can be compared
    // with 1.
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { ++*counter; }
    int* counter;
  };
  // The return type is spelled out because a body that only throws would otherwise be deduced as
  // void.
  const bool result = guarded("guard", false, [&]() -> bool {
    const Owner owner(&released);
    throw std::runtime_error("boom");
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(released, 1);
  clear_error();
}

// A thread that ends inside a guarded body (pthread_exit here; a
// cancellation acted on at a cancellation point unwinds the same way) is no
// failure to report: the guard lets the unwinding pass, releasing what the
// body owned, and the thread ends. Stopping it would abort the process.
TEST(CallGuard, LetsTheUnwindingOfAnEndingThreadPass) {
  // Lives on the test's stack and is written by the other thread, so it must not be read or go out
  // of scope before the join.
  struct Shared {
    int released = 0;
    bool returned = false;
  } shared;
  struct Owner {
    explicit Owner(int* c) : counter(c) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { ++*counter; }
    int* counter;
  };
  pthread_t thread{};
  ASSERT_EQ(pthread_create(
                &thread, nullptr,
                [](void* arg) -> void* {
                  auto* s = static_cast<Shared*>(arg);
                  guarded("guard", -1, [&]() -> int {
                    const Owner owner(&s->released);
                    pthread_exit(nullptr);
                  });
                  // Runs only if guarded() came back, which would mean it had stopped the
                  // unwinding.
                  s->returned = true;
                  return nullptr;
                },
                &shared),
            0);
  // The fields are plain, not atomic; the join is what makes the thread's writes visible to the
  // checks below.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(shared.released, 1);
  EXPECT_FALSE(shared.returned);
}

}  // namespace
}  // namespace quarnel::ffi
