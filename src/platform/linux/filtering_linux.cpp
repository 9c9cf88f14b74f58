#include <map>
#include <mutex>
#include <system_error>

#include "platform/filtering.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/linux/sddl_access.hpp"
#include "platform/linux/service_layout.hpp"

namespace ovrim::platform {

namespace linux_impl {

std::optional<std::filesystem::path> machine_store_file() {
  auto root = machine_root();
  if (!root) return std::nullopt;
  return *root / "filtering" / "filters";
}

}  // namespace linux_impl

SysResult<std::unique_ptr<FilteringEngine>> open_filtering_engine(SessionKind kind) {
  auto file = linux_impl::machine_store_file();
  if (!file) return Win32Failure{kErrorPathNotFound};
  // One store object per machine root in this process, so dynamic sessions of the process share
  // their objects; the persistent ones are read from the file at every transaction.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<linux_impl::FilterStore>> stores;
  std::lock_guard lock(mutex);
  auto& store = stores[*file];
  if (!store) store = linux_impl::FilterStore::create(*file);
  return store->open_session(kind);
}

SysResult<AppId> application_id_from_file(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return Win32Failure{kErrorFileNotFound};
  if (!std::filesystem::is_regular_file(canonical, ec)) return Win32Failure{kErrorFileNotFound};
  std::string text = canonical.string();
  return AppId{{text.begin(), text.end()}};
}

SysResult<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  if (!linux_impl::parse_sddl_access(sddl)) return Win32Failure{kErrorInvalidParameter};
  return SecurityDescriptor{{sddl.begin(), sddl.end()}};
}

}  // namespace ovrim::platform
