#pragma once
// A loopback HTTP server for tests that answers each connection with a scripted reply, byte for
// byte, and records what it received. One request per connection; connections are served one
// after another. On Linux it can speak TLS with a test certificate.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovrim::platform::http::test_support {

struct ScriptedReply {
  std::string head;                  // status line and header lines, the empty line included
  std::vector<std::string> pieces;   // the body, written piece by piece
  std::chrono::milliseconds gap{0};  // pause before each piece
};

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> Scripted" with `headers`, "Connection: close" and, when `announce_length`,
// a Content-Length for `body`; the body in one piece.
ScriptedReply make_reply(int status, std::string body, const HeaderLines& headers = {},
                         bool announce_length = true);

// A 200 answer announcing `bytes` bytes and sending them one at a time, `gap` apart.
ScriptedReply make_trickle(std::size_t bytes, std::chrono::milliseconds gap);

// On Linux only: the Windows test build has no TLS library for the server side.
struct TlsIdentity {
  std::string certificate_file;  // PEM chain
  std::string key_file;          // PEM private key
};

class ScriptedServer {
 public:
  // Connection n gets replies[n], the last reply once they run out.
  explicit ScriptedServer(std::vector<ScriptedReply> replies);
#ifndef _WIN32
  // The same over TLS.
  ScriptedServer(std::vector<ScriptedReply> replies, TlsIdentity tls);
#endif
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><target>" ("https" for a TLS server).
  std::string url(std::string_view target = "/") const;
  // Connections accepted so far (TLS handshakes that failed included).
  std::size_t connections() const;
  // Each request received in full: its head and then its body.
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovrim::platform::http::test_support
