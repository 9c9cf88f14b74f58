/*
 * Splits a command line into elements and quotes a single argument so that the split gives it
 * back. The splitter passes one position through its helpers: the program name is taken first
 * under its own simpler rules, then blanks are skipped and arguments taken in turn until the line
 * ends. Both directions count runs of backslashes, because their meaning depends on whether a
 * quote follows.
 */
#include "platform/command_line.hpp"

#include <cstddef>

namespace ovrim::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The program name at the start of the line; `pos` moves past it. Quotes only toggle quoting
// (a program name cannot hold one) and backslashes are plain.
std::string take_program_name(std::string_view line, std::size_t& pos) {
  std::string name;
  bool quoted = false;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      name += c;
    }
  }
  return name;
}

// One argument starting at `pos` (not a blank); `pos` moves past it.
std::string take_argument(std::string_view line, std::size_t& pos) {
  std::string argument;
  bool quoted = false;
  while (pos < line.size()) {
    std::size_t backslashes = 0;
    while (pos < line.size() && line[pos] == '\\') {
      ++backslashes;
      ++pos;
    }
    if (pos < line.size() && line[pos] == '"') {
      // Three backslashes and a quote give 3 / 2 = 1 backslash, and the odd one left makes the
      // quote literal.
      argument.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        argument += '"';
        ++pos;
      } else if (quoted && pos + 1 < line.size() && line[pos + 1] == '"') {
        argument += '"';
        pos += 2;
      } else {
        quoted = !quoted;
        ++pos;
      }
      continue;
    }
    argument.append(backslashes, '\\');
    // The separating blank is left for the caller to skip.
    if (pos >= line.size() || (!quoted && is_blank(line[pos]))) break;
    argument += line[pos++];
  }
  return argument;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view command_line) {
  std::vector<std::string> elements;
  std::size_t pos = 0;
  if (command_line.empty()) return elements;
  // A line that starts with a blank yields an empty program name.
  elements.push_back(take_program_name(command_line, pos));
  for (;;) {
    while (pos < command_line.size() && is_blank(command_line[pos])) ++pos;
    if (pos >= command_line.size()) break;
    elements.push_back(take_argument(command_line, pos));
  }
  return elements;
}

std::string quote_command_argument(std::string_view argument) {
  // An empty argument needs quotes, or it would vanish between the blanks.
  if (!argument.empty() && argument.find_first_of(" \t\r\n\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 2 * 1 + 1 = 3: two stand for the backslash, the third
      // escapes the quote.
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

}  // namespace ovrim::platform
