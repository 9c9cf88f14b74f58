/*
 * Turns the raw head of an HTTP request into an HttpRequest and an HttpResponse back into bytes,
 * without touching a socket. The request line is checked first, then the header lines are cut off
 * the front of the view, and their names are lowered as they are stored. The lookups on
 * HttpRequest rely on that lowering. The parser leaves the body empty, so the caller has to fill
 * it after asking for the announced length.
 */
#include "engine/controller/http_message.hpp"
#include "engine/core/text.hpp"

#include <algorithm>
#include <charconv>

namespace ovrim::engine {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Letters, digits and the listed marks pass. Space and colon do not, so "Host : a" fails on the
// space before its colon.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Cuts at the first and the last space, so a line with one space gives sp1 == sp2 and fails. "GET
// /logs?level=info HTTP/1.1" gives method "GET", path "/logs" and query "level=info". Nothing is
// percent-decoded.
Status parse_request_line(std::string_view line, HttpRequest& out) {
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return Error::message("bad request line");
  out.method = std::string(line.substr(0, sp1));
  const auto target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Error::message("bad version");
  if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), token_char)) {
    return Error::message("bad method");
  }
  if (target.empty() || target.front() != '/') return Error::message("bad target");
  const auto q = target.find('?');
  out.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(target.substr(q + 1));
  return {};
}

}  // namespace

// The returned view points into this request's headers and dies with them.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  const std::string key = ascii_lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::size_t> HttpRequest::content_length() const {
  std::optional<std::size_t> length;
  for (const auto& [k, v] : headers) {
    if (k != "content-length") continue;
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The digits must fill the whole value: "12a" stops early, "+5" has no leading digit, and a
    // number too large for size_t sets ec.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  return length.value_or(0);
}

Outcome<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest req;
  auto eol = head.find("\r\n");
  if (auto st = parse_request_line(head.substr(0, eol), req); !st) return std::move(st).error();
  // A head may end with the line break of its last header: the rest is then empty and the loop
  // stops. Without that break, eol is npos and the last line is still read.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const auto line = head.substr(0, eol);
    if (line.empty()) break;
    const auto colon = line.find(':');
    // An empty name needs its own test, because all_of accepts an empty range.
    if (colon == std::string_view::npos || colon == 0) return Error::message("bad header");
    const auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), token_char)) return Error::message("bad header");
    req.headers.emplace_back(ascii_lower(name), std::string(trim(line.substr(colon + 1))));
  }
  return req;
}

HttpResponse HttpResponse::json(std::string text) {
  HttpResponse r;
  r.content_type = "application/json";
  r.body = std::move(text);
  r.body.push_back('\n');
  return r;
}

HttpResponse HttpResponse::text(int status, std::string_view word) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(word) + "\n";
  return r;
}

// Nothing removes duplicates, so r.headers should not repeat the names written here. For text(400,
// "invalid") the length sent is 8, the line feed included.
std::string serialize_response(const HttpResponse& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status));
  out += "\r\n";
  if (!r.content_type.empty()) out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += r.body;
  return out;
}

}  // namespace ovrim::engine
