/*
 * Fetches the setup program named by a manifest, checks it, and lays it out with the worker copy
 * and the journal for a later dispatch. download_installer() calls run(), which prepares the
 * folder and has fetch() stream, hash and flush the file before anything is put in place. Progress
 * goes to the shared UpdateState along the way. An error at any step returns its code word up to
 * download_installer(), the one place that records the failure.
 */
#include "updater/download.hpp"

#include <gcrypt.h>

#include <system_error>

#include "common/random.hpp"
#include "platform/file_flush.hpp"
#include "platform/http/http_client.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/protected_dir.hpp"
#include "updater/codes.hpp"
#include "updater/installer_files.hpp"
#include "updater/journal.hpp"

namespace ovrim::updater {

namespace {

namespace fs = std::filesystem;

common::Error fail(std::string_view code, std::string_view why) {
  return common::make_error(code, why);
}

// Removes a leftover of an earlier update, but only one the service itself could have written.
common::Status clear_leftover(const fs::path& path) {
  // Not found counts as success, since there is nothing to clear. Another read error stops the
  // update, because it leaves open whether the file exists.
  const auto attributes = platform::read_path_attributes(path);
  if (!attributes) {
    if (attributes.code() == platform::kNotFound) return {};
    return fail(kStorageUnavailable, "existence");
  }
  if (auto ok = platform::verify_protected_path(path); !ok) return std::move(ok).error();
  if (!platform::remove_file(path)) return fail(kUpdateFailed, "delete");
  return {};
}

// Owns one libgcrypt handle; copying is deleted because two owners would close it twice. hex()
// finalizes the hash, so add() must not be called after it.
class Sha256 {
 public:
  Sha256() {
    common::ensure_crypto_ready();
    gcry_md_open(&md_, GCRY_MD_SHA256, 0);
  }
  ~Sha256() { gcry_md_close(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const std::uint8_t> bytes) { gcry_md_write(md_, bytes.data(), bytes.size()); }
  std::string hex() {
    Sha256Digest d{};
    std::copy_n(gcry_md_read(md_, GCRY_MD_SHA256), d.size(), d.begin());
    return lower_hex(d);
  }

 private:
  gcry_md_hd_t md_ = nullptr;
};

common::Status fetch(UpdateState& state, const Manifest& m, const DownloadSettings& settings,
                     const fs::path& pending_path, platform::AppendFile& pending) {
  auto client = connection::build_download_client(settings.client);
  if (!client) return fail(kUpdateUnavailable, "client");
  platform::http::HttpRequest request;
  request.url = settings.fetch_address ? settings.fetch_address(m.url) : m.url.text;
  request.limits.total = settings.transfer_timeout;
  std::uint64_t received = 0;
  Sha256 digest;
  platform::http::ResponseSink sink;
  sink.on_head = [&](const platform::http::ResponseHead& head) -> common::Status {
    if (head.status != 200) return fail(kUpdateInvalid, "status");
    // A response without a length is accepted here; the byte count checked after the transfer then
    // catches a short body.
    if (head.content_length && *head.content_length != m.size) {
      return fail(kUpdateInvalid, "announced length");
    }
    return {};
  };
  sink.on_body = [&](std::span<const std::uint8_t> chunk) -> common::Status {
    received += chunk.size();
    // Checked before hashing and writing, so the file never grows beyond the manifest's size.
    if (received > m.size) return fail(kUpdateInvalid, "longer than announced");
    digest.add(chunk);
    if (!pending.write_all(chunk)) return fail(kUpdateNeedsSpace, "write");
    // With a size of 200 and 50 bytes received this gives 25. The check above keeps received at or
    // below the size, so the result stays within 100 and fits the byte.
    state.set_progress("downloading", m.version,
                       static_cast<std::uint8_t>(received * 100 / m.size));
    return {};
  };
  const auto head = client->send(request, sink);
  if (!head) {
    // Codes set by the two callbacks pass through unchanged; other failures of the transfer become
    // kUpdateUnavailable, with the original code kept as the detail.
    const auto& code = head.code();
    if (code == kUpdateInvalid || code == kUpdateNeedsSpace) return head.error();
    return fail(kUpdateUnavailable, code);
  }
  state.set_progress("verifying", m.version, 100);
  // The installer must be on the disk before it is renamed into place: a crash of the machine
  // would otherwise leave a verified name over missing bytes.
  const auto flushed = platform::flush_file_to_disk(pending_path);
  pending.close();
  if (!flushed) return fail(kUpdateFailed, "flush");
  // The size is compared first, so a body that ended early is refused without finishing the hash.
  if (received != m.size || digest.hex() != m.sha256) return fail(kUpdateInvalid, "digest");
  return {};
}

common::Status run(UpdateState& state, const Manifest& m, const pipe::SignedUpdate& offer,
                   const Requester& requester, const DownloadSettings& settings) {
  auto folder = update_folder_path();
  if (!folder) return std::move(folder).error();
  if (auto ok = platform::create_protected_directory(*folder); !ok) return ok;
  // The old journal goes first, so that it cannot describe files this run is about to replace.
  // installer.exe and worker.exe are left until the new download has been verified.
  for (const char* name : {"journal.json", "confirmed", "recovery.json", "installer.pending"}) {
    if (auto ok = clear_leftover(*folder / name); !ok) return ok;
  }
  const fs::path pending_path = *folder / "installer.pending";
  auto pending = platform::AppendFile::create_new(pending_path);
  if (!pending) return fail(kUpdateFailed, "create pending");
  if (auto ok = fetch(state, m, settings, pending_path, *pending); !ok) return ok;

  const fs::path installer = *folder / "installer.exe";
  if (auto ok = clear_leftover(installer); !ok) return ok;
  std::error_code ec;
  fs::rename(pending_path, installer, ec);
  if (ec) return fail(kUpdateFailed, "rename");
  // Both programs are run from here, which the Linux stand-in allows only with the execute bit.
  const auto make_runnable = [](const fs::path& path) {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec,
                    ignored);
  };
  make_runnable(installer);
  const fs::path worker = *folder / "worker.exe";
  if (auto ok = clear_leftover(worker); !ok) return ok;
  // Calling an empty std::function would throw, so a missing setting is turned into an ordinary
  // error.
  if (!settings.service_executable) return fail(kUpdateFailed, "no service program");
  auto program = settings.service_executable();
  if (!program) return std::move(program).error();
  fs::copy_file(*program, worker, fs::copy_options::none, ec);
  if (ec) return fail(kUpdateFailed, "copy worker");
  make_runnable(worker);
  // Written last, so that phase prepared is recorded only once both programs are in place.
  // Progress says ready only after this succeeds.
  if (auto ok =
          write_update_journal(Journal{offer, requester.owner, requester.session, requester.pid,
                                       requester.process_start, UpdatePhase::kPrepared});
      !ok) {
    return ok;
  }
  remember_verified_installer(state, m);
  state.set_progress("ready", m.version, 100);
  return {};
}

}  // namespace

common::Status download_installer(UpdateState& state, const Manifest& manifest,
                                  const pipe::SignedUpdate& offer, const Requester& requester,
                                  const DownloadSettings& settings) {
  auto outcome = run(state, manifest, offer, requester, settings);
  if (!outcome) {
    const Progress failed{"failed", manifest.version, 0, outcome.code()};
    state.replace_progress(failed);
    (void)write_update_result(failed);
  }
  return outcome;
}

}  // namespace ovrim::updater
