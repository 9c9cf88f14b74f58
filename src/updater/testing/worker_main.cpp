// The updater worker for the multi-process tests (Linux builds): the worker service of the
// product with the offer key of the test run (OVRIM_TEST_UPDATE_KEY, or the file "update-key" in
// the machine root when started by the service manager, which passes no such variable) and a
// relaunch that starts
// the installation's launcher in a job. The same program stands in for the installed service
// program: "--install" ends with 0, or with 1 while the file "install-fails" lies in the machine
// root. A file "kill-at" in the machine root holding "closeApp" makes the run kill itself when it
// comes to close the desktop app (the file is removed first).
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/product_folders.hpp"
#include "updater/codes.hpp"
#include "updater/updater_service.hpp"
#include "updater/worker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ovrim;

fs::path machine_root() {
  const char* root = std::getenv("OVRIM_ROOT");
  return root != nullptr ? fs::path(root) : fs::path();
}

bool take_flag(const std::string& name, const std::string& content) {
  const fs::path flag = machine_root() / name;
  std::ifstream in(flag);
  std::string text;
  std::getline(in, text);
  if (!in && text.empty()) return false;
  if (!content.empty() && text != content) return false;
  std::error_code ignored;
  fs::remove(flag, ignored);
  return true;
}

int run_worker() {
  const char* key = std::getenv("OVRIM_TEST_UPDATE_KEY");
  std::string key_text = key != nullptr ? key : "";
  if (key == nullptr) std::getline(std::ifstream(machine_root() / "update-key"), key_text);
  const updater::OfferVerifier verifier(updater::OfferTrust{key_text, "updates.feed.test"});
  updater::WorkerDeps deps;
  deps.stop_desktop_app = []() -> common::Status {
    if (take_flag("kill-at", "closeApp")) ::raise(SIGKILL);
    return {};
  };
  deps.find_desktop_app = []() -> common::Result<bool> { return false; };
  const auto machine = updater::complete_worker_deps({});
  deps.relaunch_app_as_user = [spawn = machine.spawn_in_job](const updater::Journal& journal)
      -> common::Result<std::unique_ptr<updater::LaunchedApp>> {
    if (!updater::session_is_active(journal.session)) {
      return common::make_error(updater::kUpdateFailed, "session not active");
    }
    auto install = platform::install_dir();
    if (!install) return std::move(install).error();
    return spawn(*install / updater::kLauncherProgram, {});
  };
  const auto outcome = updater::run_updater_service(verifier, std::move(deps));
  return outcome ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "--install") return std::filesystem::exists(machine_root() / "install-fails") ? 1 : 0;
  if (verb == "--apply-update") return run_worker();
  return 1;
}
