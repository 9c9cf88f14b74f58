#pragma once
// A machine root holding a prepared update (Linux builds): an offer signed with a per-run key,
// its setup program as "installer.exe", a protected "worker.exe" and the journal in phase
// prepared, with an update state that trusts the per-run key.
#ifndef _WIN32
#include <gcrypt.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "updater/installer_files.hpp"
#include "updater/journal.hpp"
#include "updater/testing/offer_signer.hpp"
#include "updater/testing/update_root.hpp"
#include "updater/update_state.hpp"

namespace ovrim::updater::testing {

inline const std::string kOwner = "S-1-5-21-0-0-0-1000";
inline constexpr std::uint32_t kSession = 1;
inline constexpr std::uint32_t kPid = 4242;
inline constexpr std::uint64_t kProcessStart = 133500000000000000;

inline std::string sha256_text(const std::string& bytes) {
  Sha256Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), bytes.data(), bytes.size());
  return lower_hex(d);
}

class PreparedRoot : public UpdateRoot {
 public:
  explicit PreparedRoot(std::string version = "0.5.0") {
    fields_.version = cat({"\"", version, "\""});
    fields_.size = std::to_string(installer_.size());
    fields_.sha256 = cat({"\"", sha256_text(installer_), "\""});
    offer_ = signer_.offer(fields_.json());
    write(update() / "installer.exe", installer_);
    write_worker("#!/bin/sh\nexit 0\n");
    journal_ = Journal{offer_, kOwner, kSession, kPid, kProcessStart, UpdatePhase::kPrepared};
    (void)write_update_journal(journal_);
  }

  std::shared_ptr<UpdateState> make_state() const {
    return std::make_shared<UpdateState>(
        OfferVerifier(OfferTrust{signer_.public_key_text(), std::string(kTestFeedHost)}));
  }

  // The worker is a shell script, which the stand-in service manager can run.
  void write_worker(std::string_view script) const {
    write(update() / "worker.exe", script);
    ::chmod((update() / "worker.exe").c_str(), 0700);
  }
  void set_phase(UpdatePhase phase) {
    journal_.phase = phase;
    (void)write_update_journal(journal_);
  }
  // Signs another manifest (fields changed by the caller) as the journal's offer.
  void resign(const ManifestFields& fields) {
    fields_ = fields;
    offer_ = signer_.offer(fields_.json());
    journal_.update = offer_;
    (void)write_update_journal(journal_);
  }

  const pipe::SignedUpdate& offer() const { return offer_; }
  std::string public_key() const { return signer_.public_key_text(); }
  const ManifestFields& fields() const { return fields_; }
  const Journal& journal() const { return journal_; }
  const std::string& installer() const { return installer_; }

 private:
  OfferSigner signer_;
  ManifestFields fields_;
  std::string installer_ = std::string(3000, 'i');
  pipe::SignedUpdate offer_;
  Journal journal_;
};

}  // namespace ovrim::updater::testing
#endif
