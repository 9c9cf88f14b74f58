/*
 * Chooses the WireGuard back end for a configuration and, for the legacy one, replaces the
 * WireGuard endpoint with a direct outbound bound to a started device. Selection removes the
 * back-end key from the text; the rewrite then decodes and checks the endpoint, starts the device
 * and edits the JSON document. Checks that need no device come before the start, and a refusal
 * after it closes the session first. On success the close function passes to the caller along with
 * the new text, and it can be called even when no device was started.
 */
#include "routing_core/legacy_wireguard.hpp"

#include <algorithm>

#include "connection/config/adapter_kind.hpp"
#include "routing_core/failure_stages.hpp"

namespace ovrim::routing_core {

namespace {

using common::json::Value;

common::SecretBytes serialise(const Value& document) {
  common::SecretBytes out;
  common::json::Writer w(out);
  common::json::write_value(w, document);
  return out;
}

std::string_view as_view(const common::SecretBytes& b) { return common::as_text(b); }

// A list member that is present and not null must be a list; nullptr when absent or null.
engine::Outcome<Value*> list_member(Value& document, std::string_view key) {
  for (auto& m : document.as_object()) {
    if (m.key_view() != key) continue;
    if (m.value.is_null()) return static_cast<Value*>(nullptr);
    if (!m.value.is_array()) return invalid_configuration();
    // Points into the document, so it is valid only until the member list or the list itself is
    // moved or removed.
    return &m.value;
  }
  return static_cast<Value*>(nullptr);
}

// The tag of an outbound or endpoint: each must be an object whose optional "tag" is a text.
engine::Outcome<std::string_view> element_tag(const Value& element) {
  if (!element.is_object()) return invalid_configuration();
  const Value* tag = element.find("tag");
  // A missing tag reads as empty, so it clashes only with a WireGuard endpoint whose own tag is
  // empty.
  if (tag == nullptr) return std::string_view();
  if (!tag->is_string()) return invalid_configuration();
  return tag->as_string();
}

Value text_value(std::string_view s) {
  return Value::make_string(common::WipingString(s.data(), s.size()));
}

common::json::Member member(std::string_view key, Value value) {
  return common::json::Member{common::WipingString(key.data(), key.size()), std::move(value)};
}

std::string address_text(const std::vector<std::string>& prefixes, common::IpFamily family) {
  for (const auto& text : prefixes) {
    const auto p = engine::IpPrefix::parse(text);
    if (p && p->address.family == family) return common::format_ip(p->address);
  }
  return {};
}

// Stands in as the close function when no device runs, so callers need no null check.
void nothing_to_close() {}

}  // namespace

engine::Outcome<AlternativeSession> UnavailableLegacyDevice::start(LegacyDeviceRequest) {
  return engine::Error::message("legacy WireGuard device not available");
}

// Translates the decoded endpoint into a device request. The configuration must hold at least one
// peer, because the first one is read without a check.
engine::Outcome<AlternativeSession> start_alternative(const AlternativeConfig& config,
                                                      const LegacyStart& start) {
  LegacyDeviceRequest request;
  request.adapter_name = legacy_adapter_name(start.unix_nanoseconds());
  request.tunnel_type = std::string(kLegacyTunnelType);
  request.mtu = config.mtu;
  for (const auto& text : config.address) {
    // An address that does not parse is left out of the request rather than failing the start.
    if (const auto p = engine::IpPrefix::parse(text)) request.addresses.push_back(*p);
  }
  request.bind_interface = config.bind_interface;
  // The peer is set only when its address is a literal IP; otherwise the request keeps its
  // default.
  if (const auto peer = common::parse_ip(config.peers.front().address)) request.peer = *peer;
  request.configuration = uapi_set_text(config);
  request.handshake_clock = start.handshake_clock;
  return start.device.start(std::move(request));
}

engine::Outcome<Selection> select_wireguard(std::string_view text, std::string_view default_token) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return invalid_configuration();
  Value& document = *parsed;
  auto& members = document.as_object();
  const auto key = std::find_if(members.begin(), members.end(),
                                [](const auto& m) { return m.key_view() == kBackendKey; });
  Selection out;
  if (key == members.end()) {
    out.token = std::string(default_token);
    // Without the key the text is copied byte for byte and not written anew from the parsed
    // document.
    out.text.assign(text.begin(), text.end());
  } else {
    if (!key->value.is_string()) return invalid_configuration();
    out.token = std::string(key->value.as_string());
    // The token is copied out first, since erasing the member ends the life of the text it came
    // from.
    members.erase(key);
    out.text = serialise(document);
  }
  // An explicit selection never falls back to the default.
  if (out.token != connection::kEngineBackendToken &&
      out.token != connection::kLegacyBackendToken) {
    return engine::Error::message(std::string(kUnsupportedBackend));
  }
  return out;
}

// Takes the text by value, so it can be handed back untouched when there is nothing to rewrite, or
// wiped once replaced.
engine::Outcome<SelectedConfiguration> rewrite_alternative(common::SecretBytes text,
                                                           const LegacyStart& start) {
  auto parsed = common::json::parse(as_view(text));
  if (!parsed || !parsed->is_object()) return invalid_configuration();
  Value& document = *parsed;
  auto endpoints = list_member(document, "endpoints");
  if (!endpoints) return std::move(endpoints).error();
  auto outbounds = list_member(document, "outbounds");
  if (!outbounds) return std::move(outbounds).error();

  std::optional<std::size_t> wg_index;
  std::optional<AlternativeConfig> config;
  if (*endpoints != nullptr) {
    const auto& list = (*endpoints)->as_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_object()) return invalid_configuration();
      const Value* type = list[i].find("type");
      if (type != nullptr && !type->is_string()) return invalid_configuration();
      // Endpoints without a type or of another type are not touched and stay in the list.
      if (type == nullptr || type->as_string() != "wireguard") continue;
      // Only one endpoint can be replaced, so a second WireGuard endpoint refuses the whole
      // configuration.
      if (wg_index) return invalid_configuration();
      auto decoded = decode_alternative(list[i]);
      if (!decoded) return std::move(decoded).error();
      if (auto st = validate(*decoded); !st) return std::move(st).error();
      wg_index = i;
      config = std::move(*decoded);
    }
  }
  // With no WireGuard endpoint the original text goes back unchanged and no device is started.
  if (!config) return SelectedConfiguration{std::move(text), nothing_to_close};

  // Refuses a tag equal to the WireGuard endpoint's. The skipped index is that endpoint itself,
  // which would otherwise clash with its own tag.
  auto check_tags = [&](const Value* list, std::optional<std::size_t> skip) -> engine::Status {
    if (list == nullptr) return {};
    for (std::size_t i = 0; i < list->as_array().size(); ++i) {
      if (skip && *skip == i) continue;
      auto tag = element_tag(list->as_array()[i]);
      if (!tag) return std::move(tag).error();
      if (*tag == config->tag) return invalid_configuration();
    }
    return {};
  };
  // Runs before the device starts, so a clash leaves nothing to close.
  if (auto st = check_tags(*outbounds, std::nullopt); !st) return st.error();
  if (auto st = check_tags(*endpoints, wg_index); !st) return st.error();

  auto session = start_alternative(*config, start);
  // Marks the failure so that the start-up line reports the kind "backend" instead of "core", with
  // the cause's number kept.
  if (!session) return backend_start_error(session.error());
  // The session must be closable, and its name must be present and differ from the interface the
  // device itself is bound to. If it is refused but has a close function, that is called first.
  if (!session->close || session->name.empty() || session->name == config->bind_interface) {
    if (session->close) session->close();
    return invalid_configuration();
  }
  const auto v4 = address_text(config->address, common::IpFamily::kV4);
  const auto v6 = address_text(config->address, common::IpFamily::kV6);
  // The outbound gets one bind address per family, so both are needed. The device is already
  // running here and has to be closed before the refusal.
  if (v4.empty() || v6.empty()) {
    session->close();
    return invalid_configuration();
  }

  auto& endpoint_list = (*endpoints)->as_array();
  // The index from the scan still fits, as the list has not changed since.
  endpoint_list.erase(endpoint_list.begin() + static_cast<std::ptrdiff_t>(*wg_index));
  common::json::Object direct;
  direct.push_back(member("type", text_value("direct")));
  // The outbound takes over the endpoint's tag, so references by tag still find a target; this is
  // why the tag had to be unique.
  direct.push_back(member("tag", text_value(config->tag)));
  direct.push_back(member("bind_interface", text_value(session->name)));
  direct.push_back(member("inet4_bind_address", text_value(v4)));
  direct.push_back(member("inet6_bind_address", text_value(v6)));
  if (*outbounds != nullptr) {
    (*outbounds)->as_array().push_back(Value::make_object(std::move(direct)));
  } else {
    // No list yet (absent or null): the outbound starts one.
    common::json::Array list;
    list.push_back(Value::make_object(std::move(direct)));
    auto& members = document.as_object();
    const auto old = std::find_if(members.begin(), members.end(),
                                  [](const auto& m) { return m.key_view() == "outbounds"; });
    // A null "outbounds" member may still be there; it is removed so that the key does not appear
    // twice.
    if (old != members.end()) members.erase(old);
    members.push_back(member("outbounds", Value::make_array(std::move(list))));
  }
  // From here the caller owns the running device and must call close to end it.
  SelectedConfiguration out{serialise(document), std::move(session->close)};
  // The old text still holds the replaced endpoint's settings. The wipe covers the full capacity,
  // not just the bytes in use.
  common::secure_wipe(text.data(), text.capacity());
  return out;
}

engine::Outcome<SelectedConfiguration> alternative_wireguard(std::string_view text,
                                                             const LegacyStart& start) {
  // Legacy is the default here, so a text without the key takes the rewrite path; only an explicit
  // engine token skips it.
  auto selection = select_wireguard(text, connection::kLegacyBackendToken);
  if (!selection) return std::move(selection).error();
  if (selection->token == connection::kEngineBackendToken) {
    return SelectedConfiguration{std::move(selection->text), nothing_to_close};
  }
  return rewrite_alternative(std::move(selection->text), start);
}

}  // namespace ovrim::routing_core
