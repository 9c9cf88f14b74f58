/*
 * Exercises the loopback shell from outside, over real sockets, with request text written by hand
 * so that headers can be missing, doubled or wrong. Most tests share a fixture that starts a shell
 * with two windows and runs its event loop on a second thread, while the test thread sends
 * requests and compares status, headers and body. The handler counter shows whether a refused
 * request got as far as the command handler. The last test has no such thread: it queues desktop
 * events and exits first, then calls `run` itself and checks what the handlers recorded.
 */
#include "shell/linux/loopback_shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "shell/linux/loopback_checks.hpp"
#include "shell/testing/raw_http.hpp"
#include "shell/testing/scripted_host.hpp"
#include "shell/testing/test_controls.hpp"

namespace ovrim::shell::loopback {
namespace {

using testing::Connection;
using testing::Exchange;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::round_trip;
using ::testing::StartsWith;

// The defaults describe a command that passes once a token and an origin are added, so a test
// changes just the part it is about. An optional left at nullopt drops its header line, except for
// the host.
struct Headers {
  std::string method = "POST";
  std::string path = "/__shell/invoke";
  // An empty string differs from nullopt: it sends a Host line with no value.
  std::optional<std::string> host;  // defaults to the shell's own
  std::optional<std::string> origin;
  std::optional<std::string> fetch_site = "same-origin";
  std::optional<std::string> content_type = "application/json";
  std::optional<std::string> token;
  // Raw header lines, each with its own CRLF. They are added after the regular ones, which is how
  // a test sends the same header twice.
  std::string extra;
  std::string body = R"({"cmd":"echo","args":{"n":1}})";
};

// Puts the request together as plain text and checks nothing, so invalid combinations go out
// exactly as the test set them.
std::string request_text(std::uint16_t port, const Headers& h) {
  std::string r = h.method + " " + h.path + " HTTP/1.1\r\n";
  r += "Host: " + h.host.value_or(shell_host(port)) + "\r\n";
  if (h.origin) r += "Origin: " + *h.origin + "\r\n";
  if (h.fetch_site) r += "Sec-Fetch-Site: " + *h.fetch_site + "\r\n";
  // A GET leaves out the content type even though the field has a default, and the body and its
  // length as well.
  if (h.content_type && h.method == "POST") r += "Content-Type: " + *h.content_type + "\r\n";
  if (h.token) r += "X-Ovrim-Token: " + *h.token + "\r\n";
  r += h.extra;
  // The length counts bytes, not letters: the Cyrillic title used further down has 9 letters but
  // takes 18 bytes in UTF-8.
  if (h.method == "POST") r += "Content-Length: " + std::to_string(h.body.size()) + "\r\n";
  r += "\r\n";
  if (h.method == "POST") r += h.body;
  return r;
}

// Windows start hidden unless asked otherwise. The event stream test relies on this when it
// expects "settings" to report visible false.
WindowConfig window_config(const std::string& label, bool visible = false) {
  WindowConfig c;
  c.label = label;
  c.visible = visible;
  return c;
}

// The token a window's launch address carries.
std::string token_of(const LoopbackShell& shell, const std::string& label) {
  // An unknown label has no launch address and yields an empty token.
  const auto url = shell.window_launch_url(label);
  if (!url) return {};
  // The marker "#shell=" is 7 characters long, so the token starts 7 past its position and runs up
  // to the next '&', as in "/index.html#shell=<token>&label=main". It sits in the fragment, which
  // a browser does not send with its requests.
  const auto from = url->find("#shell=") + 7;
  return url->substr(from, url->find('&', from) - from);
}

class LoopbackShellTest : public ::testing::Test {
 protected:
  // The order matters: the shell must exist before the scripted host built on it, and the windows,
  // port and origin are set before the loop thread starts, so the tests find them ready.
  void SetUp() override {
    LoopbackOptions options;
    options.frame_kind = "gutter";
    options.connect_origins = {"https://api.example.test"};
    options.assets = {
        {"/index.html", "text/html; charset=utf-8",
         "<!doctype html><html><head><meta charset=utf-8><script type=module "
         "src=\"/app.js\"></script></head><body></body></html>"},
        {"/app.js", "text/javascript; charset=utf-8", "export const x = 1;\n"},
        {"/logo.png", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
    };
    HostHandlers handlers;
    // The lambda looks up `host` when a command arrives, not when it is created, because the
    // scripted host does not exist yet at this point.
    handlers.invoke = [this](const Invocation& call, InvokeReply reply) {
      ++handler_calls;
      // A test that sets `on_invoke` takes over the answer completely. The call is counted either
      // way.
      if (on_invoke) {
        on_invoke(call, std::move(reply));
      } else {
        host->handle(call, std::move(reply));
      }
    };
    auto started = LoopbackShell::start(std::move(options), std::move(handlers));
    // A failed assertion here ends SetUp, but TearDown still runs, possibly with no shell and no
    // thread.
    ASSERT_TRUE(started.ok()) << started.code();
    shell = std::move(*started);
    host = std::make_unique<testing::ScriptedHost>(*shell);
    ASSERT_TRUE(shell->create_window(window_config("main", true)).ok());
    ASSERT_TRUE(shell->create_window(window_config("settings")).ok());
    port = shell->port();
    origin = shell_origin(port);
    loop = std::thread([this] { shell->run(); });
  }
  // Stops the loop and joins its thread before the members go away. The thread uses the shell, and
  // destroying a std::thread that is still joinable ends the process.
  void TearDown() override {
    if (shell) shell->exit(0);
    if (loop.joinable()) loop.join();
  }

  // Fills in the shell's own origin when none is given, so a request without an Origin header
  // cannot be sent through this helper.
  Exchange invoke(Headers h) {
    if (!h.origin) h.origin = origin;
    return round_trip(port, request_text(port, h));
  }

  // Declared before the scripted host built from it, and so destroyed after it.
  std::unique_ptr<LoopbackShell> shell;
  std::unique_ptr<testing::ScriptedHost> host;
  std::function<void(const Invocation&, InvokeReply)> on_invoke;
  // Atomic because the loop thread increments it while the test thread reads it.
  std::atomic<int> handler_calls{0};
  std::uint16_t port = 0;
  std::string origin;
  std::thread loop;
};

TEST_F(LoopbackShellTest, ServesAssetsWithTypesProtectiveHeadersAndTheBridgeFirst) {
  const auto page =
      round_trip(port, "GET /index.html HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n\r\n");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.head, HasSubstr("\r\nContent-Type: text/html; charset=utf-8\r\n"));
  EXPECT_THAT(page.head, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n"));
  EXPECT_THAT(page.head, HasSubstr("\r\nCache-Control: no-store\r\n"));
  EXPECT_THAT(page.head,
              HasSubstr("\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; "
                        "style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src "
                        "'self' https://api.example.test; object-src 'none'; base-uri 'none'; "
                        "frame-src 'none'\r\n"));
  EXPECT_THAT(page.head, Not(HasSubstr("Access-Control")));
  // The bridge script goes in directly after the head tag. As a classic script it runs during
  // parsing, ahead of the page's module script, which is deferred, so the page's code finds the
  // bridge in place.
  EXPECT_EQ(
      page.body,
      "<!doctype html><html><head><script src=\"/__shell/init.js\"></script><meta "
      "charset=utf-8><script type=module src=\"/app.js\"></script></head><body></body></html>");

  const auto bridge =
      round_trip(port, "GET /__shell/init.js HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n\r\n");
  EXPECT_EQ(bridge.status, 200);
  EXPECT_THAT(bridge.head, HasSubstr("Content-Type: text/javascript; charset=utf-8\r\n"));
  // "gutter" is the frame kind set in the fixture's options; the shell puts it in front of the
  // bridge code.
  EXPECT_THAT(bridge.body, StartsWith("window.__OVRIM_FRAME__=\"gutter\";\n"));

  const auto png =
      round_trip(port, "GET /logo.png HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n\r\n");
  EXPECT_THAT(png.head, HasSubstr("Content-Type: image/png\r\n"));
  // The content has CR and LF bytes in it, so equality shows that a binary asset arrives byte for
  // byte.
  EXPECT_EQ(png.body, std::string("\x89PNG\r\n\x1a\n", 8));
  const auto missing =
      round_trip(port, "GET /nope.js HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n\r\n");
  EXPECT_EQ(missing.status, 404);
  // Error answers carry the protective header too, not just served assets.
  EXPECT_THAT(missing.head, HasSubstr("X-Content-Type-Options: nosniff"));
}

TEST_F(LoopbackShellTest, AnyHostButTheExactShellAddressIsRefused) {
  const std::string p = std::to_string(port);
  const std::vector<std::string> hosts = {"localhost:" + p,
                                          "127.0.0.1",
                                          "127.0.0.1:" + std::to_string(port + 1),
                                          "rebound.example:" + p,
                                          "127.0.0.1:" + p + ".",
                                          "[::1]:" + p,
                                          ""};
  for (const auto& host_value : hosts) {
    const auto asset =
        round_trip(port, "GET /index.html HTTP/1.1\r\nHost: " + host_value + "\r\n\r\n");
    EXPECT_EQ(asset.status, 403) << host_value;
    Headers h;
    h.host = host_value;
    h.token = token_of(*shell, "main");
    // Token, origin and the other headers are right here, so the 403 can come from the Host value
    // alone.
    EXPECT_EQ(invoke(h).status, 403) << host_value;
  }
  // Two Host headers, or none at all.
  Headers twice;
  twice.token = token_of(*shell, "main");
  // Both Host lines hold the correct value; having two of them is enough for a refusal.
  twice.extra = "Host: " + shell_host(port) + "\r\n";
  EXPECT_EQ(invoke(twice).status, 403);
  EXPECT_EQ(round_trip(port, "GET /index.html HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(LoopbackShellTest, ACommandFromItsOwnPageReachesTheHandlerWithTheServerDerivedCaller) {
  Headers h;
  h.token = token_of(*shell, "settings");
  // Whatever the body claims about the caller is just an argument.
  h.body = R"({"cmd":"echo","args":{"label":"main","url":"https://evil.test/"}})";
  const auto reply = invoke(h);
  EXPECT_EQ(reply.status, 200);
  // The label and URL outside `args` come from the token of "settings". The claimed "main" comes
  // back only inside `args`, as ordinary data.
  EXPECT_EQ(reply.body, "{\"ok\":true,\"value\":{\"label\":\"settings\",\"url\":\"" + origin +
                            "/index.html\",\"args\":{\"label\":\"main\",\"url\":\"https://"
                            "evil.test/\"}}}\n");
  const auto calls = host->calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].caller.label, "settings");
  EXPECT_EQ(calls[0].caller.url, origin + "/index.html");

  // A page the window navigated to is reported as such, so the caller check can refuse it.
  ASSERT_TRUE(shell->set_reported_url("settings", "https://elsewhere.test/").ok());
  // The token stays valid after the page changes. The shell passes the command on with the new URL
  // and leaves the decision to the handler.
  EXPECT_THAT(invoke(h).body, HasSubstr("\"url\":\"https://elsewhere.test/\""));
}

TEST_F(LoopbackShellTest, RequestsWithoutEveryMarkOfTheOwnPageAreForbiddenAndReachNoHandler) {
  const std::string main_token = token_of(*shell, "main");
  // The token cases below build on this length: one is 64 characters but unknown, another is the
  // real token plus one character.
  ASSERT_EQ(main_token.size(), 64U);
  ASSERT_NE(main_token, token_of(*shell, "settings"));
  struct Case {
    const char* name;
    std::function<void(Headers&)> change;
  };
  // Each case alters one mark of an otherwise good request, so a case that got through would point
  // at the check that did not hold.
  const Case cases[] = {
      {"no token", [](Headers& h) { h.token.reset(); }},
      {"empty token", [](Headers& h) { h.token = ""; }},
      {"unknown token", [](Headers& h) { h.token = std::string(64, 'a'); }},
      {"token with a byte more", [&](Headers& h) { h.token = main_token + "0"; }},
      {"two tokens", [&](Headers& h) { h.extra = "X-Ovrim-Token: " + main_token + "\r\n"; }},
      {"another origin", [](Headers& h) { h.origin = "http://evil.test"; }},
      {"the origin with another port",
       [this](Headers& h) { h.origin = "http://127.0.0.1:" + std::to_string(port + 1); }},
      {"a null origin", [](Headers& h) { h.origin = "null"; }},
      {"no origin", [](Headers& h) { h.origin = ""; }},
      {"cross-site fetch", [](Headers& h) { h.fetch_site = "cross-site"; }},
      {"same-site fetch", [](Headers& h) { h.fetch_site = "same-site"; }},
      {"typed address (none)", [](Headers& h) { h.fetch_site = "none"; }},
      {"no fetch metadata", [](Headers& h) { h.fetch_site.reset(); }},
      {"a form post", [](Headers& h) { h.content_type = "application/x-www-form-urlencoded"; }},
      {"plain text", [](Headers& h) { h.content_type = "text/plain"; }},
      {"no content type", [](Headers& h) { h.content_type.reset(); }},
  };
  for (const auto& c : cases) {
    Headers h;
    h.token = main_token;
    // Set by hand because these requests do not go through `invoke`, which would put a removed
    // origin back.
    h.origin = origin;
    c.change(h);
    // An empty origin stands for "send no Origin line". Left as it is, it would go out as a header
    // with an empty value, so a copy with the field reset is sent instead.
    if (h.origin && h.origin->empty()) {
      Headers without = h;
      without.origin.reset();
      const auto r = round_trip(port, request_text(port, without));
      EXPECT_EQ(r.status, 403) << c.name;
      EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"forbidden\"}\n") << c.name;
      continue;
    }
    const auto r = round_trip(port, request_text(port, h));
    EXPECT_EQ(r.status, 403) << c.name;
    // The body is the same for each case, so the answer does not tell the caller which mark was
    // wrong.
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"forbidden\"}\n") << c.name;
    EXPECT_THAT(r.head, Not(HasSubstr("Access-Control"))) << c.name;
  }
  EXPECT_EQ(handler_calls, 0);

  // The same request with every mark in place passes, with a charset too.
  Headers good;
  good.token = main_token;
  // A charset parameter after the media type is accepted; the type itself must still be JSON.
  good.content_type = "application/json; charset=UTF-8";
  EXPECT_EQ(invoke(good).status, 200);
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(LoopbackShellTest, ADestroyedWindowsTokenIsDeadAndARebuiltWindowGetsAFreshOne) {
  const std::string old_token = token_of(*shell, "settings");
  ASSERT_TRUE(shell->destroy_window("settings").ok());
  Headers h;
  h.token = old_token;
  EXPECT_EQ(invoke(h).status, 403);
  ASSERT_TRUE(shell->create_window(window_config("settings")).ok());
  // The label exists again, but the old token does not come back with it: a token belongs to one
  // build of a window, not to its name.
  EXPECT_EQ(invoke(h).status, 403);
  const std::string fresh = token_of(*shell, "settings");
  EXPECT_NE(fresh, old_token);
  h.token = fresh;
  EXPECT_EQ(invoke(h).status, 200);
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(LoopbackShellTest, PreflightsAndOtherMethodsAreNeverApproved) {
  // A browser asks like this before it sends a cross-origin JSON post. Without Access-Control
  // headers in the answer it does not send the real request.
  const auto pre =
      round_trip(port, "OPTIONS /__shell/invoke HTTP/1.1\r\nHost: " + shell_host(port) +
                           "\r\nOrigin: http://evil.test\r\nAccess-Control-Request-"
                           "Method: POST\r\n\r\n");
  EXPECT_EQ(pre.status, 403);
  EXPECT_THAT(pre.head, Not(HasSubstr("Access-Control")));
  Headers get;
  get.method = "GET";
  get.token = token_of(*shell, "main");
  // The token and origin are good here, so the answer is 405 for the method rather than 403.
  EXPECT_EQ(invoke(get).status, 405);
  EXPECT_EQ(handler_calls, 0);
}

TEST_F(LoopbackShellTest, TheHandlersAnswersReachThePageAsOkOrError) {
  Headers h;
  h.token = token_of(*shell, "main");
  struct Case {
    std::function<void(InvokeReply&)> answer;
    std::string body;
  };
  // The first case has spaces in the handler's JSON and none in the expected body: the shell
  // parses the value and writes it out again. That is also why text that is not JSON becomes
  // "invalid_response".
  const Case cases[] = {
      {[](InvokeReply& r) { r(std::string("[1, {\"a\" : null}]")); },
       "{\"ok\":true,\"value\":[1,{\"a\":null}]}\n"},
      {[](InvokeReply& r) { r(common::make_error("busy")); },
       "{\"ok\":false,\"error\":\"busy\"}\n"},
      {[](InvokeReply& r) { r(std::string("{not json")); },
       "{\"ok\":false,\"error\":\"invalid_response\"}\n"},
      // Dropped without an answer: the page is not left waiting.
      {[](InvokeReply&) {}, "{\"ok\":false,\"error\":\"unavailable\"}\n"},
      // Answered later from another thread.
      {[](InvokeReply& r) { std::thread([r = std::move(r)] { r(std::string("true")); }).detach(); },
       "{\"ok\":true,\"value\":true}\n"},
  };
  for (const auto& c : cases) {
    // The reply is taken by value, so a case that neither calls nor moves it lets it be destroyed
    // when the lambda returns, and that produces "unavailable". Capturing `c` by reference works
    // because `invoke` waits for the answer before the loop moves on.
    on_invoke = [&](const Invocation&, InvokeReply reply) { c.answer(reply); };
    const auto r = invoke(h);
    // A handler's error is still status 200, with `ok` false in the body. Status 400 is kept for
    // bodies that are not a valid command.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  Headers bad = h;
  bad.body = R"({"args":{}})";
  EXPECT_EQ(invoke(bad).status, 400);
  bad.body = "[]";
  EXPECT_EQ(invoke(bad).status, 400);
  // An extra key next to `cmd` and `args` is refused, while the same key inside `args` is accepted
  // as an argument.
  bad.body = R"({"cmd":"echo","label":"main"})";
  EXPECT_EQ(invoke(bad).status, 400);
}

TEST_F(LoopbackShellTest, HandlersRunOnTheEventLoopThread) {
  std::promise<bool> on_loop;
  on_invoke = [&](const Invocation&, InvokeReply reply) {
    // Set before the reply goes out, so the result is ready by the time the request returns.
    on_loop.set_value(shell->on_main_thread());
    reply(std::string("null"));
  };
  Headers h;
  h.token = token_of(*shell, "main");
  EXPECT_EQ(invoke(h).status, 200);
  EXPECT_TRUE(on_loop.get_future().get());
}

TEST_F(LoopbackShellTest, SetTitleActsOnTheCallersOwnWindowOnly) {
  Headers h;
  h.token = token_of(*shell, "settings");
  h.body = R"({"cmd":"shell:set_title","args":{"title":"Настройки"}})";
  EXPECT_EQ(invoke(h).body, "{\"ok\":true,\"value\":null}\n");
  EXPECT_EQ(shell->window("settings")->title, "Настройки");
  EXPECT_EQ(shell->window("main")->title, "");
  // A "shell:" command the shell does not know ends in "not_found" and is not handed to the
  // handler, as the zero count below confirms.
  h.body = R"({"cmd":"shell:close","args":{}})";
  EXPECT_EQ(invoke(h).body, "{\"ok\":false,\"error\":\"not_found\"}\n");
  EXPECT_EQ(handler_calls, 0);
}

// Has no Origin line, because browsers leave it out of same-origin GET requests; the fetch
// metadata and the token have to identify the page.
std::string open_stream_request(std::uint16_t port, const std::string& token) {
  return "GET /__shell/events HTTP/1.1\r\nHost: " + shell_host(port) +
         "\r\nSec-Fetch-Site: same-origin\r\nX-Ovrim-Token: " + token + "\r\n\r\n";
}

TEST_F(LoopbackShellTest, EmitReachesEveryOpenPageInOrderAndVisibilityIsMirrored) {
  Connection main_page(port);
  Connection settings_page(port);
  ASSERT_TRUE(main_page.send(open_stream_request(port, token_of(*shell, "main"))));
  ASSERT_TRUE(settings_page.send(open_stream_request(port, token_of(*shell, "settings"))));
  // Waiting for the opening state line on both connections makes sure that both streams are up
  // before the first event is emitted.
  EXPECT_THAT(main_page.read_until("\"focused\":false}\n"),
              HasSubstr("{\"type\":\"state\",\"visible\":true,\"focused\":false}\n"));
  EXPECT_THAT(settings_page.read_until("\"focused\":false}\n"),
              HasSubstr("{\"type\":\"state\",\"visible\":false,\"focused\":false}\n"));
  for (int i = 1; i <= 3; ++i) {
    // The payload is written with spaces and expected without them: `{ "revision" : 1 }` arrives
    // as `{"revision":1}`.
    shell->emit("vpn-state", "{ \"revision\" : " + std::to_string(i) + " }");
  }
  shell->emit("bad", "{oops");  // not JSON: not sent
  const std::string last = "\"payload\":{\"revision\":3}}\n";
  for (auto* page : {&main_page, &settings_page}) {
    // The checks below need `read_until` to return the text from the start of the connection,
    // since the response head was already read along with the first state line.
    const std::string got = page->read_until(last);
    const auto first =
        got.find("{\"type\":\"event\",\"event\":\"vpn-state\",\"payload\":{\"revision\":1}}\n");
    const auto second = got.find("\"payload\":{\"revision\":2}}\n");
    const auto third = got.find(last);
    ASSERT_NE(first, std::string::npos) << got;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(got, Not(HasSubstr("bad")));
  }
  ASSERT_TRUE(shell->show("settings").ok());
  ASSERT_TRUE(shell->set_focus("settings").ok());
  // Showing and focusing are separate changes, so a line with focus still false may come first;
  // reading up to the line with both true passes over it.
  EXPECT_THAT(settings_page.read_until("\"visible\":true,\"focused\":true}\n"),
              HasSubstr("{\"type\":\"state\",\"visible\":true,\"focused\":true}\n"));

  // Destroying the window ends its stream, and its token opens no new one.
  ASSERT_TRUE(shell->destroy_window("settings").ok());
  // A chunk of length zero is the regular end of a chunked body, so the page sees the stream
  // finish rather than break off.
  EXPECT_THAT(settings_page.read_until("0\r\n\r\n"), HasSubstr("\r\n0\r\n\r\n"));
  Connection again(port);
  ASSERT_TRUE(again.send(open_stream_request(port, "00")));
  EXPECT_THAT(again.read_until(), StartsWith("HTTP/1.1 403 "));
}

TEST_F(LoopbackShellTest, AStreamNeedsASameOriginFetchWithALiveToken) {
  const std::string token = token_of(*shell, "main");
  // The token is valid in both cases. The second shows that a foreign Origin is refused even when
  // the fetch metadata says same-origin.
  for (const auto& extra :
       {std::string("Sec-Fetch-Site: cross-site\r\n"),
        std::string("Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.test\r\n")}) {
    Connection c(port);
    ASSERT_TRUE(c.send("GET /__shell/events HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n" +
                       extra + "X-Ovrim-Token: " + token + "\r\n\r\n"));
    EXPECT_THAT(c.read_until(), StartsWith("HTTP/1.1 403 ")) << extra;
  }
}

TEST_F(LoopbackShellTest, TestControlsAreOffUntilEnabledAndThenNeedTheRunSecret) {
  // Lacks the blank line that ends the head, so each request below can add its own headers first.
  const std::string get = "GET /__test/windows HTTP/1.1\r\nHost: " + shell_host(port) + "\r\n";
  const std::string secret(shell->run_secret());
  ASSERT_EQ(secret.size(), 64U);
  // Even the right secret gets 404 while the controls are off, the same answer as for a path that
  // does not exist.
  EXPECT_EQ(round_trip(port, get + "X-Ovrim-Test-Secret: " + secret + "\r\n\r\n").status, 404);
  shell->enable_test_controls(testing::make_test_controls(*shell, *host));
  EXPECT_EQ(round_trip(port, get + "\r\n").status, 403);
  EXPECT_EQ(
      round_trip(port, get + "X-Ovrim-Test-Secret: " + std::string(64, '0') + "\r\n\r\n").status,
      403);
  EXPECT_EQ(round_trip(port, get + "X-Ovrim-Test-Secret: " + secret + "0\r\n\r\n").status, 403);
  // A correct secret does not make up for a foreign Origin. The request that passes below sends no
  // Origin at all.
  EXPECT_EQ(round_trip(port, get + "X-Ovrim-Test-Secret: " + secret +
                                 "\r\nOrigin: http://evil.test\r\n\r\n")
                .status,
            403);
  const auto ok = round_trip(port, get + "X-Ovrim-Test-Secret: " + secret + "\r\n\r\n");
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr("\"label\":\"main\",\"url\":\"" + origin + "/index.html#shell=" +
                                 token_of(*shell, "main") + "&label=main\""));
}

TEST_F(LoopbackShellTest, WindowModelFollowsTheOperationsAndRefusesUnknownLabels) {
  ASSERT_TRUE(shell->set_size("main", {400, 300}).ok());
  auto snap = shell->window("main");
  ASSERT_TRUE(snap);
  // The default monitor has scale 1.0, so the logical 400 by 300 gives the same number of physical
  // pixels.
  EXPECT_EQ(snap->inner_size, (PhysicalSize{400, 300}));
  ASSERT_TRUE(shell->center("main").ok());
  // Centred in the work area of 1920 by 1040: (1920 - 400) / 2 = 760 and (1040 - 300) / 2 = 370.
  // The full monitor height of 1080 would give 390.
  EXPECT_EQ(shell->window("main")->outer_position, (PhysicalPosition{760, 370}));
  ASSERT_TRUE(shell->hide("main").ok());
  EXPECT_FALSE(shell->window("main")->visible);
  EXPECT_EQ(shell->show("nope").code(), "not_found");
  EXPECT_EQ(shell->create_window(window_config("main")).code(), "conflict");
  // The right and bottom edges are exclusive: on a monitor 1920 by 1080, x = 1919 is the last
  // column inside and x = 1920 is outside.
  EXPECT_EQ(shell->monitor_at({1919, 1079}), std::optional<std::size_t>(0));
  EXPECT_EQ(shell->monitor_at({1920, 0}), std::nullopt);
}

}  // namespace
}  // namespace ovrim::shell::loopback

namespace ovrim::shell::loopback {
namespace {

// The desktop stand-ins answer on the event loop, as native ones do, and record what was asked.
TEST(LoopbackDesktop, TrayDialogsLaunchesAndExitReachTheHandlersOnTheLoop) {
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  auto note = [&](std::string s) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(std::move(s));
  };
  // True for one exit request only: `exchange` returns true the first time and leaves false
  // behind, so a later request would go through.
  std::atomic<bool> prevent_next{true};
  HostHandlers handlers;
  // The handlers have to be passed in before the shell exists, so they reach it through this
  // pointer, which is set before `run` delivers anything.
  LoopbackShell* self = nullptr;
  handlers.menu_event = [&](std::string_view id) {
    note(std::string("menu:").append(id) + (self->on_main_thread() ? "@loop" : "@elsewhere"));
  };
  handlers.tray_event = [&](const TrayClick& c) {
    note(std::string("tray:") + (c.button == TrayButton::kLeft ? "left" : "right") + ":" +
         std::to_string(c.icon_rect.position.x));
  };
  handlers.second_launch = [&](const SecondLaunch& l) { note("launch:" + l.args.back()); };
  handlers.exit_requested = [&](std::optional<int> code, bool* prevent) {
    note("exit:" + std::to_string(code.value_or(-1)));
    *prevent = prevent_next.exchange(false);
  };
  auto started = LoopbackShell::start(LoopbackOptions{}, std::move(handlers));
  ASSERT_TRUE(started.ok());
  auto& shell = **started;
  self = &shell;

  // There is no tray yet, so there is nothing to change.
  EXPECT_EQ(shell.set_tray_tooltip("x").code(), "not_found");
  TrayConfig tray;
  tray.menu = {{"toggle", "Connect", true}, {"", "", true}, {"quit", "Quit", true}};
  ASSERT_TRUE(shell.create_tray(tray).ok());
  ASSERT_TRUE(shell.set_menu_item_text("toggle", "Disconnect").ok());
  // The separator in the menu has an empty id, but an empty id does not select it.
  EXPECT_EQ(shell.set_menu_item_text("", "separator").code(), "not_found");
  ASSERT_TRUE(shell.set_tray_tooltip("Ovrim VPN — connected").ok());
  EXPECT_EQ(shell.tray().config.menu[0].text, "Disconnect");
  EXPECT_EQ(shell.tray().config.tooltip, "Ovrim VPN — connected");

  // One answer for two save dialogs: the first gets the path, the second finds the queue empty and
  // counts as dismissed.
  shell.queue_save_dialog_answer(std::string("/tmp/report.zip"));
  std::promise<std::optional<std::string>> first;
  std::promise<std::optional<std::string>> second;
  SaveDialogRequest request;
  request.default_name = "ovrim-diagnostics.zip";
  // The callbacks capture local promises by reference, so these must outlive the `run` call that
  // delivers the answers.
  shell.save_file_dialog(request, [&](std::optional<std::string> p) { first.set_value(p); });
  shell.save_file_dialog(request, [&](std::optional<std::string> p) { second.set_value(p); });
  // Open dialogs keep their own queue: the save answer above is not theirs.
  shell.queue_open_dialog_answer(std::string("/opt/app/app.exe"));
  std::promise<std::optional<std::string>> opened;
  OpenDialogRequest open_request;
  open_request.title = "Choose an app";
  open_request.filter_extensions = {"exe"};
  shell.open_file_dialog(open_request, [&](std::optional<std::string> p) { opened.set_value(p); });

  shell.pick_menu_item("toggle");
  shell.click_tray({TrayButton::kLeft, *shell.tray_rect()});
  shell.deliver_second_launch({{"quillet", "--background"}, "/"});
  shell.exit(5);                 // prevented by the handler
  // Exit code 5 is held back and the loop carries on to this request, which ends it without
  // calling the handler. That is why "exit:5" is the only exit in the recorded list.
  shell.exit(kRestartExitCode);  // never asked about, never held back
  // Runs on the test's own thread, which becomes the loop thread; this is what makes the menu
  // handler record "@loop".
  EXPECT_EQ(shell.run(), kRestartExitCode);

  EXPECT_EQ(first.get_future().get(), std::optional<std::string>("/tmp/report.zip"));
  EXPECT_EQ(second.get_future().get(), std::nullopt);
  // The dismissed dialog is recorded as well as the answered one.
  EXPECT_EQ(shell.save_dialogs().size(), 2U);
  EXPECT_EQ(opened.get_future().get(), std::optional<std::string>("/opt/app/app.exe"));
  ASSERT_EQ(shell.open_dialogs().size(), 1U);
  EXPECT_EQ(shell.open_dialogs()[0].title, "Choose an app");
  EXPECT_EQ(shell.native_window_handle("main"), std::nullopt);
  // The events arrive in the order they were requested; 1800 is the x position of the default tray
  // rectangle.
  EXPECT_EQ(seen, (std::vector<std::string>{"menu:toggle@loop", "tray:left:1800",
                                            "launch:--background", "exit:5"}));
  // Works after the loop has ended: the address is recorded during the call, not by a queued task.
  ASSERT_TRUE(shell.open_url("https://ovrimvpn.example/help").ok());
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://ovrimvpn.example/help"});
}

}  // namespace
}  // namespace ovrim::shell::loopback
