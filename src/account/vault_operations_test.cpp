// The small vault operations of the backend client, on a real data folder. No request is sent.

#include <gtest/gtest.h>

#include "account/api_request.hpp"
#include "account/tokens.hpp"
#include "host/testing/data_folder_fixture.hpp"

namespace ovrim::account {
namespace {

// Fixture with a session for account 7 and stored identities for accounts 7 and 8. Tests change
// the vault through context_, then check what stored() loads from the folder, so they see what an
// operation saved and not just what the context holds in memory.
class VaultOperations : public host::testing::DataFolderTest {
 protected:
  void SetUp() override {
    host::Vault vault;
    host::Session session;
    session.user_id = 7;
    session.username = common::SecretString("seven");
    session.access_token = common::SecretString("access");
    session.refresh_token = common::SecretString("refresh");
    session.expires_at = 1;
    vault.session = session;
    host::Identity identity;
    identity.id = common::new_uuid_v4();
    identity.private_key = common::SecretString("key");
    identity.profile = pipe::Profile{};
    identity.profile->revision = 3;
    vault.identities.emplace(7, identity);
    // Both accounts get equal copies of one identity, profile included. A later difference between
    // entries 7 and 8 can therefore come only from the operation under test.
    vault.identities.emplace(8, identity);
    auto context = BackendContext::create(folder_, std::move(vault));
    ASSERT_TRUE(context.ok()) << context.code();
    context_ = std::move(context).value();
  }
  // A load that fails is recorded as a test failure and gives an empty vault, so value() is not
  // called on a failed result.
  host::Vault stored() {
    auto vault = host::load_vault(folder_);
    EXPECT_TRUE(vault.ok());
    return vault.ok() ? std::move(vault).value() : host::Vault{};
  }
  std::unique_ptr<BackendContext> context_;
};

TEST_F(VaultOperations, ForgettingTheConnectionKeepsTheIdentity) {
  ASSERT_TRUE(forget_cached_connection(*context_).ok());
  const host::Vault vault = stored();
  // This is fatal on purpose: the at() calls below would throw if an entry were gone.
  ASSERT_EQ(vault.identities.size(), 2u);
  EXPECT_FALSE(vault.identities.at(7).profile);
  EXPECT_EQ(vault.identities.at(7).private_key.view(), "key");
  EXPECT_TRUE(vault.identities.at(8).profile);  // another account's stays
  EXPECT_TRUE(vault.session);
}

TEST_F(VaultOperations, ClearingTheSessionSavesAndLeavesTheIdentities) {
  EXPECT_TRUE(has_session(*context_));
  ASSERT_TRUE(clear_session(*context_).ok());
  EXPECT_FALSE(has_session(*context_));
  const host::Vault vault = stored();
  EXPECT_FALSE(vault.session);
  EXPECT_EQ(vault.identities.size(), 2u);
  // Signed out, a token cannot be had and nothing is revoked.
  EXPECT_EQ(fresh_access_token(*context_, std::nullopt).code(), "signInRequired");
  EXPECT_TRUE(revoke_token(*context_).ok());
}

}  // namespace
}  // namespace ovrim::account
