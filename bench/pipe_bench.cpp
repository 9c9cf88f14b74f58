// Reading a "start" request of the largest frame size: our strict command reader against
// nlohmann::json::parse on the same bytes, side by side.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/ip_text.hpp"
#include "common/uuid.hpp"
#include "pipe/command.hpp"
#include "pipe/frame.hpp"

namespace {

using namespace ovrim;

pipe::Start base_start() {
  pipe::Start s;
  s.profile.device_id = *common::parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.profile.revision = 7;
  s.profile.server_public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  s.profile.endpoint_address = "wg.example.net";
  s.profile.endpoint_port = 51820;
  s.profile.ipv4_address = {10, 8, 0, 2};
  s.profile.ipv6_address = *common::parse_ipv6("fd00::2");
  s.profile.dns_servers = {common::IpAddress::v4({10, 8, 0, 1})};
  s.profile.mtu = 1420;
  s.profile.lease_expires_at = 1767225600;
  s.private_key = common::SecretString("yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=");
  s.routing_policy_version = 5;
  s.policy.country_routing = true;
  s.protocol_mode = "auto";
  return s;
}

std::string written(const pipe::Start& s) {
  common::SecretBytes out;
  pipe::serialize_command(pipe::Command{s}, out);
  return std::string(common::as_text(out));
}

// A start request of exactly MAX_PIPE_FRAME bytes. With `many` the policy holds thousands of
// short site names; otherwise one application path fills the frame.
std::string full_frame_start(bool many) {
  pipe::Start s = base_start();
  if (many) {
    std::size_t size = written(s).size();
    for (int i = 0; size + 64 < pipe::MAX_PIPE_FRAME; ++i) {
      s.policy.sites.push_back("site" + std::to_string(i) + ".example.com");
      size += s.policy.sites.back().size() + 3;  // quotation marks and comma
    }
    s.policy.hosts.emplace_back();
  } else {
    s.policy.apps.emplace_back();
  }
  auto& filler = many ? s.policy.hosts.back() : s.policy.apps.back();
  filler.assign(pipe::MAX_PIPE_FRAME - written(s).size(), 'a');
  return written(s);
}

void check_size(benchmark::State& state, const std::string& body) {
  if (body.size() != pipe::MAX_PIPE_FRAME || !pipe::deserialize_command(body).ok()) {
    state.SkipWithError("the request is not a valid full frame");
  }
}

void BM_DeserializeCommand(benchmark::State& state) {
  const std::string body = full_frame_start(state.range(0) != 0);
  check_size(state, body);
  for (auto _ : state) {
    auto command = pipe::deserialize_command(body);
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string body = full_frame_start(state.range(0) != 0);
  check_size(state, body);
  for (auto _ : state) {
    auto document = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Argument 1: thousands of short site names; 0: one long text.
BENCHMARK(BM_DeserializeCommand)->Arg(1)->Arg(0);
BENCHMARK(BM_NlohmannParse)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
