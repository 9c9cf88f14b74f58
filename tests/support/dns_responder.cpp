/*
 * Answers DNS questions over real sockets from one background thread, using a table that the test
 * fills in. Opening the sockets starts the thread, which polls them together with a pipe that the
 * destructor writes to when it is time to stop. UDP and TCP queries both end in the same function,
 * which counts the question and builds the reply bytes. The table and the counters are shared
 * between the test's thread and the server's, so a mutex guards them, while pausing uses an atomic
 * flag.
 */
#include "tests/support/dns_responder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace ovrim::testing {

namespace {

// Returns -1 on any failure, with nothing left open. A colon in the address selects IPv6.
int open_socket(const std::string& address, int type) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(53);
    if (::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(53);
    if (::inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = ::socket(ss.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads the question name at `at` (no compression in queries) as lower-case text without the
// final dot; false when it runs past the end.
bool read_name(const std::vector<std::uint8_t>& m, std::size_t& at, std::string& name) {
  for (;;) {
    if (at >= m.size()) return false;
    const std::size_t len = m[at++];
    if (len == 0) return true;
    if (len > 63 || at + len > m.size()) return false;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < len; ++i) {
      name.push_back(static_cast<char>(std::tolower(m[at + i])));
    }
    at += len;
  }
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The 2000 ms limit applies to each wait, not to the whole read. It keeps a silent client from
// holding up the only server thread for good.
bool read_full(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

// A socket stays in the network namespace it was created in, so the scope is needed just while
// opening. If entering fails, no thread starts and ok() stays false.
DnsResponder::DnsResponder(const NetNamespace& ns, const std::vector<std::string>& addresses) {
  NamespaceScope inside(ns);
  if (inside.ok()) open_all(addresses);
}

DnsResponder::DnsResponder(const std::vector<std::string>& addresses) { open_all(addresses); }

void DnsResponder::open_all(const std::vector<std::string>& addresses) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  ok_ = true;
  for (const auto& a : addresses) {
    const int u = open_socket(a, SOCK_DGRAM);
    const int t = open_socket(a, SOCK_STREAM);
    if (u >= 0) udp_.push_back(u);
    if (t >= 0) tcp_.push_back(t);
    // One failed socket makes ok() false, but the others are still served.
    ok_ = ok_ && u >= 0 && t >= 0;
  }
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  if (wake_[1] >= 0) {
    const char stop = 1;
    (void)::write(wake_[1], &stop, 1);
  }
  // The thread must be gone before its sockets are closed, or it could poll descriptors that no
  // longer belong to it.
  if (thread_.joinable()) thread_.join();
  for (const int fd : udp_) ::close(fd);
  for (const int fd : tcp_) ::close(fd);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// Replaces any earlier script for the same name and type. Addresses that don't parse are skipped.
void DnsResponder::script(const std::string& name, std::uint16_t type,
                          const std::vector<std::string>& addresses) {
  std::vector<std::vector<std::uint8_t>> data;
  for (const auto& a : addresses) {
    std::uint8_t bytes[16];
    const bool v6 = a.find(':') != std::string::npos;
    if (::inet_pton(v6 ? AF_INET6 : AF_INET, a.c_str(), bytes) != 1) continue;
    data.emplace_back(bytes, bytes + (v6 ? 16 : 4));
  }
  std::lock_guard lock(mutex_);
  script_[{name, type}] = std::move(data);
}

int DnsResponder::seen(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = seen_.find(key);
  return it == seen_.end() ? 0 : it->second;
}

std::vector<std::uint8_t> DnsResponder::answer(const std::vector<std::uint8_t>& q,
                                               const char* protocol) {
  // Turns away anything shorter than the 12-byte header, responses (top bit of byte 2) and
  // messages without exactly one question.
  if (q.size() < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return {};
  std::size_t at = 12;
  std::string name;
  if (!read_name(q, at, name) || at + 4 > q.size()) return {};
  const std::uint16_t type = static_cast<std::uint16_t>((q[at] << 8) | q[at + 1]);
  const std::size_t question_end = at + 4;
  std::vector<std::vector<std::uint8_t>> records;
  {
    std::lock_guard lock(mutex_);
    ++seen_[std::string(protocol) + " " + name];
    // The records are copied so that the reply can be built without the lock while a test scripts
    // something new.
    if (const auto it = script_.find({name, type}); it != script_.end()) records = it->second;
  }
  const bool invalid =
      name == "invalid" || (name.size() > 8 && name.compare(name.size() - 8, 8, ".invalid") == 0);
  // The copy ends after the question, so extra records such as EDNS options are dropped; the
  // record counts are cleared below to match.
  std::vector<std::uint8_t> r(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(question_end));
  r[2] = static_cast<std::uint8_t>(0x80 | (q[2] & 0x79));  // response, opcode and RD kept
  r[3] = static_cast<std::uint8_t>(0x80 | (invalid ? 3 : 0));
  std::memset(&r[6], 0, 6);
  r[7] = static_cast<std::uint8_t>(invalid ? 0 : records.size());
  if (invalid) return r;
  for (const auto& data : records) {
    // A compression pointer to offset 12, where the question's name starts right after the header.
    put16(r, 0xC00C);
    put16(r, type);
    put16(r, 1);
    r.insert(r.end(), {0, 0, 0, 60});
    put16(r, static_cast<std::uint16_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
  }
  return r;
}

void DnsResponder::serve_tcp(int listener) {
  const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return;
  std::uint8_t len[2];
  if (read_full(c, len, 2)) {
    // TCP puts a two-byte length before each message: 1 and 44 mean 256 + 44 = 300 bytes.
    std::vector<std::uint8_t> q((std::size_t{len[0]} << 8) | len[1]);
    if (read_full(c, q.data(), q.size()) && !paused_) {
      const auto r = answer(q, "tcp");
      if (!r.empty()) {
        std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(r.size() >> 8),
                                         static_cast<std::uint8_t>(r.size())};
        framed.insert(framed.end(), r.begin(), r.end());
        (void)::write(c, framed.data(), framed.size());
      }
    }
  }
  ::close(c);
}

void DnsResponder::serve() {
  std::vector<pollfd> fds;
  fds.push_back({wake_[0], POLLIN, 0});
  for (const int fd : udp_) fds.push_back({fd, POLLIN, 0});
  for (const int fd : tcp_) fds.push_back({fd, POLLIN, 0});
  std::vector<std::uint8_t> buf(65535);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // The order of fds tells the kinds apart: with two UDP sockets, index 0 is the pipe, 1 and 2
      // are UDP, and the rest are TCP listeners.
      if (i <= udp_.size()) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0 || paused_) continue;
        const auto r = answer({buf.begin(), buf.begin() + n}, "udp");
        if (!r.empty()) {
          ::sendto(fds[i].fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      } else {
        serve_tcp(fds[i].fd);
      }
    }
  }
}

}  // namespace ovrim::testing
