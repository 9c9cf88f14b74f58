#pragma once
// A small DNS server for tests, serving UDP and TCP on port 53 of the given addresses inside a
// namespace: NXDOMAIN for every name under "invalid", scripted answers for scripted names, an
// empty NOERROR answer for the rest. It counts the questions it was asked, and can be paused (it
// then reads and drops every query, as a server that is gone would leave it unanswered).

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"

namespace ovrim::testing {

class DnsResponder {
 public:
  // Listens on port 53 of each address ("1.1.1.1", "2606:4700:4700::1111") in `ns`.
  DnsResponder(const NetNamespace& ns, const std::vector<std::string>& addresses);
  // Listens in the calling thread's own namespace (a program run with "ip netns exec").
  explicit DnsResponder(const std::vector<std::string>& addresses);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  // True when every socket was opened.
  bool ok() const { return ok_; }

  // Answers questions for `name` (lower case, no final dot) of `type` with these addresses.
  void script(const std::string& name, std::uint16_t type,
              const std::vector<std::string>& addresses);
  // Stops answering (queries are read and dropped) or answers again.
  void pause(bool paused) { paused_ = paused; }
  // Questions seen as "udp <name>" or "tcp <name>" (lower case, no final dot).
  int seen(const std::string& key) const;

  // The answer the responder gives to a query in wire form (empty for what is not a query).
  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query, const char* protocol);

 private:
  void open_all(const std::vector<std::string>& addresses);
  void serve();
  void serve_tcp(int listener);

  std::vector<int> udp_;
  std::vector<int> tcp_;
  int wake_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> paused_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> seen_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<std::vector<std::uint8_t>>> script_;
  std::thread thread_;
};

}  // namespace ovrim::testing
