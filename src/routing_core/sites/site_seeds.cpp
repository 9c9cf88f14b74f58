/*
 * Turns the site rule file into a sorted list of distinct names, or refuses it whole. The text is
 * read under a size limit and parsed, then each rule's two lists are checked in turn; the first
 * bad shape or name returns an error, so a caller never receives part of a file.
 */
#include "routing_core/sites/site_seeds.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/ip_text.hpp"
#include "common/json.hpp"
#include "common/publicsuffix/public_suffix.hpp"

namespace ovrim::routing_core {
namespace {

namespace json = common::json;
using engine::Error;
using engine::Outcome;
using engine::Status;

Outcome<std::string> read_site_file(const std::string& path) {
  const std::filesystem::path p(path);
  std::ifstream in(p, std::ios::binary);
  if (!in) return Error::message("site file cannot be opened");
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return Error::from(ec, "site file size");
  if (size > kSiteFileMaxBytes) return Error::message("site file too large");
  // Read at most one byte past the limit, so a file that grew since its size was read is still
  // refused instead of being read whole.
  std::string text(static_cast<std::size_t>(kSiteFileMaxBytes) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case, so only
  // bad() counts as an error. gcount() then gives the real length.
  if (in.bad()) return Error::message("site file cannot be read");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kSiteFileMaxBytes) return Error::message("site file too large");
  return text;
}

bool acceptable_name(std::string_view name) {
  // The empty check comes first because back() on an empty view is undefined.
  if (name.empty() || name.back() == '.') return false;
  // Capitals are refused, not folded, so kept names can be compared byte by byte.
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return false;
  }
  if (!publicsuffix::registrable_domain(name)) return false;
  return !common::parse_ip(name);
}

// The texts of a rule's list member; a missing member is an empty list.
Status read_names(const json::Value& rule, std::string_view key,
                  std::vector<std::string_view>& names) {
  // The caller reuses its vectors from rule to rule; without this, a rule lacking the list would
  // inherit the names of the one before.
  names.clear();
  const json::Value* list = rule.find(key);
  if (!list) return {};
  if (!list->is_array()) return Error::message("site rule list is not a list");
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) return Error::message("site name is not a text");
    // These are views into the parsed document, so they must not outlive it; the caller copies the
    // names it keeps.
    names.push_back(item.as_string());
  }
  return {};
}

}  // namespace

Outcome<std::vector<std::string>> site_seeds(const std::string& path) {
  auto text = read_site_file(path);
  if (!text) return std::move(text).error();
  auto doc = json::parse(*text);
  if (!doc) return Error::message("site file is not JSON");
  if (!doc->is_object()) return Error::message("site file is not an object");
  std::set<std::string> kept;
  if (const json::Value* rules = doc->find("rules")) {
    if (!rules->is_array()) return Error::message("site rules are not a list");
    std::vector<std::string_view> domains;
    std::vector<std::string_view> suffixes;
    for (const auto& rule : rules->as_array()) {
      if (!rule.is_object()) return Error::message("site rule is not an object");
      if (auto st = read_names(rule, "domain", domains); !st) return std::move(st).error();
      if (auto st = read_names(rule, "domain_suffix", suffixes); !st) {
        return std::move(st).error();
      }
      for (const auto* list : {&domains, &suffixes}) {
        for (const auto name : *list) {
          if (!acceptable_name(name)) return Error::message("site name refused");
          kept.emplace(name);
        }
      }
      for (const auto name : suffixes) kept.insert(std::string("www.").append(name));
    }
  }
  // Counted after merging: 96 distinct suffixes give 192 names and pass, while 97 give 194 and are
  // refused.
  if (kept.size() > kMaxSiteNames) return Error::message("too many site names");
  return std::vector<std::string>(kept.begin(), kept.end());
}

}  // namespace ovrim::routing_core
