/*
 * Describes the browser runtime's COM objects as C++ structs of pure virtual methods, so that
 * calls go straight through their method tables. Work runs in asynchronous steps: an environment
 * arrives in a completed handler, it creates a controller for a window, and the controller hands
 * out the webview. Settings, navigation, scripts and messages then go through the webview, which
 * reports back through event handlers the host implements. An add_ method fills an EventToken that
 * the matching remove_ method takes. Adding, removing or reordering methods compiles but makes
 * calls land on the wrong ones.
 */
#pragma once
// The part of the WebView2 COM interface this host calls, declared from the published interface
// reference. Each interface lists every method of its published version in published order,
// because the runtime's objects are reached through their method tables: a method this host never
// calls still holds its slot (its parameters are then only placeholders of the right count).
// Strings the runtime hands out are freed with CoTaskMemFree.

#include <windows.h>
// windows.h first
#include <objidl.h>
#include <unknwn.h>

#include <cstdint>

namespace ovrim::shell::webview2 {

// Written by the runtime through a pointer and passed back by value. It must stay a single 64-bit
// member, because the runtime relies on that size and layout.
struct EventToken {
  std::int64_t value;
};

// Resource contexts of a request filter: every kind.
inline constexpr int kWebResourceContextAll = 0;

// Interface identifiers of the objects the host queries or implements.
// {B96D755E-0319-4E92-A296-23436F46A1FC}
inline constexpr GUID kIidEnvironment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// {2FDE08A8-1E9A-4766-8C05-95A9CEB9D1C5}
inline constexpr GUID kIidEnvironmentOptions = {
    0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
inline constexpr GUID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// {57213F19-00E6-49FA-8E07-898EA01ECBD2}
inline constexpr GUID kIidWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
// {AB00B74C-15F1-4646-80E8-E76341D25D71}
inline constexpr GUID kIidWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
// {D33A35BF-1C49-4F98-93AB-006E0533FE1C}
inline constexpr GUID kIidNavigationCompletedHandler = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
// {79E0AEA4-990B-42D9-AA1D-0FCC2E5BC7F1}
inline constexpr GUID kIidProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
// {B99369F3-9B11-47B5-BC6F-8E7895FCEA17}
inline constexpr GUID kIidAddScriptCompletedHandler = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};

// Named as pointers by the handlers and event arguments before their definitions further down.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebResourceResponse;

// Implemented by the host and handed to environment creation.
struct ICoreWebView2EnvironmentOptions : IUnknown {
  // The runtime calls these getters on the host's object and frees the returned text, so an
  // implementation has to allocate it with CoTaskMemAlloc rather than hand out a pointer to its
  // own string.
  virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  // The setters are pure virtual too, so the host's class has to define them even if it has no use
  // for them.
  virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  // BOOL is a 32-bit integer; a C++ bool here would leave part of the caller's variable unwritten.
  virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

// First asynchronous step: the host implements this to receive the environment.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Check the error before using the pointer. It is borrowed for the call, by the usual COM rule,
  // so keeping it takes an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* created) = 0;
};

// Second step: receives the controller made for a parent window. Keeping the controller past
// Invoke needs a reference of its own.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id names the added script for RemoveScriptToExecuteOnDocumentCreated. The text belongs to
  // the caller, so it has to be copied if it is wanted later.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR id) = 0;
};

// What the host learns about one message that a page posted.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that posted the message. It comes from the runtime and not from
  // the message text, so a page cannot put another address there.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  // The bridge script posts an object, and this gives it as JSON text, the form parse_page_message
  // reads once it is converted from UTF-16.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;
  // Works for messages posted as plain strings and fails for others, so it does not suit the
  // objects the bridge posts.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) = 0;
};

// The request a page is making, as seen by a resource handler. Its texts follow the file's rule
// for returned strings.
struct ICoreWebView2WebResourceRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) = 0;
  // Returned interface pointers carry a reference that the caller has to release.
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  // The header collection has no declaration here, so void** merely keeps the slot and the pointer
  // size.
  virtual HRESULT STDMETHODCALLTYPE get_Headers(void** headers) = 0;
};

// Connects one intercepted request with the response the host chooses for it.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) = 0;
  // Setting a response answers the request from the host in place of the network. The object comes
  // from the environment's CreateWebResourceResponse.
  virtual HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) = 0;
  // Needed when the response is to be set after the handler has returned; without a deferral, it
  // has to be set during Invoke.
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;
  // The runtime's enumerations are passed as int throughout, which has the same size.
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(int* context) = 0;
};

// Tells how a navigation ended.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
  // Gives the reason when get_IsSuccess reports FALSE.
  virtual HRESULT STDMETHODCALLTYPE get_WebErrorStatus(int* status) = 0;
  // Lets the host tell which navigation this belongs to when one was started before another had
  // ended.
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;
};

// Says which kind of browser process failed, as a number.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(int* kind) = 0;
};

// The sender and the arguments are borrowed for the length of Invoke, so a handler that defers its
// work should copy the texts it needs first.
struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// Called for requests that match a filter set with AddWebResourceRequestedFilter; registering the
// handler alone brings no calls.
struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2WebResourceRequestedEventArgs* args) = 0;
};

// Navigate returns before the page has loaded, so this is where success or failure becomes known.
struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

// Registered through add_ProcessFailed, and separate from the navigation handler because a process
// can fail while no navigation is under way.
struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender,
                                           ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

// A response made by the environment and given to a request through put_Response.
struct ICoreWebView2WebResourceResponse : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Content(IStream** content) = 0;
  // The body is a stream, read from its current position, so a stream that was just filled has to
  // be rewound first.
  virtual HRESULT STDMETHODCALLTYPE put_Content(IStream* content) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Headers(void** headers) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_StatusCode(int status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) = 0;
};

// Switches of one webview, reached through get_Settings. In each pair the getter's slot comes
// before the setter's.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* on) = 0;
  // The page bridge depends on this: with web messages off, its calls do not reach the host.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* on) = 0;
  // Governs objects added with AddHostObjectToScript. The page bridge uses messages alone and does
  // not need them.
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* on) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL on) = 0;
};

// The webview itself. Parameters typed void* are handlers or objects with no declaration here; the
// compiler cannot check what is passed there, so calling such a method calls for a proper
// interface first.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  // Returns once the navigation is accepted. What the page should find in place, such as scripts,
  // handlers and filters, has to be set up earlier.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken token) = 0;
  // Typed, unlike its neighbours, because the handler interface is declared above.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(
      ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(void* handler,
                                                                EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(void* handler,
                                                                 EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken token) = 0;
  // Takes text such as webview_bridge_script returns and runs it in new documents before their own
  // scripts. It does not touch a document that is already loaded, and it completes asynchronously,
  // so the first navigation belongs after the done handler has been called.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) = 0;
  // Takes the id that the done handler received.
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, void* done) = 0;
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, IStream* image, void* done) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
  // The page receives the parsed value as the event's data, which is what the bridge needs:
  // reply_message and event_message return objects in JSON text.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  // The page would receive a string here, and the bridge's listener ignores data that is not an
  // object.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
  // A handler added after a page has started misses what the page posted before.
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(
      ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params,
                                                               void* done) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* pid) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* can) = 0;
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR event,
                                                                     void** receiver) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;
  // Exposes a host object to page scripts, a second way in beside the message channel.
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, VARIANT* object) = 0;
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(void* handler,
                                                                         EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
      ICoreWebView2WebResourceRequestedEventHandler* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken token) = 0;
  // A request is reported when its address matches the pattern, where * stands for any run of
  // characters, and its kind matches the context; kWebResourceContextAll covers every kind.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  // Needs the same address and context as the call that added the filter.
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int context) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(void* handler, EventToken* token) = 0;
  // The last slot. Methods published later sit in derived interfaces with identifiers of their
  // own, so they do not belong at the end of this list.
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken token) = 0;
};

// Ties a webview to its parent window: place, visibility, zoom, focus and closing. The host keeps
// it for as long as the webview is to live.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  // The rectangle is passed by value and is relative to the parent's client area, so it has to be
  // set again when the parent changes size.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken token) = 0;
  // Changes both in one step, which avoids showing the page with the new size and the old zoom.
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void* handler, EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  // For moves of the parent that leave the bounds unchanged; the runtime needs to know them to
  // place its own popups.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  // Shuts the webview down. References still held afterwards have to be released as usual, but
  // their methods can be expected to fail.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  // The way from the controller to the webview; the returned pointer has to be released by the
  // caller.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// The starting point for controllers and for the responses to intercepted requests.
struct ICoreWebView2Environment : IUnknown {
  // The result arrives through the handler and not from this call, and the calling thread must
  // keep running its message loop for that to happen.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) = 0;
  // The status, reason and headers are fixed together with the body. Several headers go into the
  // one text, separated by line breaks.
  virtual HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void* handler,
                                                                   EventToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken token) = 0;
};

}  // namespace ovrim::shell::webview2
