#pragma once
// The contents of the stand-in filtering engine: sublayers and filters, each remembering the
// session that added it (0 for objects that outlive their session), and the operations a session
// applies to them. The persistent part is kept in a text file, one object a line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/filtering.hpp"

namespace ovrim::platform::linux_impl {

inline constexpr std::uint64_t kPersistentOwner = 0;

struct StoredSublayer {
  SublayerDescription description;
  std::uint64_t owner = kPersistentOwner;
};

struct StoredFilter {
  FilterDescription description;
  std::uint64_t id = 0;
  std::uint64_t owner = kPersistentOwner;
};

struct FilterState {
  std::vector<StoredSublayer> sublayers;
  std::vector<StoredFilter> filters;
  std::uint64_t next_id = 1;
};

// FWP_E_ALREADY_EXISTS for a key in use.
Win32Error state_add_sublayer(FilterState& state, const SublayerDescription& sublayer,
                              std::uint64_t owner);
// FWP_E_SUBLAYER_NOT_FOUND when absent; FWP_E_IN_USE while a filter still names it.
Win32Error state_delete_sublayer(FilterState& state, const common::Uuid& key);
// FWP_E_ALREADY_EXISTS for a key in use; FWP_E_SUBLAYER_NOT_FOUND for an unknown sublayer.
SysResult<std::uint64_t> state_add_filter(FilterState& state, const FilterDescription& filter,
                                          std::uint64_t owner);
// FWP_E_FILTER_NOT_FOUND when absent.
Win32Error state_delete_filter(FilterState& state, const common::Uuid& key);
// FWP_E_FILTER_NOT_FOUND when no filter has that identifier.
Win32Error state_delete_filter_by_id(FilterState& state, std::uint64_t id);
bool state_has_filter(const FilterState& state, const common::Uuid& key);
// Removes everything `owner` added.
void state_drop_owner(FilterState& state, std::uint64_t owner);

// The persistent objects of `state` as file text.
std::string serialize_persistent(const FilterState& state);
// The objects of dynamic sessions in the same form (each read back as if persistent).
std::string serialize_dynamic(const FilterState& state);
// The file text read back; nothing when it is not in the written form.
std::optional<FilterState> parse_persistent(std::string_view text);

}  // namespace ovrim::platform::linux_impl
