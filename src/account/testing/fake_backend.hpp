/*
 * Starts a Python server, learns its ports and certificate file from a JSON file in its state
 * folder, and steers it over a plain HTTP control port. An object is handed out only after launch
 * has succeeded, so the instance methods can count on the ready data and the control client. The
 * client under test connects through the options, while the log, faults and settings travel over
 * the control port. Destroying the object ends the process.
 */
#pragma once
// The local fake backend (tools/fake-backend) run as a child process for one test suite, and the
// backend options that reach it under the build-time host names. Linux builds only.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "account/backend_context.hpp"
#include "account/endpoints.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/http_url.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::account::testing {

class FakeBackend {
 public:
  // nullptr when the fake could not be started within a generous wait.
  static std::unique_ptr<FakeBackend> start() {
    std::unique_ptr<FakeBackend> fake(new FakeBackend());
    // After a failed launch the object is destroyed here, and its destructor ends a child that is
    // still running.
    return fake->launch() ? std::move(fake) : nullptr;
  }
  ~FakeBackend() {
    // The guard is essential: kill with -1 would signal every process the caller may signal, and
    // with 0 its whole process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and also keeps the order right: folder_ is destroyed after this
      // body, so the state folder goes away only once the process has ended.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  static std::string backend_host() { return host_of(kBackendBaseUrl); }
  static std::string signin_host() { return host_of(kSignInBaseUrl); }

  // Trust in this run's authority, and both host names mapped to the fake's port.
  BackendOptions options() const {
    BackendOptions o;
    o.test_trust_anchor_file = ready_["ca_file"].get<std::string>();
    const auto port = ready_["port"].get<std::uint16_t>();
    // The URLs keep their real host names; only the connection is led to 127.0.0.1. Both names
    // share one port, so the server has to tell them apart by host.
    for (auto base : {kBackendBaseUrl, kSignInBaseUrl}) {
      auto url = platform::http::parse_http_url(base);
      o.test_connect_to.push_back({url->host, url->port, "127.0.0.1", port});
    }
    return o;
  }

  nlohmann::json log() const { return nlohmann::json::parse(control("GET", "/log", "")); }
  nlohmann::json state() const { return nlohmann::json::parse(control("GET", "/state", "")); }
  void clear_log() const { control("POST", "/log/clear", "{}"); }
  void fault(const nlohmann::json& fault) const { control("POST", "/faults", fault.dump()); }
  void clear_faults() const { control("POST", "/faults/clear", "{}"); }
  void settings(const nlohmann::json& s) const { control("POST", "/settings", s.dump()); }
  void reset() const { control("POST", "/reset", "{}"); }
  // Sets a registered device's status behind the client's back (for example "revoked").
  void device_status(const std::string& id, const std::string& status) const {
    control("POST", "/devices/status", nlohmann::json{{"id", id}, {"status", status}}.dump());
  }

 private:
  FakeBackend() = default;

  static std::string host_of(std::string_view base) {
    auto url = platform::http::parse_http_url(base);
    return url ? url->host : std::string();
  }

  bool launch() {
    // All strings are built before the fork. The child then allocates nothing before exec, which
    // matters because a lock held by another thread at the fork would stay locked in the child.
    const std::string script = OVRIM_FAKE_BACKEND_SCRIPT;
    const std::string dir = folder_.path().string();
    const std::string backend = backend_host(), signin = signin_host();
    pid_ = ::fork();
    // The child leaves this branch only through exec or _exit. _exit skips the exit handlers and
    // buffered output inherited from the parent; the parent then sees the child end and gives up.
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), "--state-dir", dir.c_str(), "--backend-host",
               backend.c_str(), "--signin-host", signin.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const auto ready_file = folder_.path() / "ready.json";
    // 1200 turns of 50 ms allow about 60 seconds. If the file never appears, opening it below
    // fails and so does the launch.
    for (int i = 0; i < 1200 && !std::filesystem::exists(ready_file); ++i) {
      int status = 0;
      // The child ended early and this call has reaped it. Its number may be given to another
      // process, so pid_ returns to -1 to keep the destructor from signalling it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(ready_file);
    if (!in) return false;
    // With exceptions turned off, malformed text gives a discarded value, which the next line
    // turns into a failed launch.
    ready_ = nlohmann::json::parse(in, nullptr, false);
    if (ready_.is_discarded()) return false;
    platform::http::ClientOptions control_options;
    control_options.proxy = platform::http::ProxyMode::kNone;
    control_options.allow_plain_http = true;
    control_options.limits.total = std::chrono::seconds(30);
    auto client = platform::http::HttpClient::create(control_options);
    if (!client) return false;
    control_ = std::make_unique<platform::http::HttpClient>(std::move(client).value());
    return true;
  }

  // A failed request or a status other than 200 gives the text "null". The callers that parse the
  // reply then get a JSON null instead of an exception, and those that ignore it do not notice the
  // failure.
  std::string control(std::string_view method, std::string_view path, std::string_view body) const {
    platform::http::HttpRequest request;
    request.method = std::string(method);
    request.url =
        "http://127.0.0.1:" + std::to_string(ready_["control_port"].get<int>()) + std::string(path);
    if (method == "POST") {
      request.headers.push_back({"Content-Type", common::SecretString("application/json")});
      request.body.assign(body.begin(), body.end());
    }
    auto reply = control_->send(request);
    if (!reply || reply->head.status != 200) return "null";
    return std::string(common::as_text(reply->body));
  }

  platform::testing::TempFolder folder_{"ovrim-fake-backend-"};
  pid_t pid_ = -1;
  nlohmann::json ready_;
  std::unique_ptr<platform::http::HttpClient> control_;
};

}  // namespace ovrim::account::testing
