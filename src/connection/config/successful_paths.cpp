/*
 * Turns a list of connection records into compact JSON and back, and keeps that list in one file.
 * Reading is strict and all or nothing: a load passes the protection check, then a bounded read,
 * then the parser, where a fault in one element discards the whole list. Saving filters the list
 * given by the caller, adds the new record, sorts, cuts to the limit and replaces the file. No
 * state is kept between calls, so the caller carries the loaded list over to the save.
 */
#include "connection/config/successful_paths.hpp"

#include <algorithm>

#include "common/hex.hpp"
#include "common/json.hpp"
#include "connection/config/file_read.hpp"
#include "platform/files.hpp"

namespace ovrim::connection {

namespace json = common::json;

namespace {

// The order matters: read_success picks the values by index, and the array form lists them in this
// order.
constexpr std::array<std::string_view, 3> kPathKeys = {"adapter", "gateway", "network"};
constexpr std::array<std::string_view, 2> kSuccessKeys = {"path", "verifiedAt"};

// The fields of a record written as an object with exactly these keys, each once, or as an array
// of its values in field order.
template <std::size_t N>
std::optional<std::array<const json::Value*, N>> fields(
    const json::Value& v, const std::array<std::string_view, N>& keys) {
  // The pointers lead into `v`, so the result may be used only while the parsed document lives.
  std::array<const json::Value*, N> out{};
  if (v.is_array()) {
    // The array form has no names to compare, so its length is the only test here; the callers
    // check the type of each value.
    if (v.as_array().size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &v.as_array()[i];
    return out;
  }
  // The reader has refused repeated keys already; N distinct known keys leave no room for others.
  if (!v.is_object() || v.as_object().size() != N) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    // Lookup by name lets the members stand in any order in the text, while `out` still follows
    // `keys`.
    out[i] = v.find(keys[i]);
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

// A name, or an object whose only member is the name with null as its value.
std::optional<AdapterKind> read_adapter(const json::Value& v) {
  if (v.is_string()) return adapter_kind_from_name(v.as_string());
  // {"wireGuardNt":null} reads like "wireGuardNt"; a value of 0 or a second member is refused.
  if (v.is_object() && v.as_object().size() == 1 && v.as_object()[0].value.is_null()) {
    return adapter_kind_from_name(v.as_object()[0].key_view());
  }
  return std::nullopt;
}

std::optional<std::string> read_identity(const json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view s = v.as_string();
  // Both letter cases pass and the text is kept as written, so two identities that differ only in
  // case make two different paths.
  if (s.size() != kIdentityLength ||
      !std::all_of(s.begin(), s.end(), [](char c) { return common::hex_digit_value(c) >= 0; })) {
    return std::nullopt;
  }
  return std::string(s);
}

std::optional<Success> read_success(const json::Value& v) {
  // Both levels go through fields(), so the record, its path or both may take the array form.
  const auto record = fields(v, kSuccessKeys);
  if (!record) return std::nullopt;
  const auto path = fields(*(*record)[0], kPathKeys);
  const json::Value& verified = *(*record)[1];
  if (!path || !verified.is_unsigned()) return std::nullopt;
  const auto adapter = read_adapter(*(*path)[0]);
  auto gateway = read_identity(*(*path)[1]);
  auto network = read_identity(*(*path)[2]);
  if (!adapter || !gateway || !network) return std::nullopt;
  return Success{Path{*adapter, std::move(*gateway), std::move(*network)}, verified.as_unsigned()};
}

}  // namespace

bool is_fresh(const Success& record, std::uint64_t now) {
  // Without the first test the unsigned subtraction could wrap: now = 5 and verified_at = 2^64 - 1
  // would give an age of 6 and pass as fresh.
  return now >= record.verified_at && now - record.verified_at <= kSuccessFreshSeconds;
}

std::optional<std::vector<Success>> parse_successful_paths(std::string_view bytes) {
  const auto doc = json::parse(bytes);
  // An empty array is valid and gives an empty list, which callers can tell from the nothing
  // returned for a fault.
  if (!doc || !doc->is_array() || doc->as_array().size() > kMaxSuccessfulPaths) {
    return std::nullopt;
  }
  std::vector<Success> out;
  for (const auto& element : doc->as_array()) {
    auto record = read_success(element);
    if (!record) return std::nullopt;
    out.push_back(std::move(*record));
  }
  return out;
}

std::string serialize_successful_paths(const std::vector<Success>& records) {
  std::string out;
  json::StringWriter w(out);
  w.begin_array();
  for (const auto& r : records) {
    w.begin_object().key("path").begin_object();
    w.key("adapter").string(adapter_kind_name(r.path.adapter));
    w.key("gateway").string(r.path.gateway);
    w.key("network").string(r.path.network);
    w.end_object().key("verifiedAt").unsigned_integer(r.verified_at).end_object();
  }
  w.end_array();
  return out;
}

std::vector<Success> load_successful_paths(const std::filesystem::path& file,
                                           const ProtectedPathCheck& verify_protected_path) {
  // An empty function counts as a refusal; it is tested first because calling an empty
  // std::function throws.
  if (!verify_protected_path || !verify_protected_path(file)) return {};
  // One byte more than allowed tells an oversized file from one of exactly the limit.
  const auto bytes = read_file_prefix(file, kMaxSuccessfulPathsBytes + 1);
  if (!bytes || bytes->size() > kMaxSuccessfulPathsBytes) return {};
  return parse_successful_paths(*bytes).value_or(std::vector<Success>{});
}

void record_successful_path(const std::filesystem::path& file,
                            const std::vector<Success>& remembered, const Path& path,
                            std::uint64_t now) {
  std::vector<Success> records;
  // An older record of `path` goes even when it is still fresh, so the new one replaces it instead
  // of standing beside it.
  std::copy_if(remembered.begin(), remembered.end(), std::back_inserter(records),
               [&](const Success& r) { return r.path != path && is_fresh(r, now); });
  records.push_back(Success{path, now});
  std::stable_sort(records.begin(), records.end(), [](const Success& a, const Success& b) {
    return a.verified_at > b.verified_at;
  });
  // The newest records are in front by now, so cutting the tail drops the oldest.
  if (records.size() > kMaxSuccessfulPaths) records.resize(kMaxSuccessfulPaths);
  const std::string text = serialize_successful_paths(records);
  // Ignored by design: the file only orders later attempts.
  (void)platform::write_atomic(
      file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace ovrim::connection
