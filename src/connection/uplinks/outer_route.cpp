/*
 * Writes and reads the marker that names one host route, and uses it to remove a route left from
 * an earlier session. Clean-up runs in a fixed order: find the marker, check the folder and the
 * file, read it, delete the route it names, then delete the file. Reading checks the types and
 * ranges of the values; whether they name a single route is a separate test made just before the
 * deletion.
 */
#include "connection/uplinks/outer_route.hpp"

#include <limits>
#include <system_error>

#include "common/json.hpp"
#include "connection/config/file_read.hpp"

namespace ovrim::connection {

namespace json = common::json;
namespace net = platform::net;

namespace {

// A missing key arrives as a null pointer and gives nothing, the same as a value of the wrong
// type.
std::optional<common::IpAddress> address_member(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return common::parse_ip(value->as_string());
}

// The bound makes the later narrowing casts exact: 4294967296 is refused as an interface index
// instead of wrapping to 0.
std::optional<std::uint64_t> number_member(const json::Value* value, std::uint64_t max) {
  if (value == nullptr || !value->is_unsigned() || value->as_unsigned() > max) return std::nullopt;
  return value->as_unsigned();
}

bool names_one_route(const OuterRouteMarker& m) {
  const bool v4 = m.destination.family == common::IpFamily::kV4;
  // A full-length prefix covers one address. An IPv4 /24 would parse but is refused here, so a
  // marker cannot cause a wider route to be deleted.
  return m.prefix_length == (v4 ? 32 : 128) && m.next_hop.family == m.destination.family &&
         m.interface_index != 0;
}

}  // namespace

std::string serialize_outer_route_marker(const OuterRouteMarker& marker) {
  std::string out;
  json::StringWriter w(out);
  w.begin_object()
      .key("interface_index")
      .unsigned_integer(marker.interface_index)
      .key("destination")
      .string(common::format_ip(marker.destination))
      .key("prefix_length")
      .unsigned_integer(marker.prefix_length)
      .key("next_hop")
      .string(common::format_ip(marker.next_hop))
      .end_object();
  return out;
}

std::optional<OuterRouteMarker> parse_outer_route_marker(std::string_view text) {
  const auto parsed = json::parse(text);  // refuses repeated keys and trailing bytes
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto index =
      number_member(parsed->find("interface_index"), std::numeric_limits<std::uint32_t>::max());
  const auto destination = address_member(parsed->find("destination"));
  const auto prefix = number_member(parsed->find("prefix_length"), 255);
  const auto next_hop = address_member(parsed->find("next_hop"));
  if (!index || !destination || !prefix || !next_hop) return std::nullopt;
  return OuterRouteMarker{static_cast<std::uint32_t>(*index), *destination,
                          static_cast<std::uint8_t>(*prefix), *next_hop};
}

void clear_stale_outer_route(net::NetTables& tables, const std::filesystem::path& routing_folder,
                             const ProtectedPathCheck& verify_protected_path) {
  const auto file = routing_folder / kOuterRouteMarkerFile;
  std::error_code error;
  (void)std::filesystem::symlink_status(file, error);
  // A missing file sets the error too, so without a marker nothing is checked or touched. The
  // status call does not follow links, so a dangling link still counts as present.
  if (error) return;
  // The folder is checked before the file, and nothing is read until both pass.
  if (!verify_protected_path(routing_folder).ok() || !verify_protected_path(file).ok()) return;
  // Reads one byte past the limit, so a file that is too long shows up as 4097 bytes and is
  // refused, not parsed as a cut-off text.
  const auto text = read_file_prefix(file, kMaxOuterRouteMarkerBytes + 1);
  const auto marker = text && text->size() <= kMaxOuterRouteMarkerBytes
                          ? parse_outer_route_marker(*text)
                          : std::nullopt;
  if (marker && names_one_route(*marker)) {
    net::RouteRow route;
    route.interface_index = marker->interface_index;
    route.destination = net::raw_socket_address(marker->destination);
    route.prefix_length = marker->prefix_length;
    route.next_hop = net::raw_socket_address(marker->next_hop);
    (void)tables.delete_route(route);
  }
  // Runs for unreadable markers and after a failed route deletion as well. The overload with an
  // error code keeps a failed removal from throwing.
  std::filesystem::remove(file, error);
}

}  // namespace ovrim::connection
