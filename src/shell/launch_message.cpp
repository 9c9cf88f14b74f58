/*
 * Turns a second launch into one JSON text and back, applying the same byte limit in both
 * directions, so text the encoder accepts is never too long for the decoder.
 */
#include "shell/launch_message.hpp"

#include "common/json.hpp"

namespace ovrim::shell {

common::Result<std::string> encode_launch_message(const SecondLaunch& launch) {
  std::string out;
  common::json::StringWriter w(out);
  w.begin_object().key("args").begin_array();
  for (const auto& a : launch.args) w.string(a);
  w.end_array().key("cwd").string(launch.working_dir).end_object();
  // Measured on the finished text, since escaping makes it longer than the raw arguments: a quote
  // takes two bytes.
  if (out.size() > kMaxLaunchMessageBytes) return common::make_error("tooLarge");
  return out;
}

common::Result<SecondLaunch> decode_launch_message(std::string_view text) {
  if (text.size() > kMaxLaunchMessageBytes) return common::make_error("tooLarge");
  auto doc = common::json::parse(text);
  const auto bad = [] { return common::make_error("invalidMessage"); };
  // Exactly two members, together with the two lookups below, leave no room for an extra one:
  // adding "x":1 makes three.
  if (!doc || !doc->is_object() || doc->as_object().size() != 2) return bad();
  const auto* args = doc->find("args");
  const auto* cwd = doc->find("cwd");
  if (!args || !cwd || !args->is_array() || !cwd->is_string()) return bad();
  SecondLaunch launch;
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return bad();
    launch.args.emplace_back(a.as_string());
  }
  launch.working_dir = std::string(cwd->as_string());
  return launch;
}

}  // namespace ovrim::shell
