// A backend reply as it arrived: its status, its header lines and its body. Header names are
// found in any ASCII case; the JSON media type does not depend on the case of the header or of
// the type, nor on parameters after it; the body is read only when it arrived whole; the error
// word of a refusal is always a word of the host's own (mapped again, it stays the same), and a
// server error is an outage unless the backend said it is out of capacity; an accepted Date
// header, written back in the fixed form, reads as the same second; a device or account reply is
// taken only for its own account (and a device reply only for its own id).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/api_errors.hpp"
#include "account/api_replies.hpp"
#include "account/http_date.hpp"

namespace account = ovrim::account;

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "api reply: %s\n", what);
  std::abort();
}

constexpr std::uint64_t kUser = 42;

std::string ascii_case(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Unix seconds in the fixed form "Sun, 06 Nov 1994 08:49:37 GMT".
std::string fixed_date(std::uint64_t seconds) {
  static constexpr const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::int64_t days = static_cast<std::int64_t>(seconds / 86400);
  const std::uint64_t rest = seconds % 86400;
  // Days to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char out[64];
  std::snprintf(out, sizeof(out), "%s, %02d %s %04lld %02d:%02d:%02d GMT", kDays[days % 7],
                static_cast<int>(day), kMonths[month - 1], static_cast<long long>(year),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return out;
}

// Header lines "Name: value" up to the first empty line; the body follows it.
account::Exchange exchange_of(std::string_view text, int status, account::BodyState state) {
  account::Exchange reply;
  reply.replied = true;
  reply.status = status;
  reply.body_state = state;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    if (end == std::string_view::npos) break;
  }
  reply.body.assign(text.begin(), text.end());
  return reply;
}

void check_headers(const account::Exchange& reply) {
  for (const auto& h : reply.headers) {
    const std::string* upper = reply.header(ascii_case(h.name, true));
    const std::string* lower = reply.header(ascii_case(h.name, false));
    if (upper == nullptr || upper != lower) broken("header lookup depends on case");
  }
  const std::string* type = reply.header("content-type");
  account::Exchange other = reply;
  for (auto& h : other.headers) {
    h.name = ascii_case(h.name, true);
    h.value = ascii_case(h.value, true);
  }
  if (other.is_json() != reply.is_json()) broken("media type depends on case");
  if (type != nullptr && type->find(';') == std::string::npos) {
    for (auto& h : other.headers) {
      if (ascii_case(h.name, false) == "content-type") h.value = *type + "; charset=utf-8";
    }
    if (other.is_json() != reply.is_json()) broken("media type depends on a parameter");
  }
  if (reply.is_json() && type == nullptr) broken("JSON without a content type");
}

void check_date(const account::Exchange& reply) {
  const std::string* date = reply.header("Date");
  if (date == nullptr) return;
  const auto seconds = account::parse_http_date(*date);
  if (!seconds) return;
  if (*seconds > 253402300799) return;  // past 9999-12-31 by a zone offset: no four-digit year
  const std::string written = fixed_date(*seconds);
  const auto again = account::parse_http_date(written);
  if (!again) broken("the fixed form of an accepted date refused");
  if (*again != *seconds) broken("the fixed form reads as another second");
}

void check_error_word(const ovrim::common::json::Value& body, int status) {
  const std::string_view word = account::api_error_word(body, status);
  if (account::map_api_error(word) != word) broken("error word is not a known word");
  const bool server_error = status >= 500 && status <= 599;
  if (server_error && word != "unavailable" && word != "capacity" && word != "node_unavailable") {
    broken("server error that is not an outage");
  }
  if (!server_error) {
    const auto* reason = body.find("reason");
    if (reason != nullptr && reason->is_string() &&
        account::map_api_error(reason->as_string()) != "unavailable" &&
        word != account::map_api_error(reason->as_string())) {
      broken("reason word not given back");
    }
  }
}

void check_subjects(const ovrim::common::json::Value& body) {
  const auto device = account::check_response_subject(body, kUser, std::nullopt);
  if (device) {
    if (!account::check_response_subject(body, kUser, *device)) broken("own id refused");
    auto other = *device;
    other.bytes[0] ^= 1;
    if (account::check_response_subject(body, kUser, other)) broken("another id taken");
    if (account::check_response_subject(body, kUser + 1, std::nullopt)) broken("other account");
    const auto id = ovrim::common::parse_uuid(ovrim::common::format_uuid(*device));
    if (!id || *id != *device) broken("device id does not write back");
  } else if (device.code() != "invalid_response") {
    broken("device refusal with another code");
  }
  const auto account_reply = account::check_account_subject(body, kUser);
  if (account_reply) {
    if (account::check_account_subject(body, kUser + 1)) broken("account of another user taken");
  } else if (account_reply.code() != "invalid_response") {
    broken("account refusal with another code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int status = ((data[0] << 8) | data[1]) % 600;
  const auto state = static_cast<account::BodyState>(data[2] % 3);
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
  const account::Exchange reply = exchange_of(text, status, state);
  check_headers(reply);
  check_date(reply);
  const auto body = account::read_api_response(reply);
  if (state == account::BodyState::kBroken) {
    if (body || body.code() != "unavailable") broken("a broken body is not an outage");
    return 0;
  }
  if (state == account::BodyState::kTooLarge) {
    if (body || body.code() != "invalid_response") broken("an oversized body taken");
    return 0;
  }
  if (!body) {
    if (body.code() != "invalid_response") broken("body refusal with another code");
    return 0;
  }
  check_error_word(*body, status);
  check_subjects(*body);
  return 0;
}
