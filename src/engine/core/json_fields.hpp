#pragma once
// Reading one JSON object member by member. Every member taken is marked; `finish` refuses the
// object when it holds a member nobody took, so a reader built on it knows every key it accepts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine {

namespace json = common::json;

class Fields {
 public:
  // Refuses anything but an object. `path` names the object in error texts ("dns.servers[0]").
  static Outcome<Fields> of(const json::Value& value, std::string path);

  // The member's value, or nullptr when absent or null; marks it taken.
  const json::Value* take(std::string_view key);
  bool has(std::string_view key) const;

  Status text(std::string_view key, std::string& out, bool required = false);
  Status boolean(std::string_view key, bool& out);
  Status boolean(std::string_view key, std::optional<bool>& out);
  Status number(std::string_view key, std::uint64_t max, std::uint64_t& out, bool required = false);
  // A list of texts; a single text counts as a list of one.
  Status texts(std::string_view key, std::vector<std::string>& out);
  Status prefixes(std::string_view key, std::vector<IpPrefix>& out);
  // A list of an interface's own addresses with their network lengths (host bits kept).
  Status interface_addresses(std::string_view key, std::vector<IpPrefix>& out);
  Status prefix_list(std::string_view key, std::vector<IpPrefix>& out,
                     std::optional<IpPrefix> (*parse)(std::string_view));
  // Each element of a list of objects, in order; a single object counts as a list of one.
  Status objects(std::string_view key,
                 const std::function<Status(const json::Value&, const std::string& path)>& each);

  // The required "type" and the required, non-empty "tag" of an outbound, endpoint, server or
  // rule set.
  Status type_and_tag(std::string& type, std::string& tag);

  // Refuses the object when a member was not taken.
  Status finish() const;

  std::string path_of(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view what) const;

 private:
  Fields(const json::Object* object, std::string path);
  const json::Object* object_;
  std::string path_;
  std::vector<bool> taken_;
};

// A value that must be a whole number from 0 to `max`.
Outcome<std::uint64_t> read_number(const json::Value& v, std::uint64_t max,
                                   const std::string& path);

}  // namespace ovrim::engine
