/*
 * Drives the name check and the list check from tables in which a row holds an input and the
 * expected verdict. Helpers build the inputs that sit on a limit: names of an exact length and
 * lists of an exact count. Both tables pair the largest accepted value with the smallest refused
 * one, so a limit that moves by one shows up.
 */
#include "connection/rules/site_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrim::connection {
namespace {

// A valid name of exactly `size` bytes under "example.com": labels of 63 "a" and one shorter one.
std::string name_of_size(std::size_t size) {
  // For 253 the name grows from 11 bytes to 75, 139 and 203 by labels of 63 plus a dot; then room
  // is 253 - 203 - 1 = 49, and 49 + 1 + 203 = 253. A size that leaves a gap of one byte, such as
  // 12 or 76, makes room 0 and puts an empty label in front, so the result is not a valid name.
  std::string name = "example.com";
  while (name.size() < size) {
    const std::size_t room = size - name.size() - 1;  // one byte for the dot
    name = std::string(std::min<std::size_t>(room, kMaxSiteLabelBytes), 'a') + "." + name;
  }
  return name;
}

TEST(SiteNames, NameTable) {
  const std::string label63(63, 'b');
  const std::string label64(64, 'b');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"example.com", true},
      {"www.shop.example.com", true},
      {"example.co.uk", true},
      {"xn--exmple-cua.com", true},
      {"a-b.example.com", true},
      {"com", false},           // a bare public suffix
      {"co.uk", false},         // a two-label public suffix
      {"blogspot.com", false},  // a suffix of the list's private section
      {"me.blogspot.com", true},
      {"example.invalidtld", false},  // a top-level domain the list does not know
      {"Example.com", false},
      {"example..com", false},
      {".example.com", false},
      {"example.com.", false},
      {"", false},
      {"-example.com", false},
      {"example-.com", false},
      {"exa_mple.com", false},
      {"ex ample.com", false},
      {"ex\xc3\xa4mple.com", false},
      {"1.2.3.4", false},
      {"2001:db8::1", false},
      {"::1", false},
      {label63 + ".example.com", true},
      {label64 + ".example.com", false},
      {name_of_size(253), true},
      {name_of_size(254), false},
  };
  // The trace names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_site_domain(c.text), c.valid);
  }
  // Checks the helper itself: the two length rows prove the limit only if their names have exactly
  // these sizes.
  EXPECT_EQ(name_of_size(253).size(), 253u);
  EXPECT_EQ(name_of_size(254).size(), 254u);
}

using List = std::vector<std::string>;

// Gives distinct names: a count of 2 with ".com" yields "s0.com" and "s1.com". They are valid in
// themselves, so the rows with 65 entries fail because of the count and not because of a name.
List numbered(std::size_t count, const std::string& tail) {
  List out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "s";
    out.push_back(name.append(std::to_string(i)).append(tail));
  }
  return out;
}

TEST(SiteNames, ListTable) {
  const struct {
    const char* what;
    List sites;
    List hosts;
    bool valid;
  } cases[] = {
      {"nothing", {}, {}, true},
      {"one site", {"example.com"}, {}, true},
      {"site under a two-label suffix", {"example.co.uk"}, {}, true},
      {"site under a private suffix", {"me.blogspot.com"}, {}, true},
      {"subdomain given as site", {"www.example.com"}, {}, false},
      {"bare suffix as site", {"co.uk"}, {}, false},
      {"private suffix as site", {"blogspot.com"}, {}, false},
      {"invalid site", {"Example.com"}, {}, false},
      {"host under its site", {"example.com"}, {"www.example.com"}, true},
      {"host equal to its site", {"example.com"}, {"example.com"}, true},
      {"hosts under different sites",
       {"example.com", "example.org"},
       {"a.example.org", "b.c.example.com"},
       true},
      {"host outside every site", {"example.com"}, {"www.example.org"}, false},
      {"host ending in the site without a dot", {"example.com"}, {"badexample.com"}, false},
      {"hosts without sites", {}, {"www.example.com"}, false},
      {"invalid host", {"example.com"}, {"WWW.example.com"}, false},
      {"64 sites", numbered(64, ".com"), {}, true},
      {"65 sites", numbered(65, ".com"), {}, false},
      {"64 hosts", {"example.com"}, numbered(64, ".example.com"), true},
      {"65 hosts", {"example.com"}, numbered(65, ".example.com"), false},
  };
  // `what` serves only as the trace text; the verdict depends on the two lists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validate_site_lists(c.sites, c.hosts), c.valid);
  }
}

}  // namespace
}  // namespace ovrim::connection
