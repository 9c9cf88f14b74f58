#pragma once
// The download of an offer's setup program into the protected update folder: streamed to
// "installer.pending" with its SHA-256 computed on the way, checked against the offer, then put
// in place as "installer.exe" beside a copy of the service program ("worker.exe") and the journal
// in phase prepared.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.hpp"
#include "connection/download/download_client.hpp"
#include "pipe/records.hpp"
#include "updater/manifest.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater {

inline constexpr std::chrono::seconds kInstallerTransferTimeout{1200};

// Who asked for the update.
struct Requester {
  std::string owner;  // the user's SID
  std::uint32_t session = 0;
  std::uint32_t pid = 0;
  std::uint64_t process_start = 0;
};

struct DownloadSettings {
  connection::DownloadClientSettings client;
  std::chrono::milliseconds transfer_timeout = kInstallerTransferTimeout;
  // The running service program, after the check that it is the installed one.
  std::function<common::Result<std::filesystem::path>()> service_executable;
  // Tests only: where the setup program is fetched from instead of the offer's own address (the
  // offer must name the feed host, which a loopback test server cannot be).
  std::function<std::string(const OfferUrl&)> fetch_address;
};

// The task's body. Its outcome goes to the state's progress, "update-result.json" (on failure)
// and the journal (on success); the code word is returned as well. Does not touch `busy`.
common::Status download_installer(UpdateState& state, const Manifest& manifest,
                                  const pipe::SignedUpdate& offer, const Requester& requester,
                                  const DownloadSettings& settings);

// Records the installer in the update folder as proven against `manifest` when its size matches.
void remember_verified_installer(UpdateState& state, const Manifest& manifest);

}  // namespace ovrim::updater
