// Shared pieces of the benchmarks: a clock, percentiles, the driver library loaded from a
// folder of our own, bare loopback clients and servers to measure against, the process's own
// counters, the rows of the result table, and the pieces several measures share (configuration
// sections, controller polls, the interleaved runner). Pseudo-terminals and controller frames
// are the tests' own (tests/support, library ddsupport); the ports are the driver's. Linux only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceDriver.h"
#include "core/request_protocol.h"
#include "driver_loader.h"
#include "frames.h"
#include "pty_support.h"
#include "wireless/network_link.h"

namespace bench {

// ---------------------------------------------------------------------------------------------
// Time.
int64_t NowNs();  // CLOCK_MONOTONIC
void SleepMs(unsigned ms);

// Latency samples in nanoseconds.
struct Stats {
  size_t count = 0;
  double median_us = 0;
  double p99_us = 0;
  double max_us = 0;
};
Stats Summarise(std::vector<int64_t> samples_ns);

// ---------------------------------------------------------------------------------------------
// The result table. Each measure returns its figures: rows (what was measured, the driver's
// figure, the baseline measured in the same run, their ratio, and the goal with whether this run
// met it) and remarks for under the table (a fault seen, a figure's condition). dd_bench prints
// them as ROW| and NOTE| lines; scripts/bench gathers the lines of every measure into one table.
struct Figures {
  struct Line {
    std::string figure, driver, baseline, ratio, goal;
  };
  std::vector<Line> rows;
  std::vector<std::string> notes;
  int status = 0;  // the measure's exit status: 0, or why it could not measure

  void Row(const std::string& figure, const std::string& driver, const std::string& baseline,
           const std::string& ratio, const std::string& goal);
  void Note(const std::string& text);
  // The measure ends with status 1, with `text` as a note when there is one (the driver's
  // loader has already said on stderr why it failed).
  Figures& Fail(const std::string& text = "");
};
// Writes the rows, then the notes, to stdout.
void Print(const Figures& figures);
// "<what>: met" or "<what>: missed".
std::string Goal(bool met, const std::string& what);
std::string Us(double us);                 // "123 µs" / "1.23 ms"
std::string Fixed(double value, int digits);
std::string Ratio(double driver, double baseline);  // "1.23×", "n/a" when the baseline is 0

// ---------------------------------------------------------------------------------------------
// The driver, loaded as an application loads it: the built library copied into a fresh
// temporary folder with DeviceDriverConf.ini beside it, then loaded with its four exports by
// the loader the tool and the tests use.
struct Driver : ddloader::DriverLibrary {
  std::string folder;  // with its trailing '/'
};
// False (with a message on stderr) when the library cannot be copied or loaded.
bool LoadDriver(const std::string& ini, Driver* driver);
// The day's PDJ log of the loaded driver, as bytes.
std::string ReadPdjLog(const Driver& driver);
// Waits (bounded) until the PDJ log holds `needle` `count` times.
bool WaitForLog(const Driver& driver, const std::string& needle, int count, unsigned timeout_ms);
// Removes the temporary folder.
void RemoveFolder(const Driver& driver);

// ---------------------------------------------------------------------------------------------
// Sockets (loopback only).
int Connect(uint16_t port);  // blocking connect to 127.0.0.1; -1 on failure
int SendAll(int fd, const void* data, size_t length);  // 0 or -1
// Reads exactly `length` bytes, each wait at most `timeout_ms`. 0 or -1.
int RecvExact(int fd, void* data, size_t length, int timeout_ms);
// Reads until the bytes end in FF FF, the peer closes, or `timeout_ms` passes. When
// `first_byte_ns` is given it receives the time the first byte arrived (0 if none).
std::vector<uint8_t> RecvFrame(int fd, int timeout_ms, int64_t* first_byte_ns = nullptr);
// Reads until the peer closes or `timeout_ms` passes.
std::vector<uint8_t> RecvUntilClosed(int fd, int timeout_ms);
void Close(int fd);

// The show-call request that ShowCallInfo(1, "A001", "3", "1") sends (29 bytes), and the
// 13-byte reply "0" that the request server sends back.
constexpr size_t kShowRequestBytes = 29;
constexpr size_t kReplyBytes = 13;
extern const char kShowRequest[kShowRequestBytes + 1];
extern const char kReplyOk[kReplyBytes + 1];
// One bare request exchange the way the exported functions make it: connect, send the request,
// read the 4-digit prefix and the body, close. The elapsed time in ns, or -1 on failure.
int64_t BareExchange(uint16_t port);

// A log file kept open the way the driver's writer keeps its day files: opened once, its
// identity taken at the open, and before each line one look at the path, so that the very next
// line notices a deleted or moved file (and opens the path again).
struct KeptLog {
  std::string path;
  int fd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::mutex lock;
};
bool OpenKeptLog(KeptLog* log, const std::string& path);
// One stamped line of about 90 bytes ("[YYYY-MM-DD HH:MM:SS.mmm]" and a text), one write.
void KeptLogLine(KeptLog* log);
void CloseKeptLog(KeptLog* log);

// A minimal server on 127.0.0.1:`port`, run on a thread of its own until Stop. Each connection
// reads `request_bytes` (or a 4-digit prefix and the bytes it announces when 0), each wait at
// most 2 s as the driver's, writes `reply`, optionally pauses, and closes. `thread_per_connection` selects a detached thread
// (with the driver's small stack) per connection instead of answering in the accept loop.
struct BareServer {
  uint16_t port = 0;
  std::vector<uint8_t> reply;
  size_t request_bytes = 0;
  bool thread_per_connection = false;
  int backlog = 256;       // as the driver's listeners
  std::string log_file;   // when set, one line is appended to it per request, as the driver logs
  KeptLog* kept_log = nullptr;  // when set, one line is written to it per request
  unsigned delay_ms = 0;  // after the request, before the reply (thread per connection only)
  unsigned pause_ms = 0;  // after the reply, before the close (thread per connection only)
  int listener = -1;
  std::atomic<bool> stop{false};
  std::atomic<long> served{0};
  void* thread = nullptr;
};
bool StartBareServer(BareServer* server);
// Appends one line to `path` the way the driver's log writer does: open, append, close, under
// one process-wide lock.
void AppendLogLine(const std::string& path);
void StopBareServer(BareServer* server);

// ---------------------------------------------------------------------------------------------
// Controller frames.
// A frame without payload as a controller sends it to the driver (stuffed, FF FF).
std::vector<uint8_t> ControllerFrame(uint8_t source, uint8_t command);
// The frame with its 4-digit length prefix, as sent on TCP port 9002.
std::vector<uint8_t> WithPrefix(const std::vector<uint8_t>& frame);
// The command byte of an answer (byte 4), or -1 when it is too short.
int CommandOf(const std::vector<uint8_t>& answer);

// ---------------------------------------------------------------------------------------------
// Pseudo-terminals, both ends raw (tests/support/pty_support.h): the measure holds the master,
// the slave's path is what DEVICEDRIVER_COM<n> names (NameSerialDevice).
using testing_support::ClosePty;
using testing_support::NameSerialDevice;
using testing_support::OpenPty;
using testing_support::Pty;

// ---------------------------------------------------------------------------------------------
// The process itself.
struct ProcStatus {
  long threads = 0;
  long rss_kib = 0;
  long vm_kib = 0;
  long hwm_kib = 0;
  long reserved_kib = 0;  // mappings without any access (malloc arena reserves, guard pages)
};
ProcStatus ReadProcStatus();  // /proc/self/status and /proc/self/maps
double ProcessCpuSeconds();    // getrusage(RUSAGE_SELF), user + system
double ThreadCpuSeconds();     // the calling thread's CPU clock
// Raises the descriptor limit to the hard limit.
void RaiseDescriptorLimit();
// Starts a detached thread with a small stack; false when it could not be made.
bool StartThread(void (*body)(void*), void* argument, size_t stack_bytes = 128 * 1024);

// ---------------------------------------------------------------------------------------------
// What several measures share.
using dd::kControllerPort;  // the driver's network controller listener
using dd::kRequestPort;     // the driver's request server
constexpr uint16_t kBareFloorPort = 2096;   // baselines, same program
constexpr uint16_t kBareLoggedPort = 2097;
constexpr uint16_t kBareLoopPort = 2098;
constexpr uint16_t kBareThreadPort = 2099;
constexpr uint16_t kBareControllerPort = 9099;
constexpr uint8_t kController = 0x80;  // the controller's own address in its frames

// The 15-byte number packet that the driver sends TWP screen 1 for A001 at window 3: the bare
// servers answer with bytes of the same size.
extern const std::vector<uint8_t> kNumberPacket;

// Sections of DeviceDriverConf.ini: group `group` over TCP from `ip` or on serial port `port`,
// and TWP screen `screen` in group `group`, serving window `window`.
std::string NetworkGroup(int group, int ack, const char* ip = "127.0.0.1");
std::string SerialGroup(int group, int port, int ack);
std::string Screen(int screen, int group, int window);

// Waits (bounded) until a port accepts connections.
bool WaitForPort(uint16_t port, unsigned timeout_ms);

// One poll over TCP: connect, send the prefixed frame, read the answer up to its terminator
// (and, with `wait_for_close`, on until the server closes). `latency_ns` is the time from the
// last byte written to the first byte read, or -1 when nothing came.
std::vector<uint8_t> TcpPoll(uint16_t port, int64_t* latency_ns, bool wait_for_close = false);
// One poll over a serial line's controller end.
std::vector<uint8_t> SerialPoll(int master, int64_t* latency_ns);

// Runs `calls` calls of `call` spread over `callers` threads that start together; the
// duration of each is returned, failed calls counted in `failures`.
std::vector<int64_t> RunCallers(int callers, int calls, const std::function<int()>& call,
                                std::atomic<int>* failures);

// The interleaved runner: `calls` calls of each contender's `call`, by `callers` threads, in
// `chunks` chunks that take turns, so that drift of the machine hits all contenders alike. Each
// chunk starts with the next contender, so none always follows the same one. Stops early (with
// fewer samples) at `deadline_ns`.
struct Contender {
  std::function<int()> call;
  std::vector<int64_t> samples;  // durations of the calls that succeeded
  std::atomic<int> failures{0};
};
void RunInterleaved(std::vector<Contender*> contenders, int callers, int calls, int chunks,
                    int64_t deadline_ns);

// A bare controller-link responder on a pseudo-terminal's slave: reads a frame up to FF FF,
// writes kNumberPacket. Blocking (poll) or polling every 10 ms with non-blocking reads, as the
// driver's serial link would have to without waiting for its bytes.
struct PtyResponder {
  Pty pty;
  bool sleep_poll = false;
  std::atomic<bool> stop{false};
  std::thread thread;
};
void RunResponder(PtyResponder* responder);

// The driver with group 1 on TCP and group 2 on a pseudo-terminal (`line`), TWP screen 1 in
// group 1 serving window 3 and screen 2 in group 2 serving window 4, and both controllers
// opened (their first poll is answered by the open reply). False, with a note naming `measure`
// in `figures`, when the driver cannot be had; a controller that was not opened is only noted.
bool LoadTwoLinkDriver(const std::string& measure, Pty* line, Driver* driver, Figures* figures);

}  // namespace bench
