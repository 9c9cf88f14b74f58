#pragma once
// What the service's update code shares inside one process: the progress every pipe reply
// reports, the last installer proven against an offer, and the flag that lets one update
// operation run at a time. Also the result file through which an update's outcome outlives the
// service process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "pipe/reply.hpp"
#include "updater/offer_verifier.hpp"

namespace ovrim::updater {

inline constexpr std::size_t kMaxResultBytes = 4096;

using Progress = pipe::Progress;

struct VerifiedInstaller {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified;  // last write, Windows file time
  friend bool operator==(const VerifiedInstaller&, const VerifiedInstaller&) = default;
};

// "update-result.json" in the service data folder, replaced atomically.
common::Status write_update_result(const Progress& progress);
// The data folder and the file must be protected (a missing file reads as "permissionDenied");
// more than kMaxResultBytes is "updateInvalid".
common::Result<Progress> read_update_result();
// The compact JSON of a progress record.
std::string progress_json(const Progress& progress);

class UpdateState {
 public:
  // Starts from the result file when it reads, else with no progress.
  explicit UpdateState(OfferVerifier verifier);
  // The same, trusting the offers this build was configured for.
  UpdateState();
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const OfferVerifier& verifier() const { return verifier_; }

  // Sets `busy`; false when it was set already.
  bool try_begin() { return !busy_.test_and_set(); }
  void end() { busy_.clear(); }
  bool busy() const { return busy_.test(); }

  std::optional<Progress> progress() const;
  void set_progress(std::string_view phase, std::string_view version, std::uint8_t percent,
                    std::optional<std::string_view> error = std::nullopt);
  void replace_progress(std::optional<Progress> progress);
  // Drops the progress when `drop` says so, under the progress lock.
  void clear_progress_if(const std::function<bool(const Progress&)>& drop);

  std::optional<VerifiedInstaller> verified_installer() const;
  void remember(VerifiedInstaller installer);
  void forget_verified_installer();

 private:
  OfferVerifier verifier_;
  mutable std::mutex progress_lock_;
  std::optional<Progress> progress_;
  mutable std::mutex installer_lock_;
  std::optional<VerifiedInstaller> verified_;
  std::atomic_flag busy_;
};

// Clears `busy` when it goes out of scope.
class BusyGuard {
 public:
  explicit BusyGuard(UpdateState& state) : state_(state) {}
  ~BusyGuard() { state_.end(); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  UpdateState& state_;
};

}  // namespace ovrim::updater
