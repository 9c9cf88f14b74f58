#pragma once
// The observer the engine reports to, and the evidence writer that turns its observations into
// "diag" lines after "ready". Bounded on every side: 16 accepted observations per stage for the
// life of the process, a queue of 128, everything beyond counted as dropped; producers never wait.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/core/tunnel_observer.hpp"
#include "routing_core/status_lines.hpp"

namespace ovrim::routing_core {

inline constexpr std::size_t kPerStageLimit = 16;
inline constexpr std::size_t kEvidenceQueueCapacity = 128;
// The core probe name is built only from a secret at least this long.
inline constexpr std::size_t kMinProbeSecretLength = 40;

// The stages producers may report; anything else is ignored without being counted.
bool is_diagnostic_stage(std::string_view stage);

class TunnelDiagnostics final : public engine::TunnelObserver {
 public:
  explicit TunnelDiagnostics(std::string_view controller_secret);
  ~TunnelDiagnostics() override;
  TunnelDiagnostics(const TunnelDiagnostics&) = delete;
  TunnelDiagnostics& operator=(const TunnelDiagnostics&) = delete;

  void TunnelDiagnostic(std::string_view stage, std::int64_t code, std::int64_t value) override;
  void ProbeQuestion(std::string_view name) override;

  // Starts the evidence writer on `out`; once, right after "ready".
  void start(LineOutput& out);
  // Ignores later observations, lets the writer drain the queue and write its closing lines, and
  // waits for it. Only after `start`.
  void close();

  // The question recognised as the service's core probe ("" when the secret is too short).
  const std::string& question() const { return question_; }

 private:
  struct Event {
    std::string stage;
    std::int64_t code;
    std::int64_t value;
  };
  void write_evidence(LineOutput& out);

  std::string question_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::deque<Event> queue_;
  std::uint64_t dropped_ = 0;
  std::thread writer_;
};

std::shared_ptr<TunnelDiagnostics> new_tunnel_diagnostics(std::string_view controller_secret);

}  // namespace ovrim::routing_core
