/*
 * Brings a TUN device up in a fixed order and tears it down again. The start creates the device
 * and its session, sets addresses, DNS servers and MTU, adds routes, and last spawns the coroutine
 * that hands each packet read to the packet path. Every stage returns a Status; the first failure
 * skips the later stages and closes the device. Flows, packet path and reader share the device
 * through shared pointers, so it can outlive this object's own reference. Teardown belongs on the
 * runtime's thread, where the reader runs.
 */
#include "engine/instance/tun_inbound.hpp"

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "platform/dns_cache.hpp"

namespace ovrim::engine {

namespace {

// Packets are read whole: a TUN read never gives more than the largest IP packet.
constexpr std::size_t kReadBuffer = 65536;

// An empty result is how the callers tell that the interface does not carry the family.
std::vector<platform::tun::Prefix> prefixes_of(const std::vector<IpPrefix>& list, IpFamily family) {
  std::vector<platform::tun::Prefix> out;
  for (const auto& p : list) {
    if (p.address.family == family) out.push_back({p.address, p.length});
  }
  return out;
}

std::vector<IpAddress> addresses_of(const std::vector<IpAddress>& list, IpFamily family) {
  std::vector<IpAddress> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out),
               [&](const IpAddress& a) { return a.family == family; });
  return out;
}

// The shared pointers are taken by value, so device and path stay alive while the coroutine runs,
// even after the inbound has dropped its own. One buffer serves all packets: whatever must outlive
// handle_in_place() has to be copied there.
asio::awaitable<void> read_packets(std::shared_ptr<platform::tun::TunDevice> device,
                                   std::shared_ptr<TunPacketPath> path) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  for (;;) {
    auto [ec, n] = co_await device->receive(buffer);
    if (ec) co_return;  // the device was closed
    path->handle_in_place(std::span<std::uint8_t>(buffer.data(), n));
  }
}

}  // namespace

TunInbound::TunInbound(Context& ctx, TunInboundOptions options,
                       std::shared_ptr<const Router> router, std::shared_ptr<dns::DnsRouter> dns,
                       FlowCarriers carriers)
    : ctx_(ctx),
      options_(std::move(options)),
      router_(std::move(router)),
      dns_(std::move(dns)),
      carriers_(std::move(carriers)) {}

TunInbound::~TunInbound() { (void)close(); }

// The stage point comes first and can fail the step before the call runs. The call reports 0 for
// success; any other value is taken as a system error number, so a 13 becomes a system error 13
// tagged with the stage.
Status TunInbound::step(std::string_view stage, const std::function<int()>& call) {
  if (auto st = ctx_.stage_point(stage); !st) return st;
  if (const int code = call(); code != 0) {
    return Error::system(code, "TUN device step " + std::string(stage) + " failed").tagged(stage);
  }
  return {};
}

asio::awaitable<Status> TunInbound::create_device() {
  {
    WaitMarkers::Scope adapter(ctx_.wait_markers(), WaitPoint::kAdapter);
    {
      // The driver's marker is nested in the adapter's and ends before the adapter's own wait
      // point is passed.
      WaitMarkers::Scope driver(ctx_.wait_markers(), WaitPoint::kDriverLoad);
      if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kDriverLoad); !st) co_return st;
    }
    if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kAdapter); !st) co_return st;
    if (auto st = ctx_.stage_point("tunAdapterCreate"); !st) co_return st;
    if (auto st = ctx_.stage_point("tunAdapterOpen"); !st) co_return st;
    platform::tun::CreateFailure failure;
    auto device = platform::tun::TunDevice::create(ctx_.io(), options_.interface_name, failure);
    if (!device) {
      co_return Error::system(failure.code, "creating the TUN device failed").tagged(failure.stage);
    }
    // Stored before the session starts: the next step works on device_, and if it fails, start()
    // can close the device through it.
    device_ = std::move(device);
  }
  WaitMarkers::Scope session(ctx_.wait_markers(), WaitPoint::kTunSession);
  if (auto st = co_await ctx_.pass_wait_point(WaitPoint::kTunSession); !st) co_return st;
  co_return step("tunSession", [&] { return device_->start_session(); });
}

Status TunInbound::configure_interface() {
  struct Family {
    IpFamily family;
    std::string_view address, dns, read, set;
  };
  static constexpr Family kFamilies[] = {
      {IpFamily::kV4, "tunAddress4", "tunDns4", "tunInterfaceRead4", "tunInterfaceSet4"},
      {IpFamily::kV6, "tunAddress6", "tunDns6", "tunInterfaceRead6", "tunInterfaceSet6"}};
  // The resolver addresses are the interface's DNS servers while the engine routes; otherwise
  // the interface has none.
  const bool with_dns = options_.auto_route;
  for (const auto& f : kFamilies) {
    const auto addresses = prefixes_of(options_.address, f.family);
    // A family without addresses skips this step only; its DNS step below still runs.
    if (!addresses.empty()) {
      if (auto st = step(f.address, [&] { return device_->set_addresses(f.family, addresses); });
          !st) {
        return st;
      }
    }
    WaitMarkers::Scope dns(ctx_.wait_markers(), WaitPoint::kDnsConfig);
    const auto servers =
        with_dns ? addresses_of(options_.dns_address, f.family) : std::vector<IpAddress>{};
    if (auto st = step(f.dns, [&] { return device_->set_dns(f.family, servers); }); !st) return st;
  }
  for (const auto& f : kFamilies) {
    // IPv6 settings exist only where the interface carries IPv6.
    if (f.family == IpFamily::kV6 && prefixes_of(options_.address, f.family).empty()) continue;
    // The settings are read first and only the MTU is changed, so the other values are written
    // back as they were read.
    platform::tun::InterfaceSettings settings;
    if (auto st = step(f.read, [&] { return device_->read_interface(f.family, settings); }); !st) {
      return st;
    }
    settings.mtu = options_.mtu;
    if (auto st = step(f.set, [&] { return device_->write_interface(f.family, settings); }); !st) {
      return st;
    }
  }
  return {};
}

Status TunInbound::start_device() {
  if (!options_.auto_route) return {};
  std::vector<platform::tun::Prefix> routes;
  const auto excluded = prefixes_of(options_.route_exclude_address, IpFamily::kV4);
  auto excluded6 = prefixes_of(options_.route_exclude_address, IpFamily::kV6);
  for (const auto family : {IpFamily::kV4, IpFamily::kV6}) {
    if (prefixes_of(options_.address, family).empty()) continue;
    const auto part =
        platform::tun::routes_excluding(family, family == IpFamily::kV4 ? excluded : excluded6);
    // The system already routes the prefixes of the device's own addresses to it.
    std::copy_if(part.begin(), part.end(), std::back_inserter(routes),
                 [&](const platform::tun::Prefix& r) {
                   // A route is left out only if it has the same length as an own prefix and
                   // contains its address: for an own /30, the /30 route around it goes, while a
                   // /29 around it stays.
                   return std::none_of(options_.address.begin(), options_.address.end(),
                                       [&](const IpPrefix& own) {
                                         return own.length == r.length &&
                                                IpPrefix{r.address, r.length}.contains(own.address);
                                       });
                 });
  }
  if (auto st = step("tunRoutes", [&] { return device_->add_routes(routes); }); !st) return st;
  // Runs once the routes are in place. The flush reports no result, so only the stage point can
  // fail this step.
  return step("tunDnsFlush", [] {
    platform::flush_dns_cache();
    return 0;
  });
}

Status TunInbound::start_reading() {
  // The sender captures this copy rather than the inbound, so it keeps working for flows and path
  // after device_ is reset.
  auto device = device_;
  TunPacketPath::Sender send = [device](std::span<const std::uint8_t> p) {
    return device->send(p);
  };
  std::shared_ptr<TunFlows> flows;
  if (carriers_.packet_flows) {
    std::array<std::optional<IpAddress>, 2> own;
    std::vector<TcpTerminator::Family> families;
    for (const auto family : {IpFamily::kV4, IpFamily::kV6}) {
      const auto addresses = prefixes_of(options_.address, family);
      if (addresses.empty()) continue;
      // Slot 0 is IPv4 and slot 1 IPv6; a family without addresses leaves its slot empty. The
      // first address listed stands for the family.
      own[family == IpFamily::kV4 ? 0 : 1] = addresses.front().address;
      // The tunnel resolver's address doubles as the far end the TCP listener sees.
      const auto far_ends = addresses_of(options_.dns_address, family);
      if (!far_ends.empty()) families.push_back({addresses.front().address, far_ends.front()});
    }
    carriers_.packet_flows->attach(options_.interface_name, own, send);
    flows = std::make_shared<TunFlows>(ctx_, router_, carriers_.outbounds, carriers_.packet_flows,
                                       options_.tag, send, carriers_.on_connection);
    if (auto st = flows->start(families); !st) {
      // path_ is not set yet, so close_device() would not reach these flows; they are stopped
      // here.
      flows->stop();
      return std::move(st).error().tagged("tunFlows");
    }
  }
  path_ =
      std::make_shared<TunPacketPath>(ctx_, router_, dns_, options_.mtu, options_.tag, send, flows);
  asio::co_spawn(ctx_.io(), read_packets(device_, path_), asio::detached);
  return {};
}

asio::awaitable<Status> TunInbound::start() {
  Status result = co_await create_device();
  if (result) {
    WaitMarkers::Scope config(ctx_.wait_markers(), WaitPoint::kTunConfig);
    result = co_await ctx_.pass_wait_point(WaitPoint::kTunConfig);
    if (result) result = configure_interface();
  }
  if (result) {
    WaitMarkers::Scope start(ctx_.wait_markers(), WaitPoint::kTunStart);
    result = co_await ctx_.pass_wait_point(WaitPoint::kTunStart);
    if (result) result = start_device();
  }
  if (result) result = start_reading();
  // device_ stays set after this, so a later close() runs close_device() again; what it calls has
  // to bear being repeated.
  if (!result) close_device();
  co_return result;
}

// The path is stopped first, so that nothing more is handled or answered while the rest goes down;
// closing the device then ends the reader's loop. Each pointer is checked because a start can fail
// before it is set. path_ itself is kept, so packets() still gives the counters after closing.
void TunInbound::close_device() {
  if (path_) path_->stop();
  if (carriers_.packet_flows) carriers_.packet_flows->detach();
  if (device_) device_->close();
}

Status TunInbound::close() {
  if (!device_) return {};
  // The device's reader runs on the runtime: closing happens there too.
  if (ctx_.runtime().in_runtime_thread() || ctx_.io().stopped()) {
    // Waiting for a posted job would block forever here: the runtime's thread would wait for
    // itself, and a stopped context would not run the job.
    close_device();
  } else {
    // The job captures locals by reference, which holds because this thread waits until it has
    // run.
    std::promise<void> closed;
    asio::post(ctx_.io(), [&] {
      close_device();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Drops only this reference, and makes a second close(), such as the destructor's, return at
  // once.
  device_.reset();
  return {};
}

}  // namespace ovrim::engine
