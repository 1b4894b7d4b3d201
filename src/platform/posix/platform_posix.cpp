// POSIX side of the platform contract: BSD sockets, pthreads, the clock, files and the
// module folder. The INI reader lives in profile_posix.cpp, serial ports in serial_posix.cpp.
#include "platform/platform.h"
#include "platform/os_error_keep.h"
#include "platform/thread_start.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plat {

// ---------------------------------------------------------------------------------------------
// The last OS error. Initial-exec: the slot sits in the static TLS block that every thread
// has, so that reading or keeping it never allocates (a library loaded later would otherwise
// get its thread's slot from malloc at the first touch).
namespace {
__thread int t_last_os_error __attribute__((tls_model("initial-exec"))) = 0;

// Keeps errno (EIO when a failed call left none) and returns `result`.
template <typename T>
T FailWithErrno(T result) {
  KeepOsError(errno != 0 ? errno : EIO);
  return result;
}
}  // namespace

int KeepOsError(int code) {
  t_last_os_error = code;
  return code;
}

int LastOsError() { return t_last_os_error; }

namespace {
// glibc's strerror_r returns the text (maybe a static one); the XSI one fills the buffer.
[[maybe_unused]] const char* StrerrorResult(const char* text, const char*) { return text; }
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  return result == 0 ? buffer : nullptr;
}
}  // namespace

size_t OsErrorText(int code, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  out[0] = '\0';
  char buffer[256];
  buffer[0] = '\0';
  const char* text = StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
  if (text == nullptr) return 0;
  size_t n = std::strlen(text);
  while (n > 0 &&
         (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.'))
    --n;
  if (n >= size) n = size - 1;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return n;
}

namespace {

int Fd(Socket s) { return static_cast<int>(s); }

// Milliseconds on a clock that never jumps, for deadlines of retried waits.
long long MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ParseAddress(const char* address, in_addr* out) {
  if (address == nullptr || address[0] == '\0') {
    out->s_addr = htonl(INADDR_ANY);
    return true;
  }
  return inet_pton(AF_INET, address, out) == 1;
}

// Waits for `fd` to be writable after an interrupted connect, then reads the outcome.
int FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int r = poll(&p, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
    return 0;
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

int SocketStartup() { return 0; }
void SocketCleanup() {}

Socket TcpListen(const char* address, uint16_t port, int backlog) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (!ParseAddress(address, &sa.sin_addr)) {
    KeepOsError(EINVAL);
    return kInvalidSocket;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno(kInvalidSocket);
  // Lets a restarted driver bind while old connections sit in TIME_WAIT; Linux still refuses
  // a second live listener on the same address and port.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, backlog) != 0) {
    FailWithErrno(0);
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}

Socket TcpAccept(Socket listener, AcceptError* error) {
  int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    if (error) *error = AcceptError::kNone;
    return fd;
  }
  FailWithErrno(0);
  AcceptError kind = AcceptError::kFatal;
  switch (errno) {
    // Out of descriptors or memory, or a connection that went before we took it: the
    // listener itself is fine, the caller waits a little and accepts again.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EAGAIN:
    // Linux hands pending network errors of the new connection to accept(); they say
    // nothing about the listener.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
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
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // An interrupted connect goes on in the background; wait for its result.
    if (errno != EINTR || FinishInterruptedConnect(fd) != 0) {
      close(fd);
      return kInvalidSocket;
    }
  }
  return fd;
}

Socket BoundTcpSocket(uint32_t address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return FailWithErrno(kInvalidSocket);
  if (address != 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    sa.sin_addr.s_addr = address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      FailWithErrno(0);
      close(fd);
      return kInvalidSocket;
    }
  }
  return fd;
}

namespace {

// The outcome of a connect under way on `fd`, waited for until `deadline` (MonotonicMs) however
// often a signal interrupts the wait: 0, or the system's code of the failure (ETIMEDOUT when the
// time ran out).
int AwaitConnect(int fd, long long deadline) {
  for (;;) {
    const long long left = deadline - MonotonicMs();
    pollfd p{fd, POLLOUT, 0};
    const int r = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    return error;
  }
}

}  // namespace

int ConnectWithin(Socket s, uint32_t address, uint16_t port, int timeout_ms) {
  const int fd = Fd(s);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  const long long deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  const auto failed = [](int failure) {
    KeepOsError(failure != 0 ? failure : EIO);
    return -1;
  };
#ifdef __linux__
  // Linux bounds a blocking connect by the socket's send timeout (socket(7)): with it set for
  // the connect and cleared after, a call costs three system calls where a non-blocking connect
  // and its wait cost six, and every call to port 2011 makes one. A timeout of 0 would mean no
  // bound at all, so that one goes the other way.
  if (timeout_ms > 0) {
    timeval bound{timeout_ms / 1000, static_cast<suseconds_t>(timeout_ms % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) return failed(errno);
    int failure = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      // The bound ran out (EINPROGRESS), or a signal came and the connect goes on meanwhile.
      failure = errno == EINPROGRESS ? ETIMEDOUT : errno;
      if (errno == EINTR) failure = AwaitConnect(fd, deadline);
    }
    // Later sends wait as long as on any socket.
    const timeval none{0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 && failure == 0)
      failure = errno;
    return failure == 0 ? 0 : failed(failure);
  }
#endif
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailWithErrno(-1);
  int failure = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    failure = errno;
    // Under way: its outcome within the bound.
    if (errno == EINPROGRESS || errno == EINTR) failure = AwaitConnect(fd, deadline);
  }
  if (failure != 0) return failed(failure);
  return fcntl(fd, F_SETFL, flags) == 0 ? 0 : FailWithErrno(-1);
}

int SendSome(Socket s, const void* data, size_t length) {
  for (;;) {
    ssize_t n = send(Fd(s), data, length, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

int SendAll(Socket s, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    size_t chunk = length > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : length;
    int n = SendSome(s, p, chunk);
    if (n == 0) KeepOsError(EIO);
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int WaitReadable(Socket s, int timeout_ms) {
  pollfd p{Fd(s), POLLIN, 0};
  long long deadline = MonotonicMs() + (timeout_ms < 0 ? 0 : timeout_ms);
  int wait = timeout_ms;
  for (;;) {
    int r = poll(&p, 1, timeout_ms < 0 ? -1 : wait);
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        KeepOsError(EBADF);
        return -1;
      }
      // Data, end of stream or an error: the next Recv tells which.
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) return FailWithErrno(-1);
    if (timeout_ms >= 0) {
      long long left = deadline - MonotonicMs();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
  }
}

// One form of the wait here; Windows has two, and a per-thread event for one of them.
int WaitReadableBySelect(Socket s, int timeout_ms) { return WaitReadable(s, timeout_ms); }
int WaitReadableByEvent(Socket s, int timeout_ms) { return WaitReadable(s, timeout_ms); }
void ReleaseThreadWaitEvent() {}
int ThreadWaitEventsOpen() { return 0; }

int Recv(Socket s, void* buffer, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  for (;;) {
    ssize_t n = recv(Fd(s), buffer, size, 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

int RecvReady(Socket s, void* buffer, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) size = INT_MAX;
  for (;;) {
    ssize_t n = recv(Fd(s), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNothingYet;
    if (errno != EINTR) return FailWithErrno(-1);
  }
}

void ShutdownSend(Socket s) {
  if (s != kInvalidSocket) shutdown(Fd(s), SHUT_WR);
}

void CloseSocket(Socket s) {
  // Never retried: on Linux the descriptor is gone even when close reports EINTR.
  if (s != kInvalidSocket) close(Fd(s));
}

namespace {
bool Endpoint(int (*get)(int, sockaddr*, socklen_t*), Socket s, uint32_t* address, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (get(Fd(s), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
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

void* ThreadMain(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  RunGuarded(start);
  return nullptr;
}

}  // namespace

bool StartThread(ThreadBody body, void* argument, size_t stack_size, const char* failure_note) {
  auto* start = new (std::nothrow) ThreadStart{body, argument, failure_note};
  if (start == nullptr) {
    KeepOsError(ENOMEM);
    return false;
  }
  pthread_attr_t attr;
  if (const int r = pthread_attr_init(&attr); r != 0) {
    KeepOsError(r);
    delete start;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    // pthread wants at least PTHREAD_STACK_MIN and, on some systems, whole pages.
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    size_t size =
        stack_size < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stack_size;
    size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) *
           static_cast<size_t>(page);
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  int r = pthread_create(&thread, &attr, ThreadMain, start);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    KeepOsError(r);
    delete start;
    return false;
  }
  return true;
}

void SleepMs(unsigned milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// ---------------------------------------------------------------------------------------------
// Lock

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock::storage), "mutex must fit the lock");
static_assert(alignof(pthread_mutex_t) <= 16, "mutex alignment must fit the lock");

void Lock::Init() {
  pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(storage), nullptr);
}

void Lock::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage)); }

void Lock::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage)); }

// ---------------------------------------------------------------------------------------------
// Events: a flag guarded by a mutex, a condition variable on the monotonic clock.

struct EventObject {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool signalled;
};

namespace {
std::atomic<int> g_events_open{0};
constexpr unsigned kInfiniteWait = 0xFFFFFFFFu;  // as Windows' INFINITE
}  // namespace

Event EventCreate() {
  auto* e = new (std::nothrow) EventObject;
  if (e == nullptr) {
    KeepOsError(ENOMEM);
    return nullptr;
  }
  e->signalled = false;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int r = pthread_mutex_init(&e->mutex, nullptr);
  bool ok = r == 0;
  if (ok && (r = pthread_cond_init(&e->cond, &attr)) != 0) {
    pthread_mutex_destroy(&e->mutex);
    ok = false;
  }
  if (!ok) KeepOsError(r);
  pthread_condattr_destroy(&attr);
  if (!ok) {
    delete e;
    return nullptr;
  }
  g_events_open.fetch_add(1);
  return e;
}

void EventSignal(Event e) {
  if (e == nullptr) return;
  pthread_mutex_lock(&e->mutex);
  e->signalled = true;
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

int EventWait(Event e, unsigned timeout_ms) {
  if (e == nullptr) return kWaitFailed;
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int result = kWaitSignalled;
  pthread_mutex_lock(&e->mutex);
  while (!e->signalled) {
    int r = timeout_ms == kInfiniteWait ? pthread_cond_wait(&e->cond, &e->mutex)
                                        : pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
    if (r == ETIMEDOUT) {
      result = kWaitTimedOut;
      break;
    }
    if (r != 0 && r != EINTR) {
      result = kWaitFailed;
      break;
    }
  }
  // Auto reset: the wait that sees the signal consumes it.
  if (e->signalled) {
    e->signalled = false;
    result = kWaitSignalled;
  }
  pthread_mutex_unlock(&e->mutex);
  return result;
}

void EventClose(Event e) {
  if (e == nullptr) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
  g_events_open.fetch_sub(1);
}

int EventsOpen() { return g_events_open.load(); }

// ---------------------------------------------------------------------------------------------
// Clock

int64_t UtcMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DateTime UtcNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  return DateTime{t.tm_year + 1900,
                  t.tm_mon + 1,
                  t.tm_mday,
                  t.tm_hour,
                  t.tm_min,
                  t.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000000)};
}

// ---------------------------------------------------------------------------------------------
// Files

const char kPathSeparator = '/';

bool FolderExists(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const char* path) {
  if (path == nullptr) return false;
  // True when the folder is there afterwards, made by us or already present (both builds).
  if (mkdir(path, 0777) == 0) return true;
  const int error = KeepOsError(errno);
  return error == EEXIST && FolderExists(path);
}

bool FileExists(const char* path) {
  struct stat st {};
  if (path == nullptr) return false;
  if (stat(path, &st) != 0) return FailWithErrno(false);
  if (S_ISREG(st.st_mode)) return true;
  KeepOsError(0);
  return false;
}

FileHandle OpenForAppend(const char* path, FileIdentity* identity) {
  if (path == nullptr) return kInvalidFile;
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FailWithErrno(kInvalidFile);
  if (identity != nullptr) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      FailWithErrno(0);
      close(fd);
      return kInvalidFile;
    }
    identity->volume = static_cast<uint64_t>(st.st_dev);
    identity->index = static_cast<uint64_t>(st.st_ino);
  }
  return static_cast<FileHandle>(fd);
}

bool WriteToFile(FileHandle file, const char* data, size_t length) {
  if (file == kInvalidFile) return false;
  const int fd = static_cast<int>(file);
  // O_APPEND puts each write call at the end of the file as one piece, also against other
  // processes; the loop only finishes what a signal or a full disk cut short.
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) KeepOsError(ENOSPC);
    if (n < 0) FailWithErrno(0);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

void CloseFile(FileHandle file) {
  if (file != kInvalidFile) close(static_cast<int>(file));
}

bool AppendToFile(const char* path, const char* data, size_t length) {
  const FileHandle file = OpenForAppend(path);
  if (file == kInvalidFile) return false;
  const bool ok = WriteToFile(file, data, length);
  CloseFile(file);
  return ok;
}

namespace {

// The path still names the file of `identity`. The open file keeps its inode while it is open,
// so no other file can take that inode meanwhile.
bool NamesFile(const char* path, const FileIdentity& identity) {
  struct stat named {};
  if (stat(path, &named) != 0) return false;
  return static_cast<uint64_t>(named.st_dev) == identity.volume &&
         static_cast<uint64_t>(named.st_ino) == identity.index;
}

}  // namespace

bool FileStillAt(FileHandle file, const char* path) {
  if (file == kInvalidFile || path == nullptr) return false;
  struct stat open_file {};
  if (fstat(static_cast<int>(file), &open_file) != 0) return false;
  return NamesFile(path, FileIdentity{static_cast<uint64_t>(open_file.st_dev),
                                      static_cast<uint64_t>(open_file.st_ino)});
}

LineAppend AppendWhileAt(FileHandle file, const FileIdentity& identity, const char* path,
                         const char* data, size_t length) {
  // No turns here: O_APPEND keeps every write whole, whoever else writes.
  if (file == kInvalidFile || path == nullptr || !NamesFile(path, identity))
    return LineAppend::kNotThere;
  return WriteToFile(file, data, length) ? LineAppend::kWritten : LineAppend::kFailed;
}

// An open file is deleted or moved here like any other, and loses its name at once.
bool OpenFileRefusesDelete() { return false; }

int RemoveFile(const char* path) {
  if (path == nullptr) return -1;
  if (unlink(path) == 0) return 0;
  return KeepOsError(errno) == ENOENT ? 1 : -1;
}

int RemoveFileInFolder(const char* folder, const char* name) {
  if (folder == nullptr || name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
    return -2;
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return KeepOsError(errno) == ENOENT ? 1 : -2;
  // A link, a folder or a device is left alone. Should a link take the plain file's place
  // after this look, unlink still removes only the link, never what it points to.
  if (!S_ISREG(st.st_mode)) {
    KeepOsError(0);
    return -2;
  }
  return RemoveFile(path.c_str());
}

bool ListFiles(const char* folder, std::vector<std::string>* names) {
  if (folder == nullptr || names == nullptr) return false;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return FailWithErrno(false);
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  const size_t base = path.size();
  while (dirent* entry = readdir(dir)) {
    path.resize(base);
    path += entry->d_name;
    // d_type is not filled on every file system: ask the file itself.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names->push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

std::string ModuleFolder(const void* address_in_module) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address_in_module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
    return std::string();
  std::string path;
  if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0') {
    path = map->l_name;
  } else {
    // The main program has no name in its link map; the kernel knows its file.
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
      if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::string();
      path = info.dli_fname;
    } else {
      path.assign(buffer, static_cast<size_t>(n));
    }
  }
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return std::string();
    path = std::string(cwd) + "/" + path;
  }
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(0, slash + 1);
}

}  // namespace plat
