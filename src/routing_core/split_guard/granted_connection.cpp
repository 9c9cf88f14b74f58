/*
 * Closes guarded sockets ahead of their leases and refuses to half-close anything but a stream.
 */
#include "routing_core/split_guard/granted_connection.hpp"

#include <asio/error.hpp>

namespace ovrim::routing_core {
namespace {

void close_lease(asio::ip::tcp::socket& lease) {
  // Taking the error code keeps a failing close from throwing, which matters because the
  // destructors come through here.
  std::error_code ignored;
  lease.close(ignored);
}

}  // namespace

void GrantedConnection::close() {
  socket_->close();
  close_lease(lease_);
}

std::error_code GrantedConnection::half_close() {
  if (!stream_) return asio::error::bad_descriptor;
  return socket_->half_close();
}

void GrantedPacketConnection::close() {
  socket_->close();
  close_lease(lease_);
}

}  // namespace ovrim::routing_core
