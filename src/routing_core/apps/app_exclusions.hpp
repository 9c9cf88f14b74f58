#pragma once
// The rule set tagged "apps": flows of the applications the user named bypass the tunnel.
//
// A flow matches when the process owning its socket, or one of up to 8 live ancestors, runs an
// executable named in "apps.json" or lying in a folder named there. Every failure to decide is a
// non-match, so the flow stays in the tunnel. The file is watched through the engine's own local
// rule set (whose parsed rules are never used); each accepted change reloads the list and empties
// the caches. The set never exposes paths: its status gives counts and the file's digest.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "engine/core/context.hpp"
#include "engine/core/rule_set.hpp"
#include "routing_core/apps/app_list.hpp"
#include "routing_core/apps/app_system.hpp"
#include "routing_core/apps/process_decisions.hpp"

namespace ovrim::routing_core {

inline constexpr std::string_view kAppsRuleSetTag = "apps";

struct AppStatus {
  std::uint64_t entries = 0;
  std::string digest;
  std::uint64_t reloads = 0;
  std::uint64_t matched_flows = 0;
  std::uint64_t unmatched_flows = 0;
  std::uint64_t lookup_failures = 0;
};

// A rule set that can report its status to the controller.
class AppStatusSource {
 public:
  virtual ~AppStatusSource() = default;
  virtual AppStatus app_status() const = 0;
};

class AppExclusions final : public engine::RuleSet, public AppStatusSource {
 public:
  // Builds the embedded file-watching set first (a missing or unreadable file fails the
  // creation), then reads the list once.
  static engine::Outcome<std::shared_ptr<AppExclusions>> create(
      engine::Context& ctx, const engine::RuleSetOptions& options,
      std::shared_ptr<AppSystem> system);

  const std::string& tag() const override { return embedded_->tag(); }
  bool match(engine::FlowMetadata& flow) override;
  // An empty list decides at once; otherwise a match looks up the socket's owning process.
  bool match_may_block() const override;
  engine::RuleSetMetadata metadata() const override { return {}; }
  engine::Status start() override { return embedded_->start(); }
  engine::Status close() override { return embedded_->close(); }
  void increase_ref() override { embedded_->increase_ref(); }
  void decrease_ref() override { embedded_->decrease_ref(); }
  void cleanup() override { embedded_->cleanup(); }
  CallbackId register_update_callback(UpdateCallback callback) override {
    return embedded_->register_update_callback(std::move(callback));
  }
  void remove_update_callback(CallbackId id) override { embedded_->remove_update_callback(id); }

  // Reads the file again; any error withdraws every entry.
  void reload();
  AppStatus app_status() const override;

  const ProcessDecisions& decisions() const { return decisions_; }

 private:
  struct Loaded {
    AppList list;
    std::uint64_t generation = 0;
  };
  AppExclusions(const common::Clock& clock, std::string path,
                std::shared_ptr<engine::RuleSet> embedded, std::shared_ptr<AppSystem> system);

  const common::Clock& clock_;
  std::string path_;
  std::shared_ptr<engine::RuleSet> embedded_;
  std::shared_ptr<AppSystem> system_;
  std::shared_ptr<const Loaded> loaded_;  // replaced whole, read with atomic loads
  ProcessDecisions decisions_;
  std::atomic<std::uint64_t> matched_flows_{0};
  std::atomic<std::uint64_t> unmatched_flows_{0};
  std::atomic<std::uint64_t> lookup_failures_{0};
  std::atomic<std::uint64_t> reloads_{0};
};

}  // namespace ovrim::routing_core
