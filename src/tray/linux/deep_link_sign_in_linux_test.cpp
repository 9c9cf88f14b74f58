// A sign-in deep link's task against a real host and the fake backend: the browser's redirect
// completes the pending sign-in, and the state the task draws is already the signed-in one.

#include <gtest/gtest.h>

#include "host/backend/sign_in_completion.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"
#include "tray/deep_link_task.hpp"

namespace ovrim::tray {
namespace {

using common::json::Value;

class DeepLinkSignIn : public host::testing::BackendHostTest {
 protected:
  void SetUp() override {
    BackendHostTest::SetUp();
    fake().settings({{"user", {{"id", 42}, {"username", "alice"}}}});
    std::lock_guard lock(host_->state_mutex);
    host::set_state_null(host_->state.object, "username");
    host_->state.phase = host::HostPhase::kSigningIn;
    host_->state.pending_sign_in = account::new_sign_in_attempt(false, clock_);
  }

  DeepLinkTask task() {
    DeepLinkTask t;
    // The link lives in the coroutine's frame for as long as the completion reads it.
    t.complete_sign_in = [this](std::string link) -> asio::awaitable<void> {
      co_await host::complete_sign_in(*host_, link);
    };
    t.host_request = [this](Value request) {
      return host::handle_host_request(*cell_, std::move(request));
    };
    t.render_state = [this](const Value& reply) {
      const Value* name = reply.find("username");
      drawn_.push_back(name != nullptr && name->is_string() ? std::string(name->as_string()) : "-");
    };
    t.show_or_defer = [this] { drawn_.push_back("shown"); };
    return t;
  }

  std::vector<std::string> drawn_;
};

TEST_F(DeepLinkSignIn, TheRedirectLinkSignsInBeforeTheStateIsDrawnAndShown) {
  const std::string link = redirect_link();
  ASSERT_EQ(link.rfind("com.ovrimvpn.desktop://auth/callback?", 0), 0u) << link;
  const DeepLinkTask t = task();
  run(run_deep_link_task(t, link));
  EXPECT_EQ(drawn_, (std::vector<std::string>{"alice", "shown"}));
  std::lock_guard lock(host_->backend().vault_lock);
  EXPECT_TRUE(host_->backend().vault.session.has_value());
}

TEST_F(DeepLinkSignIn, ALinkThatFailsTheChecksCompletesNothingAndStillShows) {
  (void)redirect_link();
  const DeepLinkTask t = task();
  run(run_deep_link_task(t, "com.ovrimvpn.desktop://auth/callback?code=x&state=wrong"));
  EXPECT_EQ(drawn_, (std::vector<std::string>{"-", "shown"}));
  std::lock_guard lock(host_->state_mutex);
  EXPECT_TRUE(host_->state.pending_sign_in.has_value());  // still waiting for its own redirect
}

}  // namespace
}  // namespace ovrim::tray
