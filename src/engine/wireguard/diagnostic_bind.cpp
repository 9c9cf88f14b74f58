/*
 * Passes open, receive and send to an inner bind, reports each outcome as a named stage and
 * returns the inner result unchanged. Handshake messages are recognised by their first byte, so
 * those stages say one crossed the bind, not that it was accepted. Completion comes from the
 * logger built here, out of the device's marker line.
 */
#include "engine/wireguard/diagnostic_bind.hpp"

#include <string>

#include "engine/wireguard/messages.hpp"

namespace ovrim::engine::wireguard {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

Outcome<std::uint16_t> DiagnosticBind::open(std::uint16_t port) {
  auto r = inner_.open(port);
  if (!r) {
    // An error with a stage of its own is reported under that name first, so one failed open can
    // give two reports.
    if (const Error* staged = r.error().first_staged()) report_(staged->own_stage(), staged, 0);
    report_("wgBind", &r.error(), 0);
    return r;
  }
  report_("wgBind", nullptr, 1);
  return r;
}

Outcome<std::size_t> DiagnosticBind::receive(std::span<Datagram> batch,
                                             std::chrono::milliseconds wait) {
  auto r = inner_.receive(batch, wait);
  if (!r) {
    report_("wgReceive", &r.error(), 0);
    return r;
  }
  // An empty batch is no event; otherwise an idle receive loop would report every round.
  if (*r == 0) return r;
  report_("wgReceive", nullptr, static_cast<std::int64_t>(*r));
  for (std::size_t i = 0; i < *r; ++i) {
    if (batch[i].size >= 4 &&
        batch[i].buffer[0] == static_cast<std::uint8_t>(MessageType::kResponse))
      report_("wgHandshakeResponse", nullptr, 1);
  }
  return r;
}

Status DiagnosticBind::send(std::span<const std::span<const std::uint8_t>> messages,
                            const Endpoint& to) {
  auto r = inner_.send(messages, to);
  const Error* error = r ? nullptr : &r.error();
  // On failure the count is still what was handed in, not what was sent.
  report_("wgSend", error, static_cast<std::int64_t>(messages.size()));
  for (const auto& m : messages) {
    if (m.size() >= 4 && m[0] == static_cast<std::uint8_t>(MessageType::kInitiation))
      report_("wgHandshakeSend", error, 1);
  }
  return r;
}

DeviceLogger diagnostic_logger(DiagnosticReporter report,
                               std::function<void(std::string_view)> debug,
                               std::function<void(std::string_view)> error) {
  DeviceLogger logger;
  logger.verbose = [report, debug](std::string_view text) {
    // Compared before lowercasing, since the match is exact; the marker never reaches `debug`.
    if (text == kHandshakeCompleteMarker) {
      report("wgHandshakeComplete", nullptr, 1);
      return;
    }
    if (debug) debug(lower(text));
  };
  logger.error = [error](std::string_view text) {
    if (error) error(lower(text));
  };
  return logger;
}

}  // namespace ovrim::engine::wireguard
