/*
 * Supplies complete but inert implementations of the WebView2 interfaces, so that a test derives
 * from one and writes only the methods it exercises. One macro turns a method name and its
 * parameter types into a refusing override, and a second builds an event's pair of slots from it;
 * both are undefined again at the end. Since each stub is marked override, a signature that drifts
 * from the interface stops the build. Tests can chain the objects as the host does, from
 * environment to controller to web view, and pass the argument objects to the handlers the host
 * registered.
 */
#pragma once
// Stand-ins for the browser runtime's objects in tests: every method answers E_NOTIMPL until a
// test's object overrides it.

#include "shell/windows/com_ref.hpp"
#include "shell/windows/webview2_api.hpp"

// The parameters stay unnamed and output pointers are not written, so a caller must look at the
// result before using its variable. OVRIM_WV2_STUB(get_IsVisible, BOOL*) becomes
// get_IsVisible(BOOL*) with this body, and OVRIM_WV2_STUB(Close) becomes a method without
// parameters.
#define OVRIM_WV2_STUB(name, ...) \
  HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) override { return E_NOTIMPL; }
// An event this host never subscribes to: its add and remove slots.
#define OVRIM_WV2_STUB_EVENT(name) \
  OVRIM_WV2_STUB(add_##name, void*, EventToken*) OVRIM_WV2_STUB(remove_##name, EventToken)

namespace ovrim::shell::windows_host::stubs {

using namespace webview2;

// Controller creation refuses and does not call its handler, so attach_browser leaves the window
// without a control. A test that needs one must override that method and invoke the handler
// itself.
struct EnvironmentStub : ComObject<ICoreWebView2Environment> {
  // Passes the environment's own id, the one wait_for_environment queries for, where the other
  // stubs here pass IID_IUnknown.
  EnvironmentStub() : ComObject(kIidEnvironment) {}
  OVRIM_WV2_STUB(CreateCoreWebView2Controller, HWND,
                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)
  OVRIM_WV2_STUB(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR,
                 ICoreWebView2WebResourceResponse**)
  OVRIM_WV2_STUB(get_BrowserVersionString, LPWSTR*)
  OVRIM_WV2_STUB_EVENT(NewBrowserVersionAvailable)
};

// get_CoreWebView2 refuses, so the window gets no web view and set_up_control returns at its first
// check. Override it to hand out a web view and let the setup go on.
struct ControllerStub : ComObject<ICoreWebView2Controller> {
  ControllerStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_IsVisible, BOOL*)
  OVRIM_WV2_STUB(put_IsVisible, BOOL)
  OVRIM_WV2_STUB(get_Bounds, RECT*)
  OVRIM_WV2_STUB(put_Bounds, RECT)
  OVRIM_WV2_STUB(get_ZoomFactor, double*)
  OVRIM_WV2_STUB(put_ZoomFactor, double)
  OVRIM_WV2_STUB_EVENT(ZoomFactorChanged)
  OVRIM_WV2_STUB(SetBoundsAndZoomFactor, RECT, double)
  OVRIM_WV2_STUB(MoveFocus, int)
  OVRIM_WV2_STUB_EVENT(MoveFocusRequested)
  OVRIM_WV2_STUB_EVENT(GotFocus)
  OVRIM_WV2_STUB_EVENT(LostFocus)
  OVRIM_WV2_STUB_EVENT(AcceleratorKeyPressed)
  OVRIM_WV2_STUB(get_ParentWindow, HWND*)
  OVRIM_WV2_STUB(put_ParentWindow, HWND)
  OVRIM_WV2_STUB(NotifyParentWindowPositionChanged)
  OVRIM_WV2_STUB(Close)
  OVRIM_WV2_STUB(get_CoreWebView2, ICoreWebView2**)
};

// The events that the host subscribes to are written out with their handler types, so an override
// can keep the handler and fire it later. The plain event macro takes a void pointer instead. As
// it stands, add_ProcessFailed refuses, which makes set_up_control report through
// hook_unavailable, and the script call does not run its completion handler, so no Navigate
// follows.
struct WebViewStub : ComObject<ICoreWebView2> {
  WebViewStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_Settings, ICoreWebView2Settings**)
  OVRIM_WV2_STUB(get_Source, LPWSTR*)
  OVRIM_WV2_STUB(Navigate, LPCWSTR)
  OVRIM_WV2_STUB(NavigateToString, LPCWSTR)
  OVRIM_WV2_STUB_EVENT(NavigationStarting)
  OVRIM_WV2_STUB_EVENT(ContentLoading)
  OVRIM_WV2_STUB_EVENT(SourceChanged)
  OVRIM_WV2_STUB_EVENT(HistoryChanged)
  OVRIM_WV2_STUB(add_NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler*,
                 EventToken*)
  OVRIM_WV2_STUB(remove_NavigationCompleted, EventToken)
  OVRIM_WV2_STUB_EVENT(FrameNavigationStarting)
  OVRIM_WV2_STUB_EVENT(FrameNavigationCompleted)
  OVRIM_WV2_STUB_EVENT(ScriptDialogOpening)
  OVRIM_WV2_STUB_EVENT(PermissionRequested)
  OVRIM_WV2_STUB(add_ProcessFailed, ICoreWebView2ProcessFailedEventHandler*, EventToken*)
  OVRIM_WV2_STUB(remove_ProcessFailed, EventToken)
  OVRIM_WV2_STUB(AddScriptToExecuteOnDocumentCreated, LPCWSTR,
                 ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler*)
  OVRIM_WV2_STUB(RemoveScriptToExecuteOnDocumentCreated, LPCWSTR)
  OVRIM_WV2_STUB(ExecuteScript, LPCWSTR, void*)
  OVRIM_WV2_STUB(CapturePreview, int, IStream*, void*)
  OVRIM_WV2_STUB(Reload)
  OVRIM_WV2_STUB(PostWebMessageAsJson, LPCWSTR)
  OVRIM_WV2_STUB(PostWebMessageAsString, LPCWSTR)
  OVRIM_WV2_STUB(add_WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler*, EventToken*)
  OVRIM_WV2_STUB(remove_WebMessageReceived, EventToken)
  OVRIM_WV2_STUB(CallDevToolsProtocolMethod, LPCWSTR, LPCWSTR, void*)
  OVRIM_WV2_STUB(get_BrowserProcessId, UINT32*)
  OVRIM_WV2_STUB(get_CanGoBack, BOOL*)
  OVRIM_WV2_STUB(get_CanGoForward, BOOL*)
  OVRIM_WV2_STUB(GoBack)
  OVRIM_WV2_STUB(GoForward)
  OVRIM_WV2_STUB(GetDevToolsProtocolEventReceiver, LPCWSTR, void**)
  OVRIM_WV2_STUB(Stop)
  OVRIM_WV2_STUB_EVENT(NewWindowRequested)
  OVRIM_WV2_STUB_EVENT(DocumentTitleChanged)
  OVRIM_WV2_STUB(get_DocumentTitle, LPWSTR*)
  OVRIM_WV2_STUB(AddHostObjectToScript, LPCWSTR, VARIANT*)
  OVRIM_WV2_STUB(RemoveHostObjectFromScript, LPCWSTR)
  OVRIM_WV2_STUB(OpenDevToolsWindow)
  OVRIM_WV2_STUB_EVENT(ContainsFullScreenElementChanged)
  OVRIM_WV2_STUB(get_ContainsFullScreenElement, BOOL*)
  OVRIM_WV2_STUB(add_WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler*,
                 EventToken*)
  OVRIM_WV2_STUB(remove_WebResourceRequested, EventToken)
  OVRIM_WV2_STUB(AddWebResourceRequestedFilter, LPCWSTR, int)
  OVRIM_WV2_STUB(RemoveWebResourceRequestedFilter, LPCWSTR, int)
  OVRIM_WV2_STUB_EVENT(WindowCloseRequested)
};

// answer_request only passes a response on and does not read it, so these stubs suffice there. The
// status, headers and body are visible to a test in the arguments of CreateWebResourceResponse.
struct WebResourceResponseStub : ComObject<ICoreWebView2WebResourceResponse> {
  WebResourceResponseStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_Content, IStream**)
  OVRIM_WV2_STUB(put_Content, IStream*)
  OVRIM_WV2_STUB(get_Headers, void**)
  OVRIM_WV2_STUB(get_StatusCode, int*)
  OVRIM_WV2_STUB(put_StatusCode, int)
  OVRIM_WV2_STUB(get_ReasonPhrase, LPWSTR*)
  OVRIM_WV2_STUB(put_ReasonPhrase, LPCWSTR)
};

// With get_Uri refusing, the address ends up empty, matches no page and the request is left alone.
// With only get_Uri overridden, the empty method leads to a 405, so a test of a served page needs
// get_Method too.
struct WebResourceRequestStub : ComObject<ICoreWebView2WebResourceRequest> {
  WebResourceRequestStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_Uri, LPWSTR*)
  OVRIM_WV2_STUB(put_Uri, LPCWSTR)
  OVRIM_WV2_STUB(get_Method, LPWSTR*)
  OVRIM_WV2_STUB(put_Method, LPCWSTR)
  OVRIM_WV2_STUB(get_Content, IStream**)
  OVRIM_WV2_STUB(put_Content, IStream*)
  OVRIM_WV2_STUB(get_Headers, void**)
};

// answer_request stops at once when get_Request refuses. An override of put_Response is where a
// test can catch the finished answer.
struct WebResourceRequestedEventArgsStub : ComObject<ICoreWebView2WebResourceRequestedEventArgs> {
  WebResourceRequestedEventArgsStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_Request, ICoreWebView2WebResourceRequest**)
  OVRIM_WV2_STUB(get_Response, ICoreWebView2WebResourceResponse**)
  OVRIM_WV2_STUB(put_Response, ICoreWebView2WebResourceResponse*)
  OVRIM_WV2_STUB(GetDeferral, void**)
  OVRIM_WV2_STUB(get_ResourceContext, int*)
};

// receive_message needs both get_Source and get_WebMessageAsJson and drops the message when either
// refuses. It does not use the string variant.
struct WebMessageReceivedEventArgsStub : ComObject<ICoreWebView2WebMessageReceivedEventArgs> {
  WebMessageReceivedEventArgsStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_Source, LPWSTR*)
  OVRIM_WV2_STUB(get_WebMessageAsJson, LPWSTR*)
  OVRIM_WV2_STUB(TryGetWebMessageAsString, LPWSTR*)
};

// With both getters refusing, the host's handler reports the success and the status as unknown
// (nullopt), yet still raises the page-loaded event for a live window.
struct NavigationCompletedEventArgsStub : ComObject<ICoreWebView2NavigationCompletedEventArgs> {
  NavigationCompletedEventArgsStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_IsSuccess, BOOL*)
  OVRIM_WV2_STUB(get_WebErrorStatus, int*)
  OVRIM_WV2_STUB(get_NavigationId, UINT64*)
};

// A refused kind reaches the process_failed callback as nullopt, not as 0.
struct ProcessFailedEventArgsStub : ComObject<ICoreWebView2ProcessFailedEventArgs> {
  ProcessFailedEventArgsStub() : ComObject(IID_IUnknown) {}
  OVRIM_WV2_STUB(get_ProcessFailedKind, int*)
};

}  // namespace ovrim::shell::windows_host::stubs

#undef OVRIM_WV2_STUB_EVENT
#undef OVRIM_WV2_STUB
