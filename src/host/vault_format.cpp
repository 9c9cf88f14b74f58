// The vault's records in memory and their stored JSON form.
#include <array>
#include <span>

#include "host/json_tree.hpp"
#include "host/vault.hpp"

namespace ovrim::host {

namespace {

namespace json = common::json;
using common::Status;

// Wiping by capacity rather than size also reaches characters that a longer earlier value left
// behind the current end. The clear afterwards makes the string empty instead of a run of NULs.
void wipe_text(std::string& s) noexcept {
  common::secure_wipe(s.data(), s.capacity());
  s.clear();
}

// Member names of the records that may also be stored as arrays of their values.
constexpr std::array<std::string_view, 11> kProfileKeys{
    "deviceID",     "revision",       "serverPublicKey", "endpointAddress",
    "endpointPort", "ipv4Address",    "ipv6Address",     "dnsServers",
    "mtu",          "leaseExpiresAt", "handshakeSeed"};
// The order is part of the stored format: as_object gives the first array value the first name,
// and so on, so moving a name here would change what already stored arrays mean.
constexpr std::array<std::string_view, 9> kVlessKeys{
    "serverAddress", "serverPort", "serverName",  "publicKey",     "shortId",
    "uuid",          "flow",       "fingerprint", "leaseExpiresAt"};
// read_session also picks values by their position in this list, values[0] being the user id and
// values[4] the expiry, so the two must change together.
constexpr std::array<std::string_view, 5> kSessionKeys{"user_id", "username", "access_token",
                                                       "refresh_token", "expires_at"};
constexpr std::array<std::string_view, 4> kIdentityKeys{"id", "private_key", "profile", "vless"};

// The positional form of a record as an object with its member names. `optional_tail` values at
// the end may be left out.
common::Result<json::Value> as_object(const json::Value& v, std::span<const std::string_view> keys,
                                      std::size_t optional_tail) {
  if (v.is_object()) return v;
  if (!v.is_array()) return json_refusal("record is neither an object nor an array");
  const auto& items = v.as_array();
  // With the 11 profile names and an optional tail of 1, arrays of 10 or 11 values pass, while 9
  // fails because 9 + 1 is below 11, and 12 fails as too long.
  if (items.size() > keys.size() || items.size() + optional_tail < keys.size()) {
    return json_refusal("record array of the wrong length");
  }
  json::Object members;
  members.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    json::Member m;
    m.key.assign(keys[i].data(), keys[i].size());
    // The value is copied and the source keeps its own, so callers put the result in a
    // WipedDocument besides the one that holds the source.
    m.value = items[i];
    members.push_back(std::move(m));
  }
  return json::Value::make_object(std::move(members));
}

// The member that must occur exactly once.
common::Result<const json::Value*> single(const json::Value& object, std::string_view key) {
  // The returned pointer leads into the given object, so it is good only while the caller's
  // document lives.
  const std::size_t n = member_count(object, key);
  if (n != 1) return json_refusal(std::string(key) + (n == 0 ? " missing" : " repeated"));
  return last_member(object, key);
}

Status read_secret_text(const json::Value& v, common::SecretString& out) {
  if (!v.is_string()) return json_refusal("not a text");
  out = common::SecretString(v.as_string());
  return {};
}

common::Result<Session> read_session(const json::Value& v) {
  auto object = as_object(v, kSessionKeys, 0);
  if (!object) return std::move(object).error();
  WipedDocument doc(std::move(*object));
  Session s;
  std::array<const json::Value*, kSessionKeys.size()> values{};
  for (std::size_t i = 0; i < kSessionKeys.size(); ++i) {
    auto member = single(doc.get(), kSessionKeys[i]);
    if (!member) return std::move(member).error();
    values[i] = *member;
  }
  // The later reads run only while the status is still good, so the first failure keeps its detail
  // and gets the session prefix below.
  Status status = read_json_count(*values[0], s.user_id);
  if (status) status = read_secret_text(*values[1], s.username);
  if (status) status = read_secret_text(*values[2], s.access_token);
  if (status) status = read_secret_text(*values[3], s.refresh_token);
  if (status) status = read_json_count(*values[4], s.expires_at);
  if (!status) return json_refusal("session: " + status.error().detail);
  return s;
}

// An optional record member: missing or null is none; a repeat is refused.
template <class Record, class Reader>
Status read_optional_record(const json::Value& identity, std::string_view key,
                            std::span<const std::string_view> keys, std::size_t optional_tail,
                            Reader&& reader, std::optional<Record>& out) {
  const std::size_t n = member_count(identity, key);
  if (n > 1) return json_refusal(std::string(key) + " repeated");
  const json::Value* v = last_member(identity, key);
  // Accepting null lets a positional identity state that it has no profile and still give a lease
  // in the fourth place.
  if (v == nullptr || v->is_null()) return {};
  auto object = as_object(*v, keys, optional_tail);
  if (!object) return std::move(object).error();
  WipedDocument doc(std::move(*object));
  auto record = reader(doc.get());
  if (!record) return json_refusal(std::string(key) + ": " + record.error().detail);
  out = std::move(*record);
  return {};
}

// Names outside the known four are not looked up, so extra members of an identity object are
// ignored, while an array with a fifth value is refused by its length. The private key is taken as
// any text, without a Base64 check.
common::Result<Identity> read_identity(const json::Value& v) {
  auto object = as_object(v, kIdentityKeys, 1);
  if (!object) return std::move(object).error();
  WipedDocument doc(std::move(*object));
  Identity identity;
  auto id = single(doc.get(), "id");
  if (!id) return std::move(id).error();
  const auto uuid = (*id)->is_string() ? common::parse_uuid((*id)->as_string()) : std::nullopt;
  if (!uuid) return json_refusal("identity id is not a UUID");
  identity.id = *uuid;
  auto key = single(doc.get(), "private_key");
  if (!key) return std::move(key).error();
  if (auto s = read_secret_text(**key, identity.private_key); !s) return std::move(s).error();
  if (auto s = read_optional_record(doc.get(), "profile", kProfileKeys, 1, pipe::read_profile,
                                    identity.profile);
      !s) {
    return std::move(s).error();
  }
  if (auto s = read_optional_record(doc.get(), "vless", kVlessKeys, 0, pipe::read_vless_profile,
                                    identity.vless);
      !s) {
    return std::move(s).error();
  }
  return identity;
}

// An account id: an unsigned 64-bit decimal integer in JSON number syntax.
std::optional<std::uint64_t> account_id(std::string_view text) {
  // 20 digits is the length of 18446744073709551615, the largest 64-bit value. A lone 0 passes and
  // 07 does not, so an account has a single spelling.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it can happen. For 18446744073709551616 the value is
    // 1844674407370955161 when the last digit 6 arrives, and (UINT64_MAX - 6) / 10 is
    // 1844674407370955160, so it is refused; a last digit of 5 gives a limit of
    // 1844674407370955161 and passes.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One bad name or identity refuses the whole set, even an earlier repeat that would have been
// replaced. Entries read before the failure stay in out, but read_vault_json drops its vault on an
// error.
Status read_identities(const json::Value& v, std::map<std::uint64_t, Identity>& out) {
  if (!v.is_object()) return json_refusal("identities is not an object");
  for (const auto& member : v.as_object()) {
    const auto id = account_id(member.key_view());
    if (!id) return json_refusal("identities: a name is not an account id");
    auto identity = read_identity(member.value);
    if (!identity) return std::move(identity).error();
    out.insert_or_assign(*id, std::move(*identity));  // a later repeat replaces the earlier one
  }
  return {};
}

constexpr std::array<std::string_view, 2> kVaultKeys{"session", "identities"};

}  // namespace

Identity::Identity(Identity&& other) noexcept
    : id(other.id),
      private_key(std::move(other.private_key)),
      profile(std::move(other.profile)),
      vless(std::move(other.vless)) {
  // A moved-from optional still holds a value, and moving a short string may leave its characters
  // behind, so the source is wiped explicitly and ends with no profile and no lease.
  other.wipe();
}

Identity& Identity::operator=(const Identity& other) {
  if (this != &other) {
    // The old texts are zeroed before assignment can free or reuse their memory. Self-assignment
    // has to be skipped for this reason: the wipe would destroy the value to be copied.
    wipe();
    id = other.id;
    private_key = other.private_key;
    profile = other.profile;
    vless = other.vless;
  }
  return *this;
}

Identity& Identity::operator=(Identity&& other) noexcept {
  if (this != &other) {
    wipe();
    id = other.id;
    private_key = std::move(other.private_key);
    profile = std::move(other.profile);
    vless = std::move(other.vless);
    other.wipe();
  }
  return *this;
}

Identity::~Identity() { wipe(); }

// Leaves the state of a fresh Identity: zero id, empty key, no records. It can run repeatedly, as
// it does when a moved-from object is later destroyed.
void Identity::wipe() noexcept {
  common::secure_wipe(id.bytes.data(), id.bytes.size());
  private_key.clear();
  if (profile) {
    wipe_text(profile->server_public_key);
    wipe_text(profile->endpoint_address);
    profile.reset();
  }
  if (vless) {
    // Pointers make the loop reach the stored strings themselves and not copies. This has to
    // precede reset, which ends their lifetime.
    for (std::string* text : {&vless->server_address, &vless->server_name, &vless->public_key,
                              &vless->short_id, &vless->flow, &vless->fingerprint}) {
      wipe_text(*text);
    }
    // Ending the lease's lifetime with reset need not overwrite these bytes, so they are zeroed
    // first.
    common::secure_wipe(vless->uuid.bytes.data(), vless->uuid.bytes.size());
    vless.reset();
  }
}

common::SecretBytes vault_json(const Vault& vault) {
  common::SecretBytes out;
  out.reserve(kInitialJsonBufferBytes);
  json::Writer w(out);
  w.begin_object().key("session");
  if (const auto& s = vault.session) {
    w.begin_object();
    w.key("user_id").unsigned_integer(s->user_id);
    w.key("username").string(s->username.view());
    w.key("access_token").string(s->access_token.view());
    w.key("refresh_token").string(s->refresh_token.view());
    w.key("expires_at").unsigned_integer(s->expires_at);
    w.end_object();
  } else {
    w.null();
  }
  w.key("identities").begin_object();
  for (const auto& [account, identity] : vault.identities) {
    w.key(std::to_string(account)).begin_object();
    w.key("id").string(common::format_uuid(identity.id));
    w.key("private_key").string(identity.private_key.view());
    w.key("profile");
    if (identity.profile) {
      pipe::write_profile(w, *identity.profile);
    } else {
      w.null();
    }
    if (identity.vless) {
      w.key("vless");
      pipe::write_vless_profile(w, *identity.vless);
    }
    w.end_object();
  }
  w.end_object().end_object();
  return out;
}

common::Result<Vault> read_vault_json(std::string_view text) {
  auto parsed = parse_file_json(text);
  if (!parsed) return std::move(parsed).error();
  WipedDocument parsed_doc(std::move(*parsed));
  auto object = as_object(parsed_doc.get(), kVaultKeys, 0);
  if (!object) return std::move(object).error();
  WipedDocument doc(std::move(*object));
  for (auto key : kVaultKeys) {
    if (member_count(doc.get(), key) > 1) return json_refusal(std::string(key) + " repeated");
  }
  Vault vault;
  const json::Value* session = last_member(doc.get(), "session");
  // A missing session and a null one both mean that nobody is signed in, whereas identities must
  // be present and must not be null.
  if (session != nullptr && !session->is_null()) {
    auto read = read_session(*session);
    if (!read) return std::move(read).error();
    vault.session = std::move(*read);
  }
  const json::Value* identities = last_member(doc.get(), "identities");
  if (identities == nullptr) return json_refusal("identities missing");
  if (auto s = read_identities(*identities, vault.identities); !s) return std::move(s).error();
  return vault;
}

}  // namespace ovrim::host
