// The engine configuration document the routing core reads from its frame. The JSON layer: a
// document that reads writes out to text that reads back and writes out to the same text, and a
// document accepted with duplicate keys refused is accepted when they are kept. The reader:
// reading the same text twice gives the same verdict, and every address prefix it takes turns
// into text and back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "engine/core/config_reader.hpp"

namespace json = ovrim::common::json;
using ovrim::engine::IpPrefix;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "config document: %s\n", what);
  std::abort();
}

std::string written(const json::Value& v) {
  std::string out;
  json::StringWriter w(out);
  json::write_value(w, v);
  return out;
}

void check_json(std::string_view text) {
  const auto doc = json::parse(text);
  if (!doc) {
    if (doc.code() != json::kInvalidJson) broken("refusal with another code");
    return;
  }
  if (!json::parse(text, json::kMaxDepth, json::DuplicateKeys::kKeep)) {
    broken("refused when duplicate keys are kept");
  }
  const std::string first = written(*doc);
  const auto again = json::parse(first);
  if (!again) broken("written document refused");
  if (written(*again) != first) broken("second write differs from the first");
}

void check_prefixes(const std::vector<IpPrefix>& prefixes, bool interface_addresses) {
  for (const auto& p : prefixes) {
    const std::string text = ovrim::engine::format_prefix(p);
    const auto back =
        interface_addresses ? IpPrefix::parse_interface_address(text) : IpPrefix::parse(text);
    if (!back || !(*back == p)) broken("a prefix does not come back from its text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json(text);
  const auto options = ovrim::engine::read_options(text);
  if (static_cast<bool>(ovrim::engine::read_options(text)) != static_cast<bool>(options)) {
    broken("the same text read twice gives two verdicts");
  }
  if (!options) return 0;
  for (const auto& tun : options->inbounds) {
    check_prefixes(tun.address, true);
    check_prefixes(tun.route_exclude_address, false);
  }
  for (const auto& endpoint : options->endpoints) {
    check_prefixes(endpoint.address, true);
    for (const auto& peer : endpoint.peers) check_prefixes(peer.allowed_ips, false);
  }
  return 0;
}
