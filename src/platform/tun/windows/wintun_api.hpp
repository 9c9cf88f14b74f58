#pragma once
// The functions of wintun.dll this program calls, declared from the library's public
// documentation and looked up at run time (the library ships beside the program; it is never
// linked). Every function reports failures through GetLastError.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

namespace ovrim::platform::tun::wintun {

using AdapterHandle = struct AdapterTag*;
using SessionHandle = struct SessionTag*;

using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                               const GUID* requested_guid);
using OpenAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packet_size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packet_size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

struct Api {
  CreateAdapterFn create_adapter = nullptr;
  OpenAdapterFn open_adapter = nullptr;
  CloseAdapterFn close_adapter = nullptr;
  GetAdapterLuidFn get_adapter_luid = nullptr;
  StartSessionFn start_session = nullptr;
  EndSessionFn end_session = nullptr;
  GetReadWaitEventFn get_read_wait_event = nullptr;
  ReceivePacketFn receive_packet = nullptr;
  ReleaseReceivePacketFn release_receive_packet = nullptr;
  AllocateSendPacketFn allocate_send_packet = nullptr;
  SendPacketFn send_packet = nullptr;
};

// Loads wintun.dll from the program's folder or the system folder (never from the current folder
// or the search path) once per process and
// looks up every function; nullptr with `error` set when the library or a function is missing.
const Api* load(DWORD& error);

}  // namespace ovrim::platform::tun::wintun
