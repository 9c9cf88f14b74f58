// Files the service reads, replaced by what a hostile local user or a damaged file system can put
// in their place: a FIFO (whose open would wait for a writer), links (to /dev/zero, to a good
// file), a huge sparse file, a folder. Each read must return at once, read nothing unbounded and
// fail cleanly; only a regular file of sane size is read.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/linux/filter_store.hpp"
#include "platform/linux/service_config_file.hpp"
#include "platform/linux/service_layout.hpp"
#include "platform/linux/session_table.hpp"
#include "platform/service_manager.hpp"
#include "platform/testing/temp_folder.hpp"

namespace ovrim::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

// Puts one hostile form at `path` (whose folder exists); `good` is a regular file elsewhere.
struct Hostile {
  const char* name;
  std::function<void(const fs::path& path, const fs::path& good)> make;
};

const std::vector<Hostile>& hostile_forms() {
  static const std::vector<Hostile> forms = {
      {"a FIFO", [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0666); }},
      {"a link to /dev/zero",
       [](const fs::path& path, const fs::path&) { fs::create_symlink("/dev/zero", path); }},
      {"a link to a good file",
       [](const fs::path& path, const fs::path& good) { fs::create_symlink(good, path); }},
      {"a huge sparse file",
       [](const fs::path& path, const fs::path&) {
         std::ofstream(path).close();
         fs::resize_file(path, std::uintmax_t{1} << 36);
       }},
      {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }},
  };
  return forms;
}

TEST(HostileFiles, TheSessionListIsReadOnlyFromARegularFile) {
  testing::TempFolder root;
  ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
  const fs::path good = root.path() / "good";
  std::ofstream(good) << "1 1000 active\n";
  const fs::path sessions = root.path() / "sessions";
  for (const auto& form : hostile_forms()) {
    fs::remove_all(sessions);
    form.make(sessions, good);
    EXPECT_TRUE(read_session_table().empty()) << form.name;
  }
  fs::remove_all(sessions);
  fs::copy_file(good, sessions);
  EXPECT_EQ(read_session_table().size(), 1u);
  ::unsetenv("OVRIM_ROOT");
}

TEST(HostileFiles, TheFilterStoreFailsItsTransactionsInsteadOfReadingThem) {
  testing::TempFolder root;
  const fs::path good = root.path() / "good";
  {
    auto store = FilterStore::create(good);
    auto engine = store->open_session(SessionKind::kPersistent);
    ASSERT_EQ(engine->add_sublayer({make_guid(1, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}), "s", 7}), 0u);
  }
  const fs::path file = root.path() / "filters";
  for (const auto& form : hostile_forms()) {
    fs::remove_all(file);
    form.make(file, good);
    auto store = FilterStore::create(file);
    EXPECT_FALSE(store->committed()) << form.name;
    auto engine = store->open_session(SessionKind::kPersistent);
    EXPECT_NE(engine->begin_transaction(), kErrorSuccess) << form.name;
    EXPECT_TRUE(store->would_block(Flow{})) << form.name;
  }
  fs::remove_all(file);
  fs::copy_file(good, file);
  const auto committed = FilterStore::create(file)->committed();
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->sublayers.size(), 1u);
}

TEST(HostileFiles, TheStandInServiceManagerReadsItsFilesOnlyFromRegularFiles) {
  testing::TempFolder root;
  ::setenv("OVRIM_ROOT", root.path().c_str(), 1);
  auto manager = open_service_manager(kManagerConnect | kManagerCreateService);
  ASSERT_TRUE(manager);
  auto created = (*manager)->create_service(
      "Hostile", {"/bin/sleep 600", "Hostile", ServiceStartType::kDemand}, 0);
  ASSERT_TRUE(created);
  const fs::path folder = service_folder(*services_root(), "Hostile");
  const fs::path config = folder / kServiceConfigFile;
  const fs::path good = root.path() / "good.json";
  fs::copy_file(config, good);
  ASSERT_TRUE(read_service_config(good));
  const fs::path good_status = root.path() / "good-status";
  std::ofstream(good_status) << format_status_line({ServiceRunState::kStopped, 0, 0, 0, 0});

  const fs::path status = folder / kServiceStatusFile;
  for (const auto& form : hostile_forms()) {
    fs::remove_all(config);
    form.make(config, good);
    EXPECT_FALSE(read_service_config(config)) << form.name;
    // The manager neither waits on the status file nor reads a service state out of it.
    fs::remove_all(status);
    form.make(status, good_status);
    const auto queried = (*created)->query_status();
    ASSERT_TRUE(queried) << form.name;
    EXPECT_EQ(queried->state, 0u) << form.name;
  }
  // A missing status file is a service that never ran.
  fs::remove_all(status);
  EXPECT_EQ((*created)->query_status()->state, kStateStopped);
  ::unsetenv("OVRIM_ROOT");
}

}  // namespace
}  // namespace ovrim::platform::linux_impl
