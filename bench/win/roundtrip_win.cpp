// The request round trip of the 32-bit DLL, run under Wine: ShowCallInfo to a group that does
// not acknowledge (the reply comes as soon as the packet is queued), beside the same exchange
// against a bare thread-per-connection server in this same process. Both are measured in
// interleaved chunks with 1 and with 8 calling threads. Built by scripts/bench with the
// mingw-w64 compiler; prints rows for its table.
//   roundtrip_win.exe <path of DeviceDriver.dll>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "win_bench.h"

namespace {

using namespace winbench;

constexpr int kRequestBytes = 29;  // ShowCallInfo(1, "A001", "3", "1")
const char kRequest[] = "00253800011" "0004A001" "00013" "00011";
const char kReply[] = "0009000000010";

ShowFn g_show = nullptr;

double NowUs() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// The bare server's connection: the request read whole, the success reply sent at once.
DWORD WINAPI BareConnection(void* p) {
  SOCKET s = reinterpret_cast<SOCKET>(p);
  char request[kRequestBytes];
  if (RecvExact(s, request, kRequestBytes, 2000)) send(s, kReply, 13, 0);
  closesocket(s);
  return 0;
}

// The exported function's exchange against the bare server; 0 when the whole reply came.
int BareCall() { return BareExchange(kRequest, kRequestBytes); }

int DriverCall() { return g_show(1, "A001", "3", "1", 0); }

struct Run {
  int (*call)() = nullptr;
  int calls = 0;
  std::vector<double>* samples = nullptr;
  std::atomic<int>* failures = nullptr;
  HANDLE go = nullptr;
};

DWORD WINAPI CallerThread(void* p) {
  Run* run = static_cast<Run*>(p);
  WaitForSingleObject(run->go, 10000);
  for (int i = 0; i < run->calls; ++i) {
    const double t0 = NowUs();
    const int r = run->call();
    const double t1 = NowUs();
    if (r == 0) {
      run->samples->push_back(t1 - t0);
    } else {
      ++*run->failures;
    }
  }
  return 0;
}

// `calls` calls of `call` spread over `callers` threads that start together.
void RunCallers(int callers, int calls, int (*call)(), std::vector<double>* all,
                std::atomic<int>* failures) {
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::vector<double>> per(static_cast<size_t>(callers));
  std::vector<Run> runs(static_cast<size_t>(callers));
  std::vector<HANDLE> threads;
  for (int c = 0; c < callers; ++c) {
    Run& r = runs[static_cast<size_t>(c)];
    r.call = call;
    r.calls = calls / callers + (c < calls % callers ? 1 : 0);
    r.samples = &per[static_cast<size_t>(c)];
    r.samples->reserve(static_cast<size_t>(r.calls));
    r.failures = failures;
    r.go = go;
    HANDLE t = CreateThread(nullptr, 0, CallerThread, &r, 0, nullptr);
    if (t) threads.push_back(t);
  }
  SetEvent(go);
  for (HANDLE t : threads) {
    WaitForSingleObject(t, 120000);
    CloseHandle(t);
  }
  CloseHandle(go);
  for (auto& p : per) all->insert(all->end(), p.begin(), p.end());
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[k];
}

std::string Us(double us) { return us >= 1000 ? Fmt("%.2f ms", us / 1000) : Fmt("%.0f µs", us); }

}  // namespace

int main(int argc, char** argv) {
  WSADATA w;
  WSAStartup(MAKEWORD(2, 2), &w);
  if (argc < 2) return 64;
  const char* prefix = "Round trip, 32-bit DLL under Wine";

  const std::string ini =
      "[Log]\r\nLogLevel=0\r\n[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\n"
      "HasWirelessACK=0\r\n[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nShowWindows=3\r\n";
  if (!StartBareServer(BareConnection)) {
    std::printf("NOTE|%s: the bare server could not listen on %d\n", prefix, kBarePort);
    return 1;
  }
  g_show = InstallDriver(NewFolder("ddbench-rt-"), argv[1], ini, prefix);
  if (!g_show) return 1;
  if (!WaitForPort(kRequestPort)) {
    std::printf("NOTE|%s: the request port never listened\n", prefix);
    return 1;
  }
  Sleep(2500);  // the probe connection's handler gives up after 2 s

  std::atomic<int> ignored{0};
  std::vector<double> warm;
  RunCallers(1, 100, DriverCall, &warm, &ignored);
  RunCallers(1, 100, BareCall, &warm, &ignored);

  for (int callers : {1, 8}) {
    constexpr int kChunks = 10;  // interleaved, so drift of the machine hits both alike
    const int per_chunk = callers == 1 ? 100 : 160;
    std::vector<double> d, b;
    std::atomic<int> df{0}, bf{0};
    for (int k = 0; k < kChunks; ++k) {
      if (k % 2 == 0) {
        RunCallers(callers, per_chunk, DriverCall, &d, &df);
        RunCallers(callers, per_chunk, BareCall, &b, &bf);
      } else {
        RunCallers(callers, per_chunk, BareCall, &b, &bf);
        RunCallers(callers, per_chunk, DriverCall, &d, &df);
      }
    }
    const std::string who = Fmt("%s, %d %s (%zu calls)", prefix, callers, callers == 1 ? "caller" : "callers", d.size());
    const double dm = Percentile(d, 0.5), bm = Percentile(b, 0.5);
    const double dp = Percentile(d, 0.99), bp = Percentile(b, 0.99);
    std::printf("ROW|%s: median|%s|bare thread/conn %s|%s|—\n", who.c_str(), Us(dm).c_str(), Us(bm).c_str(),
                bm > 0 ? Fmt("%.2f×", dm / bm).c_str() : "n/a");
    std::printf("ROW|%s: p99|%s|bare thread/conn %s|%s|—\n", who.c_str(), Us(dp).c_str(), Us(bp).c_str(),
                bp > 0 ? Fmt("%.2f×", dp / bp).c_str() : "n/a");
    if (df.load() || bf.load())
      std::printf("NOTE|%s, %d callers: failed calls: driver %d, bare %d\n", prefix, callers, df.load(), bf.load());
  }
  std::fflush(stdout);
  ExitProcess(0);
}
