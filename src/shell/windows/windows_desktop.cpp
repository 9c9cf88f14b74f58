// The host's tray icon with its menu, the system's file dialogs, links and toasts.
#include <windows.h>
// windows.h first
#include <shellapi.h>
#include <shobjidl.h>

#include <cstring>
#include <thread>

#include "platform/command_line.hpp"
#include "shell/windows/host_state.hpp"

namespace ovrim::shell::windows_host {

namespace {

// The toast: the texts come from the environment and go in as text nodes, never as markup.
constexpr std::string_view kToastScript =
    "$ErrorActionPreference='Stop';"
    "[void][Windows.UI.Notifications.ToastNotificationManager,Windows.UI.Notifications,"
    "ContentType=WindowsRuntime];"
    "[void][Windows.Data.Xml.Dom.XmlDocument,Windows.Data.Xml.Dom.XmlDocument,"
    "ContentType=WindowsRuntime];"
    "$x=New-Object Windows.Data.Xml.Dom.XmlDocument;"
    "$x.LoadXml('<toast><visual><binding template=''ToastGeneric''><text/><text/></binding>"
    "</visual></toast>');"
    "$t=$x.GetElementsByTagName('text');"
    "[void]$t.Item(0).AppendChild($x.CreateTextNode($env:OVRIM_TOAST_TITLE));"
    "[void]$t.Item(1).AppendChild($x.CreateTextNode($env:OVRIM_TOAST_BODY));"
    "$n=New-Object Windows.UI.Notifications.ToastNotification $x;"
    "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier("
    "$env:OVRIM_TOAST_APP_ID).Show($n)";
constexpr std::string_view kAppId = "com.ovrimvpn.desktop";

// The window and the id together identify the icon to the shell, so every call about it starts
// from this structure. uFlags is zero here; callers set the flags for the fields they fill, and
// the shell ignores the rest.
NOTIFYICONDATAW icon_data(const WindowsHost::State& s) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = s.host_window;
  data.uID = kTrayIconId;
  return data;
}

// Text that is too long is cut to leave room for the terminator: szTip holds 128 characters, so a
// tooltip of 200 keeps its first 127.
void copy_tip(NOTIFYICONDATAW& data, std::string_view tooltip) {
  const std::wstring tip = wide(tooltip);
  const std::size_t n = std::min(tip.size(), std::size(data.szTip) - 1);
  std::memcpy(data.szTip, tip.data(), n * sizeof(wchar_t));
  data.szTip[n] = L'\0';
}

// Empty when the shell cannot tell where the icon is. The shell gives edges, which are turned into
// a position and a size: left 100 and right 124 make a width of 24.
std::optional<PhysicalRect> icon_rect(const WindowsHost::State& s) {
  NOTIFYICONIDENTIFIER id{};
  id.cbSize = sizeof id;
  id.hWnd = s.host_window;
  id.uID = kTrayIconId;
  RECT r{};
  if (FAILED(Shell_NotifyIconGetRect(&id, &r))) return std::nullopt;
  return PhysicalRect{
      {r.left, r.top},
      {static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)}};
}

void show_menu(WindowsHost::State& s, int x, int y) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  // This is a copy because TrackPopupMenu runs its own message loop, in which other work of the
  // host can change the items. The index that comes back must refer to the list the user saw.
  const auto items = s.tray.menu;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // Command ids start at 1 because TrackPopupMenu returns 0 when nothing was chosen.
      // Separators use up an index as well: with "open", a separator and "quit", the last one has
      // id 3 and is found again at items[2].
      AppendMenuW(menu, MF_STRING | (items[i].enabled ? 0U : MF_GRAYED), i + 1,
                  wide(items[i].text).c_str());
    }
  }
  // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
  SetForegroundWindow(s.host_window);
  // TPM_RETURNCMD makes the call return the chosen id, and TPM_NONOTIFY keeps the owner window
  // from getting menu messages, so the choice is handled right here.
  const auto chosen = static_cast<std::size_t>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, s.host_window, nullptr));
  // An empty message after the menu is the known remedy for tray menus that otherwise close at
  // once the next time they are opened.
  PostMessageW(s.host_window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  if (chosen >= 1 && chosen <= items.size() && s.handlers.menu_event) {
    s.handlers.menu_event(items[chosen - 1].id);
  }
}

// Makes an icon in the small size for the desktop's DPI, for example 16 pixels at 96 DPI and 24 at
// 144. The caller owns the handle and must destroy it. Null means that the file has no usable
// image or that Windows rejected it.
HICON icon_from_file(const std::vector<std::uint8_t>& file) {
  const int size = GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForWindow(GetDesktopWindow()));
  const auto image = pick_icon_image(file, size);
  if (!image) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(file.data() + image->offset),
                                  static_cast<DWORD>(image->length), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

// Runs the dialog of `clsid` for the owner window and answers with the chosen file.
template <class Dialog>
void run_file_dialog(WindowsHost::State& s, const CLSID& clsid, const std::string& owner,
                     const std::string& title, const std::string& default_name,
                     const std::string& filter_name, const std::vector<std::string>& extensions,
                     DWORD options, const std::function<void(std::optional<std::string>)>& done) {
  // Every way out of this function calls `done` exactly once: with the path on success, and with
  // nothing on an error or when the user cancels.
  ComRef<Dialog> dialog;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(Dialog),
                              reinterpret_cast<void**>(dialog.put())))) {
    done(std::nullopt);
    return;
  }
  DWORD current = 0;
  dialog->GetOptions(&current);
  // The dialog's default options are kept and added to. FOS_FORCEFILESYSTEM limits the choice to
  // items that have a file path, which is needed for SIGDN_FILESYSPATH below, and FOS_NOCHANGEDIR
  // leaves the working directory of the process alone.
  dialog->SetOptions(current | options | FOS_FORCEFILESYSTEM | FOS_NOCHANGEDIR);
  if (!title.empty()) dialog->SetTitle(wide(title).c_str());
  if (!default_name.empty()) dialog->SetFileName(wide(default_name).c_str());
  std::wstring patterns;
  for (const auto& ext : extensions) {
    if (!patterns.empty()) patterns += L";";
    // Extensions are expected without a dot: "json" and "txt" become "*.json;*.txt". They form one
    // filter entry, and the first is also the one added to a name typed without any.
    patterns += L"*." + wide(ext);
  }
  const std::wstring name = wide(filter_name);
  if (!patterns.empty()) {
    const COMDLG_FILTERSPEC spec{name.c_str(), patterns.c_str()};
    dialog->SetFileTypes(1, &spec);
    dialog->SetDefaultExtension(wide(extensions.front()).c_str());
  }
  // The owner is looked up by label when the dialog opens, not when it was requested. If that
  // window is gone by then, the dialog is shown without an owner.
  HostWindow* w = s.find(owner);
  if (FAILED(dialog->Show(w ? w->hwnd : nullptr))) {
    done(std::nullopt);  // dismissed, or the dialog could not be shown
    return;
  }
  ComRef<IShellItem> item;
  LPWSTR path = nullptr;
  if (FAILED(dialog->GetResult(item.put())) ||
      FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    done(std::nullopt);
    return;
  }
  // The path is copied first, because the shell's buffer must be freed here with CoTaskMemFree
  // before the callback takes over.
  std::string chosen = utf8(path);
  CoTaskMemFree(path);
  done(std::move(chosen));
}

// The environment of this process with the toast's three variables set.
std::wstring toast_environment(std::string_view title, std::string_view body) {
  const std::pair<std::wstring, std::wstring> vars[] = {
      {L"OVRIM_TOAST_APP_ID", wide(kAppId)},
      {L"OVRIM_TOAST_TITLE", wide(title)},
      {L"OVRIM_TOAST_BODY", wide(body)},
  };
  // An environment block is a run of NAME=value strings, each ended by a zero, with one more zero
  // after the last. The loop steps through the existing block in the same way, until it meets an
  // empty string.
  std::wstring block;
  if (LPWCH own = GetEnvironmentStringsW()) {
    for (const wchar_t* p = own; *p != L'\0'; p += std::wcslen(p) + 1) {
      const std::wstring_view entry(p);
      bool replaced = false;
      for (const auto& [name, value] : vars) {
        const std::wstring prefix = name + L"=";
        // Windows ignores case in variable names, so the comparison does too. The prefix includes
        // the "=", so that a longer name such as OVRIM_TOAST_TITLE2 is not taken for ours.
        // Matching entries are dropped, and the new values are added after the loop.
        replaced = replaced || (entry.size() >= prefix.size() &&
                                CompareStringOrdinal(entry.data(), static_cast<int>(prefix.size()),
                                                     prefix.data(), static_cast<int>(prefix.size()),
                                                     TRUE) == CSTR_EQUAL);
      }
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : vars) block.append(name + L"=" + value).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

// Chooses the narrowest image that is at least `size` wide or, if there is none, the widest. A
// file with a bad header, an empty or cut-off directory, or an entry that points outside the file
// gives no result.
std::optional<IconImage> pick_icon_image(const std::vector<std::uint8_t>& file, int size) {
  // Both readers assemble little-endian values and do not check bounds, so the file size has to be
  // tested before each use.
  const auto u16 = [&](std::size_t at) { return file[at] | (file[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::size_t>(file[at]) | (static_cast<std::size_t>(file[at + 1]) << 8) |
           (static_cast<std::size_t>(file[at + 2]) << 16) |
           (static_cast<std::size_t>(file[at + 3]) << 24);
  };
  // The size test comes first, so the two reads after it are skipped for a file shorter than the
  // 6-byte header.
  if (file.size() < 6 || u16(0) != 0 || u16(2) != 1) return std::nullopt;
  const std::size_t count = u16(4);
  // Each directory entry takes 16 bytes after the header: three images need at least 54 bytes.
  if (count == 0 || file.size() < 6 + 16 * count) return std::nullopt;
  std::optional<IconImage> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    IconImage image;
    // The width is stored in a single byte, which cannot hold 256, so the format writes 0 for it.
    // The height works the same way.
    image.width = file[at] == 0 ? 256 : file[at];
    image.height = file[at + 1] == 0 ? 256 : file[at + 1];
    image.length = u32(at + 8);
    image.offset = u32(at + 12);
    // The offset is checked first so that the subtraction cannot wrap around. Adding offset and
    // length instead could overflow where size_t has 32 bits. One bad entry rejects the whole
    // file.
    if (image.length == 0 || image.offset > file.size() ||
        image.length > file.size() - image.offset) {
      return std::nullopt;
    }
    // With widths 16, 32 and 48 and a size of 24, the 16 is taken first, the 32 replaces it
    // because it fits, and the 48 loses to the narrower 32. With a size of 64 nothing fits, so
    // each wider image wins and the 48 remains.
    const bool fits = image.width >= size;
    const bool better = !best || (fits && (best->width < size || image.width < best->width)) ||
                        (!fits && best->width < size && image.width > best->width);
    if (better) best = image;
  }
  return best;
}

bool add_tray_icon(WindowsHost::State& s) {
  auto data = icon_data(s);
  // From version 4 of the protocol on, the shell shows the standard tooltip only if NIF_SHOWTIP is
  // given as well.
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = s.tray_icon;
  copy_tip(data, s.tray.tooltip);
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  // The version can be set only for an icon that exists, so this follows NIM_ADD. It decides how
  // the callback's arguments are packed, and handle_tray_message reads them in the layout of
  // version 4.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

void remove_tray_icon(WindowsHost::State& s) {
  if (s.tray_exists) {
    auto data = icon_data(s);
    Shell_NotifyIconW(NIM_DELETE, &data);
    s.tray_exists = false;
  }
  // Only icons made from a file are destroyed. Those from LoadIconW are shared and must not be.
  // The handle is released even if the shell never accepted the icon, and a second call finds
  // nothing left to do.
  if (s.tray_icon && s.tray_icon_owned) DestroyIcon(s.tray_icon);
  s.tray_icon = nullptr;
}

void handle_tray_message(WindowsHost::State& s, WPARAM wparam, LPARAM lparam) {
  // With the fourth version of the icon's protocol the event is in the low word and the pointer's
  // position in the other argument.
  const UINT event = LOWORD(lparam);
  // The cast to short keeps the sign: on a monitor to the left of the main one, the word 0xFF9C
  // means -100 and not 65436.
  const int x = static_cast<short>(LOWORD(wparam));
  const int y = static_cast<short>(HIWORD(wparam));
  if (event == WM_CONTEXTMENU) {
    show_menu(s, x, y);
    return;
  }
  // Everything else the shell reports, such as pointer movement, is dropped. A right button
  // release is passed on as a click, while the menu itself opens on WM_CONTEXTMENU.
  if (event != WM_LBUTTONUP && event != WM_RBUTTONUP) return;
  TrayClick click;
  click.button = event == WM_LBUTTONUP ? TrayButton::kLeft : TrayButton::kRight;
  // If the shell does not know the icon's place, the click carries an empty rectangle at the
  // pointer, so the handler still has a position to work with.
  click.icon_rect = icon_rect(s).value_or(PhysicalRect{{x, y}, {0, 0}});
  if (s.handlers.tray_event) s.handlers.tray_event(click);
}

common::Status WindowsHost::create_tray(const TrayConfig& config) {
  State* s = state_.get();
  return on_loop(*s, [&]() -> common::Status {
    if (s->tray_exists) {
      return common::make_error("conflict", "tray exists");
    }
    s->tray = config;
    HICON icon = nullptr;
    if (!config.icon_key.empty() && s->options.tray_icon) {
      if (auto file = s->options.tray_icon(config.icon_key)) icon = icon_from_file(*file);
    }
    // Remembers whether the handle came from a file and must be destroyed later. The two
    // fallbacks, the program's own icon resource 1 and then the system's application icon, are
    // shared and do not count as owned.
    s->tray_icon_owned = icon != nullptr;
    s->tray_icon = icon ? icon : LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    if (s->tray_icon == nullptr) {
      s->tray_icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    }
    if (!add_tray_icon(*s)) {
      return common::make_error("unavailable", "the tray refused the icon");
    }
    // Set only after the shell has accepted the icon, because the other tray methods take this
    // flag as proof that there is an icon to change.
    s->tray_exists = true;
    return {};
  });
}

common::Status WindowsHost::set_tray_icon(std::string_view icon_key) {
  State* s = state_.get();
  return on_loop(*s, [&]() -> common::Status {
    if (!s->tray_exists) {
      return common::make_error("not_found", "no tray");
    }
    // Unlike create_tray, there is no fallback here: an unknown key is an error and the present
    // icon stays.
    const auto file = s->options.tray_icon ? s->options.tray_icon(icon_key) : std::nullopt;
    if (!file) {
      return common::make_error("not_found", std::string("no icon ").append(icon_key));
    }
    HICON icon = icon_from_file(*file);
    if (icon == nullptr) {
      return common::make_error("invalid_request", "the icon file cannot be read");
    }
    auto data = icon_data(*s);
    data.uFlags = NIF_ICON;
    data.hIcon = icon;
    // The shell gets the new icon before the old one is destroyed, so it is never left with a dead
    // handle. If it refuses, only the new icon is destroyed and the state is unchanged.
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      DestroyIcon(icon);
      return common::make_error("unavailable", "the tray refused the icon");
    }
    if (s->tray_icon && s->tray_icon_owned) DestroyIcon(s->tray_icon);
    s->tray_icon = icon;
    s->tray_icon_owned = true;
    s->tray.icon_key = std::string(icon_key);
    return {};
  });
}

common::Status WindowsHost::set_tray_tooltip(std::string_view tooltip) {
  State* s = state_.get();
  return on_loop(*s, [&]() -> common::Status {
    if (!s->tray_exists) {
      return common::make_error("not_found", "no tray");
    }
    auto data = icon_data(*s);
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    copy_tip(data, tooltip);
    // The full text is stored, although the shell may show a shortened one. add_tray_icon takes
    // the tooltip from here.
    s->tray.tooltip = std::string(tooltip);
    return Shell_NotifyIconW(NIM_MODIFY, &data)
               ? common::Status{}
               : common::Status(common::make_error("unavailable", "the tray refused the tip"));
  });
}

common::Status WindowsHost::set_menu_item_text(std::string_view item_id, std::string_view text) {
  State* s = state_.get();
  return on_loop(*s, [&]() -> common::Status {
    // The menu is built from these items each time it opens.
    for (auto& item : s->tray.menu) {
      // Separators have an empty id, so asking for an empty id finds nothing instead of giving a
      // separator a text.
      if (!item.id.empty() && item.id == item_id) {
        item.text = std::string(text);
        return {};
      }
    }
    return common::make_error("not_found", std::string("no menu item ").append(item_id));
  });
}

std::optional<PhysicalRect> WindowsHost::tray_rect() const {
  std::optional<PhysicalRect> out;
  // Runs on the host's loop and waits, so the local result can be captured by reference. It stays
  // empty when there is no tray or the shell cannot locate the icon.
  state_->run_and_wait([&] {
    if (state_->tray_exists) out = icon_rect(*state_);
  });
  return out;
}

void WindowsHost::save_file_dialog(const SaveDialogRequest& request,
                                   std::function<void(std::optional<std::string> path)> done) {
  // The call returns before the dialog opens, so the request and the callback are captured by
  // value. `done` normally runs on the host's loop; if the loop takes no more work, it is called
  // right here on the caller's thread.
  State* s = state_.get();
  // The dialog runs a message loop of its own, so the host's loop goes on while it is open.
  if (!s->post([s, request, done] {
        run_file_dialog<IFileSaveDialog>(*s, CLSID_FileSaveDialog, request.owner_label,
                                         request.title, request.default_name, request.filter_name,
                                         request.filter_extensions,
                                         FOS_OVERWRITEPROMPT | FOS_PATHMUSTEXIST, done);
      })) {
    done(std::nullopt);
  }
}

void WindowsHost::open_file_dialog(const OpenDialogRequest& request,
                                   std::function<void(std::optional<std::string> path)> done) {
  State* s = state_.get();
  if (!s->post([s, request, done] {
        run_file_dialog<IFileOpenDialog>(*s, CLSID_FileOpenDialog, request.owner_label,
                                         request.title, std::string(), request.filter_name,
                                         request.filter_extensions,
                                         FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST, done);
      })) {
    done(std::nullopt);
  }
}

common::Status WindowsHost::open_url(std::string_view url) {
  // Only web addresses go to the shell: any other text could name a program or a file to start.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) {
    return common::make_error("invalid_request", "not a web address");
  }
  const auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW returns a number in the shape of a handle: values above 32 mean success, the
  // others are error codes.
  if (code <= 32) return common::make_error("unavailable", "the browser could not be started");
  return {};
}

// How long a toast's PowerShell may run: showing a notification takes a few seconds at most.
constexpr DWORD kToastProcessLimitMs = 30000;

common::Status WindowsHost::show_toast(std::string_view title, std::string_view body) {
  wchar_t system_root[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system_root, MAX_PATH);
  // A result of MAX_PATH or more is the length that would have been needed, so the buffer holds no
  // usable path then. The full path to PowerShell is built from this folder, which avoids a search
  // along PATH.
  if (n == 0 || n >= MAX_PATH) return common::make_error("unavailable", "no system folder");
  const std::wstring program =
      std::wstring(system_root) + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  std::wstring command = L"\"" + program + L"\"";
  for (std::string_view arg : {std::string_view("-NoProfile"), std::string_view("-NonInteractive"),
                               std::string_view("-WindowStyle"), std::string_view("Hidden"),
                               std::string_view("-Command"), kToastScript}) {
    command += L" " + wide(platform::quote_command_argument(arg));
  }
  std::wstring environment = toast_environment(title, body);
  // The handle must itself be inheritable, or it could not be named in the handle list below.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null_device =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  // Only the null device is inherited, never another handle this process has open.
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = startup.StartupInfo.hStdOutput = startup.StartupInfo.hStdError =
      null_device;
  SIZE_T list_size = 0;
  // The first call is expected to fail; it only reports how many bytes the list needs. The storage
  // is made of 64-bit words for alignment and rounded up: 49 bytes take 7 words.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<std::uint64_t> list_storage((list_size + 7) / 8);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  // True only if all three steps worked. The list keeps a pointer to null_device and not its
  // value, so that variable must live until the process has been created.
  const bool inherit_null =
      null_device != INVALID_HANDLE_VALUE &&
      InitializeProcThreadAttributeList(list, 1, 0, &list_size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &null_device,
                                sizeof null_device, nullptr, nullptr);
  startup.lpAttributeList = inherit_null ? list : nullptr;
  // Without the list nothing is inherited, so the flag is cleared and the three standard handles
  // in the structure are ignored.
  if (!inherit_null) startup.StartupInfo.dwFlags = 0;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit_null,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     environment.data(), nullptr, &startup.StartupInfo, &process);
  // Read at once, because the cleanup calls that follow can overwrite the thread's last error.
  const DWORD error = GetLastError();
  if (inherit_null) DeleteProcThreadAttributeList(list);
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!started) {
    return common::make_error("unavailable", "powershell: error " + std::to_string(error));
  }
  CloseHandle(process.hThread);
  // Nobody waits for the toast; a thread of its own waits for the process to end, and ends a
  // PowerShell that hangs rather than keep it (and itself) for the rest of the session.
  std::thread([handle = process.hProcess] {
    if (WaitForSingleObject(handle, kToastProcessLimitMs) == WAIT_TIMEOUT) {
      TerminateProcess(handle, 1);
    }
    CloseHandle(handle);
  }).detach();
  // Success means that PowerShell was started. Whether the notification appeared is not reported
  // back.
  return {};
}

}  // namespace ovrim::shell::windows_host
