/*
 * Supplies the updater with the service's own installation check and offer verifier.
 */
#include "service/update_work.hpp"

#include "service/startup.hpp"

namespace ovrim::service {

updater::RepairDeps service_repair_deps() {
  updater::RepairDeps deps;
  deps.validate_service_install = [] { return validate_service_install(); };
  return updater::complete_repair_deps(std::move(deps));
}

const updater::OfferVerifier& service_offer_verifier() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe.
  static const updater::OfferVerifier verifier(updater::built_in_offer_trust());
  return verifier;
}

}  // namespace ovrim::service
