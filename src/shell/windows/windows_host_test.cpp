// What runs of the Windows host without a browser runtime: windows with their geometry, the event
// loop, the tray, the page bridge's messages, and the environment's clean failure.

#include "shell/windows/windows_host.hpp"
#include "shell/windows/host_test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "shell/windows/page_bridge.hpp"
#include "shell/windows/webview2_runtime.hpp"

namespace ovrim::shell::windows_host {
namespace {

// Bytes go in as listed, so a field wider than one byte must be passed low byte first.
void append(std::vector<std::uint8_t>& file, std::initializer_list<std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) file.push_back(b);
}

// Wine without a display has no window driver: what needs a window is skipped there.

std::unique_ptr<WindowsHost> start_host(HostHandlers handlers = {},
                                        WindowsHostOptions options = {}) {
  // A failed start is reported with its code and detail but gives null rather than ending the
  // test, so each caller asserts the pointer before using it.
  auto host = WindowsHost::start_without_browser(std::move(options), std::move(handlers));
  EXPECT_TRUE(host.ok()) << (host ? "" : host.code() + " " + host.error().detail);
  return host ? std::move(*host) : nullptr;
}

// An icon file with one 16x16 32-bit image.
std::vector<std::uint8_t> icon_file() {
  std::vector<std::uint8_t> file = {0, 0, 1, 0, 1, 0};
  const std::uint32_t pixels = 16 * 16 * 4;
  const std::uint32_t mask = 16 * 4;  // 1-bit rows padded to 4 bytes
  // 40 header bytes, 1024 pixel bytes and 64 mask bytes: 1128 in all. The directory entry below
  // must state this length exactly.
  const std::uint32_t image_size = 40 + pixels + mask;
  // Icon files are little-endian; shifting writes the low byte first whatever the byte order of
  // the machine, so 40 becomes 28 00 00 00 in hex.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](std::uint16_t v) {
    file.push_back(static_cast<std::uint8_t>(v));
    file.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  append(file, {16, 16, 0, 0});
  put16(1);
  put16(32);
  put32(image_size);
  // The image starts right after the 6-byte file header and its single 16-byte directory entry, at
  // offset 22.
  put32(6 + 16);
  put32(40);
  put32(16);
  put32(32);  // the colour and mask halves
  put16(1);
  put16(32);
  // Six zero fields fill the bitmap header up to its declared 40 bytes: 16 are written above and
  // 24 here.
  for (int i = 0; i < 6; ++i) put32(0);
  // 256 opaque pixels; low byte first, each is stored as c0 80 20 ff, that is blue, green, red,
  // alpha.
  for (std::uint32_t i = 0; i < pixels / 4; ++i) put32(0xff2080c0);
  file.resize(file.size() + mask, 0);
  return file;
}

// Holds only on a machine without the runtime. An installed one fails the first assertion instead
// of skipping the test, since the checks after it would then mean nothing.
TEST(WindowsBrowserRuntime, NoRuntimeFailsCleanlyBeforeAnyWindow) {
  ASSERT_FALSE(find_installed_runtime().has_value()) << "this machine has a WebView2 runtime";
  const auto env = create_browser_environment(std::filesystem::temp_directory_path());
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.code(), "unavailable");
  EXPECT_EQ(env.error().detail, kNoRuntime);
  auto host = WindowsHost::start({}, {});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.code(), "unavailable");
  EXPECT_EQ(host.error().detail, kNoRuntime);
}

TEST(WindowsBrowserRuntime, OnlyARealVersionCountsAsInstalled) {
  const std::pair<std::wstring_view, bool> cases[] = {
      {L"", false}, {L"0.0.0.0", false}, {L"120.0.2210.91", true}, {L"1.0.0.0", true}};
  for (const auto& [pv, installed] : cases) {
    EXPECT_EQ(is_installed_version(pv), installed);
  }
}

TEST(WindowsPageBridge, MessagesHaveExactlyTheirShape) {
  // The arguments come back as JSON text, not as a parsed value, so the nested object must survive
  // unchanged.
  const auto ok = parse_page_message(R"({"id":7,"cmd":"host_request","args":{"a":[1,"x"]}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, 7U);
  EXPECT_EQ(ok->command, "host_request");
  EXPECT_EQ(ok->args_json, R"({"a":[1,"x"]})");
  // A message may leave out its arguments; the parser then supplies an empty object, so a command
  // can parse them without a special case.
  const auto bare = parse_page_message(R"({"id":0,"cmd":"quit"})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->args_json, "{}");
  // In turn: a negative id, an id given as text, a command that is not text, no command, an
  // unknown extra key, an array instead of an object, and text that is not JSON. The extra key
  // matters because a page must not be able to name its own window label.
  for (const char* bad :
       {R"({"id":-1,"cmd":"x"})", R"({"id":"1","cmd":"x"})", R"({"id":1,"cmd":3})", R"({"id":1})",
        R"({"id":1,"cmd":"x","label":"main"})", R"([1,"x"])", "not json"}) {
    EXPECT_FALSE(parse_page_message(bad).has_value()) << bad;
  }
  // The value is placed in the reply as raw JSON. Quoting it as a string would hand the page text
  // instead of an object.
  EXPECT_EQ(reply_message(3, std::string(R"({"phase":"idle"})")),
            R"({"type":"reply","id":3,"ok":true,"value":{"phase":"idle"}})");
  EXPECT_EQ(reply_message(4, common::make_error("forbidden")),
            R"({"type":"reply","id":4,"ok":false,"error":"forbidden"})");
  EXPECT_EQ(event_message("vpn-state", R"({"x":1})"),
            R"({"type":"event","event":"vpn-state","payload":{"x":1}})");
}

TEST(WindowsPageBridge, ScriptSetsTheFrameKindFirstAndQuotesTheLabel) {
  const auto script = webview_bridge_script("gutter", "we\"lcome");
  // A search from position 0 that must also match at 0 is a prefix test: the frame kind has to be
  // set before any other statement of the script runs.
  EXPECT_EQ(script.rfind("window.__OVRIM_FRAME__=\"gutter\";\n", 0), 0U);
  // The quote inside the label must reach the script with a backslash before it, or it would end
  // the string literal early.
  EXPECT_NE(script.find("label: () => \"we\\\"lcome\""), std::string::npos);
  EXPECT_EQ(script.find("LABEL"), std::string::npos);
}

TEST(WindowsTrayIcon, PicksTheSmallestImageAtLeastTheSizeElseTheLargest) {
  // Three images of 16, 32 and 48 pixels, each 8 bytes long, one after the other.
  std::vector<std::uint8_t> file = {0, 0, 1, 0, 3, 0};
  const std::uint8_t sizes[] = {16, 32, 48};
  for (int i = 0; i < 3; ++i) {
    // The images follow the 6-byte header and three 16-byte entries, so they start at 54, 62 and
    // 70. All three fit in the single low byte written below.
    const std::uint8_t offset = static_cast<std::uint8_t>(6 + 48 + 8 * i);
    append(file, {sizes[i], sizes[i], 0, 0, 1, 0, 32, 0, 8, 0, 0, 0, offset, 0, 0, 0});
  }
  file.resize(file.size() + 24, 0);
  // Wanted size, then chosen size: 20 takes 32 because 16 is too small, and 64 takes 48 because
  // nothing is large enough.
  const std::pair<int, int> cases[] = {{16, 16}, {20, 32}, {32, 32}, {40, 48}, {64, 48}};
  for (const auto& [want, got] : cases) {
    const auto image = pick_icon_image(file, want);
    ASSERT_TRUE(image.has_value()) << want;
    EXPECT_EQ(image->width, got) << want;
    // Dividing by 16 and subtracting one turns 16, 32 and 48 into the indexes 0, 1 and 2, so the
    // offset proves which entry was picked, not just its width.
    EXPECT_EQ(image->offset, 6U + 48U + 8U * static_cast<std::size_t>((got / 16) - 1)) << want;
  }
  // One byte less leaves the last image running past the end. The file is refused as a whole, even
  // though the 16-pixel image asked for is still complete.
  auto cut = file;
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(pick_icon_image(cut, 16).has_value());
  EXPECT_FALSE(pick_icon_image({0, 0, 2, 0, 1, 0}, 16).has_value());
}

TEST(WindowsHostWindows, AWindowHasTheConfiguredGeometryAndFollowsOperations) {
  REQUIRE_WINDOWS();
  // Declared before the host, and so destroyed after it: the handler holds a reference and may
  // still be called while the host closes its windows.
  std::vector<std::pair<std::string, WindowEventKind>> events;
  HostHandlers handlers;
  handlers.window_event = [&](const WindowEvent& e) { events.emplace_back(e.label, e.kind); };
  auto host = start_host(std::move(handlers));
  ASSERT_TRUE(host);
  WindowConfig config;
  config.label = "settings";
  config.title = "Ovrim VPN";
  config.size = {400, 300};
  config.decorations = false;
  ASSERT_TRUE(host->create_window(config).ok());
  // A label names one window at a time; a second window under a label in use is refused.
  EXPECT_EQ(host->create_window(config).code(), "conflict");
  auto snap = host->window("settings");
  ASSERT_TRUE(snap.has_value());
  const double scale = snap->scale;
  // The configured size is logical and excludes the frame, while the snapshot is in physical
  // pixels: at a scale of 1.5, 400 by 300 becomes 600 by 450.
  EXPECT_EQ(snap->inner_size, (PhysicalSize{static_cast<std::uint32_t>(std::lround(400 * scale)),
                                            static_cast<std::uint32_t>(std::lround(300 * scale))}));
  EXPECT_EQ(snap->title, "Ovrim VPN");
  EXPECT_EQ(snap->url, std::string(kPageOrigin) + "/index.html");
  EXPECT_FALSE(snap->visible);
  EXPECT_FALSE(snap->decorations);
  const auto handle = host->native_window_handle("settings");
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(IsWindow(reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*handle))));

  ASSERT_TRUE(host->show("settings").ok());
  // The position is physical and comes back as given, but the size on the next line is logical: at
  // a scale of 1.25, 200 by 100 reads back as 250 by 125. The calls run inline on this thread, so
  // no loop is needed.
  ASSERT_TRUE(host->set_outer_position("settings", {40, 60}).ok());
  ASSERT_TRUE(host->set_size("settings", {200, 100}).ok());
  ASSERT_TRUE(host->set_title("settings", "Настройки").ok());
  snap = host->window("settings");
  ASSERT_TRUE(snap.has_value());
  EXPECT_TRUE(snap->visible);
  EXPECT_EQ(snap->outer_position, (PhysicalPosition{40, 60}));
  EXPECT_EQ(snap->inner_size, (PhysicalSize{static_cast<std::uint32_t>(std::lround(200 * scale)),
                                            static_cast<std::uint32_t>(std::lround(100 * scale))}));
  EXPECT_EQ(snap->title, "Настройки");
  ASSERT_TRUE(snap->monitor.has_value());
  ASSERT_TRUE(host->hide("settings").ok());
  EXPECT_FALSE(host->window("settings")->visible);

  EXPECT_EQ(host->show("nope").code(), "not_found");
  EXPECT_EQ(host->window_labels(), std::vector<std::string>{"settings"});
  // The label and handle are gone as soon as the call returns, without waiting for the event loop.
  ASSERT_TRUE(host->destroy_window("settings").ok());
  EXPECT_FALSE(host->window("settings").has_value());
  EXPECT_FALSE(host->native_window_handle("settings").has_value());
  EXPECT_TRUE(host->window_labels().empty());
  // Showing, moving and resizing may report events of their own, so only the last one is pinned.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), std::make_pair(std::string("settings"), WindowEventKind::kDestroyed));
}

TEST(WindowsHostWindows, ACloseRequestMayBeRefusedElseTheWindowGoes) {
  REQUIRE_WINDOWS();
  bool keep = true;
  std::vector<WindowEventKind> events;
  HostHandlers handlers;
  handlers.window_event = [&](const WindowEvent& e) {
    events.push_back(e.kind);
    // The flag is written for close requests only; the destroyed event that follows has nothing
    // left to prevent.
    if (e.kind == WindowEventKind::kCloseRequested) *e.prevent_close = keep;
  };
  auto host = start_host(std::move(handlers));
  ASSERT_TRUE(host);
  WindowConfig config;
  config.label = "welcome";
  ASSERT_TRUE(host->create_window(config).ok());
  // Read while the window exists, because the host gives no handle for a label once its window is
  // gone.
  const auto hwnd =
      reinterpret_cast<HWND>(static_cast<std::uintptr_t>(*host->native_window_handle("welcome")));
  // Sending to a window of the same thread calls its procedure directly, so the handler has
  // already decided when this returns.
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_TRUE(host->window("welcome").has_value());
  keep = false;
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_FALSE(host->window("welcome").has_value());
  EXPECT_FALSE(IsWindow(hwnd));
  // The refused request leaves no destroyed event; only the second one is followed by it.
  EXPECT_EQ(events, (std::vector<WindowEventKind>{WindowEventKind::kCloseRequested,
                                                  WindowEventKind::kCloseRequested,
                                                  WindowEventKind::kDestroyed}));
}

TEST(WindowsHostWindows, MonitorsCoverThePrimaryAtTheOrigin) {
  REQUIRE_WINDOWS();
  auto host = start_host();
  ASSERT_TRUE(host);
  const auto monitors = host->monitors();
  ASSERT_FALSE(monitors.empty());
  // Windows puts the primary monitor's top left corner at the origin, so this also requires the
  // primary to be first in the list.
  EXPECT_EQ(host->monitor_at({0, 0}), std::optional<std::size_t>(0));
  EXPECT_GT(monitors[0].scale, 0.0);
  const auto& r = monitors[0].rect;
  // A point far to the right of the first monitor lies on none, and the answer is no value rather
  // than the nearest monitor.
  EXPECT_FALSE(
      host->monitor_at({r.position.x + static_cast<std::int32_t>(r.size.width) + 100000, 0})
          .has_value());
}

TEST(WindowsHostLoop, OtherThreadsRunOnTheLoopAndExitMayBeHeldBack) {
  REQUIRE_WINDOWS();
  std::vector<std::optional<int>> asked;
  HostHandlers handlers;
  // Code 5 is held back, so the loop must keep running and ask again for code 7, which becomes the
  // result of the run.
  handlers.exit_requested = [&](std::optional<int> code, bool* prevent) {
    asked.push_back(code);
    *prevent = asked.size() == 1;  // the first request is held back
  };
  auto host = start_host(std::move(handlers));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->on_main_thread());
  std::atomic<bool> ran_on_loop{false};
  std::thread other([&] {
    EXPECT_FALSE(host->on_main_thread());
    EXPECT_TRUE(host->run_on_main_thread([&] { ran_on_loop = host->on_main_thread(); }));
    host->exit(5);
    host->exit(7);
  });
  // The loop must run before the join: the other thread is waiting for its task to be carried out
  // here, and joining first would block both.
  const int code = host->run();
  other.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ran_on_loop);
  EXPECT_EQ(asked, (std::vector<std::optional<int>>{5, 7}));
  // With the loop finished there is nobody to run the task; the call has to return false instead
  // of waiting forever.
  std::thread after([&] { EXPECT_FALSE(host->run_on_main_thread([] {})); });
  after.join();
}

TEST(WindowsHostLoop, ALaterLaunchReachesItsHandlerOnTheLoop) {
  REQUIRE_WINDOWS();
  std::vector<std::string> heard;
  bool on_loop = false;
  // The handler is built before the host exists, so it reaches the host through this pointer,
  // which must be set before any launch is delivered.
  WindowsHost* self = nullptr;
  HostHandlers handlers;
  handlers.second_launch = [&](const SecondLaunch& launch) {
    heard = launch.args;
    on_loop = self->on_main_thread();
    self->exit(0);
  };
  auto host = start_host(std::move(handlers));
  ASSERT_TRUE(host);
  self = host.get();
  std::thread listener([&] {
    host->deliver_second_launch({{"quillet.exe", "--background"}, "C:\\"});
  });
  // Joining before the loop runs works only because delivery queues the launch and returns; if it
  // waited for the handler, this would hang.
  listener.join();
  EXPECT_EQ(host->run(), 0);
  EXPECT_EQ(heard, (std::vector<std::string>{"quillet.exe", "--background"}));
  EXPECT_TRUE(on_loop);
}

TEST(WindowsHostLoop, TheRestartCodeIsNotAsked) {
  REQUIRE_WINDOWS();
  bool asked = false;
  HostHandlers handlers;
  // The handler would refuse every exit, so if the restart code were put to it, the run below
  // would not end.
  handlers.exit_requested = [&](std::optional<int>, bool* prevent) {
    asked = true;
    *prevent = true;
  };
  auto host = start_host(std::move(handlers));
  ASSERT_TRUE(host);
  host->exit(kRestartExitCode);
  EXPECT_EQ(host->run(), kRestartExitCode);
  EXPECT_FALSE(asked);
}

// Where the system runs no notification area of its own (Wine without a display), a window of
// the shell's tray class in this process takes the icon requests as the system's would: each
// arrives as WM_COPYDATA from the icon's owner window, its kind in dwData.
struct StandInTray {
  // The window procedure is a plain static function with no object to reach, so what it records is
  // static too; the constructor clears it for each test.
  static inline std::vector<ULONG_PTR> requests;
  static inline HWND owner = nullptr;
  HWND hwnd = nullptr;

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_COPYDATA) {
      // The data behind the message is valid only while it is being handled, so the kind is copied
      // out and no pointer is kept.
      requests.push_back(reinterpret_cast<const COPYDATASTRUCT*>(lparam)->dwData);
      owner = reinterpret_cast<HWND>(wparam);
      return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  StandInTray() {
    requests.clear();
    owner = nullptr;
    // The null window left here tells the test that its requests went to the real tray and cannot
    // be inspected.
    if (FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr) return;  // the system's own
    WNDCLASSW cls{};
    cls.lpfnWndProc = proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&cls);
    hwnd = CreateWindowExW(0, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           cls.hInstance, nullptr);
  }
  ~StandInTray() {
    if (hwnd) DestroyWindow(hwnd);
  }
};

TEST(WindowsHostTray, TheIconRegistersWithItsTipMenuAndIcons) {
  REQUIRE_WINDOWS();
  // Must exist before the icon is added and outlive the host, whose last request removes the icon.
  StandInTray stand_in;
  std::vector<TrayClick> clicks;
  HostHandlers handlers;
  handlers.tray_event = [&](const TrayClick& click) { clicks.push_back(click); };
  WindowsHostOptions options;
  options.tray_icon = [](std::string_view key) -> std::optional<std::vector<std::uint8_t>> {
    if (key == "connected" || key == "idle") return icon_file();
    return std::nullopt;
  };
  auto host = start_host(std::move(handlers), std::move(options));
  ASSERT_TRUE(host);
  // Before the tray is created there is nothing to change, and the call says so.
  EXPECT_EQ(host->set_tray_tooltip("x").code(), "not_found");
  TrayConfig config;
  config.tooltip = "Ovrim VPN";
  config.icon_key = "idle";
  config.menu = {{"show", "Show", true}, {"", "", true}, {"quit", "Quit", true}};
  const auto created = host->create_tray(config);
  ASSERT_TRUE(created.ok()) << created.code() << " " << created.error().detail;
  EXPECT_EQ(host->create_tray(config).code(), "conflict");
  EXPECT_TRUE(host->set_tray_tooltip("Ovrim VPN: connected").ok());
  EXPECT_TRUE(host->set_tray_icon("connected").ok());
  EXPECT_EQ(host->set_tray_icon("unknown").code(), "not_found");
  EXPECT_TRUE(host->set_menu_item_text("quit", "Выйти").ok());
  EXPECT_EQ(host->set_menu_item_text("", "x").code(), "not_found");
  if (stand_in.hwnd == nullptr) return;  // the system's tray took the requests
  // Creating the tray sends the first two requests, the tooltip and the known icon one change
  // each. The refused second creation, the unknown key and the menu text send none.
  EXPECT_EQ(StandInTray::requests,
            (std::vector<ULONG_PTR>{NIM_ADD, NIM_SETVERSION, NIM_MODIFY, NIM_MODIFY}));
  // A left and a right click as the system reports them with the icon's fourth protocol version:
  // the event in the low word, the pointer in the other argument.
  ASSERT_NE(StandInTray::owner, nullptr);
  SendMessageW(StandInTray::owner, WM_APP + 2, MAKEWPARAM(300, 400), MAKELPARAM(WM_LBUTTONUP, 1));
  SendMessageW(StandInTray::owner, WM_APP + 2, MAKEWPARAM(300, 400), MAKELPARAM(WM_RBUTTONUP, 1));
  ASSERT_EQ(clicks.size(), 2U);
  EXPECT_EQ(clicks[0].button, TrayButton::kLeft);
  EXPECT_EQ(clicks[1].button, TrayButton::kRight);
  host.reset();
  EXPECT_EQ(StandInTray::requests.back(), static_cast<ULONG_PTR>(NIM_DELETE));
}

TEST(WindowsHostDesktop, OnlyWebAddressesAreOpened) {
  REQUIRE_WINDOWS();
  auto host = start_host();
  ASSERT_TRUE(host);
  // A local file, a bare path and a script must each be refused before they reach the system,
  // which would otherwise launch or run them.
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\notepad.exe",
                          "javascript:alert(1)", ""}) {
    EXPECT_EQ(host->open_url(url).code(), "invalid_request") << url;
  }
}

}  // namespace
}  // namespace ovrim::shell::windows_host
