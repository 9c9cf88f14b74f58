// The browser control of a host window: the bridge script, the pages from the asset table on the
// virtual host, page commands over the message channel, and the control's failure reports.
#include <windows.h>
// windows.h first
#include <shlwapi.h>

#include "common/json.hpp"
#include "shell/page_policy.hpp"
#include "shell/windows/host_state.hpp"
#include "shell/windows/page_bridge.hpp"

namespace ovrim::shell::windows_host {

namespace {

using namespace webview2;

// Commands with this prefix are answered here and do not reach the invoke handler, so an
// application command must not begin with it.
constexpr std::string_view kShellPrefix = "shell:";

// Takes over a string the browser allocated and frees it, so the caller must not use the pointer
// afterwards. Null gives an empty string, which lets callers skip the check of a failed getter.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = utf8(text);
  CoTaskMemFree(text);
  return out;
}

// The path of a request for the pages' origin, without query or fragment; nullopt for any other
// address.
std::optional<std::string> page_path(std::string_view uri) {
  // The slash belongs to the comparison: without it, a longer host name that merely starts with
  // the same text would match as well.
  const std::string prefix = std::string(kPageOrigin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) return std::nullopt;
  // Steps back by one so that the path keeps its leading slash: the origin followed by
  // "/a.js?v=1#top" gives "/a.js". Without a query or fragment the search finds nothing and the
  // whole rest is kept.
  std::string_view path = uri.substr(prefix.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

// Answers each request for the pages' origin from the page table, errors included, and leaves
// other addresses without a response.
void answer_request(WindowsHost::State& s, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComRef<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR uri = nullptr;
  LPWSTR method = nullptr;
  request->get_Uri(&uri);
  request->get_Method(&method);
  const std::string address = take_text(uri);
  const std::string verb = take_text(method);
  const auto path = page_path(address);
  if (!path) return;  // not ours: the browser goes on as usual
  int status = 200;
  const wchar_t* reason = L"OK";
  std::optional<PageFile> file;
  // The method is tested before the table is asked, so a POST gets 405 even for a path that does
  // not exist. A missing page callback counts as a page not found.
  if (verb != "GET" && verb != "HEAD") {
    status = 405;
    reason = L"Method Not Allowed";
  } else if (file = s.options.pages ? s.options.pages(*path) : std::nullopt; !file) {
    status = 404;
    reason = L"Not Found";
  }
  // The error answers carry these headers too. Lines are joined by CRLF with none at the end, so
  // each later header brings its own in front.
  std::string headers = "Content-Security-Policy: " + s.csp +
                        "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
  ComRef<IStream> body;
  if (file) {
    headers += "\r\nContent-Type: " + content_type_for(*path);
    if (file->brotli) headers += "\r\nContent-Encoding: br";
    // HEAD gets the same status and headers as GET, but the stream stays null and the answer has
    // no body.
    if (verb == "GET") {
      // SHCreateMemStream copies the bytes, so the stream stays valid after `file` is gone.
      body = ComRef<IStream>::adopt(
          SHCreateMemStream(reinterpret_cast<const BYTE*>(file->bytes.data()),
                            static_cast<UINT>(file->bytes.size())));
    }
  }
  ComRef<ICoreWebView2WebResourceResponse> response;
  if (SUCCEEDED(s.environment->CreateWebResourceResponse(body.get(), status, reason,
                                                         wide(headers).c_str(), response.put()))) {
    args->put_Response(response.get());
  }
}

// Finds the window by serial at the moment of sending. A reply for a window that has closed
// meanwhile, or has no web view, is dropped.
void post_to_page(WindowsHost::State& s, std::uint64_t serial, const std::string& message) {
  if (HostWindow* w = s.find_serial(serial); w && w->webview) {
    w->webview->PostWebMessageAsJson(wide(message).c_str());
  }
}

void receive_message(WindowsHost::State& s, std::uint64_t serial,
                     ICoreWebView2WebMessageReceivedEventArgs* args) {
  HostWindow* w = s.find_serial(serial);
  if (!w) return;
  // The caller is the window this control belongs to and the page the browser says sent the
  // message; nothing the page writes into it counts.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  // The source string is taken before the JSON is fetched, so it is freed even when that fetch
  // fails.
  Caller caller{w->label, take_text(source)};
  LPWSTR json = nullptr;
  if (FAILED(args->get_WebMessageAsJson(&json))) return;
  const auto message = parse_page_message(take_text(json));
  // A message that cannot be parsed has no id to answer to, so it is ignored without a reply.
  if (!message) return;
  // substr clips at the end of the text, so a command shorter than the prefix simply compares
  // unequal.
  if (std::string_view(message->command).substr(0, kShellPrefix.size()) == kShellPrefix) {
    // The bridge's own calls; a page reaches only its own window with them.
    auto args_value = common::json::parse(message->args_json);
    // Arguments that do not parse, are no object or lack a title all give null here and end in the
    // not_found reply below, just like an unknown shell command.
    const auto* title = args_value && args_value->is_object() ? args_value->find("title") : nullptr;
    if (message->command == "shell:set_title" && title && title->is_string()) {
      SetWindowTextW(w->hwnd, wide(title->as_string()).c_str());
      post_to_page(s, serial, reply_message(message->id, std::string("null")));
    } else {
      post_to_page(s, serial, reply_message(message->id, common::make_error("not_found")));
    }
    return;
  }
  if (!s.handlers.invoke) {
    // Answers even without a handler, so that the page's call does not stay pending.
    post_to_page(s, serial, reply_message(message->id, common::make_error("not_found")));
    return;
  }
  Invocation call{message->command, message->args_json, std::move(caller)};
  WindowsHost::State* state = &s;
  const std::uint64_t id = message->id;
  // The reply may come later, so it goes through state->post and captures the serial instead of
  // the window pointer. The text is built first and travels as a plain string. The state is
  // captured as a raw pointer and must outlive each open call.
  s.handlers.invoke(call, [state, serial, id](common::Result<std::string> reply) {
    state->post(
        [state, serial, text = reply_message(id, reply)] { post_to_page(*state, serial, text); });
  });
}

// Registers the handlers before the first navigation, so the first page can already be served from
// the table and its messages heard. Needs the window's web view and controller to be set.
void set_up_control(WindowsHost::State& s, std::uint64_t serial) {
  HostWindow* w = s.find_serial(serial);
  if (!w || !w->webview) return;
  ICoreWebView2* webview = w->webview.get();
  WindowsHost::State* state = &s;
  ComRef<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview->get_Settings(settings.put())) && settings) {
    settings->put_IsWebMessageEnabled(TRUE);
    // Leaves the message channel as the page's way to the host, with no native objects exposed to
    // its scripts.
    settings->put_AreHostObjectsAllowed(FALSE);
  }
  // The failure reports go to the run journal; the registrations stay for the control's life.
  EventToken token{};
  auto failed = make_handler<ICoreWebView2ProcessFailedEventHandler>(
      kIidProcessFailedHandler, [state](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        // Keeps an unreadable kind apart from a real value of 0.
        std::optional<std::int64_t> kind;
        int value = 0;
        if (args && SUCCEEDED(args->get_ProcessFailedKind(&value))) kind = value;
        if (state->options.process_failed) state->options.process_failed(kind);
        return S_OK;
      });
  if (FAILED(webview->add_ProcessFailed(failed.get(), &token)) && s.options.hook_unavailable) {
    s.options.hook_unavailable();
  }
  auto navigated = make_handler<ICoreWebView2NavigationCompletedEventHandler>(
      kIidNavigationCompletedHandler,
      [state, serial](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
        std::optional<bool> succeeded;
        std::optional<std::int64_t> status;
        BOOL ok = FALSE;
        int web_status = 0;
        if (args && SUCCEEDED(args->get_IsSuccess(&ok))) succeeded = ok != FALSE;
        if (args && SUCCEEDED(args->get_WebErrorStatus(&web_status))) status = web_status;
        if (state->options.navigation_completed) {
          state->options.navigation_completed(succeeded, status);
        }
        // Looked up on each call, since the window may have closed after registration. The event
        // is raised for failed navigations as well; success goes only to the callback above.
        if (HostWindow* w = state->find_serial(serial)) {
          state->window_event(w->label, WindowEventKind::kPageLoaded);
        }
        return S_OK;
      });
  // The same token variable serves all four registrations, since no handler is removed here and
  // the values are not needed.
  webview->add_NavigationCompleted(navigated.get(), &token);
  auto resources = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      kIidWebResourceRequestedHandler,
      [state](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (args) answer_request(*state, args);
        return S_OK;
      });
  webview->add_WebResourceRequested(resources.get(), &token);
  // The resource event fires only for addresses that match a filter, so without this line
  // answer_request would not be called.
  webview->AddWebResourceRequestedFilter(wide(std::string(kPageOrigin) + "/*").c_str(),
                                         kWebResourceContextAll);
  auto messages = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      kIidWebMessageReceivedHandler,
      [state, serial](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (args) receive_message(*state, serial, args);
        return S_OK;
      });
  webview->add_WebMessageReceived(messages.get(), &token);
  // The control does not take its size from the window by itself, so it is given the client area
  // before it is shown.
  RECT client{};
  GetClientRect(w->hwnd, &client);
  w->controller->put_Bounds(client);
  w->controller->put_IsVisible(TRUE);
  // The first page loads once the bridge is in place for it.
  const std::wstring url = wide(std::string(kPageOrigin) + w->page);
  auto installed = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      kIidAddScriptCompletedHandler, [state, serial, url](HRESULT, LPCWSTR) {
        if (HostWindow* w = state->find_serial(serial); w && w->webview) {
          w->webview->Navigate(url.c_str());
        }
        return S_OK;
      });
  // The script runs only in documents created after it was added, which is why Navigate waits in
  // the completion handler. It is built with this window's label.
  webview->AddScriptToExecuteOnDocumentCreated(
      wide(webview_bridge_script(s.options.frame_kind, w->label)).c_str(), installed.get());
}

}  // namespace

// Only starts the creation: the control arrives later in the handler, so on return the window may
// still have none. The environment and the window's handle must exist beforehand.
void attach_browser(WindowsHost::State& s, HostWindow& window) {
  WindowsHost::State* state = &s;
  const std::uint64_t serial = window.serial;
  auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      kIidControllerCompletedHandler,
      [state, serial](HRESULT hr, ICoreWebView2Controller* controller) {
        HostWindow* w = state->find_serial(serial);
        // If the window closed in the meantime or the creation failed, nothing is attached, and
        // the handler still returns S_OK.
        if (!w || FAILED(hr) || !controller) return S_OK;
        // The controller is only lent for the duration of the callback, so the window needs a
        // reference of its own. Both pointers must be stored before set_up_control, which reads
        // them from the window.
        w->controller = ComRef<ICoreWebView2Controller>::share(controller);
        controller->get_CoreWebView2(w->webview.put());
        set_up_control(*state, serial);
        return S_OK;
      });
  s.environment->CreateCoreWebView2Controller(window.hwnd, created.get());
}

}  // namespace ovrim::shell::windows_host
