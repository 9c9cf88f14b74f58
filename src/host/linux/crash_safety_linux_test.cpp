// Writes killed at random points by SIGKILL: the file always holds the old or the new content in
// full, never a mixture, and a killed vault write never sends the vault to its recovery name.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "host/preferences.hpp"
#include "host/testing/data_folder_fixture.hpp"
#include "host/vault.hpp"
#include "pipe/test_samples.hpp"

namespace ovrim::host {
namespace {

constexpr int kRuns = 40;
constexpr int kReadyTimeoutMs = 10000;
// Upper end of the random wait before the kill, 4 ms; a wait of 0 is possible as well.
constexpr int kMaxKillDelayMicros = 4000;

// Runs the writer in a forked child, so the parent sees its work through the files alone and its
// own objects stay unchanged. A pipe carries one byte after the first completed write; from then
// on the kill can strike at any stage of a later write.
class CrashSafetyTest : public testing::DataFolderTest {
 protected:
  // Starts a child that runs `write_one(i)` for i = 0, 1, 2, ... until it is killed, and kills it
  // with SIGKILL at a random moment after its first completed write.
  template <class WriteOne>
  void run_and_kill(std::mt19937& random, WriteOne&& write_one) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (unsigned i = 0;; ++i) {
        // The loop ends only by the kill or by _exit, with status 3 for a failed write and 4 for a
        // failed signal to the parent. _exit skips the exit handlers and static destructors
        // inherited from the test process.
        if (!write_one(i)) ::_exit(3);
        if (i == 0) {
          const char byte = 1;
          if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
        }
      }
    }
    ::close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    // A child that dies early closes the last write end, and poll returns 1 for that hang-up too.
    // Such a child is caught by the WIFSIGNALED check below.
    const bool started = ::poll(&waiting, 1, kReadyTimeoutMs) == 1;
    ::close(ready[0]);
    if (started) {
      std::uniform_int_distribution<int> delay(0, kMaxKillDelayMicros);
      ::usleep(static_cast<useconds_t>(delay(random)));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    // The child is reaped before started is checked, so a failing run leaves no process behind
    // that still writes to the folder.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started) << "the child never completed a write";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
  }
};

TEST_F(CrashSafetyTest, PreferencesWritesAreAllOrNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Preferences small = default_preferences(Language::kEn);
  Preferences large = default_preferences(Language::kRu);
  // 6000 names of 35 characters give 210000 bytes, about 228000 with quotes and commas, which
  // stays under 262144. The large difference from the small file makes a partial write easy to
  // tell.
  large.sites.assign(6000, "a-rather-long-site-name.example.com");
  const std::string small_text(common::as_text(preferences_json(small)));
  const std::string large_text(common::as_text(preferences_json(large)));
  ASSERT_LT(large_text.size(), kMaxDataFileBytes);
  ASSERT_TRUE(save_preferences(folder_, small).ok());
  for (int run = 0; run < kRuns; ++run) {
    run_and_kill(random, [&](unsigned i) {
      return save_preferences(folder_, i % 2 == 0 ? large : small).ok();
    });
    const std::string now = read(kPreferencesFile);
    ASSERT_TRUE(now == small_text || now == large_text)
        << "run " << run << ": a torn file of " << now.size() << " bytes";
    auto loaded = load_preferences(folder_, Language::kEn);
    ASSERT_TRUE(loaded.ok());
    ASSERT_FALSE(exists(kPreferencesRecoveryFile)) << "run " << run;
  }
}

TEST_F(CrashSafetyTest, VaultWritesAreAllOrNothing) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  Vault empty;
  empty.dirty = true;
  Vault full;
  full.session = Session{};
  full.session->user_id = 5;
  full.session->access_token = common::SecretString(std::string(4000, 't'));
  for (std::uint64_t account = 1; account <= 250; ++account) {
    Identity identity;
    identity.id = pipe::samples::uuid(pipe::samples::kDeviceId);
    identity.private_key = common::SecretString(pipe::samples::kPrivateKey);
    identity.profile = pipe::samples::profile();
    full.identities.emplace(account, std::move(identity));
  }
  // The sealed blob is longer than its plain form and must itself fit the bound to be decrypted,
  // so the plain form is held below half of it, 131072 bytes.
  ASSERT_LT(vault_json(full).size(), kMaxDataFileBytes / 2);
  ASSERT_TRUE(save_vault(folder_, empty).ok());
  for (int run = 0; run < kRuns; ++run) {
    run_and_kill(random, [&](unsigned i) {
      Vault& next = i % 2 == 0 ? full : empty;
      next.dirty = true;
      return save_vault(folder_, next).ok();
    });
    auto loaded = load_vault(folder_);
    ASSERT_TRUE(loaded.ok());
    // Checked after load_vault, because loading is what moves a vault that does not open to the
    // recovery name.
    ASSERT_FALSE(exists(kCredentialsRecoveryFile)) << "run " << run << ": the vault was torn";
    // The session tells which of the two vaults was stored last; the identities must then number
    // 250 with it and 0 without it.
    const bool was_full = loaded->session.has_value();
    EXPECT_EQ(loaded->identities.size(), was_full ? full.identities.size() : 0u);
  }
}

}  // namespace
}  // namespace ovrim::host
