#include "engine/instance/tun_inbound.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace ovrim::engine {

namespace {

bool has_family(const std::vector<IpPrefix>& addresses, IpFamily family) {
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const IpPrefix& p) { return p.address.family == family; });
}

}  // namespace

asio::awaitable<Status> TunInbound::create_device() {
  {
    WaitMarkers::Scope adapter(ctx_.wait_markers(), WaitPoint::kAdapter);
    {
      WaitMarkers::Scope driver(ctx_.wait_markers(), WaitPoint::kDriverLoad);
      if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kDriverLoad); !st) co_return st;
    }
    if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kAdapter); !st) co_return st;
    if (auto st = ctx_.stage_point("tunAdapterCreate"); !st) co_return st;
    if (auto st = ctx_.stage_point("tunAdapterOpen"); !st) co_return st;
  }
  WaitMarkers::Scope session(ctx_.wait_markers(), WaitPoint::kTunSession);
  if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kTunSession); !st) co_return st;
  co_return ctx_.stage_point("tunSession");
}

Status TunInbound::configure_interface() {
  const bool v4 = has_family(options_.address, IpFamily::kV4);
  const bool v6 = has_family(options_.address, IpFamily::kV6);
  if (v4) {
    if (auto st = ctx_.stage_point("tunAddress4"); !st) return st;
  }
  {
    WaitMarkers::Scope dns(ctx_.wait_markers(), WaitPoint::kDnsConfig);
    if (auto st = ctx_.stage_point("tunDns4"); !st) return st;
  }
  if (v6) {
    if (auto st = ctx_.stage_point("tunAddress6"); !st) return st;
  }
  {
    WaitMarkers::Scope dns(ctx_.wait_markers(), WaitPoint::kDnsConfig);
    if (auto st = ctx_.stage_point("tunDns6"); !st) return st;
  }
  static constexpr std::array<std::string_view, 4> kInterfaceStages{
      "tunInterfaceRead4", "tunInterfaceSet4", "tunInterfaceRead6", "tunInterfaceSet6"};
  for (const auto stage : kInterfaceStages) {
    if (auto st = ctx_.stage_point(stage); !st) return st;
  }
  return {};
}

Status TunInbound::start_device() {
  if (!options_.auto_route) return {};
  if (auto st = ctx_.stage_point("tunRoutes"); !st) return st;
  return ctx_.stage_point("tunDnsFlush");
}

asio::awaitable<Status> TunInbound::start() {
  if (auto st = co_await create_device(); !st) co_return st;
  {
    WaitMarkers::Scope config(ctx_.wait_markers(), WaitPoint::kTunConfig);
    if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kTunConfig); !st) co_return st;
    if (auto st = configure_interface(); !st) co_return st;
  }
  WaitMarkers::Scope start(ctx_.wait_markers(), WaitPoint::kTunStart);
  if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kTunStart); !st) co_return st;
  co_return start_device();
}

}  // namespace ovrim::engine
