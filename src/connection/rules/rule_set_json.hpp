#pragma once
// The JSON shape of a rule-set file with one rule: the rule object inside "rules", then
// "version". Only the members of the rule differ between the files.

#include <string>

#include "common/json.hpp"

namespace ovrim::connection::detail {

// {"rules":[rule],"version":3}, compact, the members of every object in ascending key order.
std::string single_rule_set(common::json::Value rule);

}  // namespace ovrim::connection::detail
