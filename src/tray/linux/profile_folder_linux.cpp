#include "platform/known_folders.hpp"
#include "tray/cleanup_mode.hpp"

namespace ovrim::tray {

common::Result<std::filesystem::path> profile_folder() {
  // The stand-in's user folder is the one that holds "AppData/Local".
  auto local = platform::known_folder_path(platform::KnownFolder::kLocalAppData);
  if (!local) return std::move(local).error();
  return local->parent_path().parent_path();
}

}  // namespace ovrim::tray
