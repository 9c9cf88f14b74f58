#include "engine/net/wireguard_endpoint.hpp"

#include <gtest/gtest.h>

namespace ovrim::engine {
namespace {

TEST(WireGuardEndpoint, StartFailsClosedAtItsFirstSocketWithoutADevice) {
  Runtime runtime;
  Context ctx(runtime);
  WireGuardEndpointOptions options;
  options.tag = "vpn";
  WireGuardEndpoint endpoint(ctx, options);
  const auto st = runtime.run(endpoint.start());
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "wgSocketListen4");
  EXPECT_FALSE(st.error().system_code());
  EXPECT_TRUE(ctx.wait_markers().active().empty());
}

}  // namespace
}  // namespace ovrim::engine
