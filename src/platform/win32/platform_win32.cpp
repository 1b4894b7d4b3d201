// Windows side of the platform contract: Winsock 2, Win32 threads, critical sections, events,
// the system clock, files, the module folder and the system's own private-profile reader.
#include "platform/platform.h"
#include "platform/os_error_keep.h"
#include "platform/thread_start.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace plat {

// ---------------------------------------------------------------------------------------------
// The last OS error, in a thread-local slot of the system's own: the compiler's thread_local
// would take its memory from the heap at a thread's first touch, and a failure must be told
// also when memory has run out. The slot holds the code itself. Taken while the library loads.
namespace {
const DWORD g_error_slot = TlsAlloc();

// Keeps GetLastError() (which WSAGetLastError() also reads) and returns `result`.
template <typename T>
T FailWithLastError(T result) {
  const DWORD error = GetLastError();
  KeepOsError(error != 0 ? static_cast<int>(error) : static_cast<int>(ERROR_GEN_FAILURE));
  return result;
}
}  // namespace

int KeepOsError(int code) {
  // A slot past the first 64 gets its thread's block of them from the process heap, under a
  // lock of the system's, at the thread's first set: the process end, which takes no lock,
  // keeps nothing.
  if (g_error_slot != TLS_OUT_OF_INDEXES && !ProcessEnding())
    TlsSetValue(g_error_slot, reinterpret_cast<void*>(static_cast<intptr_t>(code)));
  return code;
}

int LastOsError() {
  if (g_error_slot == TLS_OUT_OF_INDEXES) return 0;
  // TlsGetValue clears the thread's last error on success: keep it for whoever reads it next.
  const DWORD saved = GetLastError();
  const int code = static_cast<int>(reinterpret_cast<intptr_t>(TlsGetValue(g_error_slot)));
  SetLastError(saved);
  return code;
}

size_t OsErrorText(int code, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  const DWORD saved = GetLastError();
  // The ANSI code page, as the log's other texts; the system's own language.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(code), 0, out,
                           size > 0xFFFFu ? 0xFFFFu : static_cast<DWORD>(size), nullptr);
  SetLastError(saved);
  if (n == 0 || n >= size) {
    out[0] = '\0';
    return 0;
  }
  while (n > 0 &&
         (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.'))
    --n;
  out[n] = '\0';
  return n;
}

namespace {

SOCKET Raw(Socket s) { return static_cast<SOCKET>(s); }

// One select on `s` alone, for reading or for sending, within `limit` (nullptr: none): as
// select answers (a socket in its failed set counts), and `*ready` whether it can read or send
// (a failed connect is in the failed set only).
int SelectOne(Socket s, bool sending, timeval* limit, bool* ready) {
  fd_set can;
  fd_set failed;
  FD_ZERO(&can);
  FD_ZERO(&failed);
  FD_SET(Raw(s), &can);
  FD_SET(Raw(s), &failed);
  const int r = select(0, sending ? nullptr : &can, sending ? &can : nullptr, &failed, limit);
  *ready = r > 0 && FD_ISSET(Raw(s), &can);
  return r;
}

// Child processes of the host application must not inherit our sockets: a child that holds a
// listener, or a connection an exclusive listener accepted, keeps its port from every later
// process after the host has ended.
Socket NotInherited(SOCKET s) {
  if (s == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

// Made non-inheritable at creation (WSA_FLAG_NO_HANDLE_INHERIT, Windows 7 SP1 and later), so no
// CreateProcess of the host's in another thread can hand it on before it is cleared; overlapped,
// as socket() makes it. A system without the flag refuses it: the inheritance is then cleared
// right after. accept() has no such flag; its socket is cleared at once (TcpAccept).
Socket NewTcpSocket() {
  const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) return static_cast<Socket>(s);
  return NotInherited(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

bool ParseAddress(const char* address, in_addr* out) {
  if (address == nullptr || address[0] == '\0') {
    out->s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, address, out) == 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

int SocketStartup() {
  WSADATA data;
  const int error = WSAStartup(MAKEWORD(2, 2), &data);  // its own result, not the last error
  if (error == 0) return 0;
  KeepOsError(error);
  return -1;
}

void SocketCleanup() { WSACleanup(); }

Socket TcpListen(const char* address, uint16_t port, int backlog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseAddress(address, &sa.sin_addr)) {
    KeepOsError(WSAEINVAL);
    return kInvalidSocket;
  }
  Socket s = NewTcpSocket();
  if (s == kInvalidSocket) return FailWithLastError(kInvalidSocket);
  // Nobody else may bind the same port beside us, not even with SO_REUSEADDR.
  BOOL one = TRUE;
  setsockopt(Raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof(one));
  if (bind(Raw(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(Raw(s), backlog) != 0) {
    FailWithLastError(0);
    closesocket(Raw(s));
    return kInvalidSocket;
  }
  return s;
}

Socket TcpAccept(Socket listener, AcceptError* error) {
  SOCKET s = accept(Raw(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    if (error) *error = AcceptError::kNone;
    return NotInherited(s);
  }
  FailWithLastError(0);
  AcceptError kind = AcceptError::kFatal;
  switch (WSAGetLastError()) {
    // Out of sockets or buffers, or a connection reset before we took it: the listener is
    // fine, the caller waits a little and accepts again.
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEWOULDBLOCK:
      kind = AcceptError::kTransient;
      break;
    default:
      break;
  }
  if (error) *error = kind;
  return kInvalidSocket;
}

Socket TcpConnect(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (address == nullptr || inet_pton(AF_INET, address, &sa.sin_addr) != 1) return kInvalidSocket;
  Socket s = NewTcpSocket();
  if (s == kInvalidSocket) return kInvalidSocket;
  if (connect(Raw(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    closesocket(Raw(s));
    return kInvalidSocket;
  }
  return s;
}

Socket BoundTcpSocket(uint32_t address) {
  Socket s = NewTcpSocket();
  if (s == kInvalidSocket) return FailWithLastError(kInvalidSocket);
  if (address == 0) return s;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  sa.sin_addr.s_addr = address;
  if (bind(Raw(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    FailWithLastError(0);
    closesocket(Raw(s));
    return kInvalidSocket;
  }
  return s;
}

int ConnectWithin(Socket s, uint32_t address, uint16_t port, int timeout_ms) {
  // A refused connection is not tried again: Windows would otherwise send its request twice more
  // over about a second before it reports the refusal. Systems before Windows 10 1703 (and Wine)
  // do not know the request; there the bound below still holds.
  TCP_INITIAL_RTO_PARAMETERS rto{};
  rto.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  rto.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  WSAIoctl(Raw(s), SIO_TCP_INITIAL_RTO, &rto, sizeof rto, nullptr, 0, &returned, nullptr, nullptr);
  u_long on = 1;
  if (ioctlsocket(Raw(s), FIONBIO, &on) != 0) return FailWithLastError(-1);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  bool connected = connect(Raw(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  int failure = connected ? 0 : WSAGetLastError();
  if (!connected && failure == WSAEWOULDBLOCK) {
    const int wait = timeout_ms < 0 ? 0 : timeout_ms;
    timeval tv{};
    tv.tv_sec = wait / 1000;
    tv.tv_usec = (wait % 1000) * 1000;
    // Made: writable. Refused or failed: in the failed set (never writable).
    const int r = SelectOne(s, true, &tv, &connected);
    if (r == SOCKET_ERROR) {
      failure = WSAGetLastError();
    } else if (r == 0) {
      failure = WSAETIMEDOUT;
    } else if (!connected) {
      // Refused or failed: the socket's own error says which.
      int error = 0;
      int len = sizeof error;
      failure = getsockopt(Raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0
                    ? error
                    : WSAGetLastError();
    }
  }
  if (!connected) {
    KeepOsError(failure != 0 ? failure : static_cast<int>(ERROR_GEN_FAILURE));
    return -1;
  }
  u_long off = 0;
  return ioctlsocket(Raw(s), FIONBIO, &off) == 0 ? 0 : FailWithLastError(-1);
}

namespace {
bool UnderWine();  // below, with the files' run-time choice
bool TiedByThisThread(Socket s);  // below, with the waits on the thread's event

// Until `s` has room to send, as a blocking send waits.
void WaitWritable(Socket s) {
  bool writable = false;
  SelectOne(s, true, nullptr, &writable);
}
}  // namespace

int SendSome(Socket s, const void* data, size_t length) {
  int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = send(Raw(s), static_cast<const char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    // A socket this thread's event wait left non-blocking, its buffer full: wait for room as a
    // blocking send would. (A socket its owner made non-blocking fails as it always did.)
    if (error == WSAEWOULDBLOCK && TiedByThisThread(s)) {
      WaitWritable(s);
      attempt = 0;
      continue;
    }
    if (error != WSAEINTR) return FailWithLastError(-1);
  }
  return FailWithLastError(-1);
}

int SendAll(Socket s, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int n = SendSome(s, p, length);
    if (n == 0) KeepOsError(ERROR_GEN_FAILURE);
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int WaitReadableBySelect(Socket s, int timeout_ms) {
  timeval tv{};
  if (timeout_ms > 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  bool readable = false;
  const int r = SelectOne(s, false, timeout_ms < 0 ? nullptr : &tv, &readable);
  if (r == SOCKET_ERROR) return FailWithLastError(-1);
  // Data, end of stream or an error: the next Recv tells which.
  return r > 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Waits on the thread's own event. One event a thread, made at its first wait and closed at its
// end: a wait costs no handle of its own, and a stall costs no more handles than threads.
namespace {
// What a thread keeps for its waits: its event, the socket it last tied to it, and the socket
// and end of the last wait that said readable, for the receive that follows it.
struct ThreadWait {
  HANDLE event;
  SOCKET tied;
  SOCKET socket;
  ULONGLONG until;  // GetTickCount64() at the wait's end; kNoEnd without a limit
};
constexpr ULONGLONG kNoEnd = ~0ULL;
const DWORD g_wait_slot = TlsAlloc();
std::atomic<int> g_wait_events_open{0};

ThreadWait* ThisThreadsWait() {
  if (g_wait_slot == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD saved = GetLastError();
  auto* wait = static_cast<ThreadWait*>(TlsGetValue(g_wait_slot));
  SetLastError(saved);
  return wait;
}

// This thread's (made at its first wait; auto-reset: a wake takes the signal), nullptr when
// none can be made.
ThreadWait* ThisThreadsWaitMade() {
  ThreadWait* wait = ThisThreadsWait();
  if (wait != nullptr || g_wait_slot == TLS_OUT_OF_INDEXES || ProcessEnding()) return wait;
  // From the system's heap, not the library's: a thread's first wait must not take part in
  // what the library's own allocations do when memory runs out (its wait then is a select).
  wait = static_cast<ThreadWait*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadWait)));
  if (wait == nullptr) return nullptr;
  *wait =
      ThreadWait{CreateEventW(nullptr, FALSE, FALSE, nullptr), INVALID_SOCKET, INVALID_SOCKET, 0};
  if (wait->event == nullptr || !TlsSetValue(g_wait_slot, wait)) {
    if (wait->event != nullptr) CloseHandle(wait->event);
    HeapFree(GetProcessHeap(), 0, wait);
    return nullptr;
  }
  g_wait_events_open.fetch_add(1);
  return wait;
}

bool TiedByThisThread(Socket s) {
  const ThreadWait* wait = ThisThreadsWait();
  return wait != nullptr && wait->tied == Raw(s);
}

DWORD MillisecondsUntil(ULONGLONG until) {
  if (until == kNoEnd) return INFINITE;
  const ULONGLONG now = GetTickCount64();
  return now >= until ? 0 : static_cast<DWORD>(until - now);
}
}  // namespace

void ReleaseThreadWaitEvent() {
  ThreadWait* wait = ThisThreadsWait();
  if (wait == nullptr) return;
  TlsSetValue(g_wait_slot, nullptr);
  // A socket still tied to the event keeps the event object alive until the socket closes;
  // nobody waits on it any more.
  CloseHandle(wait->event);
  HeapFree(GetProcessHeap(), 0, wait);
  g_wait_events_open.fetch_sub(1);
}

int ThreadWaitEventsOpen() { return g_wait_events_open.load(); }

int WaitReadableByEvent(Socket s, int timeout_ms) {
  ThreadWait* wait = ThisThreadsWaitMade();
  if (wait == nullptr) return WaitReadableBySelect(s, timeout_ms);
  // Ties the socket to this thread's event, and records at once what is already there (data, a
  // waiting connection, a close), so that nothing which came before the wait is missed. The
  // socket stays tied (and non-blocking) until it is closed or waited on by another thread:
  // undoing it would cost two more calls a wait to Wine's server.
  if (WSAEventSelect(Raw(s), wait->event, FD_READ | FD_ACCEPT | FD_CLOSE) != 0)
    return FailWithLastError(-1);
  wait->tied = Raw(s);
  const ULONGLONG until =
      timeout_ms < 0 ? kNoEnd : GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
  switch (WaitForSingleObject(wait->event, MillisecondsUntil(until))) {
    case WAIT_OBJECT_0:
      // Most often this socket's data or end. The signal of another socket tied to this
      // thread's event, or one left from data already read, can wake it too: the receive that
      // follows then finds nothing and waits on for the rest of this wait's time (Recv).
      wait->socket = Raw(s);
      wait->until = until;
      return 1;
    case WAIT_TIMEOUT:
      return 0;
    default:
      return FailWithLastError(-1);
  }
}

// Windows runs the select. Under Wine the wait is on the thread's event (see platform.h).
int WaitReadable(Socket s, int timeout_ms) {
  return UnderWine() ? WaitReadableByEvent(s, timeout_ms) : WaitReadableBySelect(s, timeout_ms);
}

int Recv(Socket s, void* buffer, size_t size) {
  int chunk = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = recv(Raw(s), static_cast<char*>(buffer), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    const int error = WSAGetLastError();
    ThreadWait* wait = error == WSAEWOULDBLOCK ? ThisThreadsWait() : nullptr;
    if (wait != nullptr && wait->tied == Raw(s)) {
      // A socket this thread's event wait left non-blocking. After that wait's wake, which was
      // not its own: wait on within that wait's time, and say nothing yet once it is over.
      // Otherwise: wait as a blocking receive would. (A socket its owner made non-blocking
      // fails as it always did.)
      if (wait->socket == Raw(s)) {
        const DWORD left = MillisecondsUntil(wait->until);
        if (left == 0 || WaitForSingleObject(wait->event, left) != WAIT_OBJECT_0)
          return kNothingYet;
      } else if (WaitReadableBySelect(s, -1) < 0) {
        return -1;
      }
      attempt = 0;
      continue;
    }
    if (error != WSAEINTR) return FailWithLastError(-1);
  }
  return FailWithLastError(-1);
}

int RecvReady(Socket, void*, size_t) { return kNothingYet; }

void ShutdownSend(Socket s) {
  if (s != kInvalidSocket) shutdown(Raw(s), SD_SEND);
}

void CloseSocket(Socket s) {
  if (s == kInvalidSocket) return;
  closesocket(Raw(s));
  // What the closed socket signalled after its last wait (most often the peer's close, which
  // comes after its reply) must not wake this thread's next wait, on its next socket, for
  // nothing: that would cost a receive and a second wait.
  ThreadWait* wait = ThisThreadsWait();
  if (wait == nullptr) return;
  const DWORD saved = GetLastError();
  ResetEvent(wait->event);
  if (wait->socket == Raw(s)) wait->socket = INVALID_SOCKET;
  if (wait->tied == Raw(s)) wait->tied = INVALID_SOCKET;
  SetLastError(saved);
}

namespace {
bool Endpoint(int(WSAAPI* get)(SOCKET, sockaddr*, int*), Socket s, uint32_t* address,
              uint16_t* port) {
  sockaddr_in sa{};
  int len = sizeof(sa);
  if (get(Raw(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return false;
  *address = sa.sin_addr.s_addr;
  *port = ntohs(sa.sin_port);
  return true;
}
}  // namespace

bool LocalEndpoint(Socket s, uint32_t* address, uint16_t* port) {
  return Endpoint(getsockname, s, address, port);
}

bool PeerEndpoint(Socket s, uint32_t* address, uint16_t* port) {
  return Endpoint(getpeername, s, address, port);
}

// ---------------------------------------------------------------------------------------------
// Threads

namespace {

DWORD WINAPI ThreadMain(LPVOID raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  RunGuarded(start);
  ReleaseThreadWaitEvent();
  return 0;
}

}  // namespace

bool StartThread(ThreadBody body, void* argument, size_t stack_size, const char* failure_note) {
  auto* start = new (std::nothrow) ThreadStart{body, argument, failure_note};
  if (start == nullptr) {
    KeepOsError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // A reservation, not a commit: thousands of waiting handlers must fit the 32-bit space.
  HANDLE thread = CreateThread(nullptr, stack_size, ThreadMain, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    FailWithLastError(0);
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

void SleepMs(unsigned milliseconds) { Sleep(milliseconds); }

int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  DWORD self = GetCurrentProcessId();
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  int count = 0;
  if (Thread32First(snapshot, &entry)) {
    do {
      if (entry.th32OwnerProcessID == self) ++count;
      entry.dwSize = sizeof(entry);
    } while (Thread32Next(snapshot, &entry));
  }
  CloseHandle(snapshot);
  return count > 0 ? count : -1;
}

// ---------------------------------------------------------------------------------------------
// Lock

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Lock::storage), "critical section must fit");
static_assert(alignof(CRITICAL_SECTION) <= 16, "critical section alignment must fit");

void Lock::Init() {
  InitializeCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage));
}

void Lock::lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage)); }

void Lock::unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(storage)); }

// ---------------------------------------------------------------------------------------------
// Events

struct EventObject {
  HANDLE handle;
};

namespace {
std::atomic<int> g_events_open{0};
}  // namespace

Event EventCreate() {
  HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto reset, not signalled
  if (h == nullptr) return FailWithLastError(nullptr);
  auto* e = new (std::nothrow) EventObject{h};
  if (e == nullptr) {
    KeepOsError(ERROR_NOT_ENOUGH_MEMORY);
    CloseHandle(h);
    return nullptr;
  }
  g_events_open.fetch_add(1);
  return e;
}

void EventSignal(Event e) {
  if (e != nullptr) SetEvent(e->handle);
}

int EventWait(Event e, unsigned timeout_ms) {
  if (e == nullptr) return kWaitFailed;
  switch (WaitForSingleObject(e->handle, timeout_ms)) {
    case WAIT_OBJECT_0:
      return kWaitSignalled;
    case WAIT_TIMEOUT:
      return kWaitTimedOut;
    default:
      return kWaitFailed;
  }
}

void EventClose(Event e) {
  if (e == nullptr) return;
  CloseHandle(e->handle);
  delete e;
  g_events_open.fetch_sub(1);
}

int EventsOpen() { return g_events_open.load(); }

// ---------------------------------------------------------------------------------------------
// Clock

int64_t UtcMilliseconds() {
  FILETIME t;
  GetSystemTimeAsFileTime(&t);
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  // 100 ns ticks since 1601-01-01; the Unix epoch is 11644473600 s later.
  return (ticks - 116444736000000000LL) / 10000;
}

DateTime UtcNow() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  return DateTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

// ---------------------------------------------------------------------------------------------
// Files

const char kPathSeparator = '\\';

bool FolderExists(const char* path) {
  if (path == nullptr) return false;
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateFolder(const char* path) {
  if (path == nullptr) return false;
  // True when the folder is there afterwards, made by us or already present (both builds).
  if (CreateDirectoryA(path, nullptr)) return true;
  return FailWithLastError(GetLastError()) == ERROR_ALREADY_EXISTS && FolderExists(path);
}

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return FailWithLastError(false);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
  KeepOsError(0);
  return false;
}

namespace {

// Append-only access is meant to put every write at the end of the file, but Wine finds the end
// and then writes there in two steps (no O_APPEND below it), so two writers can land on the same
// place and a line is lost or torn. So every append takes turns: the threads of this process
// through g_append_lock, and every process that loaded the library through a word in memory
// shared by name. The turn costs no call into the system when nobody else holds it (a named
// mutex costs two round trips to the Wine server per line, more than the write itself).
SRWLOCK g_append_lock = SRWLOCK_INIT;

// A holder that keeps the shared turn this long is taken as stuck or gone (suspended, or ended
// while writing): the turn is taken over from it. Its late release then does nothing, since a
// turn is given back only by the thread that holds it. At the process end the bound is short:
// the holder may be a thread of this process that the end stopped, and the end must not wait
// for it; a live holder elsewhere gives the turn back within microseconds.
constexpr ULONGLONG kTurnHeldTooLongMs = 500;
constexpr ULONGLONG kTurnHeldTooLongAtEndMs = 20;

// The shared turn: 0 when free, else the id of the thread that holds it (thread ids are unique
// among the running threads of the machine). One for every log file of the session: a turn is
// one write, and lines of different files rarely meet.
volatile LONG* SharedTurn() {
  static volatile LONG* const word = []() -> volatile LONG* {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        "Local\\DeviceDriver.log.turn");
    if (mapping == nullptr) return nullptr;
    // Kept for the life of the process, as the view is.
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG));
    return static_cast<volatile LONG*>(view);
  }();
  return word;
}

// Takes the shared turn for thread `me`, taking it over from a holder that keeps it
// `too_long_ms`; false when there is no shared turn.
bool TakeTurn(volatile LONG* turn, LONG me, ULONGLONG too_long_ms) {
  if (turn == nullptr) return false;
  if (InterlockedCompareExchange(turn, me, 0) == 0) return true;
  LONG holder = *turn;
  ULONGLONG since = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    // A turn lasts one write: spin briefly, then yield, then sleep.
    if (round < 64) {
      YieldProcessor();
    } else if (round < 128) {
      SwitchToThread();
    } else {
      Sleep(1);
    }
    const LONG now = *turn;
    if (now == 0) {
      if (InterlockedCompareExchange(turn, me, 0) == 0) return true;
    } else if (now != holder) {
      holder = now;
      since = GetTickCount64();
    } else if (GetTickCount64() - since >= too_long_ms &&
               InterlockedCompareExchange(turn, me, holder) == holder) {
      return true;
    }
  }
}

void GiveTurn(volatile LONG* turn, LONG me) {
  if (turn != nullptr) InterlockedCompareExchange(turn, 0, me);
}

// Both turns around one append. At the process end this process's lock is not taken (a thread
// that the end stopped may hold it, and the other threads are gone), and the shared turn is
// taken over after a short bound: the other processes still write, and under Wine a line written
// beside one of theirs without the turn could tear it.
class AppendTurn {
 public:
  AppendTurn() : alone_(ProcessEnding()) {
    if (!alone_) AcquireSRWLockExclusive(&g_append_lock);
    turn_ = SharedTurn();
    me_ = static_cast<LONG>(GetCurrentThreadId());
    if (!TakeTurn(turn_, me_, alone_ ? kTurnHeldTooLongAtEndMs : kTurnHeldTooLongMs))
      turn_ = nullptr;
  }
  ~AppendTurn() {
    GiveTurn(turn_, me_);
    if (!alone_) ReleaseSRWLockExclusive(&g_append_lock);
  }
  AppendTurn(const AppendTurn&) = delete;
  AppendTurn& operator=(const AppendTurn&) = delete;

 private:
  bool alone_;
  volatile LONG* turn_ = nullptr;
  LONG me_ = 0;
};

bool WriteAll(HANDLE file, const char* p, size_t left) {
  while (left > 0) {
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr)) return FailWithLastError(false);
    if (written == 0) {
      KeepOsError(ERROR_WRITE_FAULT);
      return false;
    }
    p += written;
    left -= written;
  }
  return true;
}

// Text mode as the C library writes it: every LF goes out as CR LF.
size_t WithCrLf(const char* data, size_t length, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] == '\n') out[n++] = '\r';
    out[n++] = data[i];
  }
  return n;
}

// The append itself, by whoever holds the turns. All in one write: a line of usual length is
// converted on the stack, so that it is written even when memory has run out; a longer one on
// the heap, or, failing that, piece by piece.
bool WriteConverted(HANDLE h, const char* data, size_t length) {
  char small[4096];
  if (length <= sizeof small / 2) return WriteAll(h, small, WithCrLf(data, length, small));
  if (length <= (SIZE_MAX - 1) / 2) {
    char* big = new (std::nothrow) char[length * 2];
    if (big != nullptr) {
      const bool ok = WriteAll(h, big, WithCrLf(data, length, big));
      delete[] big;
      return ok;
    }
  }
  for (size_t at = 0; at < length;) {
    const size_t piece = length - at < sizeof small / 2 ? length - at : sizeof small / 2;
    if (!WriteAll(h, small, WithCrLf(data + at, piece, small))) return false;
    at += piece;
  }
  return true;
}

// Whether `path` names the file of `identity` (taken at its open), told the sure way: the path
// opened and its identity read. Costs round trips to the Wine server (and a volume query that
// can take a millisecond there), so it runs only when the cheap look below is in doubt.
bool NamesFile(const char* path, const FileIdentity& identity) {
  // Attribute access alone, shared every way, so the look does not get in anyone's way.
  HANDLE named_handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named;
  const bool known = GetFileInformationByHandle(named_handle, &named) != 0;
  CloseHandle(named_handle);
  if (!known) return false;
  const uint64_t index = (static_cast<uint64_t>(named.nFileIndexHigh) << 32) | named.nFileIndexLow;
  // The volume of an open file that was moved can read as 0 (seen under Wine): then the file
  // index alone tells, which within one Log folder's volume is enough.
  const bool same_volume = identity.volume == 0 || named.dwVolumeSerialNumber == 0 ||
                           identity.volume == named.dwVolumeSerialNumber;
  return same_volume && identity.index == index;
}

bool IdentityOf(HANDLE file, FileIdentity* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

enum class Look { kSame, kGone, kInDoubt };

// The cheap look at every line, with no call to the Wine server: the open file's own state and
// what its path shows now. A file deleted through any handle shows it on ours at once: its
// delete is pending (FILE_STANDARD_INFO.DeletePending) or, with the delete semantics of newer
// Windows that free the name at once, it has no link left (NumberOfLinks 0); a Unix program
// deleting it under Wine leaves the link count 0 too. A path that names nothing, or a folder, is
// gone (a move); one whose size and last write differ from the open file's may name another
// file (put there after a move) and is in doubt. Taken while the appends take turns, so no line
// of ours falls between the two reads.
Look LookStillAt(HANDLE file, const char* path) {
  FILE_STANDARD_INFO standard;
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) ||
      !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
    return Look::kInDoubt;
  if (standard.DeletePending || standard.NumberOfLinks == 0) return Look::kGone;
  WIN32_FILE_ATTRIBUTE_DATA named;
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &named)) return Look::kGone;
  if (named.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return Look::kGone;
  const int64_t named_size =
      (static_cast<int64_t>(named.nFileSizeHigh) << 32) | named.nFileSizeLow;
  const int64_t named_write = (static_cast<int64_t>(named.ftLastWriteTime.dwHighDateTime) << 32) |
                              named.ftLastWriteTime.dwLowDateTime;
  if (named_size == standard.EndOfFile.QuadPart && named_write == basic.LastWriteTime.QuadPart)
    return Look::kSame;
  return Look::kInDoubt;
}

bool StillAt(HANDLE file, const FileIdentity& identity, const char* path) {
  switch (LookStillAt(file, path)) {
    case Look::kSame: return true;
    case Look::kGone: return false;
    case Look::kInDoubt: break;
  }
  return NamesFile(path, identity);
}

// Wine answers for Windows here: ntdll exports its version call there and nowhere else.
bool UnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace

bool AppendToFile(const char* path, const char* data, size_t length) {
  if (path == nullptr) return false;
  // Opened for this one line only, so it is shared every way: an operator's delete or move is
  // never refused for it.
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailWithLastError(false);
  bool ok;
  {
    AppendTurn turn;
    ok = WriteConverted(file, data, length);
  }
  CloseHandle(file);
  return ok;
}

FileHandle OpenForAppend(const char* path, FileIdentity* identity) {
  if (path == nullptr) return kInvalidFile;
  // Append-only access, and sharing that lets other writers append and readers read. On Windows
  // also deleting and moving, so that an archive job or retention is never refused by a file
  // the driver holds; the next line sees the delete or the move. Under Wine a delete by a
  // Windows program leaves no trace on the handle or the path (the file keeps its name and
  // swallows every line until its last handle closes), so there the file refuses it instead.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (!OpenFileRefusesDelete()) share |= FILE_SHARE_DELETE;
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FailWithLastError(kInvalidFile);
  if (identity != nullptr && !IdentityOf(file, identity)) {
    FailWithLastError(0);
    CloseHandle(file);
    return kInvalidFile;
  }
  return reinterpret_cast<FileHandle>(file);
}

bool WriteToFile(FileHandle file, const char* data, size_t length) {
  if (file == kInvalidFile) return false;
  AppendTurn turn;
  return WriteConverted(reinterpret_cast<HANDLE>(file), data, length);
}

LineAppend AppendWhileAt(FileHandle file, const FileIdentity& identity, const char* path,
                         const char* data, size_t length) {
  if (file == kInvalidFile || path == nullptr) return LineAppend::kNotThere;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  AppendTurn turn;
  if (!StillAt(h, identity, path)) return LineAppend::kNotThere;
  return WriteConverted(h, data, length) ? LineAppend::kWritten : LineAppend::kFailed;
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool FileStillAt(FileHandle file, const char* path) {
  if (file == kInvalidFile || path == nullptr) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  FileIdentity identity;
  return IdentityOf(h, &identity) && StillAt(h, identity, path);
}

bool OpenFileRefusesDelete() { return UnderWine(); }

int RemoveFile(const char* path) {
  if (path == nullptr) return -1;
  if (DeleteFileA(path)) return 0;
  const DWORD error = FailWithLastError(GetLastError());
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 1 : -1;
}

namespace {

// The final path of an open file or folder ("\\?\C:\..."); false when it cannot be told.
bool FinalPath(HANDLE h, std::string* out) {
  char buffer[1024];
  const DWORD n =
      GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n == 0 || n >= sizeof buffer) return false;
  out->assign(buffer, n);
  return true;
}

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(),
                                                static_cast<int>(a.size()), b.data(),
                                                static_cast<int>(b.size())) == CSTR_EQUAL;
}

}  // namespace

int RemoveFileInFolder(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr || name[0] == '\0' || std::strpbrk(name, "\\/:"))
    return -2;
  std::string path = folder;
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
  path += name;
  // The folder's own final path, for the check below.
  HANDLE dir = CreateFileA(folder, FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return FailWithLastError(-2);
  std::string expected;
  const bool folder_known = FinalPath(dir, &expected);
  if (!folder_known) FailWithLastError(0);
  CloseHandle(dir);
  if (!folder_known) return -2;
  if (expected.back() != '\\') expected += '\\';
  expected += name;
  // The name itself, never what a reparse point (a link) names, with the right to delete it.
  HANDLE file = CreateFileA(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = FailWithLastError(GetLastError());
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 1;
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? -1 : -2;
  }
  int result = -2;
  KeepOsError(0);  // not a plain file of the folder under its name: no system call failed
  BY_HANDLE_FILE_INFORMATION info;
  std::string actual;
  // A plain file, and the handle names it in the folder: under Wine a Unix link reads as a plain
  // file, but its handle's final path is that of the file it points to.
  if (GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      FinalPath(file, &actual) && SameName(actual, expected)) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      KeepOsError(ERROR_ACCESS_DENIED);  // what DeleteFile says of a read-only file
      result = -1;
    } else {
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      result = SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)
                   ? 0
                   : FailWithLastError(-1);
    }
  }
  CloseHandle(file);
  return result;
}

bool ListFiles(const char* folder, std::vector<std::string>* names) {
  if (folder == nullptr || names == nullptr) return false;
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE)
    return FailWithLastError(GetLastError()) == ERROR_FILE_NOT_FOUND;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names->push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return true;
}

std::string ModuleFolder(const void* address_in_module) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCSTR>(address_in_module), &module))
    return std::string();
  // Long paths: grow the buffer until the name fits (bounded by the system's path limit).
  std::string path;
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    path.assign(size, '\0');
    DWORD n = GetModuleFileNameA(module, &path[0], size);
    if (n == 0) return std::string();
    if (n < size) {
      path.resize(n);
      break;
    }
    path.clear();
  }
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

// ---------------------------------------------------------------------------------------------
// Private profile: the system's reader.

uint32_t ProfileString(const char* section, const char* key, const char* fallback, char* out,
                       uint32_t size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  return GetPrivateProfileStringA(section, key, fallback, out, size, file);
}

uint32_t ProfileInt(const char* section, const char* key, int fallback, const char* file) {
  return GetPrivateProfileIntA(section, key, fallback, file);
}

}  // namespace plat
