#pragma once
// The rule-set contract and the registry the engine builds its rule sets through. A rule set
// decides whether a flow belongs to it; the engine's own sets read a rule file or inline rules,
// and a factory registered for a tag replaces whatever type the configuration gives that tag.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/ip_prefix.hpp"
#include "engine/core/metadata.hpp"
#include "engine/core/options.hpp"

namespace ovrim::engine {

class Context;

// Which kinds of match items a set holds; the engine prepares flows accordingly.
struct RuleSetMetadata {
  bool contains_process_rule = false;
  bool contains_ip_cidr_rule = false;
  bool contains_domain_rule = false;
};

class RuleSet {
 public:
  using UpdateCallback = std::function<void()>;
  using CallbackId = std::uint64_t;  // 0: no callback was registered

  virtual ~RuleSet() = default;
  virtual const std::string& tag() const = 0;
  virtual bool match(FlowMetadata& flow) = 0;
  // True while `match` may wait on the system (a lookup of the process owning a socket): the
  // router then calls it off the engine's runtime thread, so other flows go on meanwhile.
  virtual bool match_may_block() const { return false; }
  virtual RuleSetMetadata metadata() const = 0;
  // The address blocks of the set for pre-matching, when it has them.
  virtual std::shared_ptr<const IpSet> ip_set() const { return nullptr; }
  virtual Status start() = 0;
  virtual Status close() = 0;
  virtual void increase_ref() {}
  virtual void decrease_ref() {}
  virtual void cleanup() {}
  // Called after each accepted change of the set's rules.
  virtual CallbackId register_update_callback(UpdateCallback callback) = 0;
  virtual void remove_update_callback(CallbackId id) = 0;
};

using RuleSetFactory =
    std::function<Outcome<std::shared_ptr<RuleSet>>(Context& ctx, const RuleSetOptions& options)>;

// Rule sets by tag, and the factories that build them.
class RuleSetRegistry {
 public:
  // A factory used for this tag whatever type the configuration gives it.
  void override_tag(std::string tag, RuleSetFactory factory);
  // Builds a set through the override for its tag, else through the engine's own types
  // ("local", "inline").
  Outcome<std::shared_ptr<RuleSet>> create(Context& ctx, const RuleSetOptions& options) const;

  Status add(std::shared_ptr<RuleSet> set);
  std::shared_ptr<RuleSet> find(const std::string& tag) const;
  std::vector<std::shared_ptr<RuleSet>> all() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RuleSetFactory> overrides_;
  std::map<std::string, std::shared_ptr<RuleSet>> sets_;
  std::vector<std::string> order_;
};

// Keeps update callbacks of one set; safe to use from several threads.
class UpdateCallbacks {
 public:
  RuleSet::CallbackId add(RuleSet::UpdateCallback callback);
  void remove(RuleSet::CallbackId id);
  void notify() const;

 private:
  mutable std::mutex mutex_;
  RuleSet::CallbackId next_ = 1;
  std::map<RuleSet::CallbackId, RuleSet::UpdateCallback> callbacks_;
};

}  // namespace ovrim::engine
