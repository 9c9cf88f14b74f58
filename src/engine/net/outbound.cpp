/*
 * Keeps the ways out in a map from tag to item and endpoint flag, plus a list of tags for the
 * order of adding, which the sorted map would lose. Both change together under the mutex, so each
 * listed tag has its item. Lookups return shared pointers, so an item outlives clear() for whoever
 * still holds it.
 */
#include "engine/net/outbound.hpp"

namespace ovrim::engine {

Status OutboundRegistry::add(std::shared_ptr<Outbound> item, bool endpoint) {
  std::lock_guard lock(mutex_);
  const std::string tag = item->tag();
  // On a duplicate tag emplace keeps the item already there, whichever kind it is.
  if (!items_.emplace(tag, std::make_pair(std::move(item), endpoint)).second) {
    return Error::message("duplicate outbound tag " + tag);
  }
  order_.push_back(tag);
  return {};
}

Status OutboundRegistry::add_outbound(std::shared_ptr<Outbound> outbound) {
  return add(std::move(outbound), false);
}

Status OutboundRegistry::add_endpoint(std::shared_ptr<Outbound> endpoint) {
  return add(std::move(endpoint), true);
}

std::shared_ptr<Outbound> OutboundRegistry::outbound(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(tag);
  // The flag is true for endpoints, so an endpoint's tag gives nullptr here.
  return (it == items_.end() || it->second.second) ? nullptr : it->second.first;
}

std::shared_ptr<Outbound> OutboundRegistry::endpoint(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(tag);
  return (it == items_.end() || !it->second.second) ? nullptr : it->second.first;
}

std::shared_ptr<Outbound> OutboundRegistry::find(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  const auto it = items_.find(tag);
  return it == items_.end() ? nullptr : it->second.first;
}

std::vector<std::shared_ptr<Outbound>> OutboundRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Outbound>> out;
  for (const auto& tag : order_) out.push_back(items_.at(tag).first);
  return out;
}

void OutboundRegistry::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  order_.clear();
}

}  // namespace ovrim::engine
