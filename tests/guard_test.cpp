// The per-thread error text and the call guard, below the C boundary.

#include <pthread.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/internal_error.h"
#include "ffi/error_channel.h"

namespace quarnel::ffi {
namespace {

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
    set_error(text);
    const char* stored = last_error();
    if (c.stored == 0) {
      EXPECT_EQ(stored, nullptr);
      continue;
    }
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(stored), text.substr(0, c.stored));
  }
  clear_error();
}

TEST(ErrorChannel, ClearingEmptiesInPlaceAndKeepsTheAddress) {
  set_error("first");
  const char* address = last_error();
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(last_error(), address);
  clear_error();
  EXPECT_EQ(last_error(), nullptr);
  EXPECT_STREQ(address, "");
  set_error("second");
  EXPECT_EQ(last_error(), address);
  EXPECT_STREQ(address, "second");
  clear_error();
}

TEST(ErrorChannel, EachThreadHasItsOwnText) {
  set_error("main thread");
  std::string seen_before = "unset";
  std::string seen_after;
  std::thread other([&] {
    const char* initial = last_error();
    seen_before = initial == nullptr ? "null" : initial;
    set_error("other thread");
    seen_after = last_error();
  });
  other.join();
  EXPECT_EQ(seen_before, "null");
  EXPECT_EQ(seen_after, "other thread");
  EXPECT_STREQ(last_error(), "main thread");
  clear_error();
}

TEST(CallGuard, PassesTheBodysResultAndClearsFirst) {
  set_error("stale");
  const int result = guarded("guard text", -1, [] { return 7; });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(last_error(), nullptr);
}

TEST(CallGuard, KeepsATextTheBodySet) {
  const int result = guarded("guard text", -1, [] {
    set_error("argument rejected");
    return -1;
  });
  EXPECT_EQ(result, -1);
  EXPECT_STREQ(last_error(), "argument rejected");
  clear_error();
}

TEST(CallGuard, StopsEveryKindOfExceptionWithTheGuardText) {
  struct Case {
    const char* name;
    void (*raise)();
  };
  const Case cases[] = {
      {"internal condition", [] { throw InternalError(kEmptyDelimiter); }},
      {"exhausted allocation", [] { throw std::bad_alloc(); }},
      {"anything at all", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long result = guarded("internal error: panic in test_export", -1L, [&]() -> long {
      c.raise();
      return 1;
    });
    EXPECT_EQ(result, -1L);
    EXPECT_STREQ(last_error(), "internal error: panic in test_export");
  }
  clear_error();
}

TEST(CallGuard, ReleasesWhatTheBodyOwnedAsTheFailurePasses) {
  int released = 0;
  struct Owner {
    explicit Owner(int* c) : counter(c) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    ~Owner() { ++*counter; }
    int* counter;
  };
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
                  s->returned = true;
                  return nullptr;
                },
                &shared),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  EXPECT_EQ(shared.released, 1);
  EXPECT_FALSE(shared.returned);
}

}  // namespace
}  // namespace quarnel::ffi
