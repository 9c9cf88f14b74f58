#include "common/wipe.hpp"

#include <cstring>

namespace ovrim::common {

namespace {
// Called through a volatile pointer so the store cannot be proven dead and removed.
void* (*volatile g_memset)(void*, int, std::size_t) = std::memset;
}  // namespace

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) g_memset(p, 0, n);
}

}  // namespace ovrim::common
