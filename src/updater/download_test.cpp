/*
 * Runs download_installer against a scripted TLS server on the loopback interface and checks what
 * it leaves behind: files in the update folder, the journal, the recorded result and the progress
 * held by UpdateState. The fixture derives a manifest from a 5000-byte body, and each test scripts
 * a reply, points fetch_address at its server and calls download(). The tests vary the reply, the
 * environment or the files already in the folder, while the manifest stays the same. On Windows
 * the file holds no tests.
 */
#include "updater/download.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <gcrypt.h>

#include "platform/http/test_support/scoped_env.hpp"
#include "platform/http/test_support/scripted_server.hpp"
#include "platform/http/test_support/test_pki.hpp"
#include "updater/installer_files.hpp"
#include "updater/journal.hpp"
#include "updater/testing/offer_signer.hpp"
#include "updater/testing/update_root.hpp"
#endif

namespace ovrim::updater {
namespace {

#ifndef _WIN32
// Linux only: the loopback feed speaks TLS with the per-run test authority, which the Windows
// client cannot be told to trust; and Wine keeps its own file security.

namespace ts = platform::http::test_support;
namespace fs = std::filesystem;

// Hashes in one libgcrypt call instead of going through file_sha256, so the manifest's digest does
// not depend on the chunked reader that later checks the file.
std::string sha256_hex(const std::string& bytes) {
  Sha256Digest d{};
  gcry_md_hash_buffer(GCRY_MD_SHA256, d.data(), bytes.data(), bytes.size());
  return lower_hex(d);
}

class DownloadTest : public ::testing::Test {
 protected:
  // Size and digest come from body_, so a server that sends body_ unchanged satisfies the
  // manifest. Tests that want a failure alter the reply, not the manifest.
  void SetUp() override {
    pki_ = ts::TestPki::shared();
    ASSERT_NE(pki_, nullptr);
    testing::UpdateRoot::write(root_.data() / "tormane", "service program");
    manifest_.version = "0.5.0";
    manifest_.size = body_.size();
    manifest_.sha256 = sha256_hex(body_);
    manifest_.url = *parse_offer_url(
        "https://updates.feed.test/releases/ovrimvpn/updates/OvrimVPN-0.5.0-setup.exe");
  }

  // Keeps the path of the offered URL and swaps only the server address, so the request line can
  // still be compared with the manifest. The lambda refers to the server, which must outlive the
  // settings.
  DownloadSettings settings(const ts::ScriptedServer& server) const {
    DownloadSettings s = base_settings();
    s.fetch_address = [&server](const OfferUrl& url) { return server.url(url.path); };
    return s;
  }

  // Leaves fetch_address unset, so the caller fills it in. The service_executable lambda captures
  // the fixture and is valid only as long as the fixture is.
  DownloadSettings base_settings() const {
    DownloadSettings s;
    s.client.trust_anchor_file = pki_->ca_file();
    s.client.connect_timeout = std::chrono::seconds(5);
    s.client.request_timeout = std::chrono::seconds(10);
    s.transfer_timeout = std::chrono::seconds(10);
    s.service_executable = [this]() -> common::Result<fs::path> {
      return root_.data() / "tormane";
    };
    return s;
  }

  common::Status download(const DownloadSettings& s) {
    return download_installer(*state_, manifest_, offer_, requester_, s);
  }

  testing::UpdateRoot root_;
  const ts::TestPki* pki_ = nullptr;
  std::string body_ = std::string(5000, 'q');
  Manifest manifest_;
  // The journal is expected to give back exactly this pair after a successful download.
  pipe::SignedUpdate offer_{"cGF5bG9hZA==", "c2ln"};
  Requester requester_{"S-1-5-21-0-0-0-1000", 1, 4242, 99};
  // googletest builds a new fixture for each test, so the state starts fresh there, but the cases
  // of a looped test share it.
  std::unique_ptr<UpdateState> state_ = std::make_unique<UpdateState>(
      OfferVerifier(OfferTrust{"", std::string(testing::kTestFeedHost)}));
};

TEST_F(DownloadTest, SuccessLeavesInstallerWorkerAndPreparedJournal) {
  // Pieces so the progress passes through several whole percentages.
  ts::ScriptedReply reply = ts::make_reply(200, "");
  // The head is written by hand because the body goes out in pieces; 1000 + 3000 + 1000 bytes add
  // up to the announced 5000.
  reply.head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nConnection: close\r\n\r\n";
  reply.pieces = {body_.substr(0, 1000), body_.substr(1000, 3000), body_.substr(4000)};
  ts::ScriptedServer server({reply}, pki_->server());
  ASSERT_TRUE(download(settings(server)).ok());
  EXPECT_EQ(state_->progress(), (Progress{"ready", "0.5.0", 100, std::nullopt}));
  EXPECT_TRUE(fs::exists(root_.update() / "installer.exe"));
  EXPECT_FALSE(fs::exists(root_.update() / "installer.pending"));
  // Reads the file back from disk, so this covers its protection, size and digest together.
  EXPECT_TRUE(verify_installer(manifest_).ok());
  EXPECT_TRUE(fs::exists(root_.update() / "worker.exe"));
  // The worker runs both; the Linux stand-in needs their execute bit for that.
  for (const char* name : {"installer.exe", "worker.exe"}) {
    EXPECT_NE(fs::status(root_.update() / name).permissions() & fs::perms::owner_exec,
              fs::perms::none)
        << name;
  }
  // Loading also checks that the folder and the journal are protected, so a journal written
  // without protection would fail here.
  const auto journal = load_update_journal();
  ASSERT_TRUE(journal.ok());
  EXPECT_EQ(journal->phase, UpdatePhase::kPrepared);
  EXPECT_EQ(journal->pid, 4242u);
  EXPECT_EQ(journal->update, offer_);
  ASSERT_TRUE(state_->verified_installer().has_value());
  EXPECT_EQ(state_->verified_installer()->size, body_.size());
  ASSERT_EQ(server.requests().size(), 1u);
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test of
  // the request line.
  EXPECT_EQ(server.requests()[0].rfind("GET /releases/ovrimvpn/updates/OvrimVPN-0.5.0-setup.exe "
                                       "HTTP/1.1\r\n",
                                       0),
            0u);
}

TEST_F(DownloadTest, EveryScriptedFailureHasItsWordAndLeavesNoInstaller) {
  // 5001 bytes, one more than the manifest allows. The other body keeps the right length and
  // differs in a single byte, so only the digest can tell it apart.
  std::string longer = body_ + "x";
  std::string other = body_;
  other[10] = 'r';
  // The body has to outlast the 1500 ms transfer_timeout set in the loop for this case to end as
  // unavailable.
  ts::ScriptedReply slow = ts::make_trickle(body_.size(), std::chrono::milliseconds(50));
  struct Case {
    const char* name;
    ts::ScriptedReply reply;
    const char* code;
  };
  // An answer that arrives but does not fit the offer is updateInvalid; a transfer that runs out
  // of time is updateUnavailable. Without an announced length, the extra byte shows only once the
  // body is being received.
  const Case cases[] = {
      {"302", ts::make_reply(302, "", {{"Location", "/elsewhere-setup.exe"}}), "updateInvalid"},
      {"404", ts::make_reply(404, "missing"), "updateInvalid"},
      {"500", ts::make_reply(500, "broken"), "updateInvalid"},
      {"announced length differs", ts::make_reply(200, body_.substr(1)), "updateInvalid"},
      {"one byte too many without length", ts::make_reply(200, longer, {}, false), "updateInvalid"},
      {"wrong digest", ts::make_reply(200, other), "updateInvalid"},
      {"slow body", slow, "updateUnavailable"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, but state_ and the update folder carry over, so the loop also
    // shows that a failed download does not block the next one.
    ts::ScriptedServer server({c.reply}, pki_->server());
    auto s = settings(server);
    s.transfer_timeout = std::chrono::milliseconds(1500);
    const auto outcome = download(s);
    ASSERT_FALSE(outcome.ok()) << c.name;
    EXPECT_EQ(outcome.code(), c.code) << c.name;
    EXPECT_EQ(state_->progress(), (Progress{"failed", "0.5.0", 0, std::string(c.code)})) << c.name;
    EXPECT_EQ(read_update_result()->error, std::string(c.code)) << c.name;
    EXPECT_FALSE(fs::exists(root_.update() / "installer.exe")) << c.name;
    EXPECT_FALSE(fs::exists(root_.update() / "journal.json")) << c.name;
  }
}

TEST_F(DownloadTest, AnnouncedLengthMismatchWritesNothing) {
  ts::ScriptedServer server({ts::make_reply(200, body_ + "more")}, pki_->server());
  EXPECT_EQ(download(settings(server)).code(), "updateInvalid");
  // file_size throws for a missing file, so this also proves the pending file was created. Its
  // zero length shows that 5004 announced bytes were refused before any of the body was stored.
  EXPECT_EQ(fs::file_size(root_.update() / "installer.pending"), 0u);
}

TEST_F(DownloadTest, RefusedConnectionIsUnavailable) {
  std::uint16_t port = 0;
  {
    // Started only to obtain a port number; the end of the scope closes the server, so nothing is
    // listening there when the download connects.
    ts::ScriptedServer closed({ts::make_reply(200, "")}, pki_->server());
    port = closed.port();
  }
  DownloadSettings s = base_settings();
  s.fetch_address = [port](const OfferUrl& url) {
    return "https://127.0.0.1:" + std::to_string(port) + url.path;
  };
  EXPECT_EQ(download(s).code(), "updateUnavailable");
}

TEST_F(DownloadTest, ProxyVariablesChangeNothing) {
  ts::ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.set(name, "http://127.0.0.1:9");
  }
  // An exemption inherited from the environment could hide a client that obeys the proxy
  // variables, so both spellings are removed.
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  ts::ScriptedServer server({ts::make_reply(200, body_)}, pki_->server());
  EXPECT_TRUE(download(settings(server)).ok());
}

TEST_F(DownloadTest, StaleUnprotectedLeftoversAreRefusedNotDeleted) {
  for (const char* name : {"installer.pending", "journal.json", "recovery.json", "confirmed"}) {
    const fs::path leftover = root_.update() / name;
    testing::UpdateRoot::write(leftover, "planted");
    testing::UpdateRoot::expose(leftover);
    // The reply would succeed by itself, so a refusal can come only from the leftover file.
    ts::ScriptedServer server({ts::make_reply(200, body_)}, pki_->server());
    EXPECT_EQ(download(settings(server)).code(), "permissionDenied") << name;
    EXPECT_TRUE(fs::exists(leftover)) << name;
    // The leftovers are checked before the network is used.
    EXPECT_EQ(server.connections(), 0u) << name;
    // Removed so that the next round meets only its own leftover.
    fs::remove(leftover);
  }
}

TEST_F(DownloadTest, ProtectedLeftoversOfAnEarlierUpdateAreCleared) {
  for (const char* name : {"installer.pending", "journal.json", "recovery.json", "confirmed"}) {
    testing::UpdateRoot::write(root_.update() / name, "old");
  }
  ts::ScriptedServer server({ts::make_reply(200, body_)}, pki_->server());
  ASSERT_TRUE(download(settings(server)).ok());
  // Only these two names can be checked for absence: a successful download writes a new
  // journal.json, and the success test covers installer.pending.
  EXPECT_FALSE(fs::exists(root_.update() / "recovery.json"));
  EXPECT_FALSE(fs::exists(root_.update() / "confirmed"));
}
#endif

}  // namespace
}  // namespace ovrim::updater
