/*
 * Checks the bytes a netlink request is built from, the walk over received attributes, and the
 * socket's exchanges with the running kernel. The first three tests work on memory alone, and the
 * second of them feeds a built request back through the reading side. The next two open a real
 * route socket, and the last uses a socket that was not opened.
 */
#include "platform/netlink/linux/netlink.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace ovrim::platform::netlink {
namespace {

// The bytes after both headers, with the family header's size rounded up to 4: for an 8-byte
// ifaddrmsg the copy starts at 16 + 8 = 24. The input must be at least that long.
std::vector<std::uint8_t> after_header(std::span<const std::uint8_t> bytes, std::size_t fixed) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(NLMSG_HDRLEN + NLMSG_ALIGN(fixed)),
          bytes.end()};
}

TEST(Netlink, RequestBytesAreLaidOutAsTheKernelReadsThem) {
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = 30;
  ifa.ifa_index = 7;
  r.fixed(ifa);
  const std::uint8_t addr[4] = {172, 31, 254, 1};
  r.attr(IFA_LOCAL, addr, 4);
  r.attr_string(IFA_LABEL, "abc");
  const auto bytes = r.finish(42, NLM_F_ACK);

  nlmsghdr h;
  std::memcpy(&h, bytes.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, bytes.size());
  EXPECT_EQ(h.nlmsg_type, RTM_NEWADDR);
  // NLM_F_REQUEST is not passed in by the test, so the request has to add it itself.
  EXPECT_EQ(h.nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
  EXPECT_EQ(h.nlmsg_seq, 42U);
  // Attribute 1: length 8, type IFA_LOCAL, 4 address bytes. Attribute 2: length 8 ("abc\0"), no
  // pad.
  const std::vector<std::uint8_t> expected = {8, 0, IFA_LOCAL, 0, 172, 31,  254, 1,
                                              8, 0, IFA_LABEL, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(after_header(bytes, sizeof(ifaddrmsg)), expected);
}

TEST(Netlink, NestedAttributesRoundTripAndPaddingIsSkipped) {
  Request r(RTM_NEWLINK, 0);
  r.fixed(ifinfomsg{});
  r.attr_string(IFLA_IFNAME, "tun0x");  // 6 bytes: padded to 8
  const auto outer = r.begin_nested(IFLA_LINKINFO);
  r.attr_string(IFLA_INFO_KIND, "dummy");
  // Closed before the MTU is added, so that IFLA_MTU lands beside the nested attribute and the
  // top-level search below can find it.
  r.end_nested(outer);
  r.attr_u32(IFLA_MTU, 1280);
  const auto bytes = r.finish(1);

  Message m;
  m.header = reinterpret_cast<const nlmsghdr*>(bytes.data());
  m.payload = bytes.subspan(NLMSG_HDRLEN);
  const auto attrs = m.attributes(sizeof(ifinfomsg));
  ASSERT_TRUE(attrs.find(IFLA_IFNAME));
  EXPECT_EQ(attrs.find(IFLA_IFNAME)->string(), "tun0x");
  ASSERT_TRUE(attrs.find(IFLA_MTU));
  EXPECT_EQ(attrs.find(IFLA_MTU)->u32(), 1280U);
  const auto info = attrs.find(IFLA_LINKINFO);  // the nested flag is masked off
  ASSERT_TRUE(info);
  const auto kind = Attributes(info->data).find(IFLA_INFO_KIND);
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind->string(), "dummy");
  EXPECT_FALSE(attrs.find(IFLA_ADDRESS));
  // Wrong widths read as absent rather than as garbage.
  EXPECT_FALSE(attrs.find(IFLA_IFNAME)->u32());
}

TEST(Netlink, MalformedAttributesEndTheWalk) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {3, 0, 1, 0},                    // length below the header
      {12, 0, 1, 0, 1, 2, 3, 4},       // length past the end
      {8, 0, 1, 0, 1, 2, 3, 4, 9, 0},  // a good attribute, then a torn header
  };
  for (const auto& bytes : cases) {
    int seen = 0;
    Attributes(bytes).for_each([&](const Attribute& a) {
      EXPECT_EQ(a.type, 1);
      EXPECT_EQ(a.data.size(), 4U);
      ++seen;
    });
    // Only the third case is long enough and starts with length 8, so it alone gives one visit;
    // its last two bytes cannot hold a 4-byte attribute header.
    EXPECT_EQ(seen, bytes.size() >= 8 && bytes[0] == 8 ? 1 : 0);
  }
}

TEST(Netlink, DumpOfLinksFindsLoopback) {
  Socket s;
  ASSERT_EQ(Socket::open(s), 0);
  Request r(RTM_GETLINK, 0);
  r.fixed(ifinfomsg{});
  std::vector<std::string> names;
  const int e = s.dump(r, [&](const Message& m) {
    // A failed ASSERT here leaves only the callback, not the test, and the dump goes on to the
    // next message.
    ASSERT_EQ(m.header->nlmsg_type, RTM_NEWLINK);
    const auto info = m.fixed<ifinfomsg>();
    ASSERT_TRUE(info);
    if (const auto n = m.attributes(sizeof(ifinfomsg)).find(IFLA_IFNAME)) {
      names.emplace_back(n->string());
      if (n->string() == "lo") {
        EXPECT_EQ(info->ifi_index, static_cast<int>(if_nametoindex("lo")));
      }
    }
  });
  ASSERT_EQ(e, 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "lo"), names.end());
  // The socket stays usable for a second exchange on a fresh sequence number.
  Request again(RTM_GETLINK, 0);
  again.fixed(ifinfomsg{});
  EXPECT_EQ(s.dump(again, [](const Message&) {}), 0);
}

TEST(Netlink, RefusedRequestReturnsTheKernelsErrno) {
  Socket s;
  ASSERT_EQ(Socket::open(s), 0);
  Request r(RTM_DELLINK, 0);
  ifinfomsg info{};
  info.ifi_index = 0x7ffffff0;  // no such link
  r.fixed(info);
  // The kernel checks for CAP_NET_ADMIN before it looks for the link, so without that capability
  // the answer is EPERM instead.
  EXPECT_EQ(s.request(r), ENODEV);
}

TEST(Netlink, ClosedSocketRefusesWork) {
  Socket s;
  Request r(RTM_GETLINK, 0);
  r.fixed(ifinfomsg{});
  EXPECT_EQ(s.request(r), EBADF);
  EXPECT_EQ(s.dump(r, [](const Message&) {}), EBADF);
}

}  // namespace
}  // namespace ovrim::platform::netlink
