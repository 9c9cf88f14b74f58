#pragma once
// A scripted stand-in for the desktop host, so the shell and its pages can be tested before the
// real host exists: it records every page command with its server-derived caller, answers from
// queued replies, pushes state snapshots with rising revisions as "vpn-state" events, and keeps the
// arguments of later launches.
//
// Built into tests and the test harness only.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/window_host.hpp"

namespace ovrim::shell::testing {

struct RecordedCall {
  std::string command;
  std::string args_json;
  Caller caller;
};

class ScriptedHost {
 public:
  explicit ScriptedHost(WindowHost& host) : host_(host) {}

  // The page-command handler. "echo" answers {"label","url","args"} of the call; a command with
  // queued replies takes the oldest; "host_request" without one answers the last snapshot; any
  // other command is "not_found".
  void handle(const Invocation& call, InvokeReply reply);
  void queue_reply(const std::string& command, common::Result<std::string> reply);
  // Sets "revision" of the snapshot object to the next number, keeps it as the last state and
  // emits it as "vpn-state". Fails with "invalid_request" for anything but an object.
  common::Result<std::uint64_t> push_snapshot(std::string_view snapshot_json);
  std::vector<RecordedCall> calls() const;

  // Tray clicks and menu picks the desktop delivered, as "tray:left" or "menu:<id>".
  void record_desktop_event(std::string event);
  std::vector<std::string> desktop_events() const;

  void record_launch(SecondLaunch launch);
  std::vector<SecondLaunch> launches() const;

 private:
  WindowHost& host_;
  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  std::map<std::string, std::deque<common::Result<std::string>>> replies_;
  std::string snapshot_;
  std::uint64_t revision_ = 0;
  std::vector<SecondLaunch> launches_;
  std::vector<std::string> desktop_events_;
};

}  // namespace ovrim::shell::testing
