/*
 * Holds the progress of an update in memory and stores its outcome in a result file, so that one
 * process can read what another wrote. Constructing the state loads that file through
 * read_update_result, which checks protection, size and form before it accepts a record. Progress
 * and proven installer have a mutex each, no method takes both, and the getters return copies made
 * under the lock.
 */
#include "updater/update_state.hpp"

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"

namespace ovrim::updater {

// Uses the serializer of the pipe replies, so the stored record has the form that
// deserialize_progress reads back.
std::string progress_json(const Progress& progress) {
  common::SecretBytes bytes;
  common::json::Writer writer(bytes);
  pipe::serialize_progress(progress, writer);
  return std::string(bytes.begin(), bytes.end());
}

common::Status write_update_result(const Progress& progress) {
  auto data = platform::service_data_dir();
  if (!data) return std::move(data).error();
  const std::string bytes = progress_json(progress);
  auto ok =
      platform::write_atomic(*data / "update-result.json",
                             {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!ok) return common::make_error(kStorageUnavailable, ok.error().detail);
  return {};
}

common::Result<Progress> read_update_result() {
  auto data = platform::service_data_dir();
  if (!data) return std::move(data).error();
  // The folder is checked before the file, since whoever can write to the folder could put another
  // file in its place.
  if (auto ok = platform::verify_protected_path(*data); !ok) return std::move(ok).error();
  const auto path = *data / "update-result.json";
  if (auto ok = platform::verify_protected_path(path); !ok) return std::move(ok).error();
  // Asks for one byte above the limit so that size can be judged: 4096 bytes pass, while 4097 are
  // seen as too many and refused.
  auto read = platform::read_file_nofollow(path, kMaxResultBytes + 1);
  if (!read) return common::make_error(kUpdateFailed, read.error().detail);
  if (read->bytes.size() > kMaxResultBytes) return common::make_error(kUpdateInvalid, "size");
  auto parsed = pipe::deserialize_progress(read->bytes, 1);
  // Parsing can also succeed without giving a progress, and that is refused like malformed text.
  if (!parsed || !parsed->has_value()) return common::make_error(kUpdateInvalid, "record");
  return std::move(**parsed);
}

UpdateState::UpdateState(OfferVerifier verifier) : verifier_(std::move(verifier)) {
  if (auto stored = read_update_result(); stored.ok()) progress_ = std::move(*stored);
}

UpdateState::UpdateState() : UpdateState(OfferVerifier(built_in_offer_trust())) {}

std::optional<Progress> UpdateState::progress() const {
  std::lock_guard lock(progress_lock_);
  return progress_;
}

void UpdateState::set_progress(std::string_view phase, std::string_view version,
                               std::uint8_t percent, std::optional<std::string_view> error) {
  // The strings are copied before the lock is taken, which keeps the allocations out of the locked
  // section.
  Progress next{std::string(phase), std::string(version), percent,
                error ? std::optional<std::string>(*error) : std::nullopt};
  std::lock_guard lock(progress_lock_);
  progress_ = std::move(next);
}

void UpdateState::replace_progress(std::optional<Progress> progress) {
  std::lock_guard lock(progress_lock_);
  progress_ = std::move(progress);
}

// The mutex is not recursive, so `drop` must not call back into progress() or the setters of the
// same state.
void UpdateState::clear_progress_if(const std::function<bool(const Progress&)>& drop) {
  std::lock_guard lock(progress_lock_);
  if (progress_ && drop(*progress_)) progress_.reset();
}

std::optional<VerifiedInstaller> UpdateState::verified_installer() const {
  std::lock_guard lock(installer_lock_);
  return verified_;
}

void UpdateState::remember(VerifiedInstaller installer) {
  std::lock_guard lock(installer_lock_);
  verified_ = std::move(installer);
}

void UpdateState::forget_verified_installer() {
  std::lock_guard lock(installer_lock_);
  verified_.reset();
}

}  // namespace ovrim::updater
