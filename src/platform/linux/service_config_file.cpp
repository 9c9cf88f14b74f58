/*
 * Converts a service registration to JSON text and back, and keeps it in a file. Writing passes
 * from format_service_config to write_atomic; reading passes from read_file_nofollow through type
 * and size checks to parse_service_config. Parsing is all or nothing: a missing or mistyped member
 * discards the registration, while members with other names are ignored. Key names and words are
 * spelled separately in the writer and the parser, so a change to one needs the same change in the
 * other.
 */
#include "platform/linux/service_config_file.hpp"

#include <cstdint>
#include <limits>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/nofollow_files.hpp"

namespace ovrim::platform::linux_impl {

namespace {

constexpr std::size_t kMaxConfigBytes = 1 << 20;

std::string_view start_type_word(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::kAuto:
      return "auto";
    case ServiceStartType::kDemand:
      return "demand";
    case ServiceStartType::kDisabled:
      return "disabled";
  }
  // Reached when the value is none of the three above; the word agrees with the default start type
  // of StoredServiceConfig.
  return "demand";
}

std::optional<ServiceStartType> start_type_of(std::string_view word) {
  if (word == "auto") return ServiceStartType::kAuto;
  if (word == "demand") return ServiceStartType::kDemand;
  if (word == "disabled") return ServiceStartType::kDisabled;
  return std::nullopt;
}

// A member of another type counts as missing. The result owns its text and does not depend on the
// parsed document.
std::optional<std::string> text_member(const common::json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

std::optional<std::uint32_t> u32_member(const common::json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  // The range is checked before the cast below, which would otherwise turn 4294967296 into 0
  // without notice.
  if (value == nullptr || !value->is_unsigned() ||
      value->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value->as_unsigned());
}

// The flag sits inside failureActions in the file but beside the actions in StoredServiceConfig,
// hence the separate output. It may already be set when a bad action makes the result empty.
std::optional<ServiceFailureActions> parse_failure_actions(const common::json::Value& object,
                                                           bool& non_crash) {
  ServiceFailureActions actions;
  const auto reset = u32_member(object, "resetPeriodSeconds");
  const auto* list = object.find("actions");
  const auto* flag = object.find("nonCrashFailures");
  if (!reset || list == nullptr || !list->is_array() || flag == nullptr || !flag->is_bool()) {
    return std::nullopt;
  }
  actions.reset_period_s = *reset;
  non_crash = flag->as_bool();
  for (const auto& item : list->as_array()) {
    const auto type = text_member(item, "type");
    const auto delay = u32_member(item, "delayMs");
    // An unknown type fails the whole list. Skipping the entry would move later actions to earlier
    // places.
    if (!type || !delay || (*type != "none" && *type != "restart")) return std::nullopt;
    actions.actions.push_back({*type == "restart", *delay});
  }
  return actions;
}

}  // namespace

// Members are written in a fixed order, so the same registration gives the same text. Each begin
// call needs its end call in nested order.
std::string format_service_config(const StoredServiceConfig& config) {
  std::string out;
  common::json::StringWriter w(out);
  w.begin_object();
  w.key("binaryPath").string(config.binary_path);
  w.key("arguments").begin_array();
  for (const auto& argument : config.arguments) w.string(argument);
  w.end_array();
  w.key("displayName").string(config.display_name);
  w.key("description").string(config.description);
  w.key("startType").string(start_type_word(config.start_type));
  w.key("account").string(config.account);
  w.key("failureActions").begin_object();
  w.key("resetPeriodSeconds").unsigned_integer(config.failure_actions.reset_period_s);
  w.key("actions").begin_array();
  for (const auto& action : config.failure_actions.actions) {
    w.begin_object();
    w.key("type").string(action.restart ? "restart" : "none");
    w.key("delayMs").unsigned_integer(action.delay_ms);
    w.end_object();
  }
  w.end_array();
  w.key("nonCrashFailures").boolean(config.non_crash_failures);
  w.end_object();
  w.end_object();
  return out;
}

std::optional<StoredServiceConfig> parse_service_config(std::string_view text) {
  auto parsed = common::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& root = *parsed;
  StoredServiceConfig config;
  const auto binary = text_member(root, "binaryPath");
  const auto display = text_member(root, "displayName");
  const auto description = text_member(root, "description");
  const auto start = text_member(root, "startType");
  const auto account = text_member(root, "account");
  const auto* arguments = root.find("arguments");
  const auto* failure = root.find("failureActions");
  // Has to come before start, failure and arguments are dereferenced below.
  if (!binary || !display || !description || !start || !account || arguments == nullptr ||
      !arguments->is_array() || failure == nullptr || !failure->is_object()) {
    return std::nullopt;
  }
  const auto start_type = start_type_of(*start);
  auto actions = parse_failure_actions(*failure, config.non_crash_failures);
  if (!start_type || !actions) return std::nullopt;
  for (const auto& argument : arguments->as_array()) {
    // One argument that is not text discards the registration, because dropping it would change
    // the command line.
    if (!argument.is_string()) return std::nullopt;
    config.arguments.emplace_back(argument.as_string());
  }
  config.binary_path = *binary;
  config.display_name = *display;
  config.description = *description;
  config.start_type = *start_type;
  config.account = *account;
  config.failure_actions = std::move(*actions);
  return config;
}

std::optional<StoredServiceConfig> read_service_config(const std::filesystem::path& file) {
  // Only a regular file of sane size is read: a FIFO would wait for a writer, a link may lead to
  // /dev/zero, a huge sparse file would be read whole.
  const auto read = read_file_nofollow(file, kMaxConfigBytes + 1);
  if (!read) return std::nullopt;
  const auto& attributes = read->attributes;
  // The reported size and the bytes received are tested separately, since a file can grow between
  // the two. The extra byte requested above lets a text of 1048577 bytes show itself as too long
  // instead of passing as a complete one of 1048576.
  if (!attributes.is_regular_file() || attributes.size > kMaxConfigBytes ||
      read->bytes.size() > kMaxConfigBytes) {
    return std::nullopt;
  }
  return parse_service_config(read->bytes);
}

bool write_service_config(const std::filesystem::path& file, const StoredServiceConfig& config) {
  const std::string text = format_service_config(config);
  // The bytes are only a view into text, which has to stay alive until write_atomic returns.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return write_atomic(file, {bytes, text.size()}).ok();
}

}  // namespace ovrim::platform::linux_impl
