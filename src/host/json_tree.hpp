#pragma once
// Helpers over parsed JSON documents of the host's files, which are read with every repeated key
// kept (the reader of each file decides what a repeat means).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace ovrim::host {

// Objects and arrays nested this deep are read; one level more is refused.
inline constexpr int kMaxFileJsonDepth = 128;

// The room reserved up front for a host file's JSON form.
inline constexpr std::size_t kInitialJsonBufferBytes = 128;

// Parses a host file's text, keeping repeated keys.
common::Result<common::json::Value> parse_file_json(std::string_view text);

// The last member of an object with this key (the one that wins when a key repeats), or nullptr.
const common::json::Value* last_member(const common::json::Value& object, std::string_view key);

// How many members of an object carry this key.
std::size_t member_count(const common::json::Value& object, std::string_view key);

// The "invalid JSON" error with the reason a value of a host file was refused.
common::Error json_refusal(std::string detail);

// Reads a non-negative integer into `out`; anything else is refused.
common::Status read_json_count(const common::json::Value& v, std::uint64_t& out);

// Zeroes every string and key of the document over its whole capacity, the bytes kept inside
// short string objects included, and empties them.
void wipe_strings(common::json::Value& value);

// A parsed document whose strings are wiped when it goes out of scope. Taking it over also wipes
// what a short string leaves behind in the object it was moved from.
class WipedDocument {
 public:
  explicit WipedDocument(common::json::Value&& value) : value_(std::move(value)) {
    wipe_strings(value);
  }
  WipedDocument(const WipedDocument&) = delete;
  WipedDocument& operator=(const WipedDocument&) = delete;
  ~WipedDocument() { wipe_strings(value_); }
  const common::json::Value& get() const { return value_; }

 private:
  common::json::Value value_;
};

}  // namespace ovrim::host
