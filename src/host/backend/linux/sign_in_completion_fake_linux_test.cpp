// Completing a sign-in on the host against the fake backend: the redirect's code exchanged, the
// account read and a stored promo code settled; the links that complete nothing; a pre-empted
// completion that leaves no session; the app's "open" link.

#include <gtest/gtest.h>

#include <thread>

#include "account/api_request.hpp"
#include "host/backend/sign_in_completion.hpp"
#include "host/backend/testing/backend_host_fixture.hpp"

namespace ovrim::host {
namespace {

using common::json::Value;

// Every test starts in the middle of a sign-in: the phase is kSigningIn and an attempt is pending,
// with no user name or access known. The helpers take the host's locks themselves, so a test calls
// them while it holds neither.
class SignInCompletion : public testing::BackendHostTest {
 protected:
  void SetUp() override {
    BackendHostTest::SetUp();
    fake().settings({{"user", {{"id", 42}, {"username", "alice"}}}});
    std::lock_guard lock(host_->state_mutex);
    // Both are null beforehand, so a value found later can only have been written by the
    // completion under test.
    set_state_null(host_->state.object, "username");
    set_state_null(host_->state.object, "access");
    host_->state.phase = HostPhase::kSigningIn;
    // The attempt is dated by clock_, so advancing that clock ages it without any real waiting.
    host_->state.pending_sign_in = account::new_sign_in_attempt(false, clock_);
  }

  bool has_session() {
    std::lock_guard lock(host_->backend().vault_lock);
    return host_->backend().vault.session.has_value();
  }
  // A missing key reads as null, so an is_null() check accepts both an absent member and one set
  // to null.
  Value state_value(std::string_view key) {
    std::lock_guard lock(host_->state_mutex);
    auto it = host_->state.object.find(key);
    return it == host_->state.object.end() ? Value() : it->second;
  }
  HostPhase phase() {
    std::lock_guard lock(host_->state_mutex);
    return host_->state.phase;
  }
  bool pending() {
    std::lock_guard lock(host_->state_mutex);
    return host_->state.pending_sign_in.has_value();
  }
};

TEST_F(SignInCompletion, RedirectStoresTheSessionReadsTheAccountAndRedeemsTheStoredPromo) {
  fake().settings({{"promos", {{"SPRING", "active"}}}});
  {
    std::lock_guard lock(host_->state_mutex);
    host_->state.preferences.pending_promo = "SPRING";
    // Set to true so that the false expected at the end proves the completion cleared it.
    host_->state.desired_connected = true;
  }
  const std::string link = redirect_link();
  fake().clear_log();
  run(complete_sign_in(*host_, link));
  ASSERT_TRUE(has_session());
  EXPECT_EQ(state_value("username").as_string(), "alice");
  EXPECT_EQ(state_value("access").as_string(), "active");
  EXPECT_TRUE(state_value("error").is_null());
  EXPECT_EQ(phase(), HostPhase::kDisconnected);
  EXPECT_FALSE(pending());
  // The account and devices are read once after the sign-in and once more after the redemption,
  // because a promo code can change the access just read.
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"/client/account", "/client/devices", "/client/promo/redeem",
                                      "/client/account", "/client/devices"}));
  // Taken only now, since phase(), pending() and state_value() lock the same mutex.
  std::lock_guard lock(host_->state_mutex);
  EXPECT_EQ(host_->state.preferences.pending_promo, "");
  EXPECT_FALSE(host_->state.desired_connected);
  EXPECT_EQ(host_->in_flight.load(), 0u);
}

TEST_F(SignInCompletion, LinksThatCompleteNothing) {
  struct Case {
    const char* name;
    // A function rather than a string, because the link belongs to the attempt that SetUp() makes
    // for this case, and building it may also change the fake or the clock.
    std::function<std::string()> link;
    bool attempt_kept;
    HostPhase phase;
    std::optional<std::string> error;  // none: null
  };
  const std::vector<Case> cases = {
      {"another attempt's state",
       [] { return std::string("com.ovrimvpn.desktop://auth/callback?code=abc&state=other"); },
       true, HostPhase::kSigningIn, std::nullopt},
      {"refused at the sign-in server",
       [this] {
         fake().settings({{"authorize_error", "access_denied"}});
         return redirect_link();
       },
       false, HostPhase::kSignedOut, std::nullopt},
      {"after the attempt timed out",
       [this] {
         // Built before the clock moves, so the link itself is genuine and only the attempt's age
         // of 180 seconds makes it fail.
         const std::string link = redirect_link();
         clock_.advance(std::chrono::seconds(180));
         return link;
       },
       false, HostPhase::kSignedOut, std::string("authenticationTimedOut")},
      {"a refused code exchange",
       [this] {
         fake().fault({{"route", "POST /oidc/token"},
                       {"status", 400},
                       {"body", R"({"error":"invalid_grant"})"}});
         return redirect_link();
       },
       false, HostPhase::kSignedOut, std::string("signInRequired")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest runs SetUp() once per test, not per table row. It has to come before c.link(),
    // which reads the new attempt.
    SetUp();  // a fresh host and fake state for each case
    const std::string link = c.link();
    run(complete_sign_in(*host_, link));
    EXPECT_FALSE(has_session());
    EXPECT_EQ(pending(), c.attempt_kept);
    EXPECT_EQ(phase(), c.phase);
    const Value error = state_value("error");
    if (c.error) {
      // The type is tested first so that a null error shows up as a readable mismatch instead of a
      // string read from a non-string.
      EXPECT_EQ(error.is_string() ? error.as_string() : "<not text>", *c.error);
    } else {
      EXPECT_TRUE(error.is_null());
    }
    // The refused exchange did reach /oidc/token, yet nothing is listed here: paths() leaves that
    // route out, and the account is not read without a session.
    EXPECT_TRUE(paths().empty());
  }
}

TEST_F(SignInCompletion, NoPendingAttemptIgnoresTheLink) {
  const std::string link = redirect_link();
  {
    // Removed after the link is built, so the link is a real redirect whose attempt has since
    // gone.
    std::lock_guard lock(host_->state_mutex);
    host_->state.pending_sign_in.reset();
  }
  fake().clear_log();
  run(complete_sign_in(*host_, link));
  EXPECT_FALSE(has_session());
  EXPECT_EQ(phase(), HostPhase::kSigningIn);
  // The full log is checked because paths() would not reveal a token exchange.
  EXPECT_TRUE(fake().log().empty());
}

TEST_F(SignInCompletion, APreemptingOperationMeanwhileLeavesNoSessionAndNoStateChange) {
  const std::string link = redirect_link();
  // The user information answers late; another operation arrives while it is awaited.
  fake().clear_log();
  // The one second delay holds the completion at this request, long enough for the thread polling
  // every 20 ms to see it and step in.
  fake().fault({{"route", "GET /user/me"}, {"delay_ms", 1000}});
  std::thread other([this] {
    const auto asked = [this] {
      for (const auto& e : fake().log()) {
        if (e["path"] == "/user/me") return true;
      }
      return false;
    };
    // The limit lets join() return even if the request never comes. It uses the real steady clock,
    // as clock_ moves only under the test's control.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!asked() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The generation is raised before the notification, so whoever wakes already sees the new
    // number.
    host_->generation.fetch_add(1);
    host_->notifier.notify_all();
  });
  run(complete_sign_in(*host_, link));
  other.join();
  EXPECT_FALSE(has_session());
  EXPECT_TRUE(state_value("username").is_null());
  // The phase stays as it was, because a completion that has been overtaken must leave the state
  // to the newer operation.
  EXPECT_EQ(phase(), HostPhase::kSigningIn);
  EXPECT_TRUE(paths().empty());
}

TEST_F(SignInCompletion, OpenLinkReadsTheAccountOnlyWhenSignedIn) {
  fake().clear_log();
  run(complete_sign_in(*host_, kOpenLink));
  EXPECT_TRUE(paths().empty());
  EXPECT_TRUE(pending());  // the open link is no redirect
  sign_in();
  // "expired" differs from the null set at the start, so the last check proves that the answer
  // reached the state.
  fake().settings({{"access", {{"42", "expired"}}}});
  fake().clear_log();
  run(complete_sign_in(*host_, kOpenLink));
  EXPECT_EQ(paths(), (std::vector<std::string>{"/client/account", "/client/devices"}));
  EXPECT_EQ(state_value("access").as_string(), "expired");
}

}  // namespace
}  // namespace ovrim::host
