#pragma once
// DNS messages (RFC 1035): reading from and writing to their wire form.
//
// Names are held as text, fully qualified with the final dot ("example.com."; the root is "."),
// with "\." and "\\" for a dot or backslash inside a label and "\DDD" for other bytes outside the
// printable range. Record data holding names (CNAME, NS, PTR, MX, SOA) is kept with those names
// uncompressed; writing compresses every name, in records and in their data, against the names
// written before it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"

namespace ovrim::engine::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint16_t kClassIn = 1;

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeFormErr = 1;
inline constexpr std::uint8_t kRcodeServFail = 2;
inline constexpr std::uint8_t kRcodeNxDomain = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::size_t kMaxMessageBytes = 65535;

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> data;  // names inside are uncompressed

  // The address of an A or AAAA record with data of the right size.
  std::optional<IpAddress> address() const;
  // The name a CNAME, NS or PTR record points to.
  std::optional<std::string> target() const;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool authentic_data = false;
  bool checking_disabled = false;
  std::uint8_t rcode = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;
};

// Reads one whole message; bytes after it, a count that runs past the end, a name longer than 255
// bytes or a compression pointer that does not point backwards are refused.
Outcome<Message> parse(std::span<const std::uint8_t> wire);
Outcome<std::vector<std::uint8_t>> build(const Message& message);

// A query with one question and a fresh random id.
Message make_query(std::string name, std::uint16_t type, bool recursion_desired = true);
// A response to `query` with its id, opcode, recursion flag and questions, and `rcode`.
Message make_response(const Message& query, std::uint8_t rcode);

// Name text to wire labels (uncompressed) and back.
Outcome<std::vector<std::uint8_t>> name_to_wire(std::string_view text);
std::string wire_to_name(std::span<const std::uint8_t> labels);
// Lower case (ASCII only) without the final dot, for comparing names.
std::string canonical_name(std::string_view text);

}  // namespace ovrim::engine::dns
