/*
 * Checks the context's service registry, its planned failures and hangs, and the stack of active
 * wait points. In the tests with a context, the runtime is declared first because the context
 * keeps a reference to it.
 */
#include "engine/core/context.hpp"

#include <gtest/gtest.h>

#include <future>

namespace ovrim::engine {
namespace {

TEST(Context, ServicesByType) {
  Runtime runtime;
  Context ctx(runtime);
  struct Observer {
    int seen = 0;
  };
  EXPECT_EQ(ctx.find<Observer>(), nullptr);
  auto observer = std::make_shared<Observer>();
  ctx.put(observer);
  EXPECT_EQ(ctx.find<Observer>(), observer);
  // `ensure` must give back the service already put, not make a second one.
  EXPECT_EQ(ctx.ensure<Observer>(), observer);
  struct Other {};
  EXPECT_NE(ctx.ensure<Other>(), nullptr);
}

TEST(Context, AnInjectedStageFailureCarriesItsStageAndNumber) {
  Runtime runtime;
  Context ctx(runtime);
  EXPECT_TRUE(ctx.stage_point("tunAdapterCreate"));
  ctx.faults().fail_stage("tunAdapterCreate", 1009);
  auto st = ctx.stage_point("tunAdapterCreate");
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().first_staged(), nullptr);
  EXPECT_EQ(st.error().first_staged()->own_stage(), "tunAdapterCreate");
  EXPECT_EQ(st.error().system_code(), 1009);
  // The plan fails the named stage only.
  EXPECT_TRUE(ctx.stage_point("tunSession"));
}

TEST(Context, AHangingWaitPointEndsWhenTheContextIsCancelled) {
  Runtime runtime;
  Context ctx(runtime);
  ctx.faults().hang_at(WaitPoint::kAdapter);
  EXPECT_TRUE(runtime.run(ctx.pass_wait_point(WaitPoint::kTunStart)));
  // `run` blocks until the coroutine ends, so the hanging one needs its own thread, leaving this
  // one free to cancel.
  auto hanging = std::async(std::launch::async,
                            [&] { return runtime.run(ctx.pass_wait_point(WaitPoint::kAdapter)); });
  // Still not ready after 50 ms, so it does wait; `get` below returns only because of the cancel.
  EXPECT_EQ(hanging.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ctx.cancel();
  EXPECT_FALSE(hanging.get());
  EXPECT_TRUE(ctx.cancelled());
}

TEST(WaitMarkers, TheInnermostActivePointIsReported) {
  WaitMarkers markers;
  EXPECT_FALSE(markers.innermost());
  {
    WaitMarkers::Scope network(markers, WaitPoint::kNetwork);
    WaitMarkers::Scope adapter(markers, WaitPoint::kAdapter);
    {
      WaitMarkers::Scope driver(markers, WaitPoint::kDriverLoad);
      EXPECT_EQ(markers.innermost(), WaitPoint::kDriverLoad);
    }
    // The inner block's end has removed its scope, so the next outer point is innermost again.
    EXPECT_EQ(markers.innermost(), WaitPoint::kAdapter);
    EXPECT_EQ(markers.active().size(), 2u);
  }
  EXPECT_TRUE(markers.active().empty());
}

}  // namespace
}  // namespace ovrim::engine
