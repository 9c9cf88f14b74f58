/*
 * Checks the vault from the inside out: the JSON text and its reading rules in memory, the wiping
 * move of an identity, then saving and loading through the data folder of the fixture. The sample
 * builders feed the exact-text, move and store tests, so a changed sample changes expected strings
 * as well. The store tests plant files, some encrypted the way save_vault does it, and look at
 * what load_vault returns and which files remain. Order matters inside them, since a kept or
 * cleared change mark decides whether the next save writes at all.
 */
#include "host/vault.hpp"

#include <gtest/gtest.h>

#include "host/testing/data_folder_fixture.hpp"
#include "pipe/test_samples.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;
namespace samples = pipe::samples;
using testing::bytes_of;
using testing::text_of;

// The quote inside the access token makes the byte-for-byte test cover escaping in the writer, and
// its round trip cover unescaping in the reader.
Session sample_session() {
  Session s;
  s.user_id = 42;
  s.username = common::SecretString("ann@example.com");
  s.access_token = common::SecretString("acc\"ess");
  s.refresh_token = common::SecretString("r");
  s.expires_at = 1767225600;
  return s;
}

// The identities made here share one device id, so tests tell them apart by key. The seed flag has
// an effect only together with a profile.
Identity identity(std::string_view key, bool with_profile, bool with_vless, bool with_seed) {
  Identity id;
  id.id = samples::uuid(samples::kDeviceId);
  id.private_key = common::SecretString(key);
  if (with_profile) {
    id.profile = samples::profile();
    if (!with_seed) id.profile->handshake_seed.reset();
  }
  if (with_vless) id.vless = samples::vless();
  return id;
}

// The profile sample's JSON without its last member.
std::string profile_without_seed() {
  std::string p(samples::kProfileJson);
  return p.substr(0, p.find(",\"handshakeSeed\"")) + "}";
}

// Fixes the exact stored text, because files written earlier must stay readable: member order,
// compact form, a null profile when absent and no vless member when there is no lease.
TEST(VaultFormat, WritesTheStoredPlaintextByteForByte) {
  Vault empty;
  EXPECT_EQ(text_of(vault_json(empty)), R"({"session":null,"identities":{}})");

  Vault full;
  full.session = sample_session();
  // Inserted as 10, 9, 11 but expected as 9, 10, 11. Sorting the names as texts would put 10 and
  // 11 before 9, so the test tells numeric order from text order. The three also cover both
  // records, a profile without seed or lease, and neither record.
  full.identities.emplace(10, identity("key10", true, true, true));
  full.identities.emplace(9, identity("key9", true, false, false));
  full.identities.emplace(11, identity("key11", false, false, false));
  const std::string device(samples::kDeviceId);
  EXPECT_EQ(text_of(vault_json(full)),
            R"({"session":{"user_id":42,"username":"ann@example.com","access_token":"acc\"ess",)"
            R"("refresh_token":"r","expires_at":1767225600},"identities":{)"
            R"("9":{"id":")" +
                device + R"(","private_key":"key9","profile":)" + profile_without_seed() +
                R"(},)"
                R"("10":{"id":")" +
                device + R"(","private_key":"key10","profile":)" +
                std::string(samples::kProfileJson) + R"(,"vless":)" +
                std::string(samples::kVlessJson) +
                R"(},)"
                R"("11":{"id":")" +
                device + R"(","private_key":"key11","profile":null}}})");

  // The text view points into a temporary that lives until the end of this statement, which is
  // enough because the vault read from it owns its values.
  auto back = read_vault_json(common::as_text(vault_json(full)));
  ASSERT_TRUE(back.ok()) << back.error().detail;
  EXPECT_EQ(back->session, full.session);
  EXPECT_EQ(back->identities, full.identities);
}

// The first six cases are accepted and the others refused. A case checks only the outcome, not the
// refusal's detail, so a refused text should break a single rule; with two broken rules it would
// still pass after one of them stopped working.
TEST(VaultFormat, ReadingRules) {
  const std::string device(samples::kDeviceId);
  const std::string identity7 = R"({"id":")" + device + R"(","private_key":"k7"})";
  const std::string session = R"({"user_id":7,"username":"u","access_token":"a",)"
                              R"("refresh_token":"r","expires_at":1})";
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"an extra top-level member", R"({"note":"x","session":null,"identities":{}})", true},
      {"no session", R"({"identities":{}})", true},
      {"white space between tokens", " {\t\"session\" : null ,\r\n\"identities\":{} } ", true},
      {"the positional forms",
       R"([[7,"u","a","r",1],{"7":[")" + device + R"(","k",)" + std::string(samples::kProfileJson) +
           "]}]",
       true},
      {"a positional profile without its seed",
       R"({"identities":{"7":{"id":")" + device + R"(","private_key":"k","profile":[")" + device +
           R"(",1,"k","e",1,"10.0.0.2","fd00::2",[],1420,5]}}})",
       true},
      {"an identity with other members",
       R"({"identities":{"7":{"id":")" + device + R"(","private_key":"k","label":1}}})", true},
      {"no identities", R"({"session":null})", false},
      {"a repeated session", R"({"session":null,"session":null,"identities":{}})", false},
      {"repeated identities", R"({"identities":{},"identities":{}})", false},
      {"a fractional user id",
       R"({"session":{"user_id":1.0,"username":"u","access_token":"a",)"
       R"("refresh_token":"r","expires_at":1},"identities":{}})",
       false},
      {"a negative expiry",
       R"({"session":{"user_id":1,"username":"u","access_token":"a",)"
       R"("refresh_token":"r","expires_at":-5},"identities":{}})",
       false},
      {"a session member missing",
       R"({"session":{"user_id":1,"username":"u",)"
       R"("access_token":"a","expires_at":1},"identities":{}})",
       false},
      {"a session member twice",
       R"({"session":{"user_id":1,"user_id":1,"username":"u",)"
       R"("access_token":"a","refresh_token":"r","expires_at":1},)"
       R"("identities":{}})",
       false},
      {"an extra profile member",
       R"({"session":)" + session + R"(,"identities":{"7":{"id":")" + device +
           R"(","private_key":"k","profile":)" +
           std::string(samples::kProfileJson).insert(1, R"("extra":1,)") + "}}}",
       false},
      {"a lease member missing",
       R"({"identities":{"7":{"id":")" + device + R"(","private_key":"k","vless":{}}}})", false},
      {"an account id with a leading zero", R"({"identities":{"07":)" + identity7 + "}}", false},
      {"an account id beyond 64 bits",
       R"({"identities":{"18446744073709551616":)" + identity7 + "}}", false},
      {"an identity id that is no UUID", R"({"identities":{"7":{"id":"x","private_key":"k"}}})",
       false},
      {"a private key twice",
       R"({"identities":{"7":{"id":")" + device + R"(","private_key":"k","private_key":"k"}}})",
       false},
      {"a positional vault of three", R"([null,{},1])", false},
      {"trailing data", R"({"identities":{}} x)", false},
      {"a byte-order mark", "\xEF\xBB\xBF{\"identities\":{}}", false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as all cases share the one expectation below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_vault_json(c.text).ok(), c.accepted);
  }
}

// Repeated account names are the exception to the refusal of repeats: insert_or_assign keeps one
// entry, holding the last value.
TEST(VaultFormat, ALaterIdentityOfTheSameAccountWins) {
  const std::string device(samples::kDeviceId);
  auto vault = read_vault_json(R"({"identities":{"7":{"id":")" + device +
                               R"(","private_key":"first"},"7":{"id":")" + device +
                               R"(","private_key":"second"}}})");
  ASSERT_TRUE(vault.ok());
  ASSERT_EQ(vault->identities.size(), 1u);
  EXPECT_EQ(vault->identities.at(7).private_key.view(), "second");
}

// The key is short because a short string may keep its characters inside the object, where a plain
// move could leave them. Without the wipe in the move constructor both optionals of the source
// would still hold a value.
TEST(VaultRecords, AMovedIdentityLeavesNothingBehind) {
  Identity source = identity("short", true, true, true);
  Identity target(std::move(source));
  EXPECT_EQ(target.private_key.view(), "short");
  EXPECT_TRUE(source.private_key.empty());  // NOLINT: checking the moved-from state
  EXPECT_FALSE(source.profile.has_value());
  EXPECT_FALSE(source.vless.has_value());
  EXPECT_EQ(source.id, common::Uuid{});
}

// The helpers are public because the plant functions of the damage test call them through a
// VaultStoreTest reference.
class VaultStoreTest : public testing::DataFolderTest {
 public:
  // Stores `plaintext` as the credentials file, protected for this user.
  void store_plaintext(std::string_view plaintext) {
    // A failed ASSERT leaves just this helper, not the calling test, and it needs a function that
    // returns void.
    auto blob = dpapi_transform(bytes_of(plaintext), true);
    ASSERT_TRUE(blob.ok());
    write(kCredentialsFile, common::as_text(*blob));
  }
  // Returns a marker text when decryption fails, since an ASSERT cannot be used in a function with
  // a result; the caller's comparison then shows the marker.
  std::string stored_plaintext() {
    auto plain = dpapi_transform(bytes_of(read(kCredentialsFile)), false);
    return plain ? text_of(*plain) : "<does not open>";
  }
};

// Follows one vault through four saves: unchanged, changed, failing and repeated. The repeated
// save writes only because the failed one left the mark set; the test does not set it again.
TEST_F(VaultStoreTest, SavesOnlyWhenChangedAndKeepsTheMarkUntilASaveSucceeds) {
  Vault vault;
  ASSERT_TRUE(save_vault(folder_, vault).ok());
  EXPECT_FALSE(exists(kCredentialsFile)) << "an unchanged vault touches no file";

  vault.dirty = true;
  ASSERT_TRUE(save_vault(folder_, vault).ok());
  EXPECT_FALSE(vault.dirty);
  EXPECT_EQ(stored_plaintext(), R"({"session":null,"identities":{}})");
  EXPECT_EQ(read(kCredentialsFile).find("identities"), std::string::npos) << "never in the clear";

  // A save that cannot replace the file keeps the old file and the mark.
  fs::rename(file(kCredentialsFile), local_.path() / "kept");
  // A folder with a file in it takes the place of the credentials file, so replacing it fails even
  // though encryption succeeded.
  fs::create_directory(file(kCredentialsFile));
  std::ofstream(file(kCredentialsFile) / "inside") << "x";
  vault.session = sample_session();
  vault.dirty = true;
  EXPECT_EQ(save_vault(folder_, vault).code(), "storageUnavailable");
  EXPECT_TRUE(vault.dirty);
  fs::remove_all(file(kCredentialsFile));
  fs::rename(local_.path() / "kept", file(kCredentialsFile));
  EXPECT_EQ(stored_plaintext(), R"({"session":null,"identities":{}})");

  // The next save writes the whole current vault, the change of the failed attempt included.
  vault.identities.emplace(3, identity("k3", false, false, false));
  ASSERT_TRUE(save_vault(folder_, vault).ok());
  EXPECT_EQ(stored_plaintext(), text_of(vault_json(vault)));
  auto loaded = load_vault(folder_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->session, vault.session);
  EXPECT_EQ(loaded->identities, vault.identities);
  EXPECT_FALSE(loaded->dirty);
}

TEST_F(VaultStoreTest, ATooLongVaultIsNotSaved) {
  Vault vault;
  vault.session = sample_session();
  // The token alone is as long as the limit, so the JSON around it pushes the plaintext over, and
  // save_vault refuses it before encrypting.
  vault.session->access_token = common::SecretString(std::string(kMaxDataFileBytes, 'a'));
  vault.dirty = true;
  EXPECT_EQ(save_vault(folder_, vault).code(), "storageUnavailable");
  EXPECT_TRUE(vault.dirty);
  EXPECT_FALSE(exists(kCredentialsFile));
}

TEST_F(VaultStoreTest, DamagedFilesGoToTheRecoveryNameAndTheVaultStartsEmpty) {
  struct Case {
    const char* name;
    void (*plant)(VaultStoreTest&);
  };
  const Case cases[] = {
      {"not a protected blob", [](VaultStoreTest& t) { t.write(kCredentialsFile, "plain"); }},
      {"one byte changed",
       [](VaultStoreTest& t) {
         t.store_plaintext(R"({"session":null,"identities":{}})");
         std::string blob = t.read(kCredentialsFile);
         // Flipping the lowest bit of the last byte keeps the length, so the load has to notice
         // the damage by decrypting.
         blob.back() = static_cast<char>(blob.back() ^ 0x01);
         t.write(kCredentialsFile, blob);
       }},
      {"262145 bytes",
       [](VaultStoreTest& t) {
         // One byte over the limit of 262144, the smallest length that is too long.
         t.write(kCredentialsFile, std::string(kMaxDataFileBytes + 1, 'x'));
       }},
      {"a plaintext that breaks the rules",
       [](VaultStoreTest& t) { t.store_plaintext(R"({"session":null})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's recovery file, so that the comparison at the end cannot be met
    // by an old one. In the first round there is nothing to remove, which is no error.
    fs::remove(file(kCredentialsRecoveryFile));
    c.plant(*this);
    // Read before loading, because load_vault moves the file away; the recovery file must then
    // hold the same bytes.
    const std::string planted = read(kCredentialsFile);
    auto vault = load_vault(folder_);
    ASSERT_TRUE(vault.ok());
    EXPECT_FALSE(vault->session.has_value());
    EXPECT_TRUE(vault->identities.empty());
    EXPECT_FALSE(exists(kCredentialsFile)) << "nothing is written while loading";
    EXPECT_EQ(read(kCredentialsRecoveryFile), planted);
  }
}

// The counterpart of the damage test: a failed read says nothing about the content, so the load
// reports the code word and moves nothing, instead of starting with an empty vault.
TEST_F(VaultStoreTest, AFileThatCannotBeReadStopsTheLoadAndStays) {
  fs::create_directories(file(kCredentialsFile));
  auto vault = load_vault(folder_);
  ASSERT_FALSE(vault.ok());
  EXPECT_EQ(vault.code(), "permissionDenied");
  EXPECT_TRUE(fs::is_directory(file(kCredentialsFile)));
  EXPECT_FALSE(exists(kCredentialsRecoveryFile));
}

// A first start is neither an error nor damage, so no recovery file may appear.
TEST_F(VaultStoreTest, AMissingFileIsAnEmptyVault) {
  auto vault = load_vault(folder_);
  ASSERT_TRUE(vault.ok());
  EXPECT_FALSE(vault->session.has_value());
  EXPECT_FALSE(exists(kCredentialsRecoveryFile));
}

}  // namespace
}  // namespace ovrim::host
