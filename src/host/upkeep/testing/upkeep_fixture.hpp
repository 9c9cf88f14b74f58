#pragma once
// A host with a scripted service and recording upkeep seams: the service manager's word, the
// proxy settings, the idle time, the update check and the offer verification are the test's.

#include <atomic>
#include <string>

#include "host/core/testing/host_fixture.hpp"
#include "host/upkeep/maintenance.hpp"
#include "host/upkeep/upkeep_hooks.hpp"

namespace ovrim::host::testing {

class UpkeepTest : public HostTest {
 protected:
  UpkeepHooks upkeep_hooks() {
    UpkeepHooks h;
    h.query_service_state = [this] {
      std::lock_guard lock(seam_mutex_);
      ++service_queries_;
      return service_state_;
    };
    h.system_proxy_active = [this] {
      ++proxy_queries_;
      return proxy_active_.load();
    };
    h.idle_seconds = [this]() -> std::optional<std::uint64_t> {
      std::lock_guard lock(seam_mutex_);
      return idle_;
    };
    h.check_for_update = [this](Host&) -> asio::awaitable<void> {
      ++update_checks_;
      if (on_update_check_) on_update_check_();
      co_return;
    };
    h.verify_offer = [this](const pipe::SignedUpdate& offer,
                            std::uint64_t) -> common::Result<std::string> {
      if (offer.signature != "good") return common::make_error("updateInvalid");
      return offered_version_;
    };
    return h;
  }

  // One maintenance round to its end.
  void round() {
    hooks_ = complete_upkeep_hooks(upkeep_hooks());
    run(maintenance_round(host_, hooks_));
  }

  // The state under its lock.
  template <class Read>
  auto with_state(Read read) {
    std::lock_guard lock(host_->state_mutex);
    return read(host_->state);
  }

  std::uint64_t now() const { return common::unix_now(clock_); }

  // The commands the service received, by kind.
  std::size_t sent_count(pipe::CommandVariant kind) const {
    std::size_t n = 0;
    for (auto v : service_->sent()) n += v == kind ? 1 : 0;
    return n;
  }

  static pipe::Reply at_version(pipe::Reply reply, std::string_view version = "0.4.5") {
    reply.version = std::string(version);
    return reply;
  }

  std::mutex seam_mutex_;
  std::string service_state_ = "running";
  std::optional<std::uint64_t> idle_;
  std::string offered_version_ = "0.4.6";
  std::atomic<bool> proxy_active_{false};
  std::atomic<int> service_queries_{0};
  std::atomic<int> proxy_queries_{0};
  std::atomic<int> update_checks_{0};
  std::function<void()> on_update_check_;
  UpkeepHooks hooks_;
};

}  // namespace ovrim::host::testing
