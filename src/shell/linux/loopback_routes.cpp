// The network side of the loopback shell: one request per connection, checked before anything is
// looked up, and answered with the same protective headers on every path.
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "common/json.hpp"
#include "engine/controller/controller.hpp"
#include "engine/core/async.hpp"
#include "engine/core/deadline.hpp"
#include "shell/linux/bridge_script.hpp"
#include "shell/linux/loopback_checks.hpp"
#include "shell/linux/loopback_shell.hpp"
#include "shell/linux/loopback_state.hpp"

namespace ovrim::shell::loopback {

namespace {

using engine::HttpRequest;
using engine::HttpResponse;
using engine::kAsTuple;

// How often an idle event stream sends an empty line, so a page that went away is noticed.
constexpr std::chrono::seconds kStreamKeepAlive{15};

constexpr std::string_view kInvokePath = "/__shell/invoke";
constexpr std::string_view kEventsPath = "/__shell/events";
constexpr std::string_view kControlPrefix = "/__test/";
// Matched against the command name inside an invoke body, not against a URL path. Commands with
// this prefix are answered in serve_invoke and do not reach the host's invoke handler.
constexpr std::string_view kShellPrefix = "shell:";

// Builds the one error shape pages have to understand: refusal(403, "forbidden") has the body
// {"ok":false,"error":"forbidden"} and a newline. The word goes through append_string so that it
// is quoted as JSON.
HttpResponse refusal(int status, std::string_view word) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::string(R"({"ok":false,"error":)");
  common::json::append_string(r.body, word);
  r.body.append("}\n");
  return r;
}

HttpResponse forbidden() { return refusal(403, "forbidden"); }

HttpResponse invoke_answer(const common::Result<std::string>& answer) {
  // A failed command is still a completed HTTP exchange, so it goes out with status 200 and the
  // page tells the outcome by "ok".
  if (!answer) return refusal(200, answer.code());
  // The handler's text is parsed and written again instead of being pasted in, so malformed JSON
  // becomes "invalid_response" and can't break the envelope. The text null gives
  // {"ok":true,"value":null}.
  auto value = common::json::parse(*answer);
  if (!value) return refusal(200, "invalid_response");
  HttpResponse r;
  r.content_type = "application/json";
  common::json::StringWriter w(r.body);
  w.begin_object().key("ok").boolean(true).key("value");
  common::json::write_value(w, *value);
  w.end_object();
  r.body.push_back('\n');
  return r;
}

}  // namespace

// Named rather than anonymous: a public coroutine holds these in its frame.
namespace loopback_routes_detail {

// The answer of one page command, filled on the network thread when the handler replies.
struct PendingAnswer {
  explicit PendingAnswer(const asio::any_io_executor& ex) : wake(ex) {
    // With an expiry that is never reached, a wait on this timer ends only when it is cancelled,
    // which makes it a wake-up signal.
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  std::optional<common::Result<std::string>> answer;
  asio::steady_timer wake;
};

// Held by the reply callback only: a handler that drops its reply unanswered answers
// "unavailable", so no page waits for ever.
struct ReplySlot {
  ReplySlot(asio::io_context& io, std::shared_ptr<PendingAnswer> p)
      : io(io), pending(std::move(p)) {}
  ~ReplySlot() { answer(common::make_error("unavailable")); }
  void answer(common::Result<std::string> result) {
    // The first answer wins. This also makes the destructor's "unavailable" a no-op once the
    // handler has replied.
    if (answered.exchange(true)) return;
    // A reply may come from another thread, so the result is carried over to io_, where the
    // waiting coroutine reads it. The answer is stored before the timer is cancelled, so the woken
    // coroutine finds it.
    asio::post(io, [p = pending, r = std::move(result)]() mutable {
      if (p->answer) return;
      p->answer = std::move(r);
      p->wake.cancel();
    });
  }
  asio::io_context& io;
  std::shared_ptr<PendingAnswer> pending;
  std::atomic<bool> answered{false};
};

}  // namespace loopback_routes_detail

using loopback_routes_detail::PendingAnswer;
using loopback_routes_detail::ReplySlot;

std::string LoopbackShell::secured(HttpResponse response) const {
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-store");
  response.headers.emplace_back("Content-Security-Policy", csp_);
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  return engine::serialize_response(response);
}

asio::awaitable<void> LoopbackShell::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAsTuple);
    if (ec) {
      // A closed acceptor or an aborted accept ends the loop. Other errors concern a single
      // connection attempt, and the loop goes on to the next one.
      if (!acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(
        io_, [this, s = std::move(socket)]() mutable { return serve(std::move(s)); },
        asio::detached);
  }
}

asio::awaitable<void> LoopbackShell::serve(asio::ip::tcp::socket socket) {
  std::string buffer;
  // One time limit covers the head and the body together. When it runs out the socket is closed,
  // which makes the pending read fail and so ends this coroutine.
  engine::Deadline deadline(socket.get_executor(), engine::kRequestReadTimeout, [&socket] {
    std::error_code ignored;
    socket.close(ignored);
  });
  HttpResponse response;
  bool answered = false;
  auto [ec, head_end] = co_await asio::async_read_until(
      socket, asio::dynamic_buffer(buffer, engine::kMaxRequestHeadBytes), "\r\n\r\n", kAsTuple);
  if (ec) {
    // not_found is what async_read_until reports when the buffer reaches its limit without the
    // blank line. Only that case can still be answered, with 431; on other errors, or after the
    // time limit, there is no usable connection left.
    if (ec != asio::error::not_found || deadline.expired()) co_return;
    response = refusal(431, "invalid_request");
    answered = true;
  }
  std::optional<HttpRequest> request;
  if (!answered) {
    // head_end counts the blank line too. Taking off 2 drops its CRLF but keeps the one that ends
    // the last header line: for a 27-byte head the parser sees 25 bytes.
    auto parsed = engine::parse_request_head(std::string_view(buffer).substr(0, head_end - 2));
    const auto length = parsed ? parsed->content_length() : std::nullopt;
    // The body is sized by its length alone, so a request with a transfer encoding is refused
    // instead of being read with the wrong boundaries.
    if (!parsed || !length || parsed->header("transfer-encoding")) {
      response = refusal(400, "invalid_request");
      answered = true;
    } else if (*length > engine::kMaxRequestBodyBytes) {
      response = refusal(413, "tooLarge");
      answered = true;
    } else {
      request = std::move(*parsed);
      // The read may have gone past the head, so the body starts with what is already buffered.
      // With a length of 10 and 4 bytes at hand, the read below fetches 6 more at offset 4.
      request->body = buffer.substr(head_end);
      if (request->body.size() < *length) {
        const std::size_t have = request->body.size();
        request->body.resize(*length);
        auto [rec, n] = co_await asio::async_read(
            socket, asio::buffer(request->body.data() + have, *length - have), kAsTuple);
        if (rec) co_return;
      }
      // Cuts off bytes beyond the stated length. They would belong to a further request, and a
      // connection carries only one.
      request->body.resize(*length);
    }
  }
  // The limit is for reading only. It has to end before dispatch, because an event stream or a
  // slow command may rightly keep the socket open much longer.
  deadline.finish();
  if (!answered) {
    const auto& r = *request;
    if (!host_is_shell(r, port_) || r.method == "OPTIONS") {
      // A rebound name, another host, or a preflight: no CORS is ever granted.
      response = forbidden();
    } else if (r.path == kInvokePath) {
      if (r.method != "POST") {
        response = refusal(405, "invalid_request");
      } else {
        co_await serve_invoke(socket, r);
        co_return;
      }
    } else if (r.path == kEventsPath) {
      if (r.method != "GET") {
        response = refusal(405, "invalid_request");
      } else {
        co_await serve_events(socket, r);
        co_return;
      }
    } else if (r.path.rfind(kControlPrefix, 0) == 0) {
      response = serve_control(r);
    } else {
      response = serve_asset(r);
    }
  }
  const std::string bytes = secured(std::move(response));
  co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

HttpResponse LoopbackShell::serve_asset(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") return refusal(405, "invalid_request");
  HttpResponse r;
  if (request.path == kBridgePath) {
    r.content_type = "text/javascript; charset=utf-8";
    r.body = bridge_script(options_.frame_kind);
  } else {
    const auto it = std::find_if(options_.assets.begin(), options_.assets.end(),
                                 [&](const Asset& a) { return a.path == request.path; });
    if (it == options_.assets.end()) return refusal(404, "not_found");
    r.content_type = it->content_type;
    // Only HTML gets the bridge tag. The stored bytes stay unchanged and the tag is added to the
    // copy for this response.
    r.body = r.content_type.rfind("text/html", 0) == 0 ? with_bridge_tag(it->bytes) : it->bytes;
  }
  if (request.method == "HEAD") {
    // The size is taken before the body is cleared, and it includes the bridge tag for HTML pages.
    r.headers.emplace_back("X-Body-Length", std::to_string(r.body.size()));
    r.body.clear();
  }
  return r;
}

HttpResponse LoopbackShell::serve_control(const HttpRequest& request) const {
  ControlRoutes routes;
  {
    std::lock_guard lock(mutex_);
    // The routes are copied so that they run without mutex_, which lets them call shell methods
    // that lock it.
    routes = controls_;
  }
  if (!routes) return refusal(404, "not_found");
  const auto secret = single_header(request, kSecretHeader);
  if (!secret || !engine::constant_time_equal(*secret, secret_.view())) return forbidden();
  // A request without an Origin header gets by on the secret alone; one that has the header must
  // also pass the same-origin check.
  if (request.header("origin") && !is_same_origin_fetch(request, port_, true)) return forbidden();
  return routes(request);
}

// Identifies the window by its token, so the label given to handlers comes from the shell's own
// table and not from anything the page claims.
std::optional<Caller> LoopbackShell::caller_for(const HttpRequest& request) const {
  const auto token = single_header(request, kTokenHeader);
  if (!token || token->empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<Caller> found;
  // Every window is compared, so the time taken does not tell which one came close.
  for (const auto& [label, w] : windows_) {
    // The comparison stands left of the && so that it runs even after a match. With the operands
    // swapped it would be skipped once found is set.
    if (engine::constant_time_equal(*token, w->token.view()) && !found) {
      found = Caller{label, w->reported_url.value_or(w->snapshot.url)};
    }
  }
  return found;
}

asio::awaitable<void> LoopbackShell::serve_invoke(asio::ip::tcp::socket& socket,
                                                  const HttpRequest& request) {
  HttpResponse response;
  std::optional<Caller> caller;
  if (is_same_origin_fetch(request, port_, true) && is_json_body(request)) {
    caller = caller_for(request);
  }
  // The body is parsed only for a known caller. Otherwise an error stands in for it, which leaves
  // cmd and args null below.
  auto body = caller ? common::json::parse(request.body)
                     : common::Result<common::json::Value>(common::make_error("forbidden"));
  const auto* cmd = body && body->is_object() ? body->find("cmd") : nullptr;
  const auto* args = body && body->is_object() ? body->find("args") : nullptr;
  if (!caller) {
    response = forbidden();
  } else if (!cmd || !cmd->is_string() || body->as_object().size() != (args ? 2U : 1U)) {
    response = refusal(400, "invalid_request");
  } else if (std::string_view(cmd->as_string()).rfind(kShellPrefix, 0) == 0) {
    // The bridge's own calls; a page cannot reach a window but its own with them.
    const auto* title = args && args->is_object() ? args->find("title") : nullptr;
    if (cmd->as_string() == "shell:set_title" && title && title->is_string()) {
      // The label comes from the caller's token, which is what limits a page to its own window.
      const auto st = set_title(caller->label, title->as_string());
      response = st ? invoke_answer(std::string("null")) : refusal(200, st.code());
    } else {
      response = refusal(200, "not_found");
    }
  } else if (!handlers_.invoke) {
    response = refusal(200, "not_found");
  } else {
    Invocation call;
    call.command = std::string(cmd->as_string());
    if (args) {
      common::json::StringWriter w(call.args_json);
      common::json::write_value(w, *args);
    } else {
      call.args_json = "{}";
    }
    call.caller = *caller;
    auto pending = std::make_shared<PendingAnswer>(socket.get_executor());
    auto slot = std::make_shared<ReplySlot>(io_, pending);
    InvokeReply reply = [slot](common::Result<std::string> r) { slot->answer(std::move(r)); };
    loop_.post([this, call = std::move(call), reply = std::move(reply)]() mutable {
      handlers_.invoke(call, std::move(reply));
    });
    // From here only the reply callback keeps the slot alive. If this coroutine held on to it, a
    // handler that dropped its reply would never trigger the destructor's answer, and the wait
    // below would not end.
    slot.reset();
    // The answer is checked before the first wait as well, so a reply that is already in does not
    // leave the coroutine waiting for a cancel that has passed.
    while (!pending->answer) {
      co_await pending->wake.async_wait(kAsTuple);
    }
    response = invoke_answer(*pending->answer);
  }
  const std::string bytes = secured(std::move(response));
  co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> LoopbackShell::serve_events(asio::ip::tcp::socket& socket,
                                                  const HttpRequest& request) {
  const auto caller =
      is_same_origin_fetch(request, port_, false) ? caller_for(request) : std::nullopt;
  if (!caller) {
    const std::string bytes = secured(forbidden());
    co_await asio::async_write(socket, asio::buffer(bytes), kAsTuple);
    co_return;
  }
  std::string head = secured(HttpResponse{200, "application/x-ndjson", "", {}});
  // The helper writes a complete reply; an endless stream replaces its length with chunks.
  const auto length_at = head.find("Content-Length: 0\r\n");
  head.replace(length_at, std::string_view("Content-Length: 0\r\n").size(),
               "Transfer-Encoding: chunked\r\n");
  auto stream = std::make_shared<Stream>(socket.get_executor());
  // One window can have several streams under its label, for instance two tabs with the same
  // token, so the iterator is kept to tell this one apart at the end.
  const auto me = streams_.emplace(caller->label, stream);
  // Queued before the head is written and sent after it, so the page learns its visibility and
  // focus without waiting for a change.
  send_state(caller->label);
  auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(head), kAsTuple);
  while (!hec && !stream->closed) {
    if (stream->lines.empty()) {
      stream->wake.expires_after(kStreamKeepAlive);
      auto [wec] = co_await stream->wake.async_wait(kAsTuple);
      // No error means that the full interval passed with nothing to send, so an empty line goes
      // out. A cancelled wait just goes round again to look at the queue and the closed flag.
      if (!wec) stream->lines.push_back("\n");
      continue;
    }
    std::string chunk;
    // Queued lines are gathered into one write. The limit is tested before a line is added, so the
    // last one may carry the chunk past 64 KiB, but no line is split between chunks.
    while (!stream->lines.empty() && chunk.size() < 64 * 1024) {
      chunk += stream->lines.front();
      stream->lines.pop_front();
    }
    char size[20];
    // A chunk starts with its size in hexadecimal: 26 bytes of lines go out as "1a", CRLF, the
    // lines and a closing CRLF. The size is therefore taken before anything is added around them.
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    chunk.insert(0, size, static_cast<std::size_t>(n));
    chunk += "\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(chunk), kAsTuple);
    if (wec) break;
  }
  stream->closed = true;
  // Searches for this very entry, because erasing by label would also drop the window's other
  // streams. Comparing iterators in a walk finds it whatever label it has.
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it == me) {
      streams_.erase(it);
      break;
    }
  }
  if (!hec)
    co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), kAsTuple);
  std::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void LoopbackShell::send_state(const std::string& label) {
  // Takes mutex_ through window(), so callers must not hold it. The state is read when this runs,
  // not when the change was made, and a window destroyed in between sends nothing.
  const auto snap = window(label);
  if (!snap) return;
  std::string line;
  common::json::StringWriter w(line);
  w.begin_object().key("type").string("state").key("visible").boolean(snap->visible);
  w.key("focused").boolean(snap->focused).end_object();
  line.push_back('\n');
  push_to_streams(label, line);
}

void LoopbackShell::push_to_streams(const std::string& label, const std::string& line) {
  const auto [first, last] = streams_.equal_range(label);
  for (auto it = first; it != last; ++it) it->second->push(line);
}

void LoopbackShell::close_streams(const std::string& label) {
  const auto [first, last] = streams_.equal_range(label);
  // Entries are not erased here: serve_events sees the closed flag, ends its stream and removes
  // its own entry.
  for (auto it = first; it != last; ++it) it->second->close();
}

}  // namespace ovrim::shell::loopback
