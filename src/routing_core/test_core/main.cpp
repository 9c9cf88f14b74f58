// The routing core for transcript tests: OVRIM_TEST_CORE_FAULTS plans faults in the engine's
// context, as a list separated by commas of "fail:<stage>:<number>" and "hang:<wait point>".

#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "routing_core/startup.hpp"

namespace {

// Walks the list from left to right, cutting one item off `rest` on each pass. With
// "fail:coreStart:5,hang:network" the first pass calls `fail_stage` with "coreStart" and 5, the
// second `hang_at` with `kNetwork`; items with another prefix are skipped.
void plan_faults(ovrim::engine::Context& ctx) {
  using ovrim::engine::WaitPoint;
  static const std::map<std::string, WaitPoint, std::less<>> kPoints{
      {"driverLoad", WaitPoint::kDriverLoad}, {"adapter", WaitPoint::kAdapter},
      {"tunSession", WaitPoint::kTunSession}, {"dnsConfig", WaitPoint::kDnsConfig},
      {"tunConfig", WaitPoint::kTunConfig},   {"tunStart", WaitPoint::kTunStart},
      {"wireguard", WaitPoint::kWireGuard},   {"network", WaitPoint::kNetwork}};
  const char* plan = std::getenv("OVRIM_TEST_CORE_FAULTS");
  // An unset variable counts as an empty list and plans nothing; a string_view must not be built
  // from a null pointer.
  std::string_view rest = plan == nullptr ? "" : plan;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    // Without a comma `item` has taken all that was left, and the empty `rest` ends the loop.
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    if (item.rfind("fail:", 0) == 0) {
      const auto spec = item.substr(5);
      const auto colon = spec.find(':');
      ctx.faults().fail_stage(std::string(spec.substr(0, colon)),
                              std::atoi(std::string(spec.substr(colon + 1)).c_str()));
    } else if (item.rfind("hang:", 0) == 0) {
      // A name that is not in the table plans no hang.
      if (const auto it = kPoints.find(item.substr(5)); it != kPoints.end()) {
        ctx.faults().hang_at(it->second);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return ovrim::routing_core::velmora_main(argc, argv, plan_faults);
}
