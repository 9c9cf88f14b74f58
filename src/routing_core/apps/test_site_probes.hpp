#pragma once
// The site check's engine work for tests: answers by host, outcomes by outbound, a clock that
// moves only when the check sleeps, and an optional gate that holds probes until it is opened.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "routing_core/apps/site_check.hpp"

namespace ovrim::routing_core::test {

class FakeSiteProbes final : public SiteProbes {
 public:
  std::map<std::string, std::vector<engine::IpAddress>> answers;
  std::map<std::string, std::string, std::less<>> outcomes;  // by outbound tag
  bool is_ready = false;
  int probes = 0;
  int ready_tests = 0;
  std::vector<engine::IpAddress> probed;
  std::shared_ptr<asio::steady_timer> gate;  // probes wait on it while it is set
  Time clock{std::chrono::hours(1)};

  Time now() const override { return clock; }
  asio::awaitable<void> sleep_until(Time until) override {
    if (until > clock) clock = until;
    co_return;
  }
  asio::awaitable<std::vector<engine::IpAddress>> resolve(const std::string& host, Time) override {
    const auto it = answers.find(host);
    co_return it == answers.end() ? std::vector<engine::IpAddress>{} : it->second;
  }
  bool ready(const std::string&, const std::vector<engine::IpAddress>&) override {
    ++ready_tests;
    return is_ready;
  }
  asio::awaitable<std::string> probe(Time, const SiteUrl&, const engine::IpAddress& address,
                                     std::string_view tag) override {
    ++probes;
    probed.push_back(address);
    if (gate) {
      std::error_code ignored;
      co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    const auto it = outcomes.find(tag);
    co_return it == outcomes.end() ? std::string("failed") : it->second;
  }
};

}  // namespace ovrim::routing_core::test
