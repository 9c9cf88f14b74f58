/*
 * Reads the system's interface, unicast address and route tables and turns each collection into
 * one JSON record with a status, a duration and bounded rows. Each collector takes its start time
 * first, reads its tables, and leaves early with a failure record when its main table cannot be
 * had. The address table is secondary: when it fails, the adapters are still reported and the
 * record is marked partial. The overloads without parameters supply the system's tables and clock,
 * so the same logic can run on substitutes.
 */
#include "diagnostics/network_snapshot.hpp"

#include <algorithm>

#include "common/ip_text.hpp"
#include "common/utf8.hpp"
#include "diagnostics/json_forms.hpp"

namespace ovrim::diagnostics {

namespace json = common::json;
namespace net = platform::net;

namespace {

constexpr std::string_view kCollector = "ipHelper";

// Rounds down, so 7.9 ms counts as 7. A reading at or before `start` gives 0, which keeps the cast
// to unsigned from turning a negative span into a huge number.
std::uint64_t whole_ms_since(common::Clock::MonotonicTime start, const common::Clock& clock) {
  const auto now = clock.monotonic_now();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

// The units up to the first NUL (all of them without one); an unpaired surrogate becomes U+FFFD.
std::string text_of(const std::array<char16_t, net::kIfStringUnits>& units) {
  const auto end = std::find(units.begin(), units.end(), u'\0');
  const std::u16string_view text(units.data(), static_cast<std::size_t>(end - units.begin()));
  return common::utf16_to_utf8(text, true).value_or(std::string());
}

// An address that ip_of cannot turn into an IP becomes JSON null, so its row is kept with its
// other fields.
json::Value address_text(const net::RawSocketAddress& raw) {
  const auto ip = net::ip_of(raw);
  return ip ? json_string(common::format_ip(*ip)) : json::Value();
}

// The type and the two states are passed on as the system's raw numbers, without names.
// `interfaceIndex` also appears in the address and route objects and ties their rows to an
// adapter.
json::Value adapter_object(const net::IfTableRow& row) {
  return JsonObject()
      .set_unsigned("interfaceIndex", row.interface_index)
      .set_string("name", text_of(row.alias))
      .set_string("description", text_of(row.description))
      .set_unsigned("type", row.type)
      .set_signed("operStatus", row.oper_status)
      .set_signed("adminStatus", row.admin_status)
      .set_unsigned("mtu", row.mtu)
      .set_unsigned("receivedBytes", row.in_octets)
      .set_unsigned("sentBytes", row.out_octets)
      .set_unsigned("receiveErrors", row.in_errors)
      .set_unsigned("sendErrors", row.out_errors)
      .set_unsigned("receiveDiscards", row.in_discards)
      .set_unsigned("sendDiscards", row.out_discards)
      .take();
}

json::Value address_object(const net::UnicastTableRow& row) {
  return JsonObject()
      .set_unsigned("interfaceIndex", row.interface_index)
      .set("address", address_text(row.address))
      .set_unsigned("prefixLength", row.on_link_prefix_length)
      .set_signed("addressState", row.dad_state)
      .set_bool("skipAsSource", row.skip_as_source)
      .take();
}

json::Value route_object(const net::ForwardTableRow& row) {
  return JsonObject()
      .set_unsigned("interfaceIndex", row.interface_index)
      .set("destination", address_text(row.destination))
      .set_unsigned("prefixLength", row.prefix_length)
      .set("nextHop", address_text(row.next_hop))
      .set_unsigned("routeMetric", row.metric)
      .set_signed("protocol", row.protocol)
      .take();
}

// Converts at most `bound` rows, in table order. It does not report a cut: callers compare the
// full row count with the bound themselves. With 1025 rows and a bound of 1024, the last row is
// dropped.
template <class Row, class Convert>
json::Value first_rows(const std::vector<Row>& rows, std::size_t bound, Convert convert) {
  json::Array out;
  const std::size_t n = std::min(rows.size(), bound);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(convert(rows[i]));
  return json::Value::make_array(std::move(out));
}

}  // namespace

// Expects a real error code. For a call that succeeded without delivering rows, the collectors
// pass kErrorInvalidData, so that `osCode` does not show success in a failure record.
json::Value native_api_failure(platform::Win32Error code, common::Clock::MonotonicTime start,
                               const common::Clock& clock) {
  return JsonObject()
      .set_string("status",
                  code == platform::kErrorAccessDenied ? "permissionDenied" : "unavailable")
      .set_string("reason", "nativeApiFailed")
      .set_unsigned("osCode", code)
      .set_unsigned("durationMs", whole_ms_since(start, clock))
      .set_string("collector", kCollector)
      .take();
}

json::Value collect_interfaces() {
  return collect_interfaces(net::system_ip_helper_tables(), common::SystemClock::instance());
}

json::Value collect_routes() {
  return collect_routes(net::system_ip_helper_tables(), common::SystemClock::instance());
}

json::Value collect_interfaces(net::IpHelperTables& tables, const common::Clock& clock) {
  const auto start = clock.monotonic_now();
  auto interfaces = tables.interface_table();
  if (interfaces.result != platform::kErrorSuccess) {
    return native_api_failure(interfaces.result, start, clock);
  }
  // Missing rows are a failure, but an empty table is not: it gives an empty array.
  if (!interfaces.rows) return native_api_failure(net::kErrorInvalidData, start, clock);
  // Refers into `interfaces`, which has to stay alive and unchanged until the status is chosen
  // below.
  const auto& adapters = *interfaces.rows;
  json::Value adapter_objects = first_rows(adapters, kMaxSnapshotAdapters, adapter_object);

  auto unicast = tables.unicast_address_table();
  std::string_view address_status;
  // Both values start as JSON null. `osCode` stays null when the address read succeeds, and
  // `addresses` stays null when it fails, so a failed read differs from an empty list.
  json::Value address_os_code;
  json::Value address_objects;
  if (unicast.result != platform::kErrorSuccess || !unicast.rows) {
    const platform::Win32Error code =
        unicast.result != platform::kErrorSuccess ? unicast.result : net::kErrorInvalidData;
    address_status = code == platform::kErrorAccessDenied ? "permissionDenied" : "unavailable";
    address_os_code = json::Value::make_unsigned(code);
  } else {
    address_status = unicast.rows->size() > kMaxSnapshotAddresses ? "truncated" : "collected";
    address_objects = first_rows(*unicast.rows, kMaxSnapshotAddresses, address_object);
  }

  std::string_view status;
  // Cut adapters outrank everything else. With 257 adapters and a failed address table the status
  // is "truncated", and the failure shows only in `addressCollection`. With 256 adapters the
  // address status decides, and a failed address read gives "partial".
  if (adapters.size() > kMaxSnapshotAdapters) {
    status = "truncated";
  } else if (address_status == "truncated" || address_status == "collected") {
    status = address_status;
  } else {
    status = "partial";
  }
  json::Value data = JsonObject()
                         .set("adapters", std::move(adapter_objects))
                         .set("addresses", std::move(address_objects))
                         .set("addressCollection", JsonObject()
                                                       .set_string("status", address_status)
                                                       .set("osCode", std::move(address_os_code))
                                                       .take())
                         .take();
  return JsonObject()
      .set_string("status", status)
      .set_string("collector", kCollector)
      .set_unsigned("durationMs", whole_ms_since(start, clock))
      .set("data", std::move(data))
      .take();
}

// With a single table there is no partial result: the read either fails as a whole or succeeds.
// `data` is the array itself here, not an object as for the interfaces.
json::Value collect_routes(net::IpHelperTables& tables, const common::Clock& clock) {
  const auto start = clock.monotonic_now();
  auto routes = tables.route_table();
  if (routes.result != platform::kErrorSuccess) {
    return native_api_failure(routes.result, start, clock);
  }
  if (!routes.rows) return native_api_failure(net::kErrorInvalidData, start, clock);
  // Compares the size of the full table, so exactly 1024 routes still count as collected.
  return JsonObject()
      .set_string("status", routes.rows->size() > kMaxSnapshotRoutes ? "truncated" : "collected")
      .set_string("collector", kCollector)
      .set_unsigned("durationMs", whole_ms_since(start, clock))
      .set("data", first_rows(*routes.rows, kMaxSnapshotRoutes, route_object))
      .take();
}

}  // namespace ovrim::diagnostics
