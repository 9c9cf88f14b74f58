#pragma once
// Shared pieces of the site tests: a private folder holding a site rule file, a DNS transport
// answering from a table (and holding chosen names until the test lets them through), and a
// bounded wait for something another thread does.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/ip_text.hpp"
#include "engine/dns/message.hpp"
#include "engine/dns/transport.hpp"
#include "routing_core/sites/site_timers.hpp"

namespace ovrim::routing_core::test {

namespace dns = engine::dns;

class SiteFolder {
 public:
  SiteFolder() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / std::string("ovrim-sites-")
                                                        .append(std::to_string(rd()))
                                                        .append("-")
                                                        .append(std::to_string(rd()));
    std::filesystem::create_directories(dir_);
  }
  ~SiteFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path() const { return (dir_ / "sites.json").string(); }
  void write(const std::string& text) const {
    std::ofstream out(path(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  // A rule file with one rule of these names.
  void write_rules(const std::vector<std::string>& domains,
                   const std::vector<std::string>& suffixes = {}) const {
    write(rules_text(domains, suffixes));
  }
  static std::string rules_text(const std::vector<std::string>& domains,
                                const std::vector<std::string>& suffixes = {}) {
    auto list = [](const std::vector<std::string>& names) {
      std::string out = "[";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ",";
        out += "\"" + names[i] + "\"";
      }
      return out + "]";
    };
    return R"({"rules":[{"domain":)" + list(domains) + R"(,"domain_suffix":)" + list(suffixes) +
           R"(}],"version":3})";
  }

 private:
  std::filesystem::path dir_;
};

// What the table says about one name.
struct FakeName {
  std::vector<std::string> a;     // A answers
  std::vector<std::string> aaaa;  // AAAA answers
  std::uint8_t rcode = dns::kRcodeNoError;
  bool hold = false;  // answers only once released
};

// A "vpn-dns" transport answering from a table; unknown names get an empty answer.
class FakeTransport final : public dns::Transport {
 public:
  FakeTransport(asio::io_context& io, SiteTimers& timers) : io_(io), timers_(timers) {}
  const std::string& tag() const override { return tag_; }
  const std::string& type() const override { return type_; }

  void set(const std::string& name, FakeName entry) {
    std::lock_guard lock(mutex_);
    table_[name] = std::move(entry);
  }
  // Lets the held queries of `name` be answered.
  void release(const std::string& name) {
    std::vector<std::shared_ptr<SiteAlarm>> gates;
    {
      std::lock_guard lock(mutex_);
      table_[name].hold = false;
      gates = gates_;
    }
    for (const auto& g : gates) g->poke();
  }
  // Questions asked so far, as "A name" or "AAAA name" (without the final dot).
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t asked_count() const {
    std::lock_guard lock(mutex_);
    return asked_.size();
  }
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  asio::awaitable<engine::Outcome<dns::Message>> exchange(const dns::Message& query) override {
    const auto& q = query.questions.at(0);
    const std::string name = dns::canonical_name(q.name);
    auto gate = timers_.alarm();
    {
      std::lock_guard lock(mutex_);
      asked_.push_back((q.type == dns::kTypeA ? "A " : "AAAA ") + name);
      gates_.push_back(gate);
      ++waiting_;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!table_[name].hold) break;
      }
      co_await gate->wait_until(timers_.now() + std::chrono::hours(1));
    }
    std::lock_guard lock(mutex_);
    --waiting_;
    std::erase(gates_, gate);
    const FakeName& entry = table_[name];
    dns::Message r = dns::make_response(query, entry.rcode);
    r.response = true;
    for (const auto& text : q.type == dns::kTypeA ? entry.a : entry.aaaa) {
      const auto a = *common::parse_ip(text);
      const auto octets = a.octets();
      r.answers.push_back({q.name, q.type, dns::kClassIn, 60, {octets.begin(), octets.end()}});
    }
    co_return r;
  }

 private:
  asio::io_context& io_;
  SiteTimers& timers_;
  std::string tag_ = "vpn-dns";
  std::string type_ = "udp";
  mutable std::mutex mutex_;
  std::map<std::string, FakeName> table_;
  std::vector<std::string> asked_;
  std::vector<std::shared_ptr<SiteAlarm>> gates_;
  std::size_t waiting_ = 0;
};

// Waits (really, but bounded) until `done` holds; what is waited for is done by another thread.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace ovrim::routing_core::test
