/*
 * Picks the content type of a page file from the end of its name and builds the content security
 * policy text, keeping no state between calls.
 */
#include "shell/page_policy.hpp"

#include <utility>

namespace ovrim::shell {

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The comparison is case-sensitive and includes the dot: "/a.mjs" ends in "mjs", not ".js", so
    // it reaches its own entry, while "/A.HTML" falls through to application/octet-stream.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::string content_security_policy(const std::vector<std::string>& connect_origins) {
  // With no origins given this stays as it is, and pages may fetch from their own origin only.
  std::string connect = "connect-src 'self'";
  for (const auto& o : connect_origins) connect.append(" ").append(o);
  return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; ")
      .append("img-src 'self' data:; ")
      .append(connect)
      .append("; object-src 'none'; base-uri 'none'; frame-src 'none'");
}

}  // namespace ovrim::shell
