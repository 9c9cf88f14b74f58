#include <map>
#include <mutex>

#include "platform/filtering.hpp"
#include "platform/linux/filter_store.hpp"
#include "platform/linux/service_layout.hpp"

namespace ovrim::platform {

SysResult<std::unique_ptr<FilteringEngine>> open_filtering_engine(SessionKind kind) {
  auto root = linux_impl::machine_root();
  if (!root) return Win32Failure{kErrorPathNotFound};
  // One store object per machine root in this process, so dynamic sessions of the process share
  // their objects; the persistent ones are read from the file at every transaction.
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<linux_impl::FilterStore>> stores;
  std::lock_guard lock(mutex);
  auto& store = stores[*root];
  if (!store) store = linux_impl::FilterStore::create(*root / "filtering" / "filters");
  return store->open_session(kind);
}

}  // namespace ovrim::platform
