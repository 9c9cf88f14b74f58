/*
 * Loads wintun.dll at run time and fills one process-wide table of its functions, which callers
 * get by pointer. The first call does the work and keeps its outcome in statics; later calls
 * return the same table or the same error, so a failed load is not retried. After a success the
 * library stays loaded, which keeps the table's pointers valid.
 */
#include "platform/tun/windows/wintun_api.hpp"

#include <mutex>

namespace ovrim::platform::tun::wintun {

namespace {

// Fn is deduced from the table member, so the member's declared type must match the export's real
// signature; nothing checks it.
template <class Fn>
bool find(HMODULE module, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return out != nullptr;
}

}  // namespace

const Api* load(DWORD& error) {
  static std::once_flag once;
  static Api api;
  static DWORD load_error = ERROR_SUCCESS;
  std::call_once(once, [] {
    // The program's folder first, then the system folder; never the current folder or PATH.
    const HMODULE module = ::LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      load_error = ::GetLastError();
      return;
    }
    // Filled locally and copied once complete, so the shared table never holds pointers into a
    // library that was freed again.
    Api a;
    const bool all = find(module, "WintunCreateAdapter", a.create_adapter) &&
                     find(module, "WintunOpenAdapter", a.open_adapter) &&
                     find(module, "WintunCloseAdapter", a.close_adapter) &&
                     find(module, "WintunGetAdapterLUID", a.get_adapter_luid) &&
                     find(module, "WintunStartSession", a.start_session) &&
                     find(module, "WintunEndSession", a.end_session) &&
                     find(module, "WintunGetReadWaitEvent", a.get_read_wait_event) &&
                     find(module, "WintunReceivePacket", a.receive_packet) &&
                     find(module, "WintunReleaseReceivePacket", a.release_receive_packet) &&
                     find(module, "WintunAllocateSendPacket", a.allocate_send_packet) &&
                     find(module, "WintunSendPacket", a.send_packet);
    if (!all) {
      load_error = ERROR_PROC_NOT_FOUND;
      ::FreeLibrary(module);
      return;
    }
    api = a;
  });
  error = load_error;
  return load_error == ERROR_SUCCESS ? &api : nullptr;
}

}  // namespace ovrim::platform::tun::wintun
