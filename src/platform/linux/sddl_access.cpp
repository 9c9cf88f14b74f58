/*
 * Turns the text of an access list into entries and decides from them whether an account gets the
 * match right. parse_sddl_access cuts the text at closing parentheses, read_entry splits one entry
 * into six fields, and read_rights and read_sid decode the two that carry values. One bad part
 * discards the whole list, so a caller never gets a partial one.
 */
#include "platform/linux/sddl_access.hpp"

#include <array>
#include <utility>

#include "common/hex.hpp"

namespace ovrim::platform::linux_impl {
namespace {

constexpr std::string_view kEveryone = "S-1-1-0";

// The two-letter rights a filter's descriptor uses, as the access mask bits they name.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 5> kRights{{
    {"CC", 0x00000001},
    {"DC", 0x00000002},
    {"LC", 0x00000004},
    {"RP", 0x00000010},
    {"WP", 0x00000020},
}};

std::optional<std::uint32_t> read_rights(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // One to eight digits after the prefix, so the mask cannot overflow 32 bits: "0x21" gives 2 *
    // 16 + 1 = 33.
    if (text.size() < 3 || text.size() > 10) return std::nullopt;
    std::uint32_t mask = 0;
    for (char c : text.substr(2)) {
      int digit = common::hex_digit_value(c);
      if (digit < 0) return std::nullopt;
      mask = mask * 16 + static_cast<std::uint32_t>(digit);
    }
    return mask;
  }
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bool known = false;
    for (const auto& [word, bits] : kRights) {
      if (text.substr(i, 2) == word) {
        // Words add up in any order and repeats change nothing: "CCRP" gives 0x1 | 0x10 = 0x11.
        mask |= bits;
        known = true;
      }
    }
    if (!known) return std::nullopt;
  }
  return mask;
}

std::optional<std::string> read_sid(std::string_view text) {
  if (text == "SY") return std::string("S-1-5-18");
  if (text == "BA") return std::string("S-1-5-32-544");
  if (text == "WD") return std::string(kEveryone);
  if (!text.starts_with("S-1-") || text.size() > 184) return std::nullopt;
  for (char c : text.substr(4)) {
    if ((c < '0' || c > '9') && c != '-') return std::nullopt;
  }
  return std::string(text);
}

// One entry's text between its parentheses: type;flags;rights;object;inherited object;account.
std::optional<SddlEntry> read_entry(std::string_view text) {
  std::array<std::string_view, 6> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::size_t end = text.find(';');
    // The first five fields must end in a semicolon and the sixth must not, so five or seven
    // fields both fail.
    if ((end == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if ((fields[0] != "A" && fields[0] != "D") || !fields[1].empty() || !fields[3].empty() ||
      !fields[4].empty()) {
    return std::nullopt;
  }
  auto rights = read_rights(fields[2]);
  auto sid = read_sid(fields[5]);
  if (!rights || !sid) return std::nullopt;
  return SddlEntry{fields[0] == "A", *rights, std::move(*sid)};
}

}  // namespace

std::optional<std::vector<SddlEntry>> parse_sddl_access(std::string_view sddl) {
  if (!sddl.starts_with("D:")) return std::nullopt;
  sddl.remove_prefix(2);
  std::vector<SddlEntry> entries;
  while (!sddl.empty()) {
    std::size_t close = sddl.find(')');
    if (sddl.front() != '(' || close == std::string_view::npos) return std::nullopt;
    // The front is '(', so close is at least 1 and close - 1 cannot wrap. For "(A;;CC;;;SY)" close
    // is 11 and the ten characters between the parentheses go on.
    auto entry = read_entry(sddl.substr(1, close - 1));
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
    sddl.remove_prefix(close + 1);
  }
  if (entries.empty()) return std::nullopt;
  return entries;
}

bool sddl_grants_match(const std::vector<SddlEntry>& entries, std::string_view sid) {
  for (const auto& entry : entries) {
    // An entry without this right decides nothing, even a deny entry for the same account.
    if ((entry.rights & kMatchFilterRight) == 0) continue;
    if (entry.sid == sid || entry.sid == kEveryone) return entry.allow;
  }
  return false;
}

}  // namespace ovrim::platform::linux_impl
