/*
 * Ties the general scoped executor to the journal's trace scope, so what with_trace puts in scope
 * is what current_trace reads back.
 */
#include "service/current_trace.hpp"

#include "connection/journal/trace_scope.hpp"
#include "service/scoped_executor.hpp"

namespace ovrim::service {

asio::any_io_executor with_trace(const asio::any_io_executor& inner,
                                 std::optional<common::Uuid> trace) {
  return with_scope<connection::journal::TraceScope>(inner, trace);
}

std::optional<common::Uuid> current_trace() { return connection::journal::current_trace(); }

}  // namespace ovrim::service
