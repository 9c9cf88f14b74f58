#include "common/wipe.hpp"

// The replaced global operators below pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

// The test program replaces the global allocation functions so it can look at a block at the
// moment it goes back to the heap.
namespace {
const void* g_watched = nullptr;
std::size_t g_watched_size = 0;
int g_watched_released_zeroed = -1;  // -1: not released yet, 0: released dirty, 1: released zeroed
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
static void release(void* p) noexcept {
  if (p != nullptr && p == g_watched) {
    const auto* b = static_cast<const unsigned char*>(p);
    g_watched_released_zeroed = 1;
    for (std::size_t i = 0; i < g_watched_size; ++i) {
      if (b[i] != 0) g_watched_released_zeroed = 0;
    }
    g_watched = nullptr;
  }
  std::free(p);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace ovrim::common {
namespace {

void watch(const void* p, std::size_t n) {
  g_watched = p;
  g_watched_size = n;
  g_watched_released_zeroed = -1;
}

TEST(Wipe, SecureWipeZeroesEveryByte) {
  unsigned char buf[64];
  std::memset(buf, 0xAB, sizeof buf);
  secure_wipe(buf, sizeof buf);
  for (auto b : buf) EXPECT_EQ(b, 0);
  secure_wipe(nullptr, 10);  // tolerated
}

TEST(Wipe, SecretBytesAreZeroedOnGrowthAndOnDestruction) {
  {
    SecretBytes bytes(100, 0x5A);
    watch(bytes.data(), bytes.capacity());
    bytes.resize(bytes.capacity() + 1, 0x5A);  // forces a new block; the old one is released
    EXPECT_EQ(g_watched_released_zeroed, 1);
    watch(bytes.data(), bytes.capacity());
  }
  EXPECT_EQ(g_watched_released_zeroed, 1);
}

TEST(Wipe, SecretStringZeroesHeapAndInlineStorage) {
  {
    SecretString key(std::string_view("a private key that is far too long to be stored inline"));
    watch(key.data(), key.size());
    key.clear();
    EXPECT_TRUE(key.empty());
  }
  // clear() zeroes the block; the string keeps it until destruction, when it is released zeroed.
  EXPECT_EQ(g_watched_released_zeroed, 1);

  SecretString short_key(std::string_view("short"));
  const char* inline_data = short_key.data();
  short_key.clear();
  EXPECT_EQ(std::memcmp(inline_data, "\0\0\0\0\0", 5), 0);
}

TEST(Wipe, MovedFromSecretStringIsEmpty) {
  SecretString source(std::string_view("a private key that does not fit inline 0123456789"));
  SecretString target(std::move(source));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): defined to be empty
  EXPECT_EQ(target.view(), "a private key that does not fit inline 0123456789");
}

}  // namespace
}  // namespace ovrim::common
