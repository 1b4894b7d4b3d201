// Windows side of the platform contract: Winsock 2, Win32 threads, critical sections, events,
// the system clock, files, the module folder and the system's own private-profile reader.
#include "platform/platform.h"
#include "platform/thread_start.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

namespace plat {

namespace {

SOCKET Raw(Socket s) { return static_cast<SOCKET>(s); }

// Child processes of the host application must not inherit our sockets.
Socket NotInherited(SOCKET s) {
  if (s == INVALID_SOCKET) return kInvalidSocket;
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

Socket NewTcpSocket() { return NotInherited(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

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
  return WSAStartup(MAKEWORD(2, 2), &data) == 0 ? 0 : -1;
}

void SocketCleanup() { WSACleanup(); }

Socket TcpListen(const char* address, uint16_t port, int backlog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseAddress(address, &sa.sin_addr)) return kInvalidSocket;
  Socket s = NewTcpSocket();
  if (s == kInvalidSocket) return kInvalidSocket;
  // Nobody else may bind the same port beside us, not even with SO_REUSEADDR.
  BOOL one = TRUE;
  setsockopt(Raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
             sizeof(one));
  if (bind(Raw(s), reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(Raw(s), backlog) != 0) {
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

int SendSome(Socket s, const void* data, size_t length) {
  int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = send(Raw(s), static_cast<const char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
  return -1;
}

int SendAll(Socket s, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int n = SendSome(s, p, length);
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int WaitReadable(Socket s, int timeout_ms) {
  fd_set readable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&failed);
  FD_SET(Raw(s), &readable);
  FD_SET(Raw(s), &failed);
  timeval tv{};
  if (timeout_ms > 0) {
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
  }
  int r = select(0, &readable, nullptr, &failed, timeout_ms < 0 ? nullptr : &tv);
  if (r == SOCKET_ERROR) return -1;
  // Data, end of stream or an error: the next Recv tells which.
  return r > 0 ? 1 : 0;
}

int Recv(Socket s, void* buffer, size_t size) {
  int chunk = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int n = recv(Raw(s), static_cast<char*>(buffer), chunk, 0);
    if (n != SOCKET_ERROR) return n;
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
  return -1;
}

int RecvReady(Socket, void*, size_t) { return kNothingYet; }

void ShutdownSend(Socket s) {
  if (s != kInvalidSocket) shutdown(Raw(s), SD_SEND);
}

void CloseSocket(Socket s) {
  if (s != kInvalidSocket) closesocket(Raw(s));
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
  return 0;
}

}  // namespace

bool StartThread(ThreadBody body, void* argument, size_t stack_size, const char* failure_note) {
  auto* start = new (std::nothrow) ThreadStart{body, argument, failure_note};
  if (start == nullptr) return false;
  // A reservation, not a commit: thousands of waiting handlers must fit the 32-bit space.
  HANDLE thread = CreateThread(nullptr, stack_size, ThreadMain, start,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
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
  if (h == nullptr) return nullptr;
  auto* e = new (std::nothrow) EventObject{h};
  if (e == nullptr) {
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
  return GetLastError() == ERROR_ALREADY_EXISTS && FolderExists(path);
}

bool FileExists(const char* path) {
  if (path == nullptr) return false;
  DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// Append-only access is meant to put every write at the end of the file, but Wine finds the
// end and writes in two steps, so two writers could land on the same place and one line is lost
// or torn. Appends of this process go one at a time, and every process that loaded the library
// takes its turn through a mutex named after the file.
SRWLOCK g_append_lock = SRWLOCK_INIT;

// How long an append waits for another process's turn. A process that holds the turn longer is
// stuck (suspended, say): the line is then written without it, and until a turn is had again
// nobody waits, so a stuck process costs at most one such wait.
constexpr DWORD kAppendTurnWaitMs = 1000;
bool g_turn_stalled = false;  // under g_append_lock

// The named mutexes of the last few files written (day files change once a day), so that a
// line does not create its mutex again. Under g_append_lock.
struct FileTurn {
  uint64_t key;
  HANDLE mutex;
};
constexpr int kFileTurns = 4;
FileTurn g_turns[kFileTurns];
int g_next_turn = 0;

// The name's key: FNV-1a over the path with ASCII letters folded, as Windows compares names.
// Two paths that share a key only share a turn.
uint64_t PathKey(const char* path) {
  uint64_t h = 14695981039346656037ull;
  for (const char* p = path; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
    h = (h ^ c) * 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

// The turn of `path`, or nullptr when its mutex cannot be made (appends then go as they can).
// In the session's namespace: the application and the tools an operator starts beside it.
HANDLE TurnOf(const char* path) {
  const uint64_t key = PathKey(path);
  for (const FileTurn& t : g_turns)
    if (t.key == key) return t.mutex;
  char name[64];
  std::snprintf(name, sizeof name, "Local\\DeviceDriver.log.%016llx",
                static_cast<unsigned long long>(key));
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) return nullptr;
  FileTurn& slot = g_turns[g_next_turn];
  g_next_turn = (g_next_turn + 1) % kFileTurns;
  if (slot.mutex != nullptr) CloseHandle(slot.mutex);
  slot.key = key;
  slot.mutex = mutex;
  return mutex;
}

bool AppendOnce(const char* path, const char* data, size_t length) {
  const FileHandle file = OpenForAppend(path);
  if (file == kInvalidFile) return false;
  const bool ok = WriteToFile(file, data, length);
  CloseFile(file);
  return ok;
}

}  // namespace

bool AppendToFile(const char* path, const char* data, size_t length) {
  if (path == nullptr) return false;
  // The process is ending and its other threads are gone: nobody here to take turns with, and
  // the end of a process waits for nobody else's.
  if (ProcessEnding()) return AppendOnce(path, data, length);
  AcquireSRWLockExclusive(&g_append_lock);
  HANDLE turn = TurnOf(path);
  bool mine = false;
  if (turn != nullptr) {
    // An abandoned turn (its holder ended while writing) is ours all the same.
    const DWORD waited = WaitForSingleObject(turn, g_turn_stalled ? 0 : kAppendTurnWaitMs);
    mine = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    g_turn_stalled = !mine;
  }
  const bool ok = AppendOnce(path, data, length);
  if (mine) ReleaseMutex(turn);
  ReleaseSRWLockExclusive(&g_append_lock);
  return ok;
}

FileHandle OpenForAppend(const char* path) {
  if (path == nullptr) return kInvalidFile;
  // Append-only access, and sharing that lets other writers append, readers read and an
  // operator move or delete the file while it stays open here.
  HANDLE file =
      CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kInvalidFile;
  return reinterpret_cast<FileHandle>(file);
}

namespace {

bool WriteAll(HANDLE file, const char* p, size_t left) {
  while (left > 0) {
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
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

}  // namespace

bool WriteToFile(FileHandle file, const char* data, size_t length) {
  if (file == kInvalidFile) return false;
  HANDLE h = reinterpret_cast<HANDLE>(file);
  // All in one write. A line of usual length is converted on the stack, so that it is written
  // even when memory has run out; a longer one on the heap, or, failing that, piece by piece.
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

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

bool FileStillAt(FileHandle file, const char* path) {
  if (file == kInvalidFile || path == nullptr) return false;
  BY_HANDLE_FILE_INFORMATION open_file;
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file), &open_file)) return false;
  // Attribute access alone, shared every way, so the look does not get in anyone's way. A file
  // whose delete is pending does not open.
  HANDLE named_handle = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named_handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION named;
  const bool known = GetFileInformationByHandle(named_handle, &named) != 0;
  CloseHandle(named_handle);
  // The volume of an open file that was moved can read as 0 (seen under Wine): then the file
  // index alone tells, which within one Log folder's volume is enough.
  const bool same_volume = open_file.dwVolumeSerialNumber == 0 || named.dwVolumeSerialNumber == 0 ||
                           open_file.dwVolumeSerialNumber == named.dwVolumeSerialNumber;
  return known && same_volume && open_file.nFileIndexHigh == named.nFileIndexHigh &&
         open_file.nFileIndexLow == named.nFileIndexLow;
}

const bool kDeletedFileWaitsForClose = true;
const bool kConcurrentAppendsAreWhole = false;

int RemoveFile(const char* path) {
  if (path == nullptr) return -1;
  if (DeleteFileA(path)) return 0;
  const DWORD error = GetLastError();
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
  if (dir == INVALID_HANDLE_VALUE) return -2;
  std::string expected;
  const bool folder_known = FinalPath(dir, &expected);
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
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 1;
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? -1 : -2;
  }
  int result = -2;
  BY_HANDLE_FILE_INFORMATION info;
  std::string actual;
  // A plain file, and the handle names it in the folder: under Wine a Unix link reads as a plain
  // file, but its handle's final path is that of the file it points to.
  if (GetFileInformationByHandle(file, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      FinalPath(file, &actual) && SameName(actual, expected)) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      result = -1;
    } else {
      FILE_DISPOSITION_INFO dispose{};
      dispose.DeleteFile = TRUE;
      result = SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose)
                   ? 0
                   : -1;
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
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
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
