/*
 * FakeMachine holds all the state, and opener() gives the code under test a function that makes
 * managers, which in turn make service handles. Managers and handles only refer back to the
 * machine, so what a test scripts and what calls change outlives any handle, and the machine must
 * outlive them all. Each service or manager call is recorded before injected errors are looked up,
 * so failed calls show in the records as well.
 */
#pragma once
// A service manager held in memory for tests: services with their registration, description and
// failure actions, status answers scripted one query at a time, and errors injected per call.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/service_manager.hpp"

namespace ovrim::service::testing {

struct FakeService {
  platform::ServiceRegistration registration;
  std::uint32_t service_type = 0x10;
  std::string account = "LocalSystem";
  std::string description;
  std::optional<platform::ServiceFailureActions> failure_actions;
  // A removed service stays in the map, where a test can still read its counters, but opening it
  // by name reports that it does not exist.
  bool deleted = false;
  // Counts successful starts only; one that fails by an injected error is found in
  // FakeMachine::calls.
  int starts = 0;
  // When set, a start makes every later query answer RUNNING.
  bool start_runs = false;
  // Stopping only raises this count. A test that expects a stopped state has to script it in
  // `statuses`, which must never be empty because a query reads its front.
  int stops = 0;
  // Answers of the next status queries; the last one repeats.
  std::deque<platform::ServiceProcessStatus> statuses{platform::ServiceProcessStatus{}};
  // Includes failed queries. With failing_query = 3 the first two are answered, and the third and
  // all later ones fail.
  int queries = 0;
  // From this query on (counting from 1) every query fails; 0: none does.
  int failing_query = 0;
  // Errors of the named calls ("change", "describe", "failure", "query", "config", "start",
  // "stop", "remove").
  std::map<std::string, platform::Win32Error> errors;
};

struct FakeMachine {
  std::map<std::string, FakeService> services;
  std::optional<platform::Win32Error> manager_error;
  // Keyed by service name; an entry wins even when the service exists.
  std::map<std::string, platform::Win32Error> open_errors;
  std::optional<platform::Win32Error> create_error;
  // The access mask of each attempt to open the manager, refused ones included.
  std::vector<std::uint32_t> manager_access;
  // Entries are the call, a space and the service name, such as "open x" or "stop x", in one list
  // for all services, so order across services can be checked.
  std::vector<std::string> calls;

  // The returned function keeps a pointer to this machine, so the machine must not be moved or
  // destroyed while it is in use.
  std::function<platform::SysResult<std::unique_ptr<platform::ServiceManager>>(std::uint32_t)>
  opener();
};

// Looks its service up by name on every call instead of keeping a pointer, so it sees the current
// entry even after the service was created again.
class FakeServiceHandle final : public platform::ServiceHandle {
 public:
  FakeServiceHandle(FakeMachine& machine, std::string name) : machine_(machine), name_(name) {}

  platform::Win32Error change_config(const platform::ServiceRegistration& r) override {
    return act("change", [&](FakeService& s) { s.registration = r; });
  }
  platform::Win32Error set_description(std::string_view text) override {
    return act("describe", [&](FakeService& s) { s.description = std::string(text); });
  }
  platform::Win32Error set_failure_actions(const platform::ServiceFailureActions& a) override {
    return act("failure", [&](FakeService& s) { s.failure_actions = a; });
  }
  platform::SysResult<platform::ServiceProcessStatus> query_status() override {
    auto& s = service();
    machine_.calls.push_back("query " + name_);
    ++s.queries;
    // An injected "query" error comes first, then failing_query; neither uses up a scripted
    // status.
    if (auto e = s.errors.find("query"); e != s.errors.end()) {
      return platform::Win32Failure{e->second};
    }
    if (s.failing_query != 0 && s.queries >= s.failing_query) {
      return platform::Win32Failure{platform::kErrorAccessDenied};
    }
    // With statuses {A, B} the answers are A, B, B and so on: the last entry is never removed.
    const auto status = s.statuses.front();
    if (s.statuses.size() > 1) s.statuses.pop_front();
    return status;
  }
  platform::SysResult<platform::ServiceConfig> query_config() override {
    auto& s = service();
    machine_.calls.push_back("config " + name_);
    if (auto e = s.errors.find("config"); e != s.errors.end()) {
      return platform::Win32Failure{e->second};
    }
    // Put together on each call, so an earlier change_config shows up here. Type and account are
    // not part of the registration and keep what the test set.
    return platform::ServiceConfig{
        s.service_type, static_cast<std::uint32_t>(s.registration.start_type),
        s.registration.command_line, s.account, s.registration.display_name};
  }
  platform::Win32Error start() override {
    return act("start", [](FakeService& s) {
      ++s.starts;
      // Replaces the whole script, so status answers not yet given are dropped.
      if (s.start_runs) s.statuses = {{platform::kStateRunning, 0, 0, 42}};
    });
  }
  platform::Win32Error stop() override {
    return act("stop", [](FakeService& s) { ++s.stops; });
  }
  platform::Win32Error remove() override {
    return act("remove", [](FakeService& s) { s.deleted = true; });
  }

 private:
  // Throws if the name is not in the map; the manager only makes handles for names that are.
  FakeService& service() { return machine_.services.at(name_); }
  // The common path of the calls that change something: record, then injected error, then change.
  // A call that fails therefore leaves the service as it was.
  template <class F>
  platform::Win32Error act(const std::string& call, F change) {
    machine_.calls.push_back(call + " " + name_);
    auto& s = service();
    if (auto e = s.errors.find(call); e != s.errors.end()) return e->second;
    change(s);
    return platform::kErrorSuccess;
  }

  FakeMachine& machine_;
  std::string name_;
};

class FakeServiceManager final : public platform::ServiceManager {
 public:
  explicit FakeServiceManager(FakeMachine& machine) : machine_(machine) {}

  platform::SysResult<std::unique_ptr<platform::ServiceHandle>> open_service(
      std::string_view name, std::uint32_t) override {
    const std::string key(name);
    machine_.calls.push_back("open " + key);
    if (auto e = machine_.open_errors.find(key); e != machine_.open_errors.end()) {
      return platform::Win32Failure{e->second};
    }
    auto it = machine_.services.find(key);
    // A removed service gives the same error as one that was never there. The requested access is
    // not looked at.
    if (it == machine_.services.end() || it->second.deleted) {
      return platform::Win32Failure{platform::kErrorServiceDoesNotExist};
    }
    return std::unique_ptr<platform::ServiceHandle>(
        std::make_unique<FakeServiceHandle>(machine_, key));
  }

  platform::SysResult<std::unique_ptr<platform::ServiceHandle>> create_service(
      std::string_view name, const platform::ServiceRegistration& registration,
      std::uint32_t) override {
    const std::string key(name);
    machine_.calls.push_back("create " + key);
    // Stays in force for every creation until the test clears it, and leaves the map unchanged.
    if (machine_.create_error) return platform::Win32Failure{*machine_.create_error};
    FakeService service;
    service.registration = registration;
    // A service created through the manager reports running once started, while one a test puts in
    // the map does so only if the test sets this flag.
    service.start_runs = true;
    // Replaces an entry of the same name, so the new service begins with fresh counters and no
    // injected errors.
    machine_.services[key] = service;
    return std::unique_ptr<platform::ServiceHandle>(
        std::make_unique<FakeServiceHandle>(machine_, key));
  }

 private:
  FakeMachine& machine_;
};

inline std::function<platform::SysResult<std::unique_ptr<platform::ServiceManager>>(std::uint32_t)>
FakeMachine::opener() {
  return [this](std::uint32_t access)
             -> platform::SysResult<std::unique_ptr<platform::ServiceManager>> {
    // Noted before the error is considered, so a test can check the requested access of a refused
    // opening too.
    manager_access.push_back(access);
    if (manager_error) return platform::Win32Failure{*manager_error};
    return std::unique_ptr<platform::ServiceManager>(std::make_unique<FakeServiceManager>(*this));
  };
}

}  // namespace ovrim::service::testing
