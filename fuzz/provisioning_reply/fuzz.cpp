// The backend's connection reply: its "profile" and its "vless" lease. The input is the reading
// time (four bytes, seconds after 1.7e9) and the JSON reply. An accepted profile writes out to
// bytes that read back as the same profile, and writing again gives the same bytes; a profile the
// issue checks take has a usable tunnel IPv4 address; an accepted lease passes the lease checks,
// has not ended at the reading time, writes back the same, and is dropped once it has ended.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "connection/config/profile_checks.hpp"
#include "host/backend/provisioning_replies.hpp"

namespace json = ovrim::common::json;
namespace pipe = ovrim::pipe;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "provisioning reply: %s\n", what);
  std::abort();
}

json::Value read_back(const ovrim::common::SecretBytes& bytes) {
  auto value = json::parse(ovrim::common::as_text(bytes));
  if (!value) broken("written record is not JSON");
  return std::move(value).value();
}

void check_profile(const json::Value& member) {
  const auto profile = ovrim::host::deserialize_profile(member);
  if (!profile) {
    if (profile.code() != "invalid_response") broken("profile refusal with another code");
    return;
  }
  ovrim::common::SecretBytes first;
  json::Writer w(first);
  pipe::write_profile(w, *profile);
  const auto again = ovrim::host::deserialize_profile(read_back(first));
  if (!again) broken("written profile refused");
  if (!(*again == *profile)) broken("written profile reads as another");
  ovrim::common::SecretBytes second;
  json::Writer w2(second);
  pipe::write_profile(w2, *again);
  if (second != first) broken("profile written twice differs");
  const auto checked = ovrim::host::validate_issued_profile(*profile);
  if (checked) {
    const std::uint8_t octet = profile->ipv4_address[0];
    if (octet == 0 || octet >= 224) broken("unusable tunnel address taken");
    if (!ovrim::connection::validate_wireguard_profile(*profile)) broken("tunnel checks skipped");
  } else if (checked.code() != "invalidConfiguration") {
    broken("issue check refusal with another code");
  }
}

void check_lease(const json::Value& reply, std::uint64_t now) {
  const auto lease = ovrim::host::read_vless_lease(reply, now);
  if (!lease) {
    if (lease.code() != "invalid_response" && lease.code() != "invalidConfiguration") {
      broken("lease refusal with another code");
    }
    return;
  }
  if (!*lease) return;
  const pipe::VlessProfile& held = **lease;
  if (held.lease_expires_at <= now) broken("ended lease taken");
  if (!ovrim::connection::validate_vless_profile(held)) broken("lease checks skipped");
  ovrim::common::SecretBytes bytes;
  json::Writer w(bytes);
  w.begin_object().key("vless");
  pipe::write_vless_profile(w, held);
  w.end_object();
  const auto written = read_back(bytes);
  const auto again = ovrim::host::read_vless_lease(written, now);
  if (!again || !*again || !(**again == held)) broken("lease does not read back");
  const auto ended = ovrim::host::read_vless_lease(written, held.lease_expires_at);
  if (!ended || *ended) broken("lease kept at its end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t now =
      1700000000 + ((std::uint64_t{data[0]} << 24) | (data[1] << 16) | (data[2] << 8) | data[3]);
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto reply = json::parse(text);
  if (!reply) return 0;
  if (const json::Value* member = reply->is_object() ? reply->find("profile") : nullptr) {
    check_profile(*member);
  }
  check_lease(*reply, now);
  return 0;
}
