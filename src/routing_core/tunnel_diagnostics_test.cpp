/*
 * Checks which observations become "diag" lines, which are counted as dropped and which leave no
 * trace. Most tests queue everything first and start the writer afterwards through `drain`, so the
 * queue fills in a known way; two run the writer while observations still arrive.
 */
#include "routing_core/tunnel_diagnostics.hpp"

#include <gtest/gtest.h>

#include "connection/config/controller_secret.hpp"
#include "routing_core/test_output.hpp"

namespace ovrim::routing_core {
namespace {

// 43 characters, above the minimum of 40; the last test cuts it to 39.
constexpr std::string_view kSecret = "ABCdef-_0123456789ghijklmnopqrstuvwxyzXYZ01";

// Starts the writer on what is already queued and closes at once. `close` returns after the writer
// has ended, so the lines are complete and `out` is no longer in use when it goes out of scope.
std::vector<std::string> drain(TunnelDiagnostics& d) {
  test::RecordingOutput out;
  d.start(out);
  d.close();
  return out.lines();
}

TEST(TunnelDiagnostics, WritesObservationsInOrderAndEndsWithComplete) {
  TunnelDiagnostics d(kSecret);
  d.TunnelDiagnostic("wgBind", 0, 2);
  d.TunnelDiagnostic("wgSend", 10065, 1);
  d.TunnelDiagnostic("wgSocketListen4", -1, 0);
  d.TunnelDiagnostic("tunRoutes", 5, 0);  // not in the allow-list: ignored, not counted
  // Nothing was dropped, so no coreEvidenceDropped line stands before the closing one.
  EXPECT_EQ(drain(d), (std::vector<std::string>{"diag wgBind 0 2", "diag wgSend 10065 1",
                                                "diag wgSocketListen4 -1 0",
                                                "diag coreEvidenceComplete 0 1"}));
}

TEST(TunnelDiagnostics, SixteenPerStageThenCountedAsDropped) {
  TunnelDiagnostics d(kSecret);
  // Values 0 to 15 are accepted and 16 is dropped, which makes 16 observations and 2 closing
  // lines.
  for (int i = 0; i < 17; ++i) d.TunnelDiagnostic("wgSend", 0, i);
  const auto lines = drain(d);
  ASSERT_EQ(lines.size(), 16u + 2u);
  EXPECT_EQ(lines[15], "diag wgSend 0 15");
  EXPECT_EQ(lines[16], "diag coreEvidenceDropped 0 1");
  EXPECT_EQ(lines[17], "diag coreEvidenceComplete 0 1");
}

TEST(TunnelDiagnostics, AFullQueueDropsAndStillUsesUpTheStagesShare) {
  TunnelDiagnostics d(kSecret);
  // 13 stages of 16 each exceed the queue of 128 before the writer starts.
  const char* stages[] = {"coreProbeReceived",   "wgBind",          "wgSend",
                          "wgReceive",           "wgHandshakeSend", "wgHandshakeResponse",
                          "wgHandshakeComplete", "wgSocketListen4", "wgSocketListen6"};
  // Nine stages of 16 make 144: the first eight fill the queue with 128, and the 16 of
  // wgSocketListen6 are refused.
  for (const char* s : stages) {
    for (int i = 0; i < 16; ++i) d.TunnelDiagnostic(s, 0, 1);
  }
  // wgSocketListen6 was refused by the full queue; its share is nevertheless used up.
  d.TunnelDiagnostic("wgSocketListen6", 0, 1);
  const auto lines = drain(d);
  ASSERT_EQ(lines.size(), kEvidenceQueueCapacity + 2);
  // 16 were refused by the full queue and 1 by the used-up stage share.
  EXPECT_EQ(lines[kEvidenceQueueCapacity], "diag coreEvidenceDropped 0 17");
  EXPECT_EQ(lines.back(), "diag coreEvidenceComplete 0 1");
}

TEST(TunnelDiagnostics, ObservationsAfterCloseAreIgnored) {
  TunnelDiagnostics d(kSecret);
  test::RecordingOutput out;
  d.start(out);
  d.TunnelDiagnostic("wgBind", 0, 1);
  d.close();
  // The stage is far below its limit of 16, so it is the closing that keeps this one out; it is
  // not counted as dropped either.
  d.TunnelDiagnostic("wgBind", 0, 2);
  EXPECT_EQ(out.lines(),
            (std::vector<std::string>{"diag wgBind 0 1", "diag coreEvidenceComplete 0 1"}));
}

TEST(TunnelDiagnostics, ConcurrentProducersNeverExceedTheBounds) {
  TunnelDiagnostics d(kSecret);
  test::RecordingOutput out;
  d.start(out);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&d] {
      for (int i = 0; i < 100; ++i) d.TunnelDiagnostic("wgReceive", 0, 1);
    });
  }
  // The producers must end before `close`: an observation after it is ignored without being
  // counted, and the total below would come out short.
  for (auto& p : producers) p.join();
  d.close();
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 16u + 2u);
  // 4 threads of 100 make 400, of which 16 are accepted and 384 dropped, however the threads
  // interleave.
  EXPECT_EQ(lines[16], "diag coreEvidenceDropped 0 384");
}

TEST(TunnelDiagnostics, ProbeQuestionIsTheDigestNameOfTheSecret) {
  const std::string name = connection::core_probe_name(kSecret) + ".";
  ASSERT_EQ(name.rfind("plorn-", 0), 0u);
  EXPECT_EQ(name.find("abcdef"), std::string::npos) << "no part of the secret in the name";
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string without_dot = name.substr(0, name.size() - 1);
  // A name that carries the first 40 characters of the secret itself in place of the digest must
  // not be recognised.
  std::string legacy_form("plorn-");
  legacy_form += kSecret.substr(0, 40);
  legacy_form += ".invalid.";

  TunnelDiagnostics d(kSecret);
  EXPECT_EQ(d.question(), name);
  d.ProbeQuestion(name);
  d.ProbeQuestion(upper);
  // The comparison ignores case but not length, so a missing final dot or an added character makes
  // the name unknown.
  d.ProbeQuestion(without_dot);
  d.ProbeQuestion(name + "x");
  d.ProbeQuestion(legacy_form);
  EXPECT_EQ(drain(d),
            (std::vector<std::string>{"diag coreProbeReceived 0 1", "diag coreProbeReceived 0 1",
                                      "diag coreEvidenceComplete 0 1"}));
}

TEST(TunnelDiagnostics, ASecretOf39CharactersRecognisesNothing) {
  const auto short_secret = kSecret.substr(0, 39);
  TunnelDiagnostics d(short_secret);
  // One character short of the minimum leaves the question empty. `ProbeQuestion` tests for that
  // first, or the empty name below would count as a match.
  EXPECT_TRUE(d.question().empty());
  d.ProbeQuestion(connection::core_probe_name(short_secret) + ".");
  d.ProbeQuestion(".");
  d.ProbeQuestion("");
  EXPECT_EQ(drain(d), (std::vector<std::string>{"diag coreEvidenceComplete 0 1"}));
}

}  // namespace
}  // namespace ovrim::routing_core
