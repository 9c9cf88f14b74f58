/*
 * Turns a Release into its JSON record and back. Writing keeps one key order; reading takes the
 * keys in any order and copies the strings, so the result does not depend on the parsed document.
 * Bad input comes back as an error, and the text reader passes on the parser's own.
 */
#include "analytics/release.hpp"

#include <algorithm>

#include "analytics/json_shape.hpp"

namespace ovrim::analytics {
namespace {

namespace json = common::json;

constexpr std::size_t kMaxTokenText = 40;

}  // namespace

// Explicit ranges keep the answer independent of the locale, and the bytes of non-ASCII characters
// fail. The readers below do not apply this rule.
bool is_token_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxTokenText) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.' || c == '_';
  });
}

void write_release(const Release& release, std::string& out) {
  json::StringWriter w(out);
  w.begin_object()
      .key("version")
      .string(release.version)
      .key("build")
      .string(release.build)
      .key("channel")
      .string(name_of(Field::release_channel, release.channel))
      .end_object();
}

std::string release_text(const Release& release) {
  std::string out;
  write_release(release, out);
  return out;
}

common::Result<Release> read_release(const json::Value& value) {
  if (!value.is_object()) return refused("release is not an object");
  Release release;
  // These flags, not the values, show what was read: a missing channel would otherwise pass as the
  // default, stable.
  bool version = false, build = false, channel = false;
  for (const auto& m : value.as_object()) {
    const auto key = m.key_view();
    // Points at the flag of the key in hand. When build is given twice, the second one finds its
    // flag already true and the record is refused.
    bool* seen = key == "version"   ? &version
                 : key == "build"   ? &build
                 : key == "channel" ? &channel
                                    : nullptr;
    if (seen == nullptr) continue;  // other keys are skipped with their value
    if (*seen) return refused("repeated key");
    *seen = true;
    if (!m.value.is_string()) return refused("not a string");
    if (key == "channel") {
      auto member = member_of(Field::release_channel, m.value.as_string());
      if (!member) return refused("unknown channel");
      release.channel = *member;
    } else {
      (key == "version" ? release.version : release.build) = std::string(m.value.as_string());
    }
  }
  if (!version || !build || !channel) return refused("missing key");
  return release;
}

common::Result<Release> read_release(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return parsed.error();
  return read_release(*parsed);
}

common::Result<std::optional<Release>> read_optional_release(const json::Value& value) {
  // Only null gives none; an object that lacks a key is still an error, not an absent release.
  if (value.is_null()) return std::optional<Release>{};
  auto release = read_release(value);
  if (!release) return release.error();
  return std::optional<Release>(std::move(*release));
}

}  // namespace ovrim::analytics
