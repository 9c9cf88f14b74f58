#include "platform/nofollow_files.hpp"

#include <utility>

namespace ovrim::platform {

// Ownership of the handle; opening, writing and closing are the system's part.

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

bool AppendFile::is_open() const { return handle_ != -1; }

}  // namespace ovrim::platform
