/*
 * Builds rule sets, keeps them by tag and passes on change notices. create only returns a set;
 * find and all see it once it has gone through add. The registry and each callback list guard
 * their maps with a mutex of their own, and factories and callbacks run after that mutex is
 * released.
 */
#include "engine/core/rule_set.hpp"

#include "engine/core/local_rule_set.hpp"

namespace ovrim::engine {

void RuleSetRegistry::override_tag(std::string tag, RuleSetFactory factory) {
  std::lock_guard lock(mutex_);
  overrides_[std::move(tag)] = std::move(factory);
}

Outcome<std::shared_ptr<RuleSet>> RuleSetRegistry::create(Context& ctx,
                                                          const RuleSetOptions& options) const {
  RuleSetFactory factory;
  {
    // The factory is copied out under the lock and called after it, so it may use this registry
    // without deadlocking on the non-recursive mutex.
    std::lock_guard lock(mutex_);
    const auto it = overrides_.find(options.tag);
    if (it != overrides_.end()) factory = it->second;
  }
  if (factory) return factory(ctx, options);
  if (options.type == "local") {
    auto set = LocalRuleSet::create(ctx, options);
    if (!set) return std::move(set).error();
    return std::shared_ptr<RuleSet>(std::move(*set));
  }
  if (options.type == "inline") return std::shared_ptr<RuleSet>(new InlineRuleSet(options));
  return Error::message("unknown rule-set type");
}

Status RuleSetRegistry::add(std::shared_ptr<RuleSet> set) {
  std::lock_guard lock(mutex_);
  // Copied before set is moved into the map, because the error text and order_ still need it.
  const std::string tag = set->tag();
  if (!sets_.emplace(tag, std::move(set)).second) {
    return Error::message("duplicate rule-set tag " + tag);
  }
  order_.push_back(tag);
  return {};
}

std::shared_ptr<RuleSet> RuleSetRegistry::find(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  const auto it = sets_.find(tag);
  return it == sets_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RuleSet>> RuleSetRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RuleSet>> out;
  // add pushes a tag only after its insert succeeded and clear empties both, so at finds each tag.
  for (const auto& tag : order_) out.push_back(sets_.at(tag));
  return out;
}

void RuleSetRegistry::clear() {
  std::lock_guard lock(mutex_);
  sets_.clear();
  order_.clear();
}

RuleSet::CallbackId UpdateCallbacks::add(RuleSet::UpdateCallback callback) {
  std::lock_guard lock(mutex_);
  const auto id = next_++;
  callbacks_[id] = std::move(callback);
  return id;
}

void UpdateCallbacks::remove(RuleSet::CallbackId id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

void UpdateCallbacks::notify() const {
  // Calling from a copy lets a callback add or remove callbacks without deadlocking.
  std::vector<RuleSet::UpdateCallback> copy;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, cb] : callbacks_) copy.push_back(cb);
  }
  for (const auto& cb : copy) cb();
}

}  // namespace ovrim::engine
