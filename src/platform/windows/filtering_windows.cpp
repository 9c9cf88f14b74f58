/*
 * Implements the FilteringEngine interface on the Windows Filtering Platform.
 * open_filtering_engine creates a WfpEngine that owns the session handle, and its methods
 * translate the neutral descriptions into the engine's structures for a single call. Those
 * structures are linked by raw pointers, so local strings, a FilterBlock and the caller's
 * description have to keep the data alive until the call returns. The last two functions produce
 * the byte forms of an application identity and a security descriptor that conditions can carry.
 */
#include <fwpmu.h>
#include <rpc.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>

#include <vector>

#include "platform/filtering.hpp"
#include "platform/windows/wide_text.hpp"

namespace ovrim::platform {
namespace {

using windows_impl::to_wide;

constexpr UINT32 kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC

// A GUID keeps its first three fields as integers, so they are assembled from the most significant
// byte down: 12 34 56 78 becomes Data1 0x12345678. A raw copy on a little-endian machine would
// reverse them.
GUID to_guid(const common::Uuid& id) {
  const auto& b = id.bytes;
  GUID g{};
  g.Data1 = (static_cast<unsigned long>(b[0]) << 24) | (static_cast<unsigned long>(b[1]) << 16) |
            (static_cast<unsigned long>(b[2]) << 8) | b[3];
  g.Data2 = static_cast<unsigned short>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<unsigned short>((b[6] << 8) | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

// The engine's own structures for one filter, with everything they point into.
struct FilterBlock {
  GUID key{}, layer{}, sublayer{};
  std::wstring name;
  std::vector<GUID> fields;
  std::vector<FWP_V4_ADDR_AND_MASK> v4;
  std::vector<FWP_V6_ADDR_AND_MASK> v6;
  std::vector<FWP_BYTE_ARRAY16> v6_exact;
  std::vector<FWP_BYTE_BLOB> blobs;
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  // Points into name and conditions, so the block must stay unchanged until the add call returns;
  // a copy's filter would still point into the first block.
  FWPM_FILTER0 filter{};
};

// Integers up to 32 bits go into the union itself; everything else is stored as a pointer into the
// block or into value. The value must therefore be part of a longer-lived description, not a
// temporary.
void fill_value(FilterBlock& block, const ConditionValue& value, FWP_CONDITION_VALUE0& out) {
  if (const auto* u8 = std::get_if<std::uint8_t>(&value)) {
    out.type = FWP_UINT8;
    out.uint8 = *u8;
  } else if (const auto* u16 = std::get_if<std::uint16_t>(&value)) {
    out.type = FWP_UINT16;
    out.uint16 = *u16;
  } else if (const auto* u32 = std::get_if<std::uint32_t>(&value)) {
    out.type = FWP_UINT32;
    out.uint32 = *u32;
  } else if (const auto* u64 = std::get_if<std::uint64_t>(&value)) {
    out.type = FWP_UINT64;
    // The union holds 64-bit numbers by pointer, here straight into the description; the cast is
    // needed because the field is not const.
    out.uint64 = const_cast<UINT64*>(u64);
  } else if (const auto* m = std::get_if<V4AddressMask>(&value)) {
    block.v4.push_back({m->address, m->mask});
    out.type = FWP_V4_ADDR_MASK;
    out.v4AddrMask = &block.v4.back();
  } else if (const auto* p = std::get_if<V6AddressPrefix>(&value)) {
    FWP_V6_ADDR_AND_MASK v6{};
    for (std::size_t i = 0; i < 16; ++i) v6.addr[i] = p->address[i];
    v6.prefixLength = p->prefix_length;
    block.v6.push_back(v6);
    out.type = FWP_V6_ADDR_MASK;
    out.v6AddrMask = &block.v6.back();
  } else if (const auto* a = std::get_if<V6Address>(&value)) {
    FWP_BYTE_ARRAY16 bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes.byteArray16[i] = (*a)[i];
    block.v6_exact.push_back(bytes);
    out.type = FWP_BYTE_ARRAY16_TYPE;
    out.byteArray16 = &block.v6_exact.back();
  } else if (const auto* id = std::get_if<AppId>(&value)) {
    // The engine copies the blob during the call; the description outlives it.
    block.blobs.push_back(
        {static_cast<UINT32>(id->bytes.size()), const_cast<UINT8*>(id->bytes.data())});
    out.type = FWP_BYTE_BLOB_TYPE;
    out.byteBlob = &block.blobs.back();
  } else if (const auto* sd = std::get_if<SecurityDescriptor>(&value)) {
    // Like the application identity, this points at the description's own bytes without copying
    // them; only the type tag and union member differ.
    block.blobs.push_back(
        {static_cast<UINT32>(sd->bytes.size()), const_cast<UINT8*>(sd->bytes.data())});
    out.type = FWP_SECURITY_DESCRIPTOR_TYPE;
    out.sd = &block.blobs.back();
  }
}

// Expects a fresh block, since the vectors are appended to and not cleared.
void build_filter(const FilterDescription& d, FilterBlock& block) {
  block.key = to_guid(d.key);
  block.layer = to_guid(d.layer);
  block.sublayer = to_guid(d.sublayer);
  block.name = to_wide(d.name);
  // Reserved up front: the conditions point into these vectors.
  block.fields.reserve(d.conditions.size());
  // One condition adds at most one element to each vector, so the condition count is always enough
  // room. Five address masks need five slots; a reallocation at any of them would leave earlier
  // conditions with dangling pointers.
  block.v4.reserve(d.conditions.size());
  block.v6.reserve(d.conditions.size());
  block.v6_exact.reserve(d.conditions.size());
  block.blobs.reserve(d.conditions.size());
  for (const auto& c : d.conditions) {
    block.fields.push_back(to_guid(c.field));
    FWPM_FILTER_CONDITION0 condition{};
    condition.fieldKey = block.fields.back();
    // The flags match holds when none of the given bits are set; with an address and mask, the
    // equal match means that the address lies in that range.
    condition.matchType =
        c.match == MatchType::kFlagsNoneSet ? FWP_MATCH_FLAGS_NONE_SET : FWP_MATCH_EQUAL;
    fill_value(block, c.value, condition.conditionValue);
    block.conditions.push_back(condition);
  }
  FWPM_FILTER0& f = block.filter;
  f.filterKey = block.key;
  f.displayData.name = block.name.data();
  f.flags = 0;
  f.layerKey = block.layer;
  f.subLayerKey = block.sublayer;
  // As FWP_UINT8 the weight is a range index from 0 to 15, and the engine works out the exact
  // weight within that range.
  f.weight.type = FWP_UINT8;
  f.weight.uint8 = d.weight;
  f.numFilterConditions = static_cast<UINT32>(block.conditions.size());
  // Taken after the loop because conditions was not reserved and may have moved while growing.
  f.filterCondition = block.conditions.empty() ? nullptr : block.conditions.data();
  f.action.type = d.action == FilterAction::kBlock ? FWP_ACTION_BLOCK : FWP_ACTION_PERMIT;
}

class WfpEngine final : public FilteringEngine {
 public:
  explicit WfpEngine(HANDLE handle) : handle_(handle) {}
  ~WfpEngine() override { FwpmEngineClose0(handle_); }
  // Two copies would close the same session handle twice.
  WfpEngine(const WfpEngine&) = delete;
  WfpEngine& operator=(const WfpEngine&) = delete;

  // Flags of 0 ask for a read-write transaction, which stays open until commit or abort.
  Win32Error begin_transaction() override { return FwpmTransactionBegin0(handle_, 0); }
  Win32Error commit_transaction() override { return FwpmTransactionCommit0(handle_); }
  Win32Error abort_transaction() override { return FwpmTransactionAbort0(handle_); }

  Win32Error add_sublayer(const SublayerDescription& d) override {
    // displayData.name is a non-const pointer, so it needs a writable string that lives through
    // the call.
    std::wstring name = to_wide(d.name);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = to_guid(d.key);
    sublayer.displayData.name = name.data();
    sublayer.flags = 0;
    sublayer.weight = d.weight;
    return FwpmSubLayerAdd0(handle_, &sublayer, nullptr);
  }

  Win32Error delete_sublayer(const common::Uuid& key) override {
    GUID g = to_guid(key);
    return FwpmSubLayerDeleteByKey0(handle_, &g);
  }

  // Returns the number the engine assigned, which delete_filter_by_id takes; delete_filter uses
  // the description's key instead.
  SysResult<std::uint64_t> add_filter(const FilterDescription& d) override {
    FilterBlock block;
    build_filter(d, block);
    UINT64 id = 0;
    DWORD error = FwpmFilterAdd0(handle_, &block.filter, nullptr, &id);
    if (error != ERROR_SUCCESS) return Win32Failure{error};
    return std::uint64_t{id};
  }

  Win32Error delete_filter(const common::Uuid& key) override {
    GUID g = to_guid(key);
    return FwpmFilterDeleteByKey0(handle_, &g);
  }

  Win32Error delete_filter_by_id(std::uint64_t id) override {
    return FwpmFilterDeleteById0(handle_, id);
  }

  SysResult<bool> has_filter(const common::Uuid& key) override {
    GUID g = to_guid(key);
    FWPM_FILTER0* filter = nullptr;
    DWORD error = FwpmFilterGetByKey0(handle_, &g, &filter);
    // Only the filter's existence matters, so the engine's allocation is freed before any return.
    if (filter != nullptr) FwpmFreeMemory0(reinterpret_cast<void**>(&filter));
    if (error == ERROR_SUCCESS) return true;
    // Absence is an answer here, not a failure; other errors are passed on.
    if (error == wfp::kErrorFilterNotFound) return false;
    return Win32Failure{error};
  }

 private:
  HANDLE handle_;
};

}  // namespace

SysResult<std::unique_ptr<FilteringEngine>> open_filtering_engine(SessionKind kind) {
  FWPM_SESSION0 session{};
  // Objects added in a dynamic session are removed when it ends, so destroying its WfpEngine takes
  // them away; those of the other kind outlive the handle.
  session.flags = kind == SessionKind::kDynamic ? kSessionFlagDynamic : 0;
  // Limits how long beginning a transaction waits for one held by another session.
  session.txnWaitTimeoutInMSec = kTransactionWaitMs;
  HANDLE handle = nullptr;
  DWORD error = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &handle);
  if (error != ERROR_SUCCESS) return Win32Failure{error};
  return std::unique_ptr<FilteringEngine>(std::make_unique<WfpEngine>(handle));
}

SysResult<AppId> application_id_from_file(const std::filesystem::path& path) {
  std::wstring name = path.wstring();
  FWP_BYTE_BLOB* blob = nullptr;
  DWORD error = FwpmGetAppIdFromFileName0(name.c_str(), &blob);
  if (error != ERROR_SUCCESS) return Win32Failure{error};
  AppId id;
  // Copied out first, because the blob belongs to the engine's allocator and is freed next.
  id.bytes.assign(blob->data, blob->data + blob->size);
  FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  return id;
}

SysResult<SecurityDescriptor> security_descriptor_from_sddl(std::string_view sddl) {
  std::wstring text = to_wide(sddl);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ULONG length = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, &length)) {
    return Win32Failure{GetLastError()};
  }
  // The conversion yields a self-relative descriptor, one block with offsets instead of pointers,
  // so copying length bytes keeps it whole. The original must be freed with LocalFree.
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  SecurityDescriptor result{{bytes, bytes + length}};
  LocalFree(descriptor);
  return result;
}

}  // namespace ovrim::platform
