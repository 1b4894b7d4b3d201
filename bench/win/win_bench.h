// What the 32-bit measures under Wine share: loopback sockets, the bare thread-per-connection
// server they are measured beside, text for the table rows, and the driver installed in a
// temporary folder of the measure's own and loaded. Header only, so each measure still builds
// from its one source file.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "DeviceDriver.h"

namespace winbench {

constexpr DWORD kServerStack = 256 * 1024;  // the driver's handler stack
constexpr u_short kRequestPort = 2011;
constexpr u_short kBarePort = 2099;

using ShowFn = int(DD_CALL*)(int, const char*, const char*, const char*, int);

inline sockaddr_in Loopback(u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Reads exactly n bytes, each wait at most timeout_ms. True when all came.
inline bool RecvExact(SOCKET s, char* p, int n, int timeout_ms) {
  while (n > 0) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(0, &r, nullptr, nullptr, &t) != 1) return false;
    const int got = recv(s, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

// True once something accepts on the port; gives up after about 5 s.
inline bool WaitForPort(u_short port) {
  for (int i = 0; i < 100; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(port);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    closesocket(s);
    if (up) return true;
    Sleep(50);
  }
  return false;
}

inline std::string Fmt(const char* format, ...) {
  char b[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(b, sizeof b, format, args);
  va_end(args);
  return b;
}

// ---- the bare server: a thread per connection, as the driver's request server had ----------
struct BareServer {
  SOCKET listener;
  LPTHREAD_START_ROUTINE connection;  // given the accepted SOCKET; closes it
};

inline DWORD WINAPI BareAcceptLoop(void* p) {
  const BareServer server = *static_cast<BareServer*>(p);
  delete static_cast<BareServer*>(p);
  for (;;) {
    SOCKET s = accept(server.listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      Sleep(10);
      continue;
    }
    HANDLE t = CreateThread(nullptr, kServerStack, server.connection, reinterpret_cast<void*>(s),
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (t) {
      CloseHandle(t);
    } else {
      closesocket(s);
    }
  }
}

// Listens on 127.0.0.1:kBarePort and serves each connection with `connection` on a thread of
// its own, for the rest of the process. False when the port cannot be had.
inline bool StartBareServer(LPTHREAD_START_ROUTINE connection) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(kBarePort);
  // The same listen backlog as the driver's listeners.
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 256) != 0)
    return false;
  HANDLE t =
      CreateThread(nullptr, kServerStack, BareAcceptLoop, new BareServer{listener, connection},
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!t) return false;
  CloseHandle(t);
  return true;
}

// The exported function's exchange against the bare server: connect, send the request, read
// the 4-digit prefix and the 9-byte body, close. 0 when the whole reply came; -2 without a
// connection, -3 when the send failed, -4 without the prefix, -5 without the body.
inline int BareExchange(const char* request, int bytes) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(kBarePort);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -2;
  }
  int r = -3;
  if (send(s, request, bytes, 0) == bytes) {
    char reply[13];
    r = RecvExact(s, reply, 4, 6000) ? (RecvExact(s, reply + 4, 9, 6000) ? 0 : -5) : -4;
  }
  closesocket(s);
  return r;
}

// ---- the driver --------------------------------------------------------------------------
// A fresh folder under the temporary folder, named `stem` and the tick count; with its
// trailing separator.
inline std::string NewFolder(const char* stem) {
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string folder = std::string(temp) + stem + std::to_string(GetTickCount64()) + "\\";
  CreateDirectoryA(folder.c_str(), nullptr);
  return folder;
}

// Copies the DLL at `dll_path` into `folder` with `ini` as its configuration beside it, loads
// that copy (its request server starts) and returns ShowCallInfo. Null when any step fails,
// with a NOTE row, headed by `note`, that tells which.
inline ShowFn InstallDriver(const std::string& folder, const char* dll_path, const std::string& ini,
                            const char* note) {
  const std::string dll = folder + "DeviceDriver.dll";
  if (!CopyFileA(dll_path, dll.c_str(), FALSE)) {
    std::printf("NOTE|%s: cannot copy %s\n", note, dll_path);
    return nullptr;
  }
  FILE* f = std::fopen((folder + "DeviceDriverConf.ini").c_str(), "wb");
  if (!f) {
    std::printf("NOTE|%s: cannot write the configuration in %s\n", note, folder.c_str());
    return nullptr;
  }
  std::fwrite(ini.data(), 1, ini.size(), f);
  std::fclose(f);
  HMODULE h = LoadLibraryA(dll.c_str());
  if (!h) {
    std::printf("NOTE|%s: cannot load the DLL\n", note);
    return nullptr;
  }
  const auto show =
      reinterpret_cast<ShowFn>(reinterpret_cast<void*>(GetProcAddress(h, "ShowCallInfo")));
  if (!show) std::printf("NOTE|%s: the DLL has no ShowCallInfo\n", note);
  return show;
}

}  // namespace winbench
