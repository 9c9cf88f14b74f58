#pragma once
// A raw HTTP/1.1 client for tests of the loopback shell: it sends exactly the bytes a test writes,
// so tests can forge the headers a browser would never send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovrim::shell::testing {

inline constexpr auto kWait = std::chrono::seconds(20);

class Connection {
 public:
  explicit Connection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { ::close(fd_); }
  bool send(std::string_view text) {
    return connected_ &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Reads until `stop` occurs in what was read, the peer closes, or the wait ends.
  std::string read_until(std::string_view stop = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      if (!stop.empty() && got_.find(stop) != std::string::npos) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fd_;
  bool connected_ = false;
  std::string got_;
};

struct Exchange {
  int status = 0;
  std::string head;
  std::string body;
};

inline Exchange round_trip(std::uint16_t port, const std::string& request) {
  Connection c(port);
  if (!c.send(request)) return {};
  const std::string all = c.read_until();
  Exchange e;
  const auto end = all.find("\r\n\r\n");
  e.head = all.substr(0, end);
  e.body = end == std::string::npos ? "" : all.substr(end + 4);
  if (all.size() > 12) e.status = std::stoi(all.substr(9, 3));
  return e;
}

}  // namespace ovrim::shell::testing
