/*
 * Builds a console whose two writers pass text straight to the C streams and flush after every
 * write.
 */
#include "service/cli/console.hpp"

#include <cstdio>

namespace ovrim::service {

Console process_console() {
  auto writer = [](std::FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  return Console{writer(stdout), writer(stderr)};
}

}  // namespace ovrim::service
