#pragma once
// What the updater's reconciliation and repair verbs use of the service program: its
// installation check and the offers it trusts.
#include "updater/offer_verifier.hpp"
#include "updater/update_repair.hpp"

namespace ovrim::service {

// This machine, with the running program checked as the installed service program.
updater::RepairDeps service_repair_deps();

// The offers this build trusts.
const updater::OfferVerifier& service_offer_verifier();

}  // namespace ovrim::service
