// The cost of one log line: OpenDevice writes exactly one trace line to the day's TWP file, so
// its time per call is a line's time through the driver (stamp, day file check, append). Beside
// it, the bare floor: the same bytes appended with one write to a file kept open. One thread,
// then four at once. It measures and prints; it never fails on a figure.
//   log_line <DeviceDriver.dll | libDeviceDriver.so> [calls]
// The library is copied into a fresh temporary folder (its Log folder is made there) and loaded,
// so it starts its servers: run it in a network namespace of its own (scripts/wine-env for the
// 32-bit build; unshare -rn natively). Single source, built for either system:
//   g++ -std=c++20 -O2 -Iinclude bench/log_line.cpp -o log_line -ldl -pthread
//   i686-w64-mingw32-g++-posix -std=c++20 -O2 -static -Iinclude bench/log_line.cpp -o log_line.exe
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "DeviceDriver.h"

namespace {

namespace fs = std::filesystem;
using OpenDeviceFn = int(DD_CALL*)(int, int);
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 4;
constexpr int kRepeats = 5;

OpenDeviceFn Load(const std::string& library) {
#ifdef _WIN32
  HMODULE h = LoadLibraryA(library.c_str());
  if (h == nullptr) return nullptr;
  return reinterpret_cast<OpenDeviceFn>(reinterpret_cast<void*>(GetProcAddress(h, "OpenDevice")));
#else
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  return reinterpret_cast<OpenDeviceFn>(dlsym(h, "OpenDevice"));
#endif
}

// The bare floor: a file kept open for appending, one write per line.
struct BareFile {
#ifdef _WIN32
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit BareFile(const std::string& path) {
    h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  ~BareFile() { CloseHandle(h); }
  void Write(const std::string& line) {
    DWORD written = 0;
    WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
#else
  int fd = -1;
  explicit BareFile(const std::string& path) {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  }
  ~BareFile() { close(fd); }
  void Write(const std::string& line) {
    if (write(fd, line.data(), line.size()) < 0) std::perror("write");
  }
#endif
};

// Microseconds per item of `calls` items split over `threads` threads, each doing `one(i)`:
// the wall time of the whole divided by the items.
template <typename F>
double PerItem(int threads, int calls, F one) {
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([=] {
      for (int i = t; i < calls; i += threads) one(i);
    });
  for (auto& w : workers) w.join();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

// The median and the least of `kRepeats` runs.
template <typename F>
void Row(const char* what, int threads, int calls, F one) {
  std::vector<double> runs;
  for (int r = 0; r < kRepeats; ++r) runs.push_back(PerItem(threads, calls, one));
  std::sort(runs.begin(), runs.end());
  std::printf("%-34s %d thread%s  median %7.2f us  least %7.2f us a line\n", what, threads,
              threads == 1 ? " " : "s", runs[kRepeats / 2], runs[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: log_line <library> [calls]\n");
    return 64;
  }
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec) /
                          ("ddlogline-" + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(folder, ec);
  const fs::path library = folder / fs::path(argv[1]).filename();
  fs::copy_file(argv[1], library, ec);
  if (ec) {
    std::fprintf(stderr, "cannot copy %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  if (FILE* ini = std::fopen((folder / "DeviceDriverConf.ini").string().c_str(), "wb")) {
    std::fputs("[Log]\r\nLogLevel=0\r\n", ini);
    std::fclose(ini);
  }
  const OpenDeviceFn open_device = Load(library.string());
  if (open_device == nullptr) {
    std::fprintf(stderr, "cannot load %s\n", library.string().c_str());
    return 1;
  }
  // A line of the same length as the driver's: stamp, "[OpenDevice]iPort=[12345]", line end.
#ifdef _WIN32
  const std::string bare_line = "[2026-01-01 00:00:00.000][OpenDevice]iPort=[12345]\r\n";
#else
  const std::string bare_line = "[2026-01-01 00:00:00.000][OpenDevice]iPort=[12345]\n";
#endif
  open_device(0, 0);  // the day file is open from here on
  {
    BareFile bare((folder / "bare.txt").string());
    for (const int threads : {1, kThreads}) {
      Row("bare append to a kept-open file", threads, calls,
          [&bare, &bare_line](int) { bare.Write(bare_line); });
      Row("OpenDevice (one TWP line)", threads, calls,
          [open_device](int i) { open_device(10000 + i % 10000, 0); });
    }
  }
  fs::remove_all(folder, ec);
  std::fflush(stdout);
  // The driver's threads never stop; leave without running destructors under them.
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 0);
#endif
  _exit(0);
}
