#pragma once
// A small netlink client: one socket to the kernel, requests acknowledged one by one, multipart
// dumps read to their end, and the attribute encoding both ways. It knows no message family; the
// callers (links, addresses, routes, rules) build their own fixed headers and attributes.
//
// Every failure is an errno value (0 for success), so callers can tag it with what they were doing.

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovrim::platform::netlink {

// One attribute as read from a message: its type (flags stripped) and its payload.
struct Attribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> data;

  std::optional<std::uint8_t> u8() const;
  std::optional<std::uint16_t> u16() const;
  std::optional<std::uint32_t> u32() const;
  // A zero-terminated string attribute without its terminator (bytes up to the first zero).
  std::string_view string() const;
};

// Walks the attributes packed in `bytes`; a malformed tail (a length below the header, or past the
// end) ends the walk.
class Attributes {
 public:
  explicit Attributes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Calls `visit` for every well-formed attribute in order.
  void for_each(const std::function<void(const Attribute&)>& visit) const;
  // The first attribute of this type, if any.
  std::optional<Attribute> find(std::uint16_t type) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

// One message received from the kernel: its header and the bytes after it.
struct Message {
  const nlmsghdr* header = nullptr;
  std::span<const std::uint8_t> payload;

  // The family header at the start of the payload (ifinfomsg, ifaddrmsg, rtmsg, ...) when the
  // payload holds one.
  template <class Fixed>
  std::optional<Fixed> fixed() const {
    if (payload.size() < sizeof(Fixed)) return std::nullopt;
    Fixed out;
    std::memcpy(&out, payload.data(), sizeof(Fixed));
    return out;
  }
  // The attributes after a family header of `fixed_size` bytes (aligned as netlink aligns).
  Attributes attributes(std::size_t fixed_size) const;
};

// Builds one request: the netlink header, the family header, then attributes (nested ones too).
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags);

  template <class Fixed>
  Request& fixed(const Fixed& value) {
    append(&value, sizeof(Fixed));
    return *this;
  }
  Request& attr(std::uint16_t type, const void* data, std::size_t size);
  Request& attr_u8(std::uint16_t type, std::uint8_t value) { return attr(type, &value, 1); }
  Request& attr_u32(std::uint16_t type, std::uint32_t value) { return attr(type, &value, 4); }
  // A string attribute with its terminating zero, as the kernel expects for names.
  Request& attr_string(std::uint16_t type, std::string_view value);

  // Opens a nested attribute; close it with end_nested and the returned offset.
  std::size_t begin_nested(std::uint16_t type);
  void end_nested(std::size_t offset);

  std::uint16_t type() const;
  // The finished bytes with the given sequence number and any further header flags.
  std::span<const std::uint8_t> finish(std::uint32_t sequence, std::uint16_t extra_flags = 0);

 private:
  void append(const void* data, std::size_t size);
  void pad();
  std::vector<std::uint8_t> bytes_;
};

// A socket for one netlink protocol, bound to the network namespace of the thread that opened it.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Opens and binds a socket; replies that take longer than `timeout_ms` fail with ETIMEDOUT.
  static int open(Socket& out, int protocol = NETLINK_ROUTE, int timeout_ms = 5000);
  bool is_open() const { return fd_ >= 0; }

  // Sends the request with an acknowledgement asked for and waits for it: 0, or the kernel's errno.
  int request(Request& request);
  // Sends a dump request and calls `visit` for every message of the answer until its end: 0, or
  // the errno of the socket or of the kernel's answer. A dump the kernel had to restart because
  // the table changed meanwhile fails with EINTR (the caller may ask again).
  int dump(Request& request, const std::function<void(const Message&)>& visit);

 private:
  int send(Request& request, std::uint32_t sequence, std::uint16_t extra_flags);
  // Reads one datagram from the kernel into buffer_; 0 or an errno.
  int receive(std::size_t& size);
  int fd_ = -1;
  std::uint32_t sequence_ = 0;
  std::uint32_t port_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace ovrim::platform::netlink
