/*
 * Checks the sniffers against captured TLS records and hand-written HTTP requests. Besides the
 * names, the cases pin the status, since "need more" and "not this" tell a caller different
 * things: wait for further bytes, or give up on the protocol.
 */
#include "engine/core/sniff.hpp"

#include <gtest/gtest.h>

#include "engine/core/test_samples.hpp"

namespace ovrim::engine {
namespace sniff_test {
namespace {

using Status = SniffResult::Status;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Sniff, ServerNameOfARealClientHello) {
  const auto hello = test::from_hex(test::kClientHelloWwwExample);
  const auto r = sniff_tls(hello);
  EXPECT_EQ(r.status, Status::kFound);
  EXPECT_EQ(r.protocol, "tls");
  EXPECT_EQ(r.domain, "www.example.com");
  EXPECT_EQ(sniff_tls(test::from_hex(test::kClientHelloOtherOrg)).domain, "other.org");
  // Cut anywhere inside the record, it asks for more.
  for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{60}, hello.size() - 1}) {
    // The cuts leave the first byte alone, exactly the five-byte record header, part of the
    // message, and all but the last byte.
    EXPECT_EQ(sniff_tls(std::span(hello.data(), cut)).status, Status::kNeedMore) << cut;
  }
  EXPECT_EQ(sniff_tls(bytes("GET / HTTP/1.1\r\n\r\n")).status, Status::kNotThis);
}

TEST(Sniff, HostOfAnHttpRequest) {
  // In turn: a name to be lowered, a lower-case header with no space and a port to drop, a
  // bracketed address that yields no name, and a request without headers.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\nAccept: */*\r\n\r\n", "example.com"},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhost:example.com:8080\r\n\r\n", "example.com"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", ""},
      {"GET / HTTP/1.0\r\n\r\n", ""},
  };
  for (const auto& [request, host] : cases) {
    const auto r = sniff_http(bytes(request));
    EXPECT_EQ(r.status, Status::kFound) << request;
    EXPECT_EQ(r.protocol, "http");
    EXPECT_EQ(r.domain, host) << request;
  }
  EXPECT_EQ(sniff_http(bytes("GET / HTTP/1.1\r\nHost: a")).status, Status::kNeedMore);
  EXPECT_EQ(sniff_http(bytes("GE")).status, Status::kNeedMore);
  EXPECT_EQ(sniff_http(bytes("SSH-2.0-x\r\n")).status, Status::kNotThis);
}

TEST(Sniff, TheNamedSniffersInTheirOrder) {
  const auto hello = test::from_hex(test::kClientHelloWwwExample);
  // http refuses the first byte of the record, and that refusal must not keep tls, named second,
  // from being tried.
  EXPECT_EQ(sniff_with({"http", "tls"}, hello).protocol, "tls");
  EXPECT_EQ(sniff_with({"http"}, hello).status, Status::kNotThis);
  EXPECT_EQ(sniff_with({"quic"}, hello).status, Status::kNotThis);
}

}  // namespace
}  // namespace sniff_test
}  // namespace ovrim::engine
