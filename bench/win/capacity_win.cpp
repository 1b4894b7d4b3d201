// The capacity measure for the 32-bit DLL, run under Wine: 800 callers waiting at once (200 per
// group, controllers silent, every group acknowledging) plus 1000 idle connections to the request
// port, with the process's address space, threads and working set sampled while they are held.
// The same load first runs in a child process against a bare thread-per-connection server (the
// baseline: what any thread-per-connection server costs in this 32-bit process).
// Built by scripts/bench with the mingw-w64 compiler; prints rows for its table.
//   capacity_win.exe <path of DeviceDriver.dll>
//   capacity_win.exe --bare <result file>        (the child)
#define FD_SETSIZE 1024  // the idle connections are watched in sets of up to 125
#include "win_bench.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace winbench;

constexpr int kCallers = 800;
constexpr int kIdle = 1000;
// Each connector holds 1000 / 8 = 125 sockets. The division has to come out even, or fewer than
// kIdle connections are opened and the run is reported in a NOTE row.
constexpr int kConnectors = 8;
// Reserved address space per caller: 800 stacks of 64 KiB take about 50 MiB of the process, in the
// bare run and the driver run alike.
constexpr DWORD kCallerStack = 64 * 1024;
constexpr int kRequestBytes = 29;  // ShowCallInfo(g, "A001", "g", "1")

ShowFn g_show = nullptr;
bool g_bare = false;
u_short g_port = kRequestPort;

// Callers and connectors still running. It is raised before each CreateThread and lowered as the
// thread's last step, or at once if creation fails. RunLoad waits for it to reach 0 and subtracts
// it from the thread count to find the server's share.
std::atomic<int> g_mine{0};
std::atomic<int> g_failed{0}, g_other{0};
std::atomic<int> g_codes[8] = {};  // results 0, -1 .. -5, other
// Milliseconds after g_start; 0 in g_first means that no expected answer has come yet.
std::atomic<long long> g_first{0}, g_last{0};
std::atomic<int> g_idle_made{0}, g_idle_closed{0}, g_idle_bytes{0};
ULONGLONG g_start = 0;

ULONGLONG NowMs() { return GetTickCount64(); }

// A stored 0 counts as empty, so the first time always goes in; after that 5003 replaces 5012 and
// 5020 changes nothing. A failed exchange reloads cur, so the condition is tested again against
// the other thread's value.
void KeepMin(std::atomic<long long>* v, long long x) {
  long long cur = v->load();
  while ((cur == 0 || x < cur) && !v->compare_exchange_weak(cur, x)) {
  }
}
void KeepMax(std::atomic<long long>* v, long long x) {
  long long cur = v->load();
  while (x > cur && !v->compare_exchange_weak(cur, x)) {
  }
}

// The bare server's connection: the request read, then the driver's longest wait before the
// failure reply of a call that is never acknowledged.
DWORD WINAPI BareConnection(void* p) {
  // The socket travels in the thread argument itself, and this thread owns it and must close it. A
  // connection that never sends its request skips the reply and is closed, which Connector counts
  // as closed unanswered.
  SOCKET s = reinterpret_cast<SOCKET>(p);
  char request[kRequestBytes];
  if (RecvExact(s, request, kRequestBytes, 2000)) {  // the driver's 2 s receive wait
    Sleep(5000);                                     // its 5 s wait for an acknowledgement
    send(s, "0009000000011", 13, 0);
  }
  closesocket(s);
  return 0;
}

// The exported function's way, against the bare server: a reply other than "0" is 402004.
int BareCall(int group) {
  char request[kRequestBytes + 1];
  std::snprintf(request, sizeof request, "00253800011%d0004A0010001%d00011", group, group);
  const int r = BareExchange(request, kRequestBytes);
  // A completed exchange becomes the result a driver call gives when nothing acknowledges it, so
  // both runs count it in g_failed. Any other value passes through and ends up in g_other.
  return r == 0 ? DD_RESULT_FAILED : r;
}

// ---- the load ----------------------------------------------------------------------------------
DWORD WINAPI Caller(void* p) {
  // The group number, 1 to 4, is carried in the pointer value, so there is nothing to free or keep
  // alive.
  const int group = static_cast<int>(reinterpret_cast<intptr_t>(p));
  char window[4];
  std::snprintf(window, sizeof window, "%d", group);
  const int r = g_bare ? BareCall(group) : g_show(group, "A001", window, "1", 0);
  // Counted from the start of the load, not of this call. Callers start over about 0.8 s, so a 5 s
  // wait shows up as answers from roughly 5 s to 5.8 s.
  const long long after = static_cast<long long>(NowMs() - g_start);
  if (r == DD_RESULT_FAILED) {
    g_failed++;
    KeepMin(&g_first, after);  // the times of the expected answers only
    KeepMax(&g_last, after);
  } else {
    g_other++;
    // The slot is the negated result: -3 counts in slot 3, while 7 or -9 goes to slot 7. Slot 6
    // stays empty.
    g_codes[r <= 0 && r >= -5 ? -r : 7]++;
  }
  g_mine--;
  return 0;
}

// Opens its 125 connections, sends nothing on them, and watches until the server has closed them
// all or the deadline passes.
DWORD WINAPI Connector(void*) {
  std::vector<SOCKET> open;
  sockaddr_in a = Loopback(g_port);
  for (int i = 0; i < kIdle / kConnectors; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      open.push_back(s);
      g_idle_made++;
    } else if (s != INVALID_SOCKET) {
      closesocket(s);
    }
    Sleep(8);  // spread over about a second
  }
  // Measured from the common start and well inside RunLoad's 20 s limit, so connectors are gone
  // before that wait runs out.
  const ULONGLONG deadline = g_start + 12000;
  while (!open.empty() && NowMs() < deadline) {
    fd_set r;
    FD_ZERO(&r);
    for (SOCKET s : open) FD_SET(s, &r);
    timeval t{0, 100000};
    // select overwrites the set, so it is rebuilt on each pass. The 100 ms timeout lets the loop
    // look at the deadline even when no socket stirs.
    if (select(0, &r, nullptr, nullptr, &t) <= 0) continue;
    for (size_t i = 0; i < open.size();) {
      if (!FD_ISSET(open[i], &r)) {
        ++i;
        continue;
      }
      char b[64];
      const int n = recv(open[i], b, sizeof b, 0);
      if (n > 0) {
        // Counts reads that brought data, not the bytes in them; the socket stays open and
        // watched.
        g_idle_bytes++;
        ++i;
        continue;
      }
      closesocket(open[i]);
      // The last socket moves into the freed slot and i stays put, so the moved one is examined
      // next. FD_ISSET looks a socket up by its value, so the move does not disturb the set.
      open[i] = open.back();
      open.pop_back();
      g_idle_closed++;
    }
  }
  // Sockets still open at the deadline are closed here without being counted, so made less closed
  // is the number held to the end.
  for (SOCKET s : open) closesocket(s);
  g_mine--;
  return 0;
}

struct Sample {
  double used = 0;  // MiB of address space in use: total less available
  long threads = 0;
  double working_set = 0;  // MiB
};

// A query that fails leaves its figure at 0 rather than stopping the run.
Sample Take() {
  Sample s;
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (GlobalMemoryStatusEx(&m)) s.used = static_cast<double>(m.ullTotalVirtual - m.ullAvailVirtual) / 1048576.0;
  PROCESS_MEMORY_COUNTERS pmc{};
  if (K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
    s.working_set = static_cast<double>(pmc.WorkingSetSize) / 1048576.0;
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // below. dwSize must be filled in first or Thread32First fails.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 e{};
    e.dwSize = sizeof e;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
      if (e.th32OwnerProcessID == self) ++s.threads;
    CloseHandle(snap);
  }
  return s;
}

// What one run gives; written by the child as one line of numbers.
struct Figures {
  int failed = 0, other = 0, started = 0, first_failure = -1, idle_made = 0, idle_closed = 0, idle_bytes = 0;
  unsigned long first_error = 0;
  long threads_at_failure = 0, before_server = 0, peak_server = 0;
  double first_s = 0, last_s = 0, used_at_failure = 0, before_used = 0, peak_used = 0, total = 0,
         before_ws = 0, peak_ws = 0;
  // Never empty: it is written as the last word of the child's line, and a missing word would
  // leave Read one field short.
  std::string codes = "-";
};

// Takes the idle figures, starts connectors and then callers, samples until they finish, and
// gathers the counters. Those globals are not reset, so it can run only once per process.
Figures RunLoad() {
  Figures f;
  const Sample before = Take();
  f.before_used = before.used;
  f.before_ws = before.working_set;
  // The one left out is the main thread, which does the sampling.
  f.before_server = before.threads - 1;
  g_start = NowMs();
  for (int i = 0; i < kConnectors; ++i) {
    g_mine++;
    HANDLE t = CreateThread(nullptr, kServerStack, Connector, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (t) {
      CloseHandle(t);
    } else {
      g_mine--;
    }
  }
  for (int i = 0; i < kCallers; ++i) {
    g_mine++;
    // i % 4 + 1 deals callers out to groups 1, 2, 3, 4, 1 and so on, giving 200 to each.
    HANDLE t = CreateThread(nullptr, kCallerStack, Caller, reinterpret_cast<void*>(static_cast<intptr_t>(i % 4 + 1)),
                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (t) {
      CloseHandle(t);
      ++f.started;
    } else {
      g_mine--;
      // Only the first refusal is kept. GetLastError is read before Take, whose own system calls
      // could replace the code.
      if (f.first_failure < 0) {
        f.first_error = GetLastError();
        f.first_failure = i;
        const Sample s = Take();
        f.threads_at_failure = s.threads;
        f.used_at_failure = s.used;
      }
    }
    Sleep(1);  // one caller a millisecond, as on Linux
  }
  while (g_mine.load() > 0 && NowMs() - g_start < 20000) {
    const Sample s = Take();
    if (s.used > f.peak_used) f.peak_used = s.used;
    if (s.working_set > f.peak_ws) f.peak_ws = s.working_set;
    // With 1500 threads in all and 700 of ours running, the server has 1500 - 1 - 700 = 799. The
    // two numbers are read at slightly different moments, so the result can be off by a few.
    const long server = s.threads - 1 - g_mine.load();
    if (server > f.peak_server) f.peak_server = server;
    Sleep(100);
  }
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  GlobalMemoryStatusEx(&m);
  f.total = static_cast<double>(m.ullTotalVirtual) / 1048576.0;
  f.failed = g_failed.load();
  f.other = g_other.load();
  f.first_s = static_cast<double>(g_first.load()) / 1000.0;
  f.last_s = static_cast<double>(g_last.load()) / 1000.0;
  f.idle_made = g_idle_made.load();
  f.idle_closed = g_idle_closed.load();
  f.idle_bytes = g_idle_bytes.load();
  // Builds a list such as "0:3,-1:2,other:1". It must hold no spaces, because Read takes it as a
  // single word.
  std::string codes;
  for (int k = 0; k < 8; ++k) {
    if (g_codes[k].load() == 0) continue;
    codes += (codes.empty() ? "" : ",") + (k == 7 ? std::string("other") : std::to_string(-k)) + ":" +
             std::to_string(g_codes[k].load());
  }
  if (!codes.empty()) f.codes = codes;
  return f;
}

// Field order and types must match Read exactly; a new field has to be added to both, and to the
// count Read checks.
void Write(const Figures& f, FILE* out) {
  std::fprintf(out, "%d %d %d %d %d %d %d %lu %ld %ld %ld %f %f %f %f %f %f %f %f %s\n", f.failed, f.other,
               f.started, f.first_failure, f.idle_made, f.idle_closed, f.idle_bytes, f.first_error,
               f.threads_at_failure, f.before_server, f.peak_server, f.first_s, f.last_s, f.used_at_failure,
               f.before_used, f.peak_used, f.total, f.before_ws, f.peak_ws, f.codes.c_str());
}

bool Read(FILE* in, Figures* f) {
  char codes[256] = {};
  const int n = std::fscanf(in, "%d %d %d %d %d %d %d %lu %ld %ld %ld %lf %lf %lf %lf %lf %lf %lf %lf %255s",
                            &f->failed, &f->other, &f->started, &f->first_failure, &f->idle_made,
                            &f->idle_closed, &f->idle_bytes, &f->first_error, &f->threads_at_failure,
                            &f->before_server, &f->peak_server, &f->first_s, &f->last_s, &f->used_at_failure,
                            &f->before_used, &f->peak_used, &f->total, &f->before_ws, &f->peak_ws, codes);
  f->codes = codes;
  // Nineteen numbers and the codes word; a shorter count means a cut-off or missing line.
  return n == 20;
}

int BareChild(const char* result_file) {
  // Both globals must be set before RunLoad, whose threads read them to choose the call and the
  // port.
  g_bare = true;
  g_port = kBarePort;
  if (!StartBareServer(BareConnection)) return 1;
  Sleep(300);
  const Figures f = RunLoad();
  FILE* out = std::fopen(result_file, "w");
  if (!out) return 1;
  Write(f, out);
  std::fclose(out);
  std::fflush(stdout);
  ExitProcess(g_mine.load() > 0 ? 2 : 0);
}

bool RunBareChild(const std::string& result_file) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" --bare \"" + result_file + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
  // The child's load ends itself after about 20 s, so 40 s passes only if it hangs; it is then
  // killed and the baseline dropped. The exit code is not looked at: main finds a missing or short
  // result when it reads the file.
  const DWORD w = WaitForSingleObject(pi.hProcess, 40000);
  if (w != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return w == WAIT_OBJECT_0;
}

std::string Answers(const Figures& f) {
  return Fmt("%d/%d with 402004, after %.2f–%.2f s", f.failed, kCallers, f.first_s, f.last_s);
}
std::string Idle(const Figures& f) { return Fmt("%d made; %d closed unanswered", f.idle_made, f.idle_closed); }
std::string Space(const Figures& f) {
  return Fmt("%.1f MiB more than idle (peak %.1f of %.0f MiB)", f.peak_used - f.before_used, f.peak_used, f.total);
}
std::string Threads(const Figures& f) {
  return Fmt("%ld more than idle; working set %.1f MiB", f.peak_server - f.before_server, f.peak_ws);
}
// When no thread was refused, this prints caller -1 with error 0.
std::string Trouble(const Figures& f) {
  return Fmt("%d of %d caller threads started (the first refused: caller %d, error %lu, at %ld threads and "
             "%.1f MiB in use); answered otherwise than 402004: %d (%s); idle connections made %d, given bytes %d",
             f.started, kCallers, f.first_failure, f.first_error, f.threads_at_failure, f.used_at_failure, f.other,
             f.codes.c_str(), f.idle_made, f.idle_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA w;
  WSAStartup(MAKEWORD(2, 2), &w);
  if (argc == 3 && std::string(argv[1]) == "--bare") return BareChild(argv[2]);
  if (argc < 2) return 64;

  const std::string folder = NewFolder("ddbench-");

  // The baseline first, in a process of its own, so each has a clean address space.
  Figures base;
  const std::string base_file = folder + "bare.txt";
  bool have_base = false;
  // A failed baseline does not stop the measure; its columns then read "not measured".
  if (RunBareChild(base_file)) {
    if (FILE* in = std::fopen(base_file.c_str(), "r")) {
      have_base = Read(in, &base);
      std::fclose(in);
    }
  }

  std::string ini = "[Log]\r\nLogLevel=0\r\n";
  for (int g = 1; g <= 4; ++g) {
    ini += "[Wireless" + std::to_string(g) + "]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0." +
           std::to_string(100 + g) + "\r\nHasWirelessACK=1\r\n";
    ini += "[Twp" + std::to_string(g) + "]\r\nEnabled=1\r\nGroupNo=" + std::to_string(g) +
           "\r\nNoInGroup=" + std::to_string(g) + "\r\nShowWindows=" + std::to_string(g) + "\r\n";
  }
  g_show = InstallDriver(folder, argv[1], ini, "capacity, 32-bit DLL under Wine");
  if (!g_show || !WaitForPort(kRequestPort)) return 1;
  // Without this wait, that handler would be counted in the idle sample and the growth would come
  // out too small.
  Sleep(2500);  // the probe connection's handler gives up after 2 s
  const Figures real = RunLoad();

  const std::string none = "not measured";
  const char* prefix = "Capacity, 32-bit DLL under Wine";
  std::printf("ROW|%s: 800 waiting callers answered (started over 0.8 s)|%s|%s|—|%s\n", prefix,
              Answers(real).c_str(), have_base ? Answers(base).c_str() : none.c_str(),
              real.failed == kCallers ? "every caller, 402004 after ~5 s: met" : "every caller, 402004 after ~5 s: missed");
  std::printf("ROW|%s: 1000 idle connections (opened over 1 s)|%s|%s|—|—\n", prefix, Idle(real).c_str(),
              have_base ? Idle(base).c_str() : none.c_str());
  // The ratio compares growth over idle, not totals: 90 MiB against 60 MiB gives 1.50×. It is n/a
  // when the baseline is absent or did not grow, which also avoids dividing by zero.
  std::printf("ROW|%s: address space in use|%s|%s|%s|—\n", prefix, Space(real).c_str(),
              have_base ? Space(base).c_str() : none.c_str(),
              have_base && base.peak_used > base.before_used
                  ? Fmt("%.2f×", (real.peak_used - real.before_used) / (base.peak_used - base.before_used)).c_str()
                  : "n/a");
  std::printf("ROW|%s: server threads at the peak|%s|%s|—|—\n", prefix, Threads(real).c_str(),
              have_base ? Threads(base).c_str() : none.c_str());
  if (real.started != kCallers || real.other || real.idle_bytes || real.idle_made != kIdle)
    std::printf("NOTE|capacity, 32-bit DLL under Wine: %s\n", Trouble(real).c_str());
  if (have_base && (base.started != kCallers || base.other || base.idle_made != kIdle))
    std::printf("NOTE|capacity, 32-bit bare server under Wine: %s\n", Trouble(base).c_str());
  std::fflush(stdout);
  // Ends the process with the driver's threads still running; code 2 says that some callers or
  // connectors had not finished.
  ExitProcess(g_mine.load() > 0 ? 2 : 0);
}
