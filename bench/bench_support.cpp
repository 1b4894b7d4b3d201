/*
 * Backs the benchmarks with shared plumbing: it loads the driver from a temporary folder, talks to
 * it over loopback sockets and pseudo-terminals, runs bare servers to compare against, and turns
 * the timings into printed rows. Durations and deadlines come from one monotonic clock, read
 * through NowNs. A typical path is LoadDriver, a bounded wait for a port or log text, timed calls
 * through RunCallers or RunInterleaved, Summarise, then Print. What is started or opened here
 * stays the caller's to end: StartBareServer pairs with StopBareServer, OpenKeptLog with
 * CloseKeptLog, LoadDriver with RemoveFolder.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <sstream>

#include "wireless/frame.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace fs = std::filesystem;

namespace bench {

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void SleepMs(unsigned ms) {
  // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  // nanosleep writes the unslept time back into t, so a sleep cut short by a signal resumes with
  // the remainder instead of starting over.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Takes its samples by value because it sorts them; the caller's order is untouched. No samples
// gives all zeros.
Stats Summarise(std::vector<int64_t> samples) {
  Stats s;
  s.count = samples.size();
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least p of the samples at or below it.
  auto rank = [&](double p) {
    // With 150 samples, p99 is ceil(148.5) = 149, the element at index 148, and the median is the
    // 75th. With only 50 samples p99 is ceil(49.5) = 50, the same sample as the maximum.
    size_t k = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
    if (k == 0) k = 1;
    return static_cast<double>(samples[k - 1]) / 1000.0;
  };
  s.median_us = rank(0.5);
  s.p99_us = rank(0.99);
  s.max_us = static_cast<double>(samples.back()) / 1000.0;
  return s;
}

// ---------------------------------------------------------------------------------------------

void Figures::Row(const std::string& figure, const std::string& driver,
                  const std::string& baseline, const std::string& ratio, const std::string& goal) {
  rows.push_back({figure, driver, baseline, ratio, goal});
}

void Figures::Note(const std::string& text) { notes.push_back(text); }

// Rows gathered before the failure are kept, and the returned reference lets a measure fail and
// hand back its figures in one statement.
Figures& Figures::Fail(const std::string& text) {
  if (!text.empty()) Note(text);
  status = 1;
  return *this;
}

// Cells go out unescaped, so a '|' or a line break inside one would shift the columns for whoever
// splits the lines.
void Print(const Figures& figures) {
  for (const Figures::Line& r : figures.rows)
    std::printf("ROW|%s|%s|%s|%s|%s\n", r.figure.c_str(), r.driver.c_str(), r.baseline.c_str(),
                r.ratio.c_str(), r.goal.c_str());
  for (const std::string& n : figures.notes) std::printf("NOTE|%s\n", n.c_str());
  std::fflush(stdout);
}

std::string Goal(bool met, const std::string& what) { return what + (met ? ": met" : ": missed"); }

std::string Fixed(double value, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, value);
  return b;
}

// Keeps about three significant digits: 12.34 gives "12.3 µs", 1234 gives "1.23 ms" and 150000
// gives "150 ms".
std::string Us(double us) {
  if (us >= 1000.0) return Fixed(us / 1000.0, us >= 100000.0 ? 0 : 2) + " ms";
  return Fixed(us, us >= 100.0 ? 0 : 1) + " µs";
}

std::string Ratio(double driver, double baseline) {
  if (baseline <= 0) return "n/a";
  return Fixed(driver / baseline, 2) + "×";
}

// ---------------------------------------------------------------------------------------------

namespace {

// Returns the new folder with a trailing '/', so that callers can append file names directly, or
// an empty string on failure. An unset or empty TMPDIR falls back to /tmp.
std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ddbench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return "";
  return std::string(buffer.data()) + "/";
}

// A file that does not exist reads as an empty string, which lets WaitForLog start polling before
// the log has been created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log files are named by the local date at UTC+8.
std::string TodaysLog(const std::string& folder, const char* kind) {
  // Shifting the time and then reading it as UTC gives the UTC+8 date whatever the machine's own
  // zone: 17:00 UTC is already 01:00 of the next day.
  time_t now = time(nullptr) + 8 * 3600;
  tm t{};
  gmtime_r(&now, &t);
  char name[64];
  std::snprintf(name, sizeof name, "%s.%04d-%02d-%02d.txt", kind, t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return folder + "Log/" + name;
}

}  // namespace

// The folder is stored in the driver first, so RemoveFolder can clean up after a failure in a
// later step too.
bool LoadDriver(const std::string& ini, Driver* driver) {
  driver->folder = MakeFolder();
  if (driver->folder.empty()) {
    std::fprintf(stderr, "bench: cannot make a temporary folder\n");
    return false;
  }
  std::string error;
  const std::string copy = ddloader::CopyLibraryInto(DD_LIBRARY_FILE, driver->folder, &error);
  if (copy.empty()) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  {
    // The inner block destroys the stream, which flushes and closes the file, before the library
    // that has it as its configuration is loaded.
    std::ofstream out(driver->folder + "DeviceDriverConf.ini", std::ios::binary);
    out << ini;
  }
  if (!ddloader::LoadDriverLibrary(copy, driver, &error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return false;
  }
  return true;
}

std::string ReadPdjLog(const Driver& driver) { return ReadFile(TodaysLog(driver.folder, "PDJ")); }

// Rereads the whole log of the current UTC+8 day in each round and accepts `count` or more
// matches. The log is checked before the clock, so even a timeout of 0 gets one look.
bool WaitForLog(const Driver& driver, const std::string& needle, int count, unsigned timeout_ms) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  for (;;) {
    const std::string log = ReadPdjLog(driver);
    int found = 0;
    // The search resumes one byte after each hit, so overlapping matches count separately.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++found;
    if (found >= count) return true;
    if (NowNs() > deadline) return false;
    SleepMs(20);
  }
}

void RemoveFolder(const Driver& driver) {
  // Only the presence of the variable matters; an empty value keeps the folder as well.
  if (std::getenv("DD_BENCH_KEEP")) {
    std::fprintf(stderr, "bench: kept %s\n", driver.folder.c_str());
    return;
  }
  // The error_code overload reports failure through ec instead of throwing, so a leftover file
  // cannot end the benchmark.
  std::error_code ec;
  if (!driver.folder.empty()) fs::remove_all(driver.folder, ec);
}

// ---------------------------------------------------------------------------------------------

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int SendAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where a plain send would raise SIGPIPE and by default end the process.
    ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {
// 1 readable, 0 timed out, -1 failed.
int WaitIn(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // A hangup or a socket error also makes poll return above 0, so "readable" can mean that the
    // next read reports the end or the error. A wait interrupted by a signal starts again with the
    // full timeout.
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}
}  // namespace

int RecvExact(int fd, void* data, size_t length, int timeout_ms) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    // The timeout covers each wait, not the whole read, so a peer that trickles bytes can hold the
    // call for much longer than timeout_ms.
    if (WaitIn(fd, timeout_ms) != 1) return -1;
    ssize_t n = recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

std::vector<uint8_t> RecvFrame(int fd, int timeout_ms, int64_t* first_byte_ns) {
  std::vector<uint8_t> out;
  if (first_byte_ns) *first_byte_ns = 0;
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  uint8_t buffer[4096];
  for (;;) {
    // Unlike RecvExact, the timeout here bounds the whole frame: each wait gets only what is left
    // of it, and less than a full millisecond counts as expired.
    const int64_t left_ms = (deadline - NowNs()) / 1000000;
    if (left_ms <= 0 || WaitIn(fd, static_cast<int>(left_ms)) != 1) break;
    // Uses read, not recv, because SerialPoll passes a pseudo-terminal, on which recv fails.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Stamped as soon as the first read returns, while `out` is still empty; later reads leave it
    // alone.
    if (first_byte_ns && out.empty()) *first_byte_ns = NowNs();
    out.insert(out.end(), buffer, buffer + n);
    const size_t k = out.size();
    // Tested on the gathered bytes, not on the last read, so an FF FF split across two reads is
    // still found. On a timeout or a close the partial bytes are returned, and the caller must
    // judge them by their content.
    if (k >= 2 && out[k - 1] == 0xFF && out[k - 2] == 0xFF) break;
  }
  return out;
}

// Uses recv, so it works on sockets only. A close and a timeout look the same to the caller: both
// return what has arrived.
std::vector<uint8_t> RecvUntilClosed(int fd, int timeout_ms) {
  std::vector<uint8_t> out;
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  uint8_t buffer[4096];
  for (;;) {
    const int64_t left_ms = (deadline - NowNs()) / 1000000;
    if (left_ms <= 0 || WaitIn(fd, static_cast<int>(left_ms)) != 1) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.insert(out.end(), buffer, buffer + n);
  }
  return out;
}

void Close(int fd) {
  if (fd >= 0) close(fd);
}

// ShowCallInfo(1, "A001", "3", "1"): 0025, 3, 8, 0001 1, 0004 A001, 0001 3, 0001 1.
const char kShowRequest[kShowRequestBytes + 1] = "00253800011" "0004A001" "00013" "00011";
// The prefix 0009 announces the 9 bytes after it, and 4 + 9 makes kReplyBytes; the array's extra
// element holds the terminating NUL.
const char kReplyOk[kReplyBytes + 1] = "0009000000010";

int64_t BareExchange(uint16_t port) {
  constexpr int kReplyWaitMs = 6000;  // the exported functions' reply wait
  // The clock starts before the connect and stops once the body is in, so connection setup is part
  // of the figure and the final close is not.
  const int64_t start = NowNs();
  int fd = Connect(port);
  if (fd < 0) return -1;
  // The fifth byte stays 0 and ends the four digits for atoi.
  char prefix[5] = {};
  char body[512];
  int64_t result = -1;
  if (SendAll(fd, kShowRequest, kShowRequestBytes) == 0 &&
      RecvExact(fd, prefix, 4, kReplyWaitMs) == 0) {
    const int length = std::atoi(prefix);
    // A prefix that is not a number reads as 0 and fails here, as does a length beyond the body
    // buffer; the result then stays -1.
    if (length > 0 && length <= static_cast<int>(sizeof body) &&
        RecvExact(fd, body, static_cast<size_t>(length), kReplyWaitMs) == 0)
      result = NowNs() - start;
  }
  close(fd);
  return result;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The argument of one connection thread. The accept loop allocates it and ConnectionThread deletes
// it; the server is only borrowed.
struct Connection {
  BareServer* server;
  int fd;
};

// Owns fd and closes it on the way out, whether or not the request arrived. A fixed request_bytes
// must fit the 2048-byte buffer, as it is passed to RecvExact unchanged.
void ServeOne(BareServer* server, int fd) {
  uint8_t buffer[2048];
  bool ok = false;
  if (server->request_bytes > 0) {
    ok = RecvExact(fd, buffer, server->request_bytes, 2000) == 0;
  } else {
    char prefix[5] = {};
    if (RecvExact(fd, prefix, 4, 2000) == 0) {
      int n = std::atoi(prefix);
      if (n < 0) n = 0;
      // An announced length above the buffer is cut to 2048 and the rest stays unread. A prefix of
      // 0000 reads nothing more and still counts as a complete request.
      if (n > static_cast<int>(sizeof buffer)) n = sizeof buffer;
      ok = RecvExact(fd, buffer, static_cast<size_t>(n), 2000) == 0;
    }
  }
  // Logging and the delay come before the reply, so a client that times its exchange sees their
  // cost.
  if (ok && !server->log_file.empty()) AppendLogLine(server->log_file);
  if (ok && server->kept_log != nullptr) KeptLogLine(server->kept_log);
  if (ok && server->delay_ms) SleepMs(server->delay_ms);
  if (ok && !server->reply.empty()) {
    SendAll(fd, server->reply.data(), server->reply.size());
    server->served.fetch_add(1);
    // Holding the connection open here delays only clients that wait for the close, as TcpPoll
    // does with wait_for_close.
    if (server->pause_ms) SleepMs(server->pause_ms);
  }
  close(fd);
}

void* ConnectionThread(void* argument) {
  Connection* c = static_cast<Connection*>(argument);
  ServeOne(c->server, c->fd);
  delete c;
  return nullptr;
}

void* AcceptLoop(void* argument) {
  BareServer* server = static_cast<BareServer*>(argument);
  while (!server->stop.load()) {
    // The 100 ms limit lets the loop notice `stop` while no client connects.
    if (WaitIn(server->listener, 100) != 1) continue;
    int fd = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!server->thread_per_connection) {
      // Served in the loop itself, so further clients wait in the listen backlog until this one is
      // done.
      ServeOne(server, fd);
      continue;
    }
    auto* c = new Connection{server, fd};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins a detached thread, and StopBareServer does not wait for these, so the server
    // object must outlive their connections.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, 256 * 1024);  // the driver's handler stack
    pthread_t t;
    // On success the thread owns both the descriptor and c; on failure they are still this loop's
    // to release.
    if (pthread_create(&t, &attr, ConnectionThread, c) != 0) {
      close(fd);
      delete c;
    }
    pthread_attr_destroy(&attr);
  }
  return nullptr;
}

}  // namespace

void AppendLogLine(const std::string& path) {
  // One lock for the whole process, whatever the path, so callers logging to different files also
  // wait for each other.
  static std::mutex lock;
  char line[128];
  // snprintf returns the length the text needs, so the line must fit in 128 bytes for n to be a
  // valid write length.
  const int n = std::snprintf(line, sizeof line, "[%lld]%s\n", static_cast<long long>(NowNs()),
                              "[bench]a log line of about the driver's length, 0025380001100");
  std::lock_guard<std::mutex> guard(lock);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
  }
  close(fd);
}

// Does not take log->lock itself: KeptLogLine calls it with the lock held, and a std::mutex must
// not be locked twice by one thread. In that call `path` is log->path itself, which string
// assignment allows.
bool OpenKeptLog(KeptLog* log, const std::string& path) {
  log->path = path;
  log->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  struct stat st {};
  // fstat on the descriptor identifies the file that was really opened, even if the path is
  // replaced right after the open.
  if (log->fd < 0 || fstat(log->fd, &st) != 0) return false;
  log->device = static_cast<uint64_t>(st.st_dev);
  log->inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

void KeptLogLine(KeptLog* log) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char line[128];
  const int n = std::snprintf(line, sizeof line,
                              "[%04d-%02d-%02d %02d:%02d:%02d.%03ld][bench]a line of the driver's "
                              "length: 0025380001100 A001 window 3\n",
                              utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                              utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
  std::lock_guard<std::mutex> guard(log->lock);
  struct stat st {};
  // A deleted file makes stat fail, and a replaced one shows another device or inode. Without this
  // check the lines would go on into a file that no longer has the path.
  if (stat(log->path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != log->device ||
      static_cast<uint64_t>(st.st_ino) != log->inode) {
    if (log->fd >= 0) close(log->fd);
    // Reopening creates the file if it is gone. If that fails, this line is dropped.
    if (!OpenKeptLog(log, log->path)) return;
  }
  if (write(log->fd, line, static_cast<size_t>(n)) < 0) {
  }
}

// Takes no lock, so the writers must have finished. Resetting fd makes a second call harmless.
void CloseKeptLog(KeptLog* log) {
  if (log->fd >= 0) close(log->fd);
  log->fd = -1;
}

bool StartBareServer(BareServer* server) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  // Lets a new server bind the port while connections of an earlier one still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd, server->backlog) != 0) {
    close(fd);
    return false;
  }
  // The socket is already listening when the thread starts, so clients may connect as soon as this
  // function returns true.
  server->listener = fd;
  auto* t = new pthread_t;
  if (pthread_create(t, nullptr, AcceptLoop, server) != 0) {
    delete t;
    close(fd);
    return false;
  }
  server->thread = t;
  return true;
}

// Does nothing when no thread is running. `stop` remains set afterwards, so a stopped server
// object is not ready for another start.
void StopBareServer(BareServer* server) {
  if (!server->thread) return;
  server->stop.store(true);
  auto* t = static_cast<pthread_t*>(server->thread);
  // The join comes before the close, so the loop cannot poll a descriptor number that has since
  // been closed and reused. It can take up to the loop's 100 ms wait, plus any connection being
  // served inline.
  pthread_join(*t, nullptr);
  delete t;
  server->thread = nullptr;
  close(server->listener);
  server->listener = -1;
}

// ---------------------------------------------------------------------------------------------

std::vector<uint8_t> ControllerFrame(uint8_t source, uint8_t command) {
  return testing_support::Stuff(testing_support::MakeFrame(kDriverAddress, source, command, {}));
}

std::vector<uint8_t> WithPrefix(const std::vector<uint8_t>& frame) {
  char prefix[8];
  // Counts the frame without the prefix itself: a 10-byte frame gets "0010". Only four digits are
  // copied, so a frame must stay below 10000 bytes.
  std::snprintf(prefix, sizeof prefix, "%04u", static_cast<unsigned>(frame.size()));
  std::vector<uint8_t> out(4 + frame.size());
  std::memcpy(out.data(), prefix, 4);
  // An empty vector may return a null data(), which memcpy must not be given even for a length of
  // 0.
  if (!frame.empty()) std::memcpy(out.data() + 4, frame.data(), frame.size());
  return out;
}

int CommandOf(const std::vector<uint8_t>& answer) {
  // The result -1 lies outside the range of a byte, so an empty or cut answer compares unequal to
  // every command.
  return answer.size() >= 10 ? answer[4] : -1;
}

// ---------------------------------------------------------------------------------------------

ProcStatus ReadProcStatus() {
  ProcStatus s;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    auto value = [&](const char* key, long* out) {
      size_t n = std::strlen(key);
      // atol skips the blanks after the key and stops at the unit, so "VmRSS:   5120 kB" gives
      // 5120. A key that is absent leaves its field at 0.
      if (line.compare(0, n, key) == 0) *out = std::atol(line.c_str() + n);
    };
    value("Threads:", &s.threads);
    value("VmRSS:", &s.rss_kib);
    value("VmSize:", &s.vm_kib);
    value("VmHWM:", &s.hwm_kib);
  }
  std::ifstream maps("/proc/self/maps");
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[8] = {};
    // %7s leaves room for the NUL in the 8-byte buffer. A "---p" mapping whose addresses lie
    // 0x1000 apart adds 4 KiB.
    if (std::sscanf(line.c_str(), "%lx-%lx %7s", &from, &to, perms) == 3 &&
        std::strcmp(perms, "---p") == 0)
      s.reserved_kib += static_cast<long>((to - from) / 1024);
  }
  return s;
}

// Covers all threads of the process, so bare servers and callers running in it count alongside the
// driver.
double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Two readings can be subtracted only when the same thread took both.
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void RaiseDescriptorLimit() {
  rlimit r{};
  // An unprivileged process may raise its soft limit as far as the hard one. If it cannot, the old
  // limit stays and nothing is reported.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

namespace {
// Carries a plain void function and its argument through pthread_create, which wants a function
// returning void*.
struct ThreadStart {
  void (*body)(void*);
  void* argument;
};
void* RunThread(void* p) {
  ThreadStart s = *static_cast<ThreadStart*>(p);
  // Freed before the body runs, so nothing is left behind even if the body ends the thread itself.
  delete static_cast<ThreadStart*>(p);
  s.body(s.argument);
  return nullptr;
}
}  // namespace

// `argument` is passed on as a bare pointer to a detached thread, so it must stay valid for as
// long as the body uses it.
bool StartThread(void (*body)(void*), void* argument, size_t stack_bytes) {
  auto* start = new ThreadStart{body, argument};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  const bool ok = pthread_create(&t, &attr, RunThread, start) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) delete start;
  return ok;
}

// ---------------------------------------------------------------------------------------------

const std::vector<uint8_t> kNumberPacket = {0xE1, 0x21, 0x01, 0x01, 0x07, 0x00, 0x05, 0x03,
                                            0x01, 0x41, 0x00, 0x01, 0x80, 0xFF, 0xFF};

std::string NetworkGroup(int group, int ack, const char* ip) {
  return "[Wireless" + std::to_string(group) + "]\nEnabled=1\nConnectType=2\nIP=" + ip +
         "\nHasWirelessACK=" + std::to_string(ack) + "\n";
}

std::string SerialGroup(int group, int port, int ack) {
  return "[Wireless" + std::to_string(group) +
         "]\nEnabled=1\nConnectType=1\nComPort=" + std::to_string(port) +
         "\nHasWirelessACK=" + std::to_string(ack) + "\n";
}

// NoInGroup repeats the screen number, which keeps screens sharing a group distinct. The closing
// line break lets sections be joined by plain concatenation.
std::string Screen(int screen, int group, int window) {
  return "[Twp" + std::to_string(screen) + "]\nEnabled=1\nGroupNo=" + std::to_string(group) +
         "\nNoInGroup=" + std::to_string(screen) + "\nShowWindows=" + std::to_string(window) + "\n";
}

// Each probe is a real connection, closed without sending anything, and the listener will see it.
// With a timeout of 0 no probe is made.
bool WaitForPort(uint16_t port, unsigned timeout_ms) {
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1000000;
  while (NowNs() < deadline) {
    int fd = Connect(port);
    if (fd >= 0) {
      Close(fd);
      return true;
    }
    SleepMs(20);
  }
  return false;
}

std::vector<uint8_t> TcpPoll(uint16_t port, int64_t* latency_ns, bool wait_for_close) {
  static const std::vector<uint8_t> poll = WithPrefix(ControllerFrame(kController, kCmdPoll));
  // Set before anything can fail, so the early return and a missing answer both report -1.
  if (latency_ns) *latency_ns = -1;
  int fd = Connect(port);
  if (fd < 0) return {};
  std::vector<uint8_t> answer;
  if (SendAll(fd, poll.data(), poll.size()) == 0) {
    const int64_t sent = NowNs();
    int64_t first = 0;
    answer = RecvFrame(fd, 3000, &first);
    // The first byte has been stamped by now, so waiting for the close does not change the
    // latency; it only delays the return.
    if (wait_for_close && !answer.empty()) RecvUntilClosed(fd, 3000);
    if (latency_ns && first) *latency_ns = first - sent;
  }
  Close(fd);
  return answer;
}

std::vector<uint8_t> SerialPoll(int master, int64_t* latency_ns) {
  static const std::vector<uint8_t> poll = ControllerFrame(kController, kCmdPoll);
  if (latency_ns) *latency_ns = -1;
  // send fails on its first call for a terminal, before any byte has gone out, so the write below
  // does not repeat part of the frame.
  if (SendAll(master, poll.data(), poll.size()) != 0) {
    // A pseudo-terminal is no socket: send() fails on it, write() does not.
    if (write(master, poll.data(), poll.size()) != static_cast<ssize_t>(poll.size())) return {};
  }
  const int64_t sent = NowNs();
  int64_t first = 0;
  std::vector<uint8_t> answer = RecvFrame(master, 3000, &first);
  if (latency_ns && first) *latency_ns = first - sent;
  return answer;
}

std::vector<int64_t> RunCallers(int callers, int calls, const std::function<int()>& call,
                                std::atomic<int>* failures) {
  // Each thread appends to its own vector, so no lock disturbs the timing, and the reserve keeps
  // reallocation out of the loop.
  std::vector<std::vector<int64_t>> per(static_cast<size_t>(callers));
  std::latch start(callers);
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      // The first callers take the remainder: 10 calls over 4 callers are split 3, 3, 2, 2.
      const int mine = calls / callers + (c < calls % callers ? 1 : 0);
      per[static_cast<size_t>(c)].reserve(static_cast<size_t>(mine));
      start.arrive_and_wait();
      for (int i = 0; i < mine; ++i) {
        const int64_t t0 = NowNs();
        // The threads share one `call` object and run it at the same time, so it must tolerate
        // that. Zero means success; a failed call is counted and its duration dropped.
        const int r = call();
        const int64_t t1 = NowNs();
        if (r != 0) {
          failures->fetch_add(1);
        } else {
          per[static_cast<size_t>(c)].push_back(t1 - t0);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  // The samples come out grouped by caller, not in time order.
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void RunInterleaved(std::vector<Contender*> contenders, int callers, int calls, int chunks,
                    int64_t deadline_ns) {
  const size_t n = contenders.size();
  // The deadline is checked only between rounds, so a round that has begun runs for every
  // contender and their numbers of calls stay equal.
  for (int k = 0; k < chunks && NowNs() < deadline_ns; ++k) {
    for (size_t j = 0; j < n; ++j) {
      // With three contenders the rounds run 0 1 2, then 1 2 0, then 2 0 1.
      Contender& c = *contenders[(static_cast<size_t>(k) + j) % n];
      // The division drops the remainder: 1000 calls in 30 chunks make 33 per chunk, 990 in all.
      // Fewer calls than chunks would measure nothing.
      const std::vector<int64_t> got = RunCallers(callers, calls / chunks, c.call, &c.failures);
      c.samples.insert(c.samples.end(), got.begin(), got.end());
    }
  }
}

void RunResponder(PtyResponder* r) {
  // O_NOCTTY keeps the terminal from becoming the process's controlling one. O_NONBLOCK makes read
  // return at once, so the loop gets back to checking `stop`.
  int fd = open(r->pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  std::vector<uint8_t> got;
  uint8_t b[256];
  while (!r->stop.load()) {
    // In sleep_poll mode bytes are taken singly, and the 10 ms sleep comes only when none is
    // waiting.
    ssize_t n = read(fd, b, r->sleep_poll ? 1 : sizeof b);
    if (n <= 0) {
      if (r->sleep_poll) {
        SleepMs(10);
      } else {
        pollfd p{fd, POLLIN, 0};
        // Wakes as soon as bytes arrive; the 100 ms limit is there for `stop`.
        poll(&p, 1, 100);
      }
      continue;
    }
    got.insert(got.end(), b, b + n);
    const size_t k = got.size();
    // Looks only at the end of what has been gathered, so two frames arriving in one read get one
    // reply. That suits a client that waits for each answer, as SerialPoll does.
    if (k >= 2 && got[k - 1] == 0xFF && got[k - 2] == 0xFF) {
      got.clear();
      if (write(fd, kNumberPacket.data(), kNumberPacket.size()) < 0) break;
    }
  }
  close(fd);
}

// Closes and removes nothing on failure, so the caller still has to release the line and the
// driver's folder.
bool LoadTwoLinkDriver(const std::string& measure, Pty* line, Driver* driver, Figures* figures) {
  if (!OpenPty(line)) {
    figures->Note(measure + ": no pseudo-terminal on this machine");
    return false;
  }
  constexpr int kSerialPort = 2;
  // Set before the load, so that the name is in place whenever the driver opens the port.
  NameSerialDevice(kSerialPort, line->slave_path);
  if (!LoadDriver("[Log]\nLogLevel=0\n" + NetworkGroup(1, 0) + SerialGroup(2, kSerialPort, 0) +
                      Screen(1, 1, 3) + Screen(2, 2, 4),
                  driver))
    return false;
  if (!WaitForPort(kControllerPort, 5000)) {
    figures->Note(measure + ": the driver's controller port 9002 never listened");
    return false;
  }
  int opened = 0;
  // Bit 1 stands for the network controller and bit 2 for the serial one. One that has opened is
  // not polled again: with the mask at 1, only the serial line is retried. The 50 rounds can last
  // well beyond 5 s, since an unanswered poll itself waits up to 3 s.
  for (int i = 0; i < 50 && opened != 3; ++i) {
    if (!(opened & 1) && CommandOf(TcpPoll(kControllerPort, nullptr)) == kCmdOpenReply) opened |= 1;
    if (!(opened & 2) && CommandOf(SerialPoll(line->master, nullptr)) == kCmdOpenReply) opened |= 2;
    if (opened != 3) SleepMs(100);
  }
  if (opened != 3)
    figures->Note(measure + ": a controller was not opened (mask " + std::to_string(opened) + ")");
  return true;
}

}  // namespace bench
