#include "routing_core/tunnel_diagnostics.hpp"

#include <algorithm>
#include <array>

#include "connection/config/controller_secret.hpp"

namespace ovrim::routing_core {

namespace {

constexpr std::array<std::string_view, 13> kDiagnosticStages{
    "coreProbeReceived",   "wgBind",           "wgSend",
    "wgReceive",           "wgHandshakeSend",  "wgHandshakeResponse",
    "wgHandshakeComplete", "wgSocketListen4",  "wgSocketListen6",
    "wgSocketControl4",    "wgSocketControl6", "wgBindInterface4",
    "wgBindInterface6"};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

bool is_diagnostic_stage(std::string_view stage) {
  return std::find(kDiagnosticStages.begin(), kDiagnosticStages.end(), stage) !=
         kDiagnosticStages.end();
}

TunnelDiagnostics::TunnelDiagnostics(std::string_view controller_secret) {
  // The same name the service asks for: a digest of the secret, so no part of the secret itself
  // leaves the machine in a DNS question. Names in questions carry the final dot.
  if (controller_secret.size() >= kMinProbeSecretLength) {
    question_ = connection::core_probe_name(controller_secret) + ".";
  }
}

TunnelDiagnostics::~TunnelDiagnostics() {
  if (writer_.joinable()) close();
}

void TunnelDiagnostics::TunnelDiagnostic(std::string_view stage, std::int64_t code,
                                         std::int64_t value) {
  if (!is_diagnostic_stage(stage)) return;
  std::lock_guard lock(mu_);
  if (closed_) return;
  auto it = counts_.find(stage);
  if (it == counts_.end()) it = counts_.emplace(std::string(stage), 0).first;
  if (it->second >= kPerStageLimit) {
    ++dropped_;
    return;
  }
  // Counted before queueing: an observation refused by a full queue still uses up its stage's
  // share.
  ++it->second;
  if (queue_.size() >= kEvidenceQueueCapacity) {
    ++dropped_;
    return;
  }
  queue_.push_back(Event{std::string(stage), code, value});
  wake_.notify_one();
}

void TunnelDiagnostics::ProbeQuestion(std::string_view name) {
  if (!question_.empty() && equal_ignoring_case(name, question_)) {
    TunnelDiagnostic("coreProbeReceived", 0, 1);
  }
}

void TunnelDiagnostics::start(LineOutput& out) {
  writer_ = std::thread([this, &out] { write_evidence(out); });
}

void TunnelDiagnostics::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void TunnelDiagnostics::write_evidence(LineOutput& out) {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed and drained
    const Event e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    out.write_line(diag_line(e.stage, e.code, e.value));
    lock.lock();
  }
  // Closed: no producer changes the count any more.
  const auto dropped = dropped_;
  lock.unlock();
  if (dropped > 0)
    out.write_line(diag_line("coreEvidenceDropped", 0, static_cast<std::int64_t>(dropped)));
  out.write_line(diag_line("coreEvidenceComplete", 0, 1));
}

std::shared_ptr<TunnelDiagnostics> new_tunnel_diagnostics(std::string_view controller_secret) {
  return std::make_shared<TunnelDiagnostics>(controller_secret);
}

}  // namespace ovrim::routing_core
