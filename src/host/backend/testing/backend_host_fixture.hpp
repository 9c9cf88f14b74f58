#pragma once
// A host whose backend is the local fake backend (started once per suite) and whose service is
// scripted, with a signed-in account. The host's clock and the fake's Date header agree; pauses
// move the clock instead of waiting. Linux builds only.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "account/sign_in.hpp"
#include "account/testing/fake_backend.hpp"
#include "account/tokens.hpp"
#include "host/core/testing/host_fixture.hpp"

namespace ovrim::host::testing {

inline constexpr std::uint64_t kFakeClock = 1'800'000'000;

class BackendHostTest : public HostTest {
 protected:
  static void SetUpTestSuite() { fake_ = account::testing::FakeBackend::start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(fake_, nullptr) << "the fake backend did not start (python3 and openssl needed)";
    fake_->reset();
    fake_->settings({{"clock", kFakeClock}});
    HostTest::SetUp();
    auto sink = std::make_unique<RecordingSink>();
    sink_ = sink.get();
    auto options = fake_->options();
    options.clock = &clock_;
    HostHooks h = hooks();
    h.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      clock_.advance(d);
      if (on_pause_) on_pause_();
      co_return;
    };
    auto host = make_host(context_.get_executor(), std::move(h), folder_, initial_state(),
                          std::move(sink), options);
    ASSERT_TRUE(host.ok()) << host.code();
    host_ = std::move(host).value();
    cell_ = std::make_unique<HostCell>(host_);
  }

  static const account::testing::FakeBackend& fake() { return *fake_; }

  // Runs at every pause of the host (after the clock moved).
  std::function<void()> on_pause_;

  // A whole sign-in of the fake's current user into the host's vault.
  void sign_in() {
    auto& backend = host_->backend();
    auto attempt = account::new_sign_in_attempt(false, clock_);
    platform::http::HttpRequest request;
    request.url = account::authorization_url(attempt);
    auto reply = backend.http().send(request);
    ASSERT_TRUE(reply.ok()) << reply.code();
    const std::string* location = reply->head.find("Location");
    ASSERT_NE(location, nullptr);
    auto code = account::parse_auth_callback(attempt, *location, clock_);
    ASSERT_TRUE(code.ok()) << code.code();
    auto user = account::sign_in_with_code(backend, attempt, code->view(), [] { return true; });
    ASSERT_TRUE(user.ok()) << user.code();
  }

  // The browser's part of a sign-in the host is waiting for: the pending attempt's authorize URL
  // fetched, the redirect link returned.
  std::string redirect_link() {
    std::string url;
    {
      std::lock_guard lock(host_->state_mutex);
      url = account::authorization_url(*host_->state.pending_sign_in);
    }
    platform::http::HttpRequest request;
    request.url = url;
    auto reply = host_->backend().http().send(request);
    EXPECT_TRUE(reply.ok()) << reply.code();
    if (!reply) return {};
    const std::string* location = reply->head.find("Location");
    return location ? *location : std::string();
  }

  // The backend paths requested, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& e : fake().log()) {
      const std::string path = e["path"].get<std::string>();
      if (path.rfind("/client/", 0) == 0) out.push_back(path);
    }
    return out;
  }

  std::optional<Identity> identity(std::uint64_t user = 42) {
    std::lock_guard lock(host_->backend().vault_lock);
    auto found = host_->backend().vault.identities.find(user);
    if (found == host_->backend().vault.identities.end()) return std::nullopt;
    return found->second;
  }

 private:
  static inline account::testing::FakeBackend* fake_ = nullptr;
};

}  // namespace ovrim::host::testing
