/*
 * Decides from the headers and the port alone whether a request is addressed to the shell and
 * comes from its own pages. The checks share one lookup that treats a repeated header like a
 * missing one, so an ambiguous request fails.
 */
#include "shell/linux/loopback_checks.hpp"

#include <cstddef>

#include "engine/core/text.hpp"

namespace ovrim::shell::loopback {

std::string shell_host(std::uint16_t port) {
  return std::string("127.0.0.1:").append(std::to_string(port));
}

std::string shell_origin(std::uint16_t port) {
  return std::string("http://").append(shell_host(port));
}

// The result points into the request's own header text and must not outlive it. Names are compared
// exactly, so callers pass them in lower case.
std::optional<std::string_view> single_header(const engine::HttpRequest& request,
                                              std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : request.headers) {
    if (k != name) continue;
    if (found) return std::nullopt;
    found = std::string_view(v);
  }
  return found;
}

bool host_is_shell(const engine::HttpRequest& request, std::uint16_t port) {
  const auto host = single_header(request, "host");
  return host && *host == shell_host(port);
}

bool is_same_origin_fetch(const engine::HttpRequest& request, std::uint16_t port,
                          bool need_origin) {
  // Presence is asked separately because single_header gives nullopt for a repeated header too; a
  // doubled Origin must fail here, not pass as absent.
  const bool has_origin = request.header("origin").has_value();
  if (need_origin || has_origin) {
    const auto origin = single_header(request, "origin");
    if (!origin || *origin != shell_origin(port)) return false;
  }
  const auto site = single_header(request, "sec-fetch-site");
  return site && *site == "same-origin";
}

bool is_json_body(const engine::HttpRequest& request) {
  const auto type = single_header(request, "content-type");
  if (!type) return false;
  std::string_view t = *type;
  const auto semi = t.find(';');
  // Without a semicolon the position is npos, and substr then takes the whole value.
  std::string_view media = t.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (engine::ascii_lower(media) != "application/json") return false;
  if (semi == std::string_view::npos) return true;
  std::string_view param = t.substr(semi + 1);
  while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
  // The whole rest is compared, so a second parameter or a bare trailing semicolon is refused.
  return engine::ascii_lower(param) == "charset=utf-8";
}

}  // namespace ovrim::shell::loopback
