/*
 * Lets a test go through a sign-in without a browser, against a server in a child process. Each
 * test resets that server, sets the manual clock to the real time and builds a new context from
 * the server's options. The sign-in helpers build on each other: the authorize URL is fetched, the
 * code is taken from the redirect, and the code is exchanged for a stored session.
 */
#pragma once
// A test with the fake backend (started once per suite), its own data folder and a backend
// context that reaches the fake. Linux builds only.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "account/api_request.hpp"
#include "account/backend_context.hpp"
#include "account/sign_in.hpp"
#include "account/testing/fake_backend.hpp"
#include "account/tokens.hpp"
#include "host/testing/data_folder_fixture.hpp"

namespace ovrim::account::testing {

class BackendTest : public host::testing::DataFolderTest {
 protected:
  // The static pointer owns the process from here until TearDownTestSuite. A failed start leaves
  // it null, which SetUp reports in each test.
  static void SetUpTestSuite() { fake_ = FakeBackend::start().release(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr) << "the fake backend did not start (python3 and openssl needed)";
    fake_->reset();
    clock_.set_system(std::chrono::system_clock::now());
    clock_.set_monotonic(std::chrono::steady_clock::now());
    auto options = fake_->options();
    options.clock = &clock_;
    // The callback may run on another thread than the test, so records_ has to be read under
    // records_mutex_ as well.
    options.record = [this](connection::journal::ServiceEvent e) {
      std::lock_guard lock(records_mutex_);
      records_.push_back(std::move(e));
    };
    auto context = BackendContext::create(folder_, {}, options);
    ASSERT_TRUE(context.ok()) << context.code();
    context_ = std::move(context).value();
  }

  static const FakeBackend& fake() { return *fake_; }
  BackendContext& context() { return *context_; }

  // The browser's part: the authorize URL fetched (not followed), the redirect link returned.
  std::string browse(const SignInAttempt& attempt) {
    platform::http::HttpRequest request;
    request.url = authorization_url(attempt);
    auto reply = context_->http().send(request);
    EXPECT_TRUE(reply.ok()) << reply.code();
    if (!reply) return {};
    EXPECT_EQ(reply->head.status, 302);
    const std::string* location = reply->head.find("Location");
    return location ? *location : std::string();
  }

  std::string code_for(const SignInAttempt& attempt) {
    // The age is measured on clock_, so the attempt should be started on it too, as sign_in does.
    auto code = parse_auth_callback(attempt, browse(attempt), clock_);
    EXPECT_TRUE(code.ok()) << code.code();
    return code ? std::string(code->view()) : std::string();
  }

  // A whole sign-in; the session is then in the vault.
  void sign_in() {
    auto attempt = new_sign_in_attempt(false, clock_);
    auto user = sign_in_with_code(context(), attempt, code_for(attempt), [] { return true; });
    // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
    // failure itself.
    ASSERT_TRUE(user.ok()) << user.code();
  }

  // Returns a copy taken under the lock. Without a session it is a default one, so an empty vault
  // does not show as an error.
  host::Session session() {
    std::lock_guard lock(context_->vault_lock);
    return context_->vault.session.value_or(host::Session{});
  }

  nlohmann::json requests_to(std::string_view path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : fake().log()) {
      if (e["path"] == path) out.push_back(e);
    }
    return out;
  }

  // Each header is a name and value pair, and names are compared with their case. The result
  // points into entry, which must outlive it.
  static const nlohmann::json* header(const nlohmann::json& entry, std::string_view name) {
    for (const auto& h : entry["headers"]) {
      if (h[0].get<std::string>() == name) return &h[1];
    }
    return nullptr;
  }

  // These members stand before context_, which has a pointer to the clock and a callback that uses
  // the mutex and the records. Members are destroyed in reverse order, so the context goes first.
  common::ManualClock clock_;
  std::mutex records_mutex_;
  std::vector<connection::journal::ServiceEvent> records_;
  std::unique_ptr<BackendContext> context_;

 private:
  static inline FakeBackend* fake_ = nullptr;
};

}  // namespace ovrim::account::testing
