#pragma once
// A small URL parser that follows the WHATWG URL Standard for the URLs the desktop program reads
// back from the browser: links of its own non-special scheme, such as the sign-in redirect. It
// implements the standard's rules for non-special schemes (opaque hosts keep their case, "\" is
// an ordinary path character, no default ports); a special scheme such as "https" is parsed by
// the same rules and callers refuse it by its scheme. Also the application/x-www-form-urlencoded
// parser and serializer of the same standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/wipe.hpp"

namespace ovrim::account {

struct ParsedUrl {
  std::string scheme;  // lower-cased
  std::string username;
  std::string password;
  std::optional<std::string> host;  // present when the URL has an authority ("//")
  std::optional<std::uint16_t> port;
  std::string path;  // serialised: "/"-joined segments, or the opaque path
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Failure: "invalid_request".
common::Result<ParsedUrl> parse_url(std::string_view input);

// The name and value pairs of a form-encoded text, in order, repeats kept: "&"-separated, empty
// pieces skipped, split at the first "=", "+" read as a space, percent escapes decoded (a "%" not
// followed by two hexadecimal digits stays as it is).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);

// Form encoding of a list of pairs: letters, digits and "*-._" unchanged, a space as "+",
// everything else as %XX with upper-case digits; pairs joined by "&". The pairs may carry
// secrets (a refresh token, a code verifier), so the text lives in wiping memory.
common::WipingString serialize_form(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace ovrim::account
