#pragma once
// Building blocks of the JSON documents the service writes for the routing core: values, objects
// whose members are kept in ascending byte order of their keys, and the compact serialisation
// that writes every object in that order.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/wipe.hpp"

namespace ovrim::connection {

namespace doc {

common::json::Value text(std::string_view s);
common::json::Value number(std::uint64_t v);
common::json::Value flag(bool b);
common::json::Value texts(std::initializer_list<std::string_view> items);
common::json::Value texts(std::span<const std::string> items);
common::json::Value numbers(std::initializer_list<std::uint64_t> items);
// An array of exactly this one element.
common::json::Value single(common::json::Value element);

// Collects members in any order; `build` sorts them by key.
class ObjectBuilder {
 public:
  ObjectBuilder& add(std::string_view key, common::json::Value value);
  common::json::Value build();

 private:
  common::json::Object members_;
};

}  // namespace doc

// A JSON array holding a copy of each text, in the same order.
common::json::Value string_array_json(std::span<const std::string> items);

// Inserts or replaces the member `key` of an object, keeping its members in byte order. Does
// nothing to a value that is not an object.
void set_member(common::json::Value& object, std::string_view key, common::json::Value value);

// Compact text (no white space), the members of every object in ascending byte order of their
// keys, arrays in their order. The buffer wipes itself, as the document may carry keys.
common::SecretBytes serialize_document(const common::json::Value& document);

}  // namespace ovrim::connection
