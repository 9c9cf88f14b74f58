#pragma once
// What every backend and sign-in request of the desktop host shares: one HTTP client with the
// backend's settings, the credential vault behind its lock, the refresh lock and the backend's
// clock.
//
// Lock order: the refresh lock is always taken before the vault lock; neither the vault lock nor
// any other lock of the host is held while a request is in flight. The calls of this room block
// their thread for the length of a request; the host runs them as blocking tasks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "connection/journal/service_event.hpp"
#include "host/data_folder.hpp"
#include "host/vault.hpp"
#include "platform/http/http_client.hpp"

namespace ovrim::account {

struct BackendOptions {
  const common::Clock* clock = &common::SystemClock::instance();
  // Receives each "apiResponse" record; it must not wait (the host's journal offers the record to
  // its bounded queue and drops it when full). None: records are not kept.
  std::function<void(connection::journal::ServiceEvent)> record;
  // Tests only: the test authority to trust, and loopback addresses for the build-time host
  // names. The programs never set these.
  std::string test_trust_anchor_file;
  std::vector<platform::http::ConnectTo> test_connect_to;
};

class BackendContext {
 public:
  // Failure: "unavailable" (the HTTP client cannot be built).
  static common::Result<std::unique_ptr<BackendContext>> create(host::DataFolder& folder,
                                                                host::Vault vault,
                                                                BackendOptions options = {});

  const platform::http::HttpClient& http() const { return http_; }
  const common::Clock& clock() const { return *options_.clock; }
  host::DataFolder& folder() { return folder_; }
  // Hands one diagnostic record on, never waiting.
  void record(connection::journal::ServiceEvent event) const;

  std::mutex vault_lock;
  host::Vault vault;  // guarded by vault_lock
  std::mutex refresh_lock;
  // Unix seconds from the "Date" header of the last successful backend reply; 0 while unknown.
  std::atomic<std::uint64_t> backend_clock{0};

 private:
  BackendContext(host::DataFolder& folder, host::Vault v, BackendOptions options,
                 platform::http::HttpClient http)
      : vault(std::move(v)),
        folder_(folder),
        options_(std::move(options)),
        http_(std::move(http)) {}

  host::DataFolder& folder_;
  BackendOptions options_;
  platform::http::HttpClient http_;
};

}  // namespace ovrim::account
