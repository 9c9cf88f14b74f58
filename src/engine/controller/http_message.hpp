#pragma once
// The parts of HTTP/1.1 the controller speaks: a request head with its headers, a body of
// Content-Length bytes, and a response written in one piece after which the connection closes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"

namespace ovrim::engine {

inline constexpr std::size_t kMaxRequestHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 1024 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;                                          // the target up to "?"
  std::string query;                                         // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The value of the first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The body length announced by Content-Length (0 when absent); nullopt when it is malformed
  // or given more than once with different values.
  std::optional<std::size_t> content_length() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // A JSON reply: the text and a line feed.
  static HttpResponse json(std::string text);
  // A plain-text reply: the word and a line feed.
  static HttpResponse text(int status, std::string_view word);
};

// Reads the request line and the headers (the head without its final empty line).
Outcome<HttpRequest> parse_request_head(std::string_view head);
std::string serialize_response(const HttpResponse& response);

}  // namespace ovrim::engine
