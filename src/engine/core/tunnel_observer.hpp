#pragma once
// The host program's narrow observer of the tunnel. Engine parts that report look it up in their
// context (`Context::find<TunnelObserver>()`); with none registered they report nothing. It takes
// only a stage token and two numbers, never a text of the engine, so nothing it sees can carry a
// key or traffic.

#include <cstdint>
#include <string_view>

#include "engine/core/context.hpp"

namespace ovrim::engine {

class TunnelObserver {
 public:
  virtual ~TunnelObserver() = default;
  // One observation. Never waits and never fails; callable from any thread at any time.
  virtual void TunnelDiagnostic(std::string_view stage, std::int64_t code, std::int64_t value) = 0;
  // The name of a DNS question the engine is about to answer, fully qualified (final dot).
  virtual void ProbeQuestion(std::string_view name) = 0;
};

// Reports to the context's observer, if any: code 0 without an error, else the chain's first
// system number, else -1.
void report_tunnel_diagnostic(const Context& ctx, std::string_view stage, const Error* error,
                              std::int64_t value);

}  // namespace ovrim::engine
