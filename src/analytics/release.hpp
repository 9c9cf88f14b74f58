#pragma once
// One release of the client as analytics sees it: version, build and channel. Stored as compact
// JSON with the keys "version", "build", "channel" in that order.

#include <optional>
#include <string>
#include <string_view>

#include "analytics/value_sets.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace ovrim::analytics {

struct Release {
  std::string version;
  std::string build;
  Member channel = channels::stable;

  friend bool operator==(const Release&, const Release&) = default;
};

// True for 1 to 40 ASCII letters, digits, "+", "-", "." or "_": the rule for version and build.
bool is_token_text(std::string_view text);

void write_release(const Release& release, std::string& out);
std::string release_text(const Release& release);

// Keys in any order; other keys are skipped; each of the three is required, a repeated one or a
// channel outside its set refuses the record ("invalid_json").
common::Result<Release> read_release(std::string_view text);
common::Result<Release> read_release(const common::json::Value& value);
// Where a release may be missing: the JSON literal null reads as none.
common::Result<std::optional<Release>> read_optional_release(const common::json::Value& value);

}  // namespace ovrim::analytics
