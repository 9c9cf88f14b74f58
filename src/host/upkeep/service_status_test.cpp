// The service's status taken into the host state: the service manager's word when the pipe fails,
// the reply's fields, the reconnect back-off, the proxy warning, update results and the
// confirmation of an installed update.

#include "host/upkeep/service_status.hpp"

#include <gtest/gtest.h>

#include "host/upkeep/testing/upkeep_fixture.hpp"

namespace ovrim::host::testing {
namespace {

using common::json::Value;

// Each test feeds apply_status_result one hand-made result at a time, without a maintenance round,
// so the reply, the service manager's word and the proxy flag are all chosen by the test. The
// helpers below take state_mutex themselves, so none of them may be called from inside a
// with_state callback, which already holds it.
class ServiceStatusTest : public UpkeepTest {
 protected:
  StatusResult apply(const common::Result<pipe::Reply>& reply,
                     std::optional<std::string_view> service_state = std::nullopt,
                     bool proxy = false) {
    // The lock is held for the whole call, since the function works on the host's state. The
    // generation passed is the one current at that moment, so a result from an earlier generation
    // is not exercised by these tests.
    std::lock_guard lock(host_->state_mutex);
    return apply_status_result(*host_, reply, service_state, proxy, host_->generation.load());
  }
  // Stands for a pipe exchange that got no reply. Its code is the same word the tests expect under
  // "error" once the failure is shown.
  common::Result<pipe::Reply> failed() { return common::make_error("serviceUnavailable"); }
  std::optional<std::string> error() {
    return with_state([](HostState& s) -> std::optional<std::string> {
      // The text is copied into a string of its own while the lock is still held, so the caller
      // can compare it after the lock is gone. A null "error" comes back as nullopt.
      auto text = state_text(s.object, "error");
      return text ? std::optional<std::string>(*text) : std::nullopt;
    });
  }
  std::optional<std::string> text(std::string_view key) {
    return with_state([key](HostState& s) -> std::optional<std::string> {
      auto t = state_text(s.object, key);
      return t ? std::optional<std::string>(*t) : std::nullopt;
    });
  }
  HostPhase phase() {
    return with_state([](HostState& s) { return s.phase; });
  }
  void set_phase_to(HostPhase p) {
    with_state([p](HostState& s) {
      s.phase = p;
      return 0;
    });
  }
};

TEST_F(ServiceStatusTest, ASilentRunningServiceIsShownFromTheThirdFailureAndClearedByTheNextReply) {
  struct Case {
    std::string word;
    std::string setup_state;
  };
  // Both words wait for the third failure and differ only in the setup state shown then: "running"
  // turns into "unreachable", while "unknown" stays "unknown".
  for (const Case& c : {Case{"running", "unreachable"}, Case{"unknown", "unknown"}}) {
    SCOPED_TRACE(c.word);
    // Both cases share one host, so the counter, the error and the setup state are put back before
    // each.
    with_state([](HostState& s) {
      s.maintenance.status_failures = 0;
      set_state_null(s.object, "error");
      set_state_text(s.object, "setupState", "ready");
      return 0;
    });
    // Failures one and two must leave no trace in the visible state; the count reaches 3 with the
    // call after these checks, and only then do the setup state and the error change.
    apply(failed(), c.word);
    apply(failed(), c.word);
    EXPECT_EQ(text("setupState"), "ready");
    EXPECT_EQ(error(), std::nullopt);
    apply(failed(), c.word);
    EXPECT_EQ(text("setupState"), c.setup_state);
    EXPECT_EQ(error(), "serviceUnavailable");
    EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.status_failures; }), 3u);

    // One good reply is enough to undo it, even though the tunnel is down: the count returns to 0,
    // so a later silence needs three failures again.
    apply(at_version(service_reply("disconnected")));
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(text("setupState"), "ready");
    EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.status_failures; }), 0u);
  }
}

TEST_F(ServiceStatusTest, AMissingOrStoppedServiceMovesTheHostToSetupWithoutAnErrorWord) {
  for (std::string word : {"missing", "stopped"}) {
    SCOPED_TRACE(word);
    // Every field starts at the opposite of what is expected below, so no check can pass on a
    // value that was there from the beginning.
    with_state([](HostState& s) {
      s.phase = HostPhase::kConnected;
      s.service_connected = true;
      s.service_session_active = true;
      set_state(s.object, "helperInstalled", Value::make_bool(true));
      set_state(s.object, "setupComplete", Value::make_bool(true));
      set_state_text(s.object, "activeTransport", "wireguard");
      return 0;
    });
    // A single failure suffices here, unlike the three a running service is allowed, because the
    // service manager itself says that the service is not there to answer.
    apply(failed(), word);
    EXPECT_EQ(phase(), HostPhase::kSetup);
    EXPECT_EQ(text("setupState"), word);
    // The reason is carried by "setupState" alone; the pipe's "serviceUnavailable" must not appear
    // beside it.
    EXPECT_EQ(error(), std::nullopt);
    with_state([](HostState& s) {
      EXPECT_FALSE(state_flag(s.object, "helperInstalled"));
      EXPECT_FALSE(state_flag(s.object, "setupComplete"));
      EXPECT_FALSE(s.service_connected);
      EXPECT_FALSE(s.service_session_active);
      EXPECT_TRUE(s.object.at("activeTransport").is_null());
      return 0;
    });
  }
}

TEST_F(ServiceStatusTest, AStartingServiceKeepsALoadingHostLoadingWhileOtherFailuresEndLoading) {
  set_phase_to(HostPhase::kLoading);
  // A service still starting is expected to be silent, so this failure updates the setup state but
  // is not counted: status_failures stays at 0.
  apply(failed(), "starting");
  EXPECT_EQ(phase(), HostPhase::kLoading);
  EXPECT_EQ(text("setupState"), "starting");
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.status_failures; }), 0u);

  // Loading ends at the first such failure, well before the third one that would show an error.
  apply(failed(), "running");
  EXPECT_EQ(phase(), HostPhase::kDisconnected);  // "username" is set
  set_phase_to(HostPhase::kLoading);
  // Without a username the same way out of loading leads to signed out instead of disconnected.
  // This time a good reply ends it, so both outcomes of a round are covered.
  with_state([](HostState& s) {
    set_state_null(s.object, "username");
    return 0;
  });
  apply(at_version(service_reply("disconnected")));
  EXPECT_EQ(phase(), HostPhase::kSignedOut);
}

TEST_F(ServiceStatusTest, ReconnectDelaysDoubleUpToSixtySecondsAndResetOnAConnection) {
  // The wish is set once, before the loop, so each drop has to preserve it for the next one to
  // schedule another attempt.
  with_state([](HostState& s) {
    s.desired_connected = true;
    return 0;
  });
  std::vector<std::uint64_t> delays;
  for (int drop = 0; drop < 7; ++drop) {
    // The connected phase is set directly and not through a "connected" reply, because such a
    // reply resets the back-off and every delay would then be 2.
    set_phase_to(HostPhase::kConnected);
    apply(at_version(service_reply("disconnected")));
    // reconnect_at is a point in Unix seconds, so the current time is taken off to get the delay.
    delays.push_back(with_state([](HostState& s) { return s.maintenance.reconnect_at; }) - now());
    EXPECT_EQ(phase(), HostPhase::kDisconnected);
  }
  // Each delay is twice the one before until the sixth, where 64 is cut to 60; the seventh stays
  // there.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{2, 4, 8, 16, 32, 60, 60}));
  // The default "autoConnect" keeps the wish to be connected.
  EXPECT_TRUE(with_state([](HostState& s) { return s.desired_connected; }));

  // A connection clears the planned attempt (0 means none) and puts the back-off at 2 again, so
  // the next drop waits 2 seconds and not another 60.
  apply(at_version(service_reply("connected")));
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.reconnect_at; }), 0u);
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.reconnect_backoff; }), 2u);
  apply(at_version(service_reply("disconnected")));
  EXPECT_EQ(with_state([](HostState& s) { return s.maintenance.reconnect_at; }), now() + 2);
}

TEST_F(ServiceStatusTest, AnUnexpectedDropKeepsTheWishOnlyWhenSomethingAsksToStayConnected) {
  struct Case {
    bool auto_connect, resume, protection, kept;
  };
  // The first case has no reason to stay connected and loses the wish; each of the others turns on
  // exactly one reason, which shows that any one of them is enough alone.
  for (const Case& c : {Case{false, false, false, false}, Case{true, false, false, true},
                        Case{false, true, false, true}, Case{false, false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.auto_connect << c.resume << c.protection);
    // The saved desired_connected is false throughout, so it cannot be what keeps the wish.
    // Starting from connecting shows that a drop before the tunnel is up is treated as unexpected
    // too.
    with_state([&c](HostState& s) {
      s.phase = HostPhase::kConnecting;
      s.desired_connected = true;
      s.preferences.auto_connect = c.auto_connect;
      s.preferences.resume_after_update = c.resume;
      s.preferences.desired_connected = false;
      return 0;
    });
    apply(at_version(service_reply("disconnected", c.protection)));
    EXPECT_EQ(with_state([](HostState& s) { return s.desired_connected; }), c.kept);
  }
}

TEST_F(ServiceStatusTest, TheProxyWarningIsRaisedOncePerConnectedPeriodAndNeverOverAnotherWord) {
  auto connected = at_version(service_reply("connected"));
  set_phase_to(HostPhase::kConnected);
  apply(connected, std::nullopt, true);
  EXPECT_EQ(error(), "systemProxyActive");
  // Counts the networkCheck entries in the journal and checks the code of each one on the way,
  // under the mutex that guards the journal.
  auto records = [this] {
    std::lock_guard lock(journal_mutex_);
    std::size_t n = 0;
    for (const auto& e : journal_) {
      if (e.event == connection::journal::ServiceEventKind::networkCheck) {
        EXPECT_EQ(e.code, "systemProxyActive");
        ++n;
      }
    }
    return n;
  };
  EXPECT_EQ(records(), 1u);
  // The same proxied reply again adds no second record, since the warning was already raised.
  apply(connected, std::nullopt, true);
  EXPECT_EQ(records(), 1u);
  // Not through a proxy any more: the warning goes, and is raised again in a later period.
  apply(connected, std::nullopt, false);
  EXPECT_EQ(error(), std::nullopt);
  with_state([](HostState& s) {
    set_state_text(s.object, "error", "node_unavailable");
    return 0;
  });
  // The proxy is back after a reply without it, so a second record is written, but the word
  // already shown stays: the journal entry does not depend on the warning being visible.
  apply(connected, std::nullopt, true);
  EXPECT_EQ(error(), "node_unavailable");
  EXPECT_EQ(records(), 2u);
}

TEST(ProxySettings, AProxyCountsWhenEnabledWithAServerOrConfiguredByAddress) {
  using S = std::optional<std::string>;
  struct Case {
    std::optional<std::uint32_t> enable;
    S server, pac;
    bool active;
  };
  // An absent enable value counts as off. A configuration address counts even with the proxy
  // switched off, while a server needs the switch on. Text of only blanks or tabs counts as empty
  // for both, so the fifth row is inactive although enabled.
  const Case cases[] = {
      {1, "proxy:8080", std::nullopt, true},
      {0, "proxy:8080", std::nullopt, false},
      {std::nullopt, "proxy:8080", S{}, false},
      {0, std::nullopt, "http://wpad/p.pac", true},
      {1, " \t ", "  ", false},
      {1, std::nullopt, std::nullopt, false},
      {0, std::nullopt, " x ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server.value_or("-") + "|" + c.pac.value_or("-"));
    EXPECT_EQ(proxy_settings_active(c.enable, c.server, c.pac), c.active);
  }
}

TEST_F(ServiceStatusTest, TheReplysFieldsArrive) {
  auto reply = at_version(service_reply("connected", true));
  reply.device_id = common::parse_uuid("0d5c2a5e-1c7b-4f3e-9d2a-6b1e8f4c3a21");
  reply.active_transport = "vless";
  reply.connecting_stage = "handshake";
  reply.wireguard_backend = "engine";
  reply.statistics_available = true;
  // Adding the 5 sent bytes would wrap a 64-bit sum round to 4; the total must stay at the maximum
  // instead.
  reply.received_bytes = std::numeric_limits<std::uint64_t>::max();
  reply.sent_bytes = 5;
  // The sites are deliberately out of alphabetical order, because "appliedSites" must keep the
  // order of the reply. The empty last list must arrive as an empty array, not as null.
  reply.policy = pipe::RoutingPolicy{true, {"b.example", "a.example"}, {"h.example"}, {}};
  set_phase_to(HostPhase::kConnecting);
  const StatusResult result = apply(reply);
  EXPECT_EQ(result.traffic_total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(phase(), HostPhase::kConnected);
  EXPECT_EQ(text("deviceID"), "0d5c2a5e-1c7b-4f3e-9d2a-6b1e8f4c3a21");
  EXPECT_EQ(text("activeTransport"), "vless");
  EXPECT_EQ(text("wireguardBackend"), "engine");
  EXPECT_EQ(text("setupState"), "ready");
  with_state([](HostState& s) {
    EXPECT_TRUE(s.object.at("connectingStage").is_null());  // only while connecting
    EXPECT_TRUE(state_flag(s.object, "appliedCountryRouting"));
    EXPECT_TRUE(json_equal(s.object.at("appliedSites"), text_array({"b.example", "a.example"})));
    EXPECT_TRUE(json_equal(s.object.at("appliedApps"), text_array({})));
    EXPECT_TRUE(state_flag(s.object, "protectionActive"));
    EXPECT_TRUE(state_flag(s.object, "helperInstalled"));
    EXPECT_FALSE(state_flag(s.object, "remoteUpdateRequired"));
    EXPECT_TRUE(s.service_connected);
    EXPECT_TRUE(s.desired_connected);  // protection is up and nothing said otherwise
    return 0;
  });

  // A service at another version asks for its update; an error word of the reply is shown.
  auto other = at_version(service_reply("disconnected"), "0.4.4");
  other.error = "node_unavailable";
  apply(other);
  // The host under test is at 0.4.5, so 0.4.4 moves it to the update phase although the reply
  // itself says "disconnected". The site list filled by the first reply goes back to null.
  EXPECT_EQ(phase(), HostPhase::kUpdate);
  EXPECT_EQ(error(), "node_unavailable");
  with_state([](HostState& s) {
    EXPECT_TRUE(state_flag(s.object, "remoteUpdateRequired"));
    EXPECT_TRUE(s.object.at("appliedSites").is_null());
    return 0;
  });
}

TEST_F(ServiceStatusTest, AnUnknownServicePhaseLeavesThePhaseAndShowsInvalidResponse) {
  auto reply = at_version(service_reply("disconnected"));
  // Only the phase word is foreign and the rest of the reply is well formed, so the error below
  // can come from nothing else.
  reply.phase = "sleeping";
  apply(reply);
  EXPECT_EQ(phase(), HostPhase::kDisconnected);
  EXPECT_EQ(error(), "invalid_response");
}

TEST_F(ServiceStatusTest, TheFirstReplyAtThisVersionConfirmsTheUpdateAndLaterOnesDoNot) {
  // An incomplete setup is what makes the next matching reply confirm. That reply completes it, so
  // the second one has nothing left to confirm.
  with_state([](HostState& s) {
    set_state(s.object, "setupComplete", Value::make_bool(false));
    return 0;
  });
  EXPECT_TRUE(apply(at_version(service_reply("disconnected"))).confirm_update);
  EXPECT_FALSE(apply(at_version(service_reply("disconnected"))).confirm_update);
  auto installing = at_version(service_reply("disconnected"));
  // Setup is complete by now, so it is the "installing" progress reported by a service already at
  // this version that asks for the confirmation.
  installing.update_progress = pipe::Progress{"installing", "0.4.5", 90, std::nullopt};
  EXPECT_TRUE(apply(installing).confirm_update);
  // A service at another version is not confirmed.
  with_state([](HostState& s) {
    // Setup is made incomplete again, leaving the version 0.4.6 as the only thing that can
    // withhold the confirmation.
    set_state(s.object, "setupComplete", Value::make_bool(false));
    return 0;
  });
  EXPECT_FALSE(apply(at_version(service_reply("disconnected"), "0.4.6")).confirm_update);
}

TEST_F(ServiceStatusTest, TheRoundDeletesTheStagedOfferAndSendsConfirmUpdate) {
  write("staged-update.json", R"({"payload":"p","signature":"s"})");
  with_state([](HostState& s) {
    set_state(s.object, "setupComplete", Value::make_bool(false));
    return 0;
  });
  service_->answer(at_version(service_reply("disconnected")));
  round();
  // The command may go out after the round has returned, so the loop runs until it is seen. This
  // must be an assertion that stops the test, because the std::get below throws when the last
  // command is of another kind.
  ASSERT_TRUE(run_until([this] { return sent_count(pipe::CommandVariant::kConfirmUpdate) == 1; }));
  const auto commands = service_->sent_commands();
  EXPECT_EQ(std::get<pipe::ConfirmUpdate>(commands.back().value).version, "0.4.5");
  EXPECT_FALSE(exists("staged-update.json"));
}

TEST_F(ServiceStatusTest, ARolledBackUpdateIsReportedOncePerResult) {
  auto reply = at_version(service_reply("disconnected"));
  reply.update_progress = pipe::Progress{"rolledBack", "0.4.6", 0, "updateFailed"};
  apply(reply);
  EXPECT_EQ(error(), "updateFailed");
  // The result is remembered as phase and version joined by a colon, which is how a repeat of it
  // is recognised.
  EXPECT_EQ(with_state([](HostState& s) { return s.preferences.update_result_seen; }),
            "rolledBack:0.4.6");
  // The error is cleared by hand so that the second, identical reply would visibly bring it back
  // if the result were reported twice.
  with_state([](HostState& s) {
    set_state_null(s.object, "error");
    EXPECT_TRUE(json_equal(s.object.at("updateProgress"),
                           parse(R"({"error":"updateFailed","percent":0,"phase":"rolledBack",)"
                                 R"("version":"0.4.6"})")));
    return 0;
  });
  apply(reply);
  EXPECT_EQ(error(), std::nullopt);
  // While the host is updating the same result is shown again and the phase settles.
  set_phase_to(HostPhase::kUpdating);
  reply.update_progress->phase = "failed";
  // The reply now carries no error word, so the "updateFailed" expected below has to be supplied
  // by the host.
  reply.update_progress->error.reset();
  apply(reply);
  EXPECT_EQ(error(), "updateFailed");
  EXPECT_EQ(phase(), HostPhase::kDisconnected);
}

TEST_F(ServiceStatusTest, AnUpdateReadyAtStartIsHandedOnOnlyBeforeThisVersionWasSeen) {
  auto reply = at_version(service_reply("disconnected"));
  reply.update_progress = pipe::Progress{"ready", "0.4.6", 100, std::nullopt};
  // The identical reply is applied twice: the first hands on 0.4.6, the second hands on nothing
  // because that version has been seen.
  EXPECT_EQ(apply(reply).ready_version, "0.4.6");
  EXPECT_EQ(apply(reply).ready_version, std::nullopt);
}

TEST_F(ServiceStatusTest, UpdatingHostsInstallWhenReadyAndRestartWhenTheWorkerWaits) {
  set_phase_to(HostPhase::kUpdating);
  // The wish to be connected must turn into resume_after_update, and the result remembered from
  // 0.4.6 must be forgotten once the installation of 0.4.7 begins.
  with_state([](HostState& s) {
    s.desired_connected = true;
    s.preferences.update_result_seen = "failed:0.4.6";
    return 0;
  });
  auto reply = at_version(service_reply("disconnected"));
  reply.update_progress = pipe::Progress{"ready", "0.4.7", 100, std::nullopt};
  const StatusResult result = apply(reply);
  // A host that is already updating installs at once, so the version is not also handed on as a
  // newly ready one.
  EXPECT_TRUE(result.install_now);
  EXPECT_EQ(result.ready_version, std::nullopt);
  with_state([](HostState& s) {
    EXPECT_TRUE(s.preferences.resume_after_update);
    EXPECT_EQ(s.preferences.update_result_seen, std::nullopt);
    return 0;
  });
  // The flag has to be in the file as well as in memory, since the restarted process can only
  // learn of it from there.
  EXPECT_TRUE(read("preferences.json").find("\"resumeAfterUpdate\":true") != std::string::npos);

  // The worker is waiting for this process to go away, so the pass ends and the host moves from
  // updating to restarting.
  reply.update_worker_waiting_for_caller = true;
  EXPECT_TRUE(apply(reply).pass_ends);
  EXPECT_EQ(phase(), HostPhase::kRestarting);
}

}  // namespace
}  // namespace ovrim::host::testing
