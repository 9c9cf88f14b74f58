#pragma once
// Loading the WireGuard NT driver library once per process, and only a library that sits in a
// protected folder, is itself protected, is a regular file of at most 4 MiB and is byte for byte
// the build the program ships with (its SHA-256 equals the built-in digest).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "connection/journal/service_event.hpp"
#include "connection/uplinks/outer_route.hpp"
#include "platform/wireguard_nt/nt_api.hpp"

namespace ovrim::connection {

inline constexpr std::size_t kMaxNtLibraryBytes = 4194304;  // 4 MiB

// The lower-case hexadecimal SHA-256 of the shipped driver library, set by the build; empty when
// the build was given none, and then the NT back end is unavailable.
std::string_view built_in_nt_library_digest();

// Takes a finished record (the service journal when empty).
using RecordSink = std::function<void(journal::ServiceEvent)>;

struct NtLibraryChecks {
  platform::wireguard_nt::NtLibrary* library = nullptr;  // required
  ProtectedPathCheck verify_protected_path;              // required
  std::string expected_digest;                           // empty: never loads
  RecordSink submit;
};

// The library kept for the process. The first successful load is kept for good; later calls
// return it without looking at the file again. Loads run under the cache's lock.
class NtLibraryCache {
 public:
  common::Result<std::shared_ptr<platform::wireguard_nt::NtApi>> get(
      const std::filesystem::path& file, const NtLibraryChecks& checks);
  // The process's own cache.
  static NtLibraryCache& process();

 private:
  std::mutex mu_;
  std::shared_ptr<platform::wireguard_nt::NtApi> kept_;
};

// The checks and the load of one library file, without the cache.
common::Result<std::shared_ptr<platform::wireguard_nt::NtApi>> load_nt_library(
    const std::filesystem::path& file, const NtLibraryChecks& checks);

}  // namespace ovrim::connection
