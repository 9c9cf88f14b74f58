/*
 * Wraps a single rule object, taken over by move, in the document around it and returns the
 * serialized text.
 */
#include "connection/rules/rule_set_json.hpp"

#include <utility>

#include "connection/config/document_json.hpp"
#include "connection/rules/rule_sets.hpp"

namespace ovrim::connection::detail {

std::string single_rule_set(common::json::Value rule) {
  const auto document = doc::ObjectBuilder()
                            .add("rules", doc::single(std::move(rule)))
                            .add("version", doc::number(kRuleSetVersion))
                            .build();
  const auto bytes = serialize_document(document);
  // The copy is needed because the byte buffer ends with this function.
  return std::string(common::as_text(bytes));
}

}  // namespace ovrim::connection::detail
