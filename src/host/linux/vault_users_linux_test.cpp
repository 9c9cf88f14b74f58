// A vault sealed by one user does not open for another: it goes to the recovery name and the
// other user starts signed out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/vault.hpp"
#include "platform/linux/testing/as_user.hpp"
#include "platform/product_folders.hpp"
#include "platform/testing/machine_root.hpp"

namespace ovrim::host {
namespace {

namespace fs = std::filesystem;

TEST(VaultUsersLinux, AVaultOfOneUserEndsInTheRecoveryPathOfAnother) {
  if (::getuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr uid_t kAnn = 4201;
  constexpr uid_t kBen = 4202;
  platform::testing::MachineRoot root;
  const fs::path ann_local = platform::testing::prepare_user_profile(root.path(), kAnn);
  const fs::path ben_local = platform::testing::prepare_user_profile(root.path(), kBen);
  ASSERT_FALSE(ann_local.empty());
  ASSERT_FALSE(ben_local.empty());

  const int sealed = platform::testing::run_as_user(kAnn, [] {
    DataFolder folder(platform::user_data_dir_path);
    Vault vault;
    vault.session = Session{};
    vault.session->user_id = 1;
    vault.session->refresh_token = common::SecretString("ann's refresh token");
    vault.dirty = true;
    if (!save_vault(folder, vault)) return 1;
    auto back = load_vault(folder);
    return back && back->session && back->session->user_id == 1 ? 0 : 2;
  });
  ASSERT_EQ(sealed, 0);

  // Ben's data folder receives Ann's file, as if her profile had been copied over his.
  const fs::path ben_folder = ben_local / "OvrimVPN";
  fs::create_directory(ben_folder);
  fs::copy_file(ann_local / "OvrimVPN" / "credentials.bin", ben_folder / "credentials.bin");
  for (const auto& p : {ben_folder, ben_folder / "credentials.bin"}) {
    ASSERT_EQ(::chown(p.c_str(), kBen, kBen), 0);
  }
  ASSERT_EQ(::chmod(ben_folder.c_str(), 0700), 0);

  const int opened = platform::testing::run_as_user(kBen, [] {
    DataFolder folder(platform::user_data_dir_path);
    auto vault = load_vault(folder);
    if (!vault) return 1;
    if (vault->session || !vault->identities.empty()) return 2;
    const fs::path dir = folder.dir().value();
    if (fs::exists(dir / "credentials.bin")) return 3;
    return fs::exists(dir / "credentials-recovery.bin") ? 0 : 4;
  });
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace ovrim::host
