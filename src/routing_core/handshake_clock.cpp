/*
 * Issues handshake labels that keep rising even when the system clock does not. The first call for
 * a clock file fixes a base, the latest of system time, seed and saved time; later calls add the
 * monotonic time elapsed since then. A result that would not raise the label is replaced by the
 * last time plus a fixed step. Each time is saved before it is recorded as issued, and one mutex
 * guards this whole sequence. Without a clock file, labels come straight from the system time.
 */
#include "routing_core/handshake_clock.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <system_error>

#include "connection/config/handshake_clock.hpp"
#include "platform/files.hpp"

namespace ovrim::routing_core {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t unix_nanoseconds(common::Clock::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Decimal seconds with white space around them; only values above 0 count.
std::optional<std::int64_t> parse_seed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // For " 12\n" the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  std::int64_t seconds = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "12x".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || seconds <= 0)
    return std::nullopt;
  // Seeds above 9223372036 would overflow 64 bits once multiplied into nanoseconds.
  if (seconds > std::numeric_limits<std::int64_t>::max() / kSecond) return std::nullopt;
  return seconds;
}

// The saved time: nothing when the file does not exist or its text is no value above 0; the
// read error when the file exists but cannot be read (a folder in its place, access denied).
engine::Outcome<std::optional<std::int64_t>> read_saved(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Tested before the error code, which may also be set for a missing file.
  if (status.type() == std::filesystem::file_type::not_found) {
    return std::optional<std::int64_t>();
  }
  if (ec) return engine::Error::from(ec, "handshake clock");
  if (status.type() != std::filesystem::file_type::regular) {
    return engine::Error::from(std::make_error_code(std::errc::is_a_directory), "handshake clock");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return engine::Error::from(std::make_error_code(std::errc::permission_denied),
                               "handshake clock");
  }
  // The file is one 64-bit number; anything longer is not a value.
  std::string text(32, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits, which is normal; only the bad bit
  // means a read error.
  if (in.bad()) {
    return engine::Error::from(std::make_error_code(std::errc::io_error), "handshake clock");
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  // One reading shared with the service, which accepts exactly what the writer writes.
  const std::uint64_t value = connection::parse_handshake_clock(text);
  // Values above the signed maximum would turn negative in the cast below.
  if (value == 0 || value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>();
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(value));
}

}  // namespace

EnvironmentReader process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

engine::Status persistHandshakeTimestamp(const std::filesystem::path& path,
                                         std::int64_t unix_nanoseconds) {
  const std::string text = std::to_string(unix_nanoseconds);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto st = platform::write_atomic(path, bytes); !st) {
    return engine::Error::message("handshake clock not saved");
  }
  return {};
}

HandshakeClock::HandshakeClock(const common::Clock& clock, EnvironmentReader environment)
    : clock_(clock), environment_(std::move(environment)) {}

engine::Outcome<HandshakeClock::State> HandshakeClock::take_up(const std::string& path,
                                                               common::Clock::MonotonicTime mono,
                                                               std::int64_t now) const {
  State s;
  s.base = now;
  if (const auto seed_text = environment_(kHandshakeSeedVariable)) {
    // The seed can only raise the base: a seed at or behind the system time changes nothing.
    if (const auto seed = parse_seed(*seed_text); seed && now < *seed * kSecond) {
      s.base = *seed * kSecond;
    }
  }
  auto saved = read_saved(path);
  // An unreadable file is an error rather than "no value", since going on could issue a label
  // below one already used.
  if (!saved) return std::move(saved).error();
  s.last = *saved;
  if (s.last && s.base < *s.last) s.base = *s.last;
  s.path = path;
  s.started = mono;
  return s;
}

engine::Outcome<engine::Tai64nLabel> HandshakeClock::NextHandshakeTimestamp() {
  const auto path = environment_(kHandshakeClockVariable);
  if (!path || path->empty()) return engine::tai64n_label(unix_nanoseconds(clock_.system_now()));

  // Held across the file write too, so concurrent callers can neither issue the same time nor save
  // out of order.
  std::lock_guard lock(mutex_);
  const auto mono = clock_.monotonic_now();
  const auto now = unix_nanoseconds(clock_.system_now());
  // A changed path needs a new state, because the last time belongs to one file. If the take-up
  // fails, the old state stays and the next call tries again.
  if (!state_ || state_->path != *path) {
    auto taken = take_up(*path, mono, now);
    if (!taken) return std::move(taken).error();
    state_ = std::move(*taken);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(mono - state_->started).count();
  std::int64_t next = state_->base + elapsed;
  // A later time can still give an equal label: 5 ns after a whole second, the label is unchanged.
  // Hence both the times and the labels are compared.
  if (state_->last && (next <= *state_->last ||
                       engine::tai64n_label(next) <= engine::tai64n_label(*state_->last))) {
    next = *state_->last + kHandshakeStepNanoseconds;
  }
  if (auto st = persistHandshakeTimestamp(*path, next); !st) return std::move(st).error();
  // Reached only after a successful save, so a failed write uses up no time and the next call
  // computes afresh.
  state_->last = next;
  return engine::tai64n_label(next);
}

}  // namespace ovrim::routing_core
