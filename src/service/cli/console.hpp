#pragma once
// Where a verb writes: standard output for the one verb that prints a result, standard error for
// diagnostic lines and the final code word.

#include <functional>
#include <string>
#include <string_view>

#include "platform/app_processes.hpp"

namespace ovrim::service {

struct Console {
  std::function<void(std::string_view text)> out;
  std::function<void(std::string_view text)> err;

  // One line on standard error; the line feed is added.
  void error_line(std::string_view line) const {
    std::string text(line);
    text += '\n';
    err(text);
  }

  // The same, for the platform functions that report through a line sink.
  platform::LineSink error_lines() const {
    return [this](std::string_view line) { error_line(line); };
  }
};

// The process's standard output and standard error, written through at once.
Console process_console();

}  // namespace ovrim::service
