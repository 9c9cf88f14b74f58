#include "connection/config/controller_secret.hpp"

#include "common/base64.hpp"
#include "connection/config/digest.hpp"
#include "platform/random/system_random.hpp"

namespace ovrim::connection {

namespace {

constexpr std::size_t kProbeDigestBytes = 6;
constexpr std::string_view kInvalidSuffix = ".invalid";

}  // namespace

common::SecretString make_controller_secret() {
  common::SecretBytes bytes(kControllerSecretBytes);
  platform::system_random(bytes);
  // The standard encoder keeps its output in wiping memory; turn it into the URL-safe alphabet
  // and drop the padding in place.
  common::WipingString text = common::base64_encode_secret(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return common::SecretString(std::string_view(text.data(), text.size()));
}

std::string probe_digest(std::string_view label, std::string_view secret) {
  common::WipingString input(label.data(), label.size());
  input.append(secret.data(), secret.size());
  return sha256_hex(std::string_view(input.data(), input.size()), kProbeDigestBytes);
}

// The name travels in a DNS question through the tunnel to the provider's resolver, so it carries
// a digest of the secret, never the secret's own characters.
std::string core_probe_name(std::string_view secret) {
  common::WipingString input(kCoreProbeLabel.data(), kCoreProbeLabel.size());
  input.append(secret.data(), secret.size());
  return "plorn-" +
         sha256_hex(std::string_view(input.data(), input.size()), kCoreProbeDigestBytes) +
         std::string(kInvalidSuffix);
}

ProbeNames probe_names(std::string_view secret) {
  const std::string d4 = probe_digest(kIpv4ProbeLabel, secret);
  const std::string d6 = probe_digest(kIpv6ProbeLabel, secret);
  auto name = [](std::string_view prefix, const std::string& digest) {
    return std::string(prefix) + digest + std::string(kInvalidSuffix);
  };
  return ProbeNames{core_probe_name(secret), name("v4a-", d4), name("v4b-", d4), name("v6a-", d6),
                    name("v6b-", d6)};
}

}  // namespace ovrim::connection
