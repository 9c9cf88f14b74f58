#pragma once
// The links the pages may open: the support chat with a drafted message, and the product website's
// pages by name.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ovrim::tray {

inline constexpr std::size_t kMaxSupportMessage = 1500;

// Unicode scalar values of UTF-8 text (each lead byte counts once).
std::size_t count_scalars(std::string_view utf8);
// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t c);
// The text without leading and trailing White_Space.
std::string_view trim_white_space(std::string_view utf8);
// application/x-www-form-urlencoded: letters, digits and "*-._" kept, a blank as "+", every other
// byte as %XX.
std::string form_encode(std::string_view text);

// The chat link for a draft: "message_too_long" past kMaxSupportMessage scalars; the bare link
// when the draft is empty or only white space, else with "text=" and the whole draft encoded.
common::Result<std::string> support_link(std::string_view chat_link, std::string_view draft);

// The website link of a page name (exact, case-sensitive), or nullopt for "invalid_page".
std::optional<std::string> web_page_link(std::string_view site, std::string_view page);

}  // namespace ovrim::tray
