#include "diagnostics/proxy_sanitiser.hpp"

#include <gtest/gtest.h>

#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics::proxy_sanitiser_test {
namespace {

TEST(ProxySanitiserTest, ValueTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"http://user:secret@Proxy.Example:8080/path?q=1#frag", "http://proxy.example:8080"},
      {" https://proxy.example:443/pac ", "https://proxy.example"},
      {"http://proxy.example:80", "http://proxy.example"},
      {"HTTP://proxy.example:0080", "http://proxy.example"},
      {"socks5://u:p@10.0.0.1:1080", "socks5://10.0.0.1:1080"},
      {"socks://[fe80::1]:1080/x", "socks://[fe80::1]:1080"},
      {"socks:opaque-path", "socks://"},
      {"https://proxy.example:99999", "[redacted]"},
      {"http=proxy:80;https=proxy:443", "[redacted]"},
      {"proxy.corp:3128", "proxy.corp:3128"},
      {"[fe80::1]:3128", "[fe80::1]:3128"},
      {"ftp://user:pw@host/file", "[redacted]"},
      {"file://C:/Users/me/proxy.pac", "[redacted]"},
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(256, 'a'), "[redacted]"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitise_proxy_value(c.in), c.out) << c.in;
}

TEST(ProxySanitiserTest, DataKeysOnly) {
  auto data = *common::json::parse(
      R"({"ProxyEnable":1,"ProxyServer":"http://u:p@h:81/x","AutoConfigURL":"https://h/p.pac?t=1","Other":"http://u:p@h"})");
  sanitise_proxy_data(data);
  EXPECT_EQ(compact_json(data),
            R"({"AutoConfigURL":"https://h","Other":"http://u:p@h","ProxyEnable":1,)"
            R"("ProxyServer":"http://h:81"})");
}

}  // namespace
}  // namespace ovrim::diagnostics::proxy_sanitiser_test
