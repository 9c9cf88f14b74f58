#pragma once
// The TUN inbound as configured. The device, its addresses, DNS, interface settings and routes are
// brought up by the packet path, which joins the engine in a later stage of its construction;
// until then the start walks the inbound's steps in their order with their wait markers and named
// stages, so the start-up watchdog and injected faults meet them exactly where the device work
// will happen, and does nothing else.

#include "engine/core/context.hpp"
#include "engine/core/options.hpp"

namespace ovrim::engine {

class TunInbound {
 public:
  TunInbound(Context& ctx, TunInboundOptions options) : ctx_(ctx), options_(std::move(options)) {}

  const TunInboundOptions& options() const { return options_; }
  asio::awaitable<Status> start();
  Status close() { return {}; }

 private:
  asio::awaitable<Status> create_device();
  Status configure_interface();
  Status start_device();

  Context& ctx_;
  TunInboundOptions options_;
};

}  // namespace ovrim::engine
