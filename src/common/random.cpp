#include "common/random.hpp"

#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/random/system_random.hpp"

namespace ovrim::common {

namespace {

// On Windows the entropy gatherer prints a note asking for disk statistics on the first use of
// randomness; it is harmless and must not reach the console of a command-line program. Every
// other message still goes to stderr.
void log_handler(void* /*opaque*/, int /*level*/, const char* format, va_list args) {
  if (format != nullptr && std::strstr(format, "diskperf") != nullptr) return;
  std::vfprintf(stderr, format, args);
}

constexpr int kSecureMemoryBytes = 65536;

bool initialise_library() {
  gcry_set_log_handler(log_handler, nullptr);
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    std::fputs("libgcrypt is older than the version this program was built with\n", stderr);
    std::abort();
  }
  gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
  gcry_control(GCRYCTL_INIT_SECMEM, kSecureMemoryBytes, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return true;
}

}  // namespace

void ensure_crypto_ready() {
  static const bool ready = initialise_library();  // thread-safe one-time initialisation
  (void)ready;
}

// The operating system's generator: it needs no entropy gathering of its own, which on Windows
// makes the library's first strong draw take seconds.
void fill_random(std::span<std::uint8_t> out) { platform::system_random(out); }

}  // namespace ovrim::common
