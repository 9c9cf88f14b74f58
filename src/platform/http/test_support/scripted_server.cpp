/*
 * Serves scripted HTTP replies from one background thread that accepts loopback connections and
 * handles them one at a time with blocking calls. Each accepted connection picks its reply by
 * arrival order, then goes through an optional TLS handshake, the reading of one request, the
 * writing of the reply and a close. The mutex guards what the test's thread shares with the server
 * thread: the connection count, the recorded requests and the pointer to the socket in service.
 * Replies and TLS settings are read without the lock, so they must be in place before the thread
 * starts.
 */
#include "platform/http/test_support/scripted_server.hpp"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#ifndef _WIN32
#include <asio/ssl.hpp>
#endif

namespace ovrim::platform::http::test_support {

using asio::ip::tcp;

namespace {

// Lowercases a copy of the head so the header name matches in any case. The leading line break in
// the search text keeps a longer name such as "X-Content-Length" from matching. Gives 0 when the
// header is absent.
std::size_t content_length_of(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the search text, 2 for the line break and 15 for "content-length:". stoull
  // skips the blank before the number and stops at the line's end.
  return std::size_t(std::stoull(lower.substr(at + 17)));
}

}  // namespace

ScriptedReply make_reply(int status, std::string body, const HeaderLines& headers,
                         bool announce_length) {
  ScriptedReply reply;
  reply.head = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  for (const auto& [name, value] : headers) reply.head += name + ": " + value + "\r\n";
  // Must come before the body is moved from below, or the size would be wrong.
  if (announce_length) reply.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  reply.head += "Connection: close\r\n\r\n";
  if (!body.empty()) reply.pieces.push_back(std::move(body));
  return reply;
}

ScriptedReply make_trickle(std::size_t bytes, std::chrono::milliseconds gap) {
  // The body built here serves to announce the right length; the next line replaces it. With bytes
  // = 3 the head says 3 and the pieces are "x", "x", "x".
  ScriptedReply reply = make_reply(200, std::string(bytes, 'x'));
  reply.pieces.assign(bytes, "x");
  reply.gap = gap;
  return reply;
}

struct ScriptedServer::State {
  std::vector<ScriptedReply> replies;
  asio::io_context io;
  tcp::acceptor acceptor{io};
#ifndef _WIN32
  std::optional<asio::ssl::context> tls;
#endif
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  std::size_t connections = 0;
  std::vector<std::string> requests;
  tcp::socket* current = nullptr;  // the connection being served, so the destructor can end it
  std::thread thread;

  void start() {
    acceptor.open(tcp::v4());
    // Port 0 lets the system pick a free port, which port() reads back.
    acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    // Listening before the constructor returns lets a client connect even if the thread has not
    // reached accept yet.
    acceptor.listen();
    thread = std::thread([this] { run(); });
  }

  void run() {
    while (!stop) {
      tcp::socket socket(io);
      asio::error_code ec;
      acceptor.accept(socket, ec);
      // Drops the connection that shut_down makes to wake the accept, so it is neither counted nor
      // served.
      if (stop) break;
      if (ec) continue;
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        // The old count is the index, held at the last reply: with two replies, connections 0, 1,
        // 2, 3 get replies 0, 1, 1, 1.
        index = std::min(connections++, replies.size() - 1);
      }
      serve_connection(std::move(socket), replies[index]);
    }
  }

  void serve_connection(tcp::socket socket, const ScriptedReply& reply) {
#ifndef _WIN32
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
      // Tracked before the handshake, so that shut_down can also break off a client that stalls in
      // it.
      track(&stream.next_layer());
      asio::error_code ec;
      stream.handshake(asio::ssl::stream_base::server, ec);
      // The closing TLS alert is sent only after a complete reply, so a reply that broke off does
      // not look properly ended to the client.
      if (!ec && serve(stream, reply)) SSL_shutdown(stream.native_handle());  // one-way close
      finish(stream.next_layer());
      return;
    }
#endif
    track(&socket);
    serve(socket, reply);
    finish(socket);
  }

  void track(tcp::socket* socket) {
    std::lock_guard lock(mutex);
    current = socket;
  }

  void finish(tcp::socket& socket) {
    asio::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // Clearing the pointer and closing under one lock keeps shut_down from touching a socket that
    // is being closed.
    std::lock_guard lock(mutex);
    current = nullptr;
    socket.close(ec);
  }

  // Reads one request, then writes the reply; false when the connection broke first.
  template <class Stream>
  bool serve(Stream& stream, const ScriptedReply& reply) {
    asio::error_code ec;
    asio::streambuf buffer;
    // read_until may take in bytes past the empty line. Its result counts the head alone, while
    // the buffer can already hold the start of the body.
    std::size_t head_size = asio::read_until(stream, buffer, "\r\n\r\n", ec);
    if (ec) return false;
    std::string received(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    // For a head of 80 bytes announcing 20, want is 100; if 90 have arrived, the loop reads on for
    // the other 10.
    std::size_t want = head_size + content_length_of(received.substr(0, head_size));
    while (received.size() < want && !ec) {
      char chunk[4096];
      std::size_t n = stream.read_some(asio::buffer(chunk), ec);
      received.append(chunk, n);
    }
    {
      // Recorded before the reply goes out, so a client that has its response can already find its
      // request in requests().
      std::lock_guard lock(mutex);
      requests.push_back(received);
    }
    asio::write(stream, asio::buffer(reply.head), ec);
    for (const auto& piece : reply.pieces) {
      if (ec || !pause(reply.gap)) return false;
      asio::write(stream, asio::buffer(piece), ec);
    }
    return !ec;
  }

  // Sleeps in short steps so that stopping the server is not held up; false once stopping.
  bool pause(std::chrono::milliseconds gap) {
    // A gap of zero skips the loop and just reports whether the server is stopping.
    auto until = std::chrono::steady_clock::now() + gap;
    while (!stop && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
    }
    return !stop;
  }

  void shut_down() {
    // Set first, so that the thread sees it as soon as the steps below unblock it.
    stop = true;
    asio::error_code ec;
    {
      std::lock_guard lock(mutex);
      if (current != nullptr) current->shutdown(tcp::socket::shutdown_both, ec);
    }
    tcp::socket wake(io);
    wake.connect(acceptor.local_endpoint(), ec);  // ends a waiting accept
    thread.join();
  }
};

// Needs at least one reply, because the last one answers the connections beyond the list.
ScriptedServer::ScriptedServer(std::vector<ScriptedReply> replies)
    : state_(std::make_unique<State>()) {
  state_->replies = std::move(replies);
  state_->start();
}

#ifndef _WIN32
ScriptedServer::ScriptedServer(std::vector<ScriptedReply> replies, TlsIdentity tls)
    : state_(std::make_unique<State>()) {
  state_->replies = std::move(replies);
  // The context is filled before the thread starts; a file that cannot be loaded throws here,
  // while there is no thread to join.
  state_->tls.emplace(asio::ssl::context::tls_server);
  state_->tls->use_certificate_chain_file(tls.certificate_file);
  state_->tls->use_private_key_file(tls.key_file, asio::ssl::context::pem);
  state_->start();
}
#endif

ScriptedServer::~ScriptedServer() { state_->shut_down(); }

std::uint16_t ScriptedServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::url(std::string_view target) const {
#ifndef _WIN32
  const char* scheme = state_->tls ? "https" : "http";
#else
  const char* scheme = "http";
#endif
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(target);
}

std::size_t ScriptedServer::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// Returns a copy taken under the lock, so the caller can inspect it while the server goes on
// recording.
std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

}  // namespace ovrim::platform::http::test_support
