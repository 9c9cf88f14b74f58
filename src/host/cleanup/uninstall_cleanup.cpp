#include "host/cleanup/uninstall_cleanup.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "account/tokens.hpp"
#include "common/uuid.hpp"
#include "host/backend/provisioning.hpp"
#include "host/core/host.hpp"
#include "host/core/host_creation.hpp"
#include "host/vault.hpp"
#include "platform/nofollow_files.hpp"
#include "platform/product_folders.hpp"
#include "platform/tree_removal.hpp"

namespace ovrim::host {

namespace {

namespace fs = std::filesystem;

// The data folder's own files, deleted in this order.
constexpr std::array<std::string_view, 7> kDataFiles = {
    kCredentialsFile,     kCredentialsRecoveryFile, kPreferencesFile,  kPreferencesRecoveryFile,
    kRestoreInternetFile, kLauncherErrorFile,       kStagedUpdateFile,
};
// Folders of the app's own making; each is deleted whole unless it is a link or a file.
constexpr std::array<std::string_view, 2> kDataFolders = {"logs", kAnalyticsFolder};

// The stored vault, or none when the file is missing, unreadable or breaks the reading rules;
// nothing is quarantined.
std::optional<Vault> read_stored_vault(DataFolder& folder) {
  ReadOutcome read = folder.read(kCredentialsFile, true);
  if (read.kind != ReadKind::kBytes) return std::nullopt;
  auto vault = read_vault_json(common::as_text(read.bytes));
  if (!vault) return std::nullopt;
  return std::move(vault).value();
}

// The runtime of the device revocation. A revocation abandoned at its deadline still ends on its
// own (its request has a time limit): until then it keeps this runtime, its blocking worker and
// the host alive. The worker is joined before the runtime goes.
struct RevocationRun {
  asio::io_context io;
  asio::thread_pool blocking{1};
};

asio::awaitable<void> revoke_device_quietly(std::shared_ptr<Host> host, common::Uuid device) {
  (void)co_await revoke_device(*host, device);
}

// The signed-in account's device, when the vault has a session and an identity for it.
std::optional<common::Uuid> signed_in_device(account::BackendContext& context) {
  std::lock_guard lock(context.vault_lock);
  const Vault& vault = context.vault;
  if (!vault.session) return std::nullopt;
  auto found = vault.identities.find(vault.session->user_id);
  if (found == vault.identities.end()) return std::nullopt;
  return found->second.id;
}

// Revokes the device, waiting at most `deadline`; the result is ignored either way.
void revoke_device_until(std::shared_ptr<RevocationRun> run, std::shared_ptr<Host> host,
                         const common::Uuid& device, std::chrono::milliseconds deadline) {
  auto ended = std::make_shared<std::promise<void>>();
  auto finished = ended->get_future();
  asio::co_spawn(run->io, revoke_device_quietly(host, device),
                 [ended](const std::exception_ptr&) { ended->set_value(); });
  std::thread([run = std::move(run), host = std::move(host)]() mutable {
    run->io.run();
    host.reset();  // before the runtime it belongs to
    run.reset();
  }).detach();
  (void)finished.wait_for(deadline);
}

// Tells the backend that this device and this sign-in are gone, as far as the stored vault allows.
void revoke_for_uninstall(DataFolder& folder, Vault vault, const CleanupEnvironment& environment) {
  auto context = new_backend_context(folder, std::move(vault), environment.backend);
  if (!context) return;
  auto run = std::make_shared<RevocationRun>();
  HostHooks hooks;
  hooks.blocking = run->blocking.get_executor();
  auto host = std::make_shared<Host>(run->io.get_executor(), std::move(hooks),
                                     std::move(context).value(), nullptr, HostState{});
  account::BackendContext& backend = host->backend();
  if (auto device = signed_in_device(backend)) {
    revoke_device_until(run, host, *device, environment.device_deadline);
  }
  (void)account::revoke_token(backend);
  // An abandoned device revocation that ends later finds neither a session nor an identity, so it
  // saves nothing into the folder that is deleted next.
  std::lock_guard lock(backend.vault_lock);
  backend.vault = Vault{};
}

bool is_not_found(const common::Error& error) { return error.code == platform::kNotFound; }

}  // namespace

int cleanup_for_uninstall(CleanupEnvironment environment) {
  DataFolder& folder = environment.folder != nullptr ? *environment.folder : desktop_data_folder();
  if (auto vault = read_stored_vault(folder)) {
    revoke_for_uninstall(folder, std::move(*vault), environment);
  }

  const auto remove_entry = environment.remove_launch_at_login
                                ? environment.remove_launch_at_login
                                : std::function<common::Status()>(remove_launch_at_login_entry);
  if (!remove_entry()) return kCleanupLaunchEntryKept;

  const auto located = environment.data_folder_path ? environment.data_folder_path()
                                                    : platform::user_data_dir_path();
  if (!located) return kCleanupNoLocalAppData;
  const fs::path& data = *located;
  auto attributes = platform::read_path_attributes(data);
  if (!attributes) return is_not_found(attributes.error()) ? kCleanupDone : kCleanupDeletionFailed;
  if (!attributes->is_directory || attributes->is_link) return kCleanupNotAPlainFolder;

  for (const auto name : kDataFiles) {
    if (!platform::remove_file(data / name)) return kCleanupDeletionFailed;
  }
  for (const auto name : kDataFolders) {
    const auto entry = platform::read_path_attributes(data / name);
    if (entry && entry->is_directory && !entry->is_link) {
      (void)platform::remove_folder_tree(data / name);
    }
  }
  std::error_code ignored;
  fs::remove(data, ignored);  // only an empty folder goes
  return kCleanupDone;
}

}  // namespace ovrim::host
