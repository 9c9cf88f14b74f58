#pragma once
// The packet-filtering engine of the machine: sessions, transactions, sublayers and filters with
// fixed keys. Windows: the Windows Filtering Platform. The Linux stand-in keeps the same objects in
// a store under $OVRIM_ROOT that outlives the process (see linux/filter_store.hpp), as the
// platform's own filter store outlives the service.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/uuid.hpp"
#include "platform/win32_error.hpp"

namespace ovrim::platform {

// A key in the platform's own layout: Data1, Data2 and Data3 as written in the grouped text, then
// the eight bytes of Data4. The bytes are in text order, so format_uuid gives the published text.
constexpr common::Uuid make_guid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                                 std::array<std::uint8_t, 8> d4) {
  common::Uuid id{};
  id.bytes[0] = static_cast<std::uint8_t>(d1 >> 24);
  id.bytes[1] = static_cast<std::uint8_t>(d1 >> 16);
  id.bytes[2] = static_cast<std::uint8_t>(d1 >> 8);
  id.bytes[3] = static_cast<std::uint8_t>(d1);
  id.bytes[4] = static_cast<std::uint8_t>(d2 >> 8);
  id.bytes[5] = static_cast<std::uint8_t>(d2);
  id.bytes[6] = static_cast<std::uint8_t>(d3 >> 8);
  id.bytes[7] = static_cast<std::uint8_t>(d3);
  for (std::size_t i = 0; i < 8; ++i) id.bytes[8 + i] = d4[i];
  return id;
}

namespace wfp {

// Predefined layers (the system's published keys; the MinGW headers do not carry them).
inline constexpr common::Uuid kLayerOutboundTransportV4 =
    make_guid(0x09e61aea, 0xd214, 0x46e2, {0x9b, 0x21, 0xb2, 0x6b, 0x0b, 0x2f, 0x28, 0xc8});
inline constexpr common::Uuid kLayerInboundTransportV4 =
    make_guid(0x5926dfc8, 0xe3cf, 0x4426, {0xa2, 0x83, 0xdc, 0x39, 0x3f, 0x5d, 0x0f, 0x9d});
inline constexpr common::Uuid kLayerOutboundTransportV6 =
    make_guid(0xe1735bde, 0x013f, 0x4655, {0xb3, 0x51, 0xa4, 0x9e, 0x15, 0x76, 0x2d, 0xf0});
inline constexpr common::Uuid kLayerInboundTransportV6 =
    make_guid(0x634a869f, 0xfc23, 0x4b90, {0xb0, 0xc1, 0xbf, 0x62, 0x0a, 0x36, 0xae, 0x6f});
inline constexpr common::Uuid kLayerAleAuthConnectV4 =
    make_guid(0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82});
inline constexpr common::Uuid kLayerAleAuthConnectV6 =
    make_guid(0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4});

// Predefined condition fields.
inline constexpr common::Uuid kConditionFlags =
    make_guid(0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c});
inline constexpr common::Uuid kConditionIpProtocol =
    make_guid(0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7});
inline constexpr common::Uuid kConditionIpLocalPort =
    make_guid(0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b});
inline constexpr common::Uuid kConditionIpRemotePort =
    make_guid(0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b});
inline constexpr common::Uuid kConditionIpLocalAddress =
    make_guid(0xd9ee00de, 0xc1ef, 0x4617, {0xbf, 0xe3, 0xff, 0xd8, 0xf5, 0xa0, 0x89, 0x57});
inline constexpr common::Uuid kConditionIpRemoteAddress =
    make_guid(0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45});
inline constexpr common::Uuid kConditionIpLocalInterface =
    make_guid(0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4});
inline constexpr common::Uuid kConditionAleAppId =
    make_guid(0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71});
inline constexpr common::Uuid kConditionAleUserId =
    make_guid(0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66});
// At the transport layers the ICMP type and code travel in the local and remote port fields; the
// platform publishes them as the same keys.
inline constexpr common::Uuid kConditionIcmpType = kConditionIpLocalPort;
inline constexpr common::Uuid kConditionIcmpCode = kConditionIpRemotePort;

inline constexpr std::uint32_t kConditionFlagIsLoopback = 0x00000001;

// The engine's own error numbers.
inline constexpr Win32Error kErrorFilterNotFound = 0x80320003;
inline constexpr Win32Error kErrorSublayerNotFound = 0x80320007;
inline constexpr Win32Error kErrorAlreadyExists = 0x80320009;
inline constexpr Win32Error kErrorInUse = 0x8032000A;
inline constexpr Win32Error kErrorNoTransactionInProgress = 0x8032000D;
inline constexpr Win32Error kErrorTransactionInProgress = 0x8032000E;
inline constexpr Win32Error kErrorTimeout = 0x80320012;

}  // namespace wfp

enum class FilterAction : std::uint8_t { kBlock, kPermit };

// kEqual: the field equals the value (for an address range or prefix: lies within it).
// kFlagsNoneSet: none of the value's bits are set in the field.
enum class MatchType : std::uint8_t { kEqual, kFlagsNoneSet };

// An IPv4 range: address and mask, both in host byte order.
struct V4AddressMask {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const V4AddressMask&, const V4AddressMask&) = default;
};

// An IPv6 prefix: the 16 address bytes in network order and the prefix length (0 to 128).
struct V6AddressPrefix {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t prefix_length = 0;
  friend bool operator==(const V6AddressPrefix&, const V6AddressPrefix&) = default;
};

// An IPv6 address as 16 bytes in network order (an exact address, not a prefix).
using V6Address = std::array<std::uint8_t, 16>;

// The identifier the engine derives from an executable's path (a byte blob).
struct AppId {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const AppId&, const AppId&) = default;
};

// A self-relative security descriptor; a user condition holds for a flow whose user the
// descriptor's access list grants the match right to.
struct SecurityDescriptor {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

using ConditionValue =
    std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, V4AddressMask,
                 V6AddressPrefix, V6Address, AppId, SecurityDescriptor>;

struct FilterCondition {
  common::Uuid field;
  MatchType match = MatchType::kEqual;
  ConditionValue value;
  friend bool operator==(const FilterCondition&, const FilterCondition&) = default;
};

// One filter: no description, flags 0, no provider, no callout, an unsigned 8-bit weight.
struct FilterDescription {
  common::Uuid key;
  common::Uuid layer;
  common::Uuid sublayer;
  std::string name;  // UTF-8; the engine keeps it as UTF-16
  std::uint8_t weight = 0;
  FilterAction action = FilterAction::kBlock;
  std::vector<FilterCondition> conditions;
  friend bool operator==(const FilterDescription&, const FilterDescription&) = default;
};

// One sublayer: no description, flags 0, no provider, no provider data.
struct SublayerDescription {
  common::Uuid key;
  std::string name;  // UTF-8
  std::uint16_t weight = 0;
  friend bool operator==(const SublayerDescription&, const SublayerDescription&) = default;
};

// kPersistent: what the session adds stays after the session closes, until it is deleted.
// kDynamic: everything the session added goes when the session closes.
enum class SessionKind : std::uint8_t { kPersistent, kDynamic };

// How long a transaction waits for another session's transaction to end.
inline constexpr std::uint32_t kTransactionWaitMs = 3000;

// An open session with the engine. Destroying it closes the session (and aborts an open
// transaction). Not-found and already-exists answers are the engine's own numbers (wfp::kError...).
class FilteringEngine {
 public:
  virtual ~FilteringEngine() = default;

  virtual Win32Error begin_transaction() = 0;
  virtual Win32Error commit_transaction() = 0;
  virtual Win32Error abort_transaction() = 0;

  virtual Win32Error add_sublayer(const SublayerDescription& sublayer) = 0;
  virtual Win32Error delete_sublayer(const common::Uuid& key) = 0;

  // The identifier the engine gave the new filter.
  virtual SysResult<std::uint64_t> add_filter(const FilterDescription& filter) = 0;
  virtual Win32Error delete_filter(const common::Uuid& key) = 0;
  // Deletes the filter the engine gave `id` when it was added.
  virtual Win32Error delete_filter_by_id(std::uint64_t id) = 0;
  // Whether a filter with `key` exists (as this session sees it).
  virtual SysResult<bool> has_filter(const common::Uuid& key) = 0;
};

// Opens a session on the local machine with Windows NT authentication, no session name and a
// transaction wait of kTransactionWaitMs. Linux: a session of the store under $OVRIM_ROOT
// (ERROR_PATH_NOT_FOUND when OVRIM_ROOT is unset).
SysResult<std::unique_ptr<FilteringEngine>> open_filtering_engine(SessionKind kind);

// The application identifier the engine derives from the executable at `path`; the file must
// exist. Linux: the bytes of its canonical path.
SysResult<AppId> application_id_from_file(const std::filesystem::path& path);

// The self-relative security descriptor of the SDDL text (revision 1). Linux: the text itself,
// once it parses as an access list of allow and deny entries (see linux/sddl_access.hpp).
SysResult<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl);

}  // namespace ovrim::platform
