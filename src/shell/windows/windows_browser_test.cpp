// The browser side of the Windows host against stand-ins for the runtime's objects: what the host
// sets up in each control, who it says called a page command, the replies and events it posts,
// and the pages it answers requests with.

#include <gtest/gtest.h>

#include <windows.h>
// windows.h first
#include <shlwapi.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/windows/wide_text.hpp"
#include "shell/windows/host_test_support.hpp"
#include "shell/windows/webview2_test_stubs.hpp"
#include "shell/windows/windows_host.hpp"

namespace ovrim::shell::windows_host {
namespace {

using namespace stubs;

// A null pointer becomes an empty string, and text that to_utf8 cannot convert becomes "?", so a
// bad string shows up as a failed comparison and does not stop the test run.
std::string narrow(LPCWSTR text) {
  return text ? platform::windows_impl::to_utf8(text).value_or("?") : std::string();
}

// The strings that WebView2 getters hand out belong to the caller, who frees them with
// CoTaskMemFree, so the copy has to come from CoTaskMemAlloc. The size includes the terminator:
// "main" needs 5 wide characters, which is 10 bytes on Windows.
HRESULT copy_out(const std::string& text, LPWSTR* out) {
  const std::wstring w = platform::windows_impl::to_wide(text);
  const std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  std::memcpy(*out, w.c_str(), bytes);
  return S_OK;
}

template <class T>
ComRef<T> hold(T* p) {
  return ComRef<T>::share(p);
}

// No browser runs behind this control. Calls from the host are written down as UTF-8 text in the
// vectors, and the handlers it registers are kept so that a test can raise each event itself by
// calling Invoke on them.
struct FakeWebView final : WebViewStub {
  std::string source;
  std::vector<std::string> scripts;
  std::vector<std::string> navigated;
  std::vector<std::string> filters;
  std::vector<std::string> posted;
  ComRef<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  ComRef<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  ComRef<ICoreWebView2NavigationCompletedEventHandler> on_navigated;
  ComRef<ICoreWebView2ProcessFailedEventHandler> on_failed;
  // When set, add_ProcessFailed answers E_FAIL before it stores the handler, so on_failed stays
  // empty. It has to be set before the host registers its handlers.
  bool refuse_process_failed = false;

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return copy_out(source, uri); }
  // The address becomes the current source at once, but no completion event follows. A test that
  // needs one invokes on_navigated itself.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigated.push_back(narrow(uri));
    source = narrow(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    scripts.push_back(narrow(script));
    // The completion handler runs inside this call, before it returns, so whatever the host does
    // after the script is registered has already happened when control comes back. No messages
    // need to be pumped for it.
    return done->Invoke(S_OK, L"1");
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    posted.push_back(narrow(json));
    return S_OK;
  }
  // One handler is kept for each event, so a second registration would replace the first. The
  // token is left unwritten here and in the other add_ methods.
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                   EventToken*) override {
    on_message = hold(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* h, EventToken*) override {
    on_resource = hold(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) override {
    filters.push_back(narrow(uri) + " " + std::to_string(context));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* h,
                                                    EventToken*) override {
    on_navigated = hold(h);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                              EventToken*) override {
    if (refuse_process_failed) return E_FAIL;
    on_failed = hold(h);
    return S_OK;
  }
};

// The webview is created together with its controller, so a test can set it up before the host
// asks for it, as the refusing environment below does with refuse_process_failed.
struct FakeController final : ControllerStub {
  ComRef<FakeWebView> webview = ComRef<FakeWebView>::adopt(new FakeWebView);
  std::vector<RECT> bounds;
  bool visible = false;
  bool closed = false;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    *out = webview.get();
    // An interface returned through an out parameter carries a reference for the caller. Without
    // this AddRef, the caller's Release would use up the reference that the webview member holds.
    webview->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT r) override {
    bounds.push_back(r);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL v) override {
    visible = v != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    closed = true;
    return S_OK;
  }
};

struct Response {
  int status = 0;
  std::string reason;
  std::string headers;
  // Empty means that no content stream was given at all, which is different from a stream with no
  // bytes in it. The HEAD and refusal checks depend on that difference.
  std::optional<std::string> body;
};

struct FakeResponse final : WebResourceResponseStub {
  Response data;
};

// Controllers are filed under their parent window, which is how Browser::controller gets from a
// label to the right control when several windows are open.
struct FakeEnvironment final : EnvironmentStub {
  std::map<HWND, ComRef<FakeController>> controllers;
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    auto controller = ComRef<FakeController>::adopt(new FakeController);
    // The map keeps a reference of its own, so the controller outlives the host's release of it.
    // That is why a test can still read `closed` after destroy_window.
    controllers[parent] = controller;
    // Creation completes within the call, unlike the real runtime, which answers later through the
    // message loop. Tests can therefore look at the control as soon as create_window returns.
    return done->Invoke(S_OK, controller.get());
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    // The reference that comes with new passes to the caller through `out`, so there is no AddRef
    // here.
    auto* r = new FakeResponse;
    r->data.status = status;
    r->data.reason = narrow(reason);
    r->data.headers = narrow(headers);
    if (content) {
      std::string body;
      // The stream is read in pieces of up to 256 bytes until a read yields none. The byte count
      // has to end the loop, because a stream at its end may still report success. Reading starts
      // at the stream's current position, so the host must hand it over rewound.
      char buf[256];
      ULONG got = 0;
      while (SUCCEEDED(content->Read(buf, sizeof buf, &got)) && got > 0) body.append(buf, got);
      r->data.body = body;
    }
    *out = r;
    return S_OK;
  }
};

// The sender's address and the message text are separate fields, as they are in the runtime: the
// browser supplies the first and the page writes the second. Tests make the two disagree.
struct FakeMessage final : WebMessageReceivedEventArgsStub {
  std::string source;
  std::string json;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return copy_out(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
    return copy_out(json, out);
  }
};

struct FakeRequest final : WebResourceRequestStub {
  std::string uri;
  std::string method;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return copy_out(uri, out); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return copy_out(method, out); }
};

struct FakeResourceArgs final : WebResourceRequestedEventArgsStub {
  ComRef<FakeRequest> request = ComRef<FakeRequest>::adopt(new FakeRequest);
  // Stays empty until the host calls put_Response. An empty value after the event means that the
  // host left the request to the browser.
  std::optional<Response> response;
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    *out = request.get();
    request->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* r) override {
    // The cast holds only because the responses that arrive here were made by
    // FakeEnvironment::CreateWebResourceResponse. The data is copied, so it remains readable after
    // the host releases its response.
    response = static_cast<FakeResponse*>(r)->data;
    return S_OK;
  }
};

struct FakeNavigation final : NavigationCompletedEventArgsStub {
  // The result that get_IsSuccess returns, separate from the value it writes: `success` goes to
  // the out parameter even when this is a failure code.
  HRESULT success_result = S_OK;
  BOOL success = FALSE;
  int status = 0;
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override {
    *out = success;
    return success_result;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* out) override {
    *out = status;
    return S_OK;
  }
};

// The kind is written even when `result` is a failure. A host that ignored the HRESULT would then
// report the old kind, and the test would notice.
struct FakeProcessFailure final : ProcessFailedEventArgsStub {
  HRESULT result = S_OK;
  int kind = 0;
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* out) override {
    *out = kind;
    return result;
  }
};

// A host on a fake environment, with a record of everything it reports. The callbacks capture
// `this` and write into the vectors, so the object must stay where it was built. `host` is
// declared last and is therefore destroyed first, while the records and the environment still
// exist.
struct Browser {
  ComRef<FakeEnvironment> env = ComRef<FakeEnvironment>::adopt(new FakeEnvironment);
  std::vector<Invocation> calls;
  std::vector<std::pair<std::string, WindowEventKind>> events;
  std::vector<std::optional<std::int64_t>> failures;
  std::vector<std::pair<std::optional<bool>, std::optional<std::int64_t>>> navigations;
  int hook_unavailable = 0;
  std::unique_ptr<WindowsHost> host;

  Browser() {
    WindowsHostOptions options;
    options.frame_kind = "gutter";
    options.pages = [](std::string_view path) -> std::optional<PageFile> {
      if (path == "/index.html") return PageFile{"<html>main</html>", false};
      // The length is given explicitly because the data ends in a zero byte, which a length
      // measured from the C string would leave out. The flag set to true is what the page test
      // later sees as "Content-Encoding: br".
      if (path == "/assets/app.js") return PageFile{std::string_view("\x1b\x03\x00", 3), true};
      return std::nullopt;
    };
    options.process_failed = [this](std::optional<std::int64_t> kind) { failures.push_back(kind); };
    options.navigation_completed = [this](std::optional<bool> ok, std::optional<std::int64_t> s) {
      navigations.emplace_back(ok, s);
    };
    options.hook_unavailable = [this] { ++hook_unavailable; };
    HostHandlers handlers;
    handlers.invoke = [this](const Invocation& call, InvokeReply reply) {
      calls.push_back(call);
      // One command name is set aside to get an error and every other command gets the same JSON
      // object, so tests can reach both kinds of reply. The reply is given before the handler
      // returns.
      if (call.command == "fail") {
        reply(common::make_error("forbidden"));
      } else {
        reply(std::string(R"({"phase":"idle"})"));
      }
    };
    handlers.window_event = [this](const WindowEvent& e) { events.emplace_back(e.label, e.kind); };
    auto started =
        WindowsHost::start_with_environment(std::move(options), std::move(handlers), env.get());
    // ASSERT macros return from the function and cannot be used in a constructor. A failed start
    // leaves `host` null instead, which is why the tests check b.host before they use it.
    EXPECT_TRUE(started.ok());
    if (started) host = std::move(*started);
  }

  // Goes from the label to the native handle and from there to the controller created for that
  // window. The label must belong to an open window: the handle is dereferenced unchecked, and
  // at() throws for an unknown one.
  FakeController& controller(std::string_view label) {
    const auto hwnd =
        reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*host->native_window_handle(label)));
    return *env->controllers.at(hwnd).get();
  }

  // A window of the default configuration with this label; its control's webview.
  FakeWebView& open(const std::string& label) {
    WindowConfig config;
    config.label = label;
    config.title = "Ovrim VPN";
    EXPECT_TRUE(host->create_window(config).ok());
    return *controller(label).webview.get();
  }

  // Raises the message event as the browser would, then pumps messages so that work the host has
  // queued is finished before the caller looks at `calls` or `posted`.
  void send(FakeWebView& webview, std::string source, std::string json) {
    auto message = ComRef<FakeMessage>::adopt(new FakeMessage);
    message->source = std::move(source);
    message->json = std::move(json);
    webview.on_message->Invoke(&webview, message.get());
    pump_messages();
  }

  // Nothing is pumped here, so the host has to set its response while the event handler runs. An
  // answer that came later would look like no answer.
  std::optional<Response> request(FakeWebView& webview, std::string uri,
                                  std::string method = "GET") {
    auto args = ComRef<FakeResourceArgs>::adopt(new FakeResourceArgs);
    args->request->uri = std::move(uri);
    args->request->method = std::move(method);
    webview.on_resource->Invoke(&webview, args.get());
    return args->response;
  }
};

const std::string kOrigin(kPageOrigin);

TEST(WindowsBrowser, EachControlGetsTheBridgeThenItsPageOnTheVirtualHost) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  WindowConfig config;
  config.label = "settings";
  config.page = "/index.html";
  ASSERT_TRUE(b.host->create_window(config).ok());
  auto& controller = b.controller("settings");
  auto& webview = *controller.webview.get();
  ASSERT_EQ(webview.scripts.size(), 1U);
  // rfind with position 0 matches only at the very start, so this demands that the frame
  // assignment is the first thing in the script, ahead of the bridge that follows it.
  EXPECT_EQ(webview.scripts[0].rfind("window.__OVRIM_FRAME__=\"gutter\";\n", 0), 0U);
  EXPECT_NE(webview.scripts[0].find("label: () => \"settings\""), std::string::npos);
  EXPECT_EQ(webview.filters, std::vector<std::string>{kOrigin + "/* 0"});
  EXPECT_EQ(webview.navigated, std::vector<std::string>{kOrigin + "/index.html"});
  EXPECT_TRUE(controller.visible);
  ASSERT_FALSE(controller.bounds.empty());
  EXPECT_EQ(b.host->window("settings")->url, kOrigin + "/index.html");
  ASSERT_TRUE(b.host->destroy_window("settings").ok());
  EXPECT_TRUE(controller.closed);
}

TEST(WindowsBrowser, TheCallerIsTheControlsWindowAndTheBrowsersSourceNeverTheMessage) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  auto& webview = b.open("main");

  b.send(webview, kOrigin + "/index.html",
         R"({"id":5,"cmd":"host_request","args":{"operation":"status"}})");
  ASSERT_EQ(b.calls.size(), 1U);
  EXPECT_EQ(b.calls[0].command, "host_request");
  EXPECT_EQ(b.calls[0].args_json, R"({"operation":"status"})");
  EXPECT_EQ(b.calls[0].caller.label, "main");
  EXPECT_EQ(b.calls[0].caller.url, kOrigin + "/index.html");
  ASSERT_EQ(webview.posted.size(), 1U);
  EXPECT_EQ(webview.posted[0], R"({"type":"reply","id":5,"ok":true,"value":{"phase":"idle"}})");

  // A page elsewhere is reported as what it is, whatever it writes.
  b.send(webview, "https://elsewhere.example/",
         R"({"id":6,"cmd":"fail","args":{"url":")" + kOrigin + R"(/index.html"}})");
  ASSERT_EQ(b.calls.size(), 2U);
  // The window was never navigated to this address; only the message's get_Source gives it. The
  // origin written into the args has no influence on the caller.
  EXPECT_EQ(b.calls[1].caller.url, "https://elsewhere.example/");
  EXPECT_EQ(b.calls[1].caller.label, "main");
  EXPECT_EQ(webview.posted.back(), R"({"type":"reply","id":6,"ok":false,"error":"forbidden"})");

  // A message that names a window or carries more than the call is not a call.
  b.send(webview, kOrigin + "/index.html", R"({"id":7,"cmd":"quit","label":"settings"})");
  // Both counts are unchanged from the previous step: the handler was not called, and the page got
  // no reply either, although the message carried an id.
  EXPECT_EQ(b.calls.size(), 2U);
  EXPECT_EQ(webview.posted.size(), 2U);
}

TEST(WindowsBrowser, TheBridgesOwnCallsReachOnlyTheirWindow) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  b.open("main");
  auto& webview = b.open("settings");
  b.send(webview, kOrigin + "/index.html",
         R"({"id":1,"cmd":"shell:set_title","args":{"title":"Настройки"}})");
  b.send(webview, kOrigin + "/index.html", R"({"id":2,"cmd":"shell:close","args":{}})");
  EXPECT_EQ(b.host->window("settings")->title, "Настройки");
  EXPECT_EQ(b.host->window("main")->title, "Ovrim VPN");
  // Neither command reaches the invoke handler, not even the one that is answered with
  // "not_found": the host settles both of them itself.
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(webview.posted, (std::vector<std::string>{
                                R"({"type":"reply","id":1,"ok":true,"value":null})",
                                R"({"type":"reply","id":2,"ok":false,"error":"not_found"})"}));
}

TEST(WindowsBrowser, EventsReachEveryPageInCallOrder) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  b.open("main");
  b.open("welcome");
  b.host->emit("vpn-state", R"({"phase":"connected"})");
  // An empty payload has to arrive as JSON null, since leaving the value out would make the posted
  // message invalid JSON.
  b.host->emit("onboarding-dismissed", "");
  pump_messages();
  const std::vector<std::string> expected = {
      R"({"type":"event","event":"vpn-state","payload":{"phase":"connected"}})",
      R"({"type":"event","event":"onboarding-dismissed","payload":null})"};
  // Comparing whole vectors checks the order and also that no event was lost, repeated or mixed
  // with other messages.
  EXPECT_EQ(b.controller("main").webview->posted, expected);
  EXPECT_EQ(b.controller("welcome").webview->posted, expected);
}

TEST(WindowsBrowser, PagesAreAnsweredFromTheTableWithThePolicy) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  auto& webview = b.open("main");

  // The page table knows only "/index.html", so a 200 here shows that the query and the fragment
  // are removed before the lookup.
  const auto page = b.request(webview, kOrigin + "/index.html?v=1#top");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, std::optional<std::string>("<html>main</html>"));
  EXPECT_NE(page->headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(page->headers.find("Content-Security-Policy: default-src 'self';"), std::string::npos);
  EXPECT_NE(page->headers.find("X-Content-Type-Options: nosniff"), std::string::npos);
  EXPECT_EQ(page->headers.find("Content-Encoding"), std::string::npos);

  const auto script = b.request(webview, kOrigin + "/assets/app.js");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->status, 200);
  EXPECT_NE(script->headers.find("Content-Encoding: br"), std::string::npos);
  // The body must be the stored bytes, still compressed. Decoding is left to the browser, which is
  // told to do so by the header checked above.
  EXPECT_EQ(script->body, std::optional<std::string>(std::string("\x1b\x03\x00", 3)));

  const auto head = b.request(webview, kOrigin + "/index.html", "HEAD");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // HEAD gets the same status as GET but no content stream, so the body is absent and not merely
  // empty.
  EXPECT_FALSE(head->body.has_value());

  // The bare root is refused like an unknown name: it is not mapped to "/index.html".
  const std::pair<std::string, int> refused[] = {{"/missing.js", 404}, {"/", 404}};
  for (const auto& [path, status] : refused) {
    const auto r = b.request(webview, kOrigin + path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_EQ(r->status, status) << path;
    EXPECT_FALSE(r->body.has_value()) << path;
  }
  const auto post = b.request(webview, kOrigin + "/index.html", "POST");
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
  // Another origin, or a name that only starts like ours, is left to the browser.
  EXPECT_FALSE(b.request(webview, "https://example.com/index.html").has_value());
  // This address begins with the full text of the origin but names another host. A plain prefix
  // comparison would accept it, so the match has to end at the slash after the origin.
  EXPECT_FALSE(b.request(webview, kOrigin + ".example.com/index.html").has_value());
}

TEST(WindowsBrowser, BrowserFailuresAndNavigationsAreReported) {
  REQUIRE_WINDOWS();
  Browser b;
  ASSERT_TRUE(b.host);
  auto& webview = b.open("main");
  EXPECT_EQ(b.hook_unavailable, 0);

  auto failed = ComRef<FakeProcessFailure>::adopt(new FakeProcessFailure);
  failed->kind = 2;
  webview.on_failed->Invoke(&webview, failed.get());
  failed->result = E_FAIL;
  webview.on_failed->Invoke(&webview, failed.get());
  // The first failure reports kind 2. For the second the getter fails, and the host reports
  // "unknown" as an empty value, although the fake wrote 2 again.
  EXPECT_EQ(b.failures, (std::vector<std::optional<std::int64_t>>{2, std::nullopt}));

  auto nav = ComRef<FakeNavigation>::adopt(new FakeNavigation);
  nav->success = FALSE;
  nav->status = 7;
  webview.on_navigated->Invoke(&webview, nav.get());
  nav->success = TRUE;
  nav->status = 0;
  webview.on_navigated->Invoke(&webview, nav.get());
  ASSERT_EQ(b.navigations.size(), 2U);
  EXPECT_EQ(b.navigations[0],
            std::make_pair(std::optional<bool>(false), std::optional<std::int64_t>(7)));
  EXPECT_EQ(b.navigations[1].first, std::optional<bool>(true));
  // Both completions count, the failed one with status 7 as well as the successful one, so
  // kPageLoaded says that loading ended and not that it succeeded.
  EXPECT_EQ(std::count(b.events.begin(), b.events.end(),
                       std::make_pair(std::string("main"), WindowEventKind::kPageLoaded)),
            2);
}

TEST(WindowsBrowser, AControlWithoutTheFailureEventIsRecorded) {
  REQUIRE_WINDOWS();
  // The first control's webview refuses the process-failure registration.
  struct RefusingEnvironment final : EnvironmentStub {
    ComRef<FakeController> controller = ComRef<FakeController>::adopt(new FakeController);
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
      // The flag is set before the completion handler runs, because the host receives the
      // controller there and registers its events from then on.
      controller->webview->refuse_process_failed = true;
      return done->Invoke(S_OK, controller.get());
    }
  };
  auto env = ComRef<RefusingEnvironment>::adopt(new RefusingEnvironment);
  int unavailable = 0;
  WindowsHostOptions options;
  options.hook_unavailable = [&] { ++unavailable; };
  // The handlers are left empty on purpose: creating a window and recording the refusal must work
  // without any of them.
  auto host = WindowsHost::start_with_environment(std::move(options), {}, env.get());
  ASSERT_TRUE(host.ok());
  WindowConfig config;
  config.label = "main";
  ASSERT_TRUE((*host)->create_window(config).ok());
  EXPECT_EQ(unavailable, 1);
  // The control still shows its page.
  EXPECT_EQ(env->controller->webview->navigated.size(), 1U);
  // A COM object that is not an environment must be turned down with an error code when the host
  // starts.
  auto not_env = ComRef<FakeController>::adopt(new FakeController);
  EXPECT_EQ(WindowsHost::start_with_environment({}, {}, not_env.get()).code(), "invalid_request");
}

}  // namespace
}  // namespace ovrim::shell::windows_host
