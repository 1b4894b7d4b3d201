// Several applications that loaded the library write the same day's log at once: this process
// and two hosts of their own, each from several threads. Every line lands once and whole.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "driver_host.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using system_support::DriverApi;

constexpr int kThreads = 4;     // writers in each process
constexpr int kCalls = 800;     // calls of each writer
constexpr int kProcesses = 3;   // this one and two hosts

// A started host process; Wait ends it at the latest after `timeout_ms`.
struct Host {
#ifdef _WIN32
  HANDLE process = nullptr;
#else
  pid_t pid = -1;
#endif
  bool Start(const std::string& folder, int first) {
    const std::string host = testing_support::BuildMachinePath(DD_LOG_WRITER_HOST);
    const std::vector<std::string> args = {host, folder, std::to_string(kThreads),
                                           std::to_string(kCalls), std::to_string(first)};
#ifdef _WIN32
    std::string command;
    for (const auto& a : args) {
      // A backslash before the closing quote would escape it: the folder's trailing one doubled.
      command += "\"" + a + (!a.empty() && a.back() == '\\' ? "\\" : "") + "\" ";
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
      return false;
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
#else
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    return posix_spawn(&pid, host.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
#endif
  }
  // The host's exit code, or -1 when it had to be ended.
  int Wait(unsigned timeout_ms) {
#ifdef _WIN32
    if (process == nullptr) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process, timeout_ms) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process, &code);
    } else {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
    }
    CloseHandle(process);
    process = nullptr;
    return static_cast<int>(code);
#else
    if (pid < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  }
};

// "[yyyy-mm-dd hh:mm:ss.mmm]": digits and punctuation where they belong.
bool IsStamp(const std::string& line) {
  if (line.size() < 25) return false;
  const std::string shape = "[dddd-dd-dd dd:dd:dd.ddd]";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? (line[i] < '0' || line[i] > '9') : line[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogProcesses, LinesOfThreeProcessesOfSeveralThreadsEachAreAllThereOnceAndWhole) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  DriverApi api;
  ASSERT_TRUE(system_support::LoadDriver(folder, &api));
  Host hosts[kProcesses - 1];
  for (int p = 1; p < kProcesses; ++p)
    ASSERT_TRUE(hosts[p - 1].Start(folder, p * kThreads * kCalls)) << "host " << p;
  // All of them write at once: go when every host has loaded the library.
  for (int i = 0; i < 3000; ++i) {
    bool ready = true;
    for (int p = 1; p < kProcesses; ++p)
      ready = ready && fs::exists(folder + "ready." + std::to_string(p * kThreads * kCalls));
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  testing_support::WriteFileBytes(folder + "go", "");
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&api, t] {
      for (int i = 0; i < kCalls; ++i) api.OpenDevice(t * kCalls + i, 0);
    });
  for (auto& w : writers) w.join();
  for (int p = 1; p < kProcesses; ++p) EXPECT_EQ(hosts[p - 1].Wait(60000), 0) << "host " << p;

  // Every call's line once, and nothing but whole lines of the driver's.
  const std::string bytes = system_support::ReadLog(folder, "TWP");
  const int total = kProcesses * kThreads * kCalls;
  std::vector<int> seen(total, 0);
  int foreign = 0;
  for (const std::string& line : testing_support::Lines(bytes)) {
    const std::string message = line.size() >= 25 ? line.substr(25) : line;
    int port = -1;
    char end = 0;
    if (IsStamp(line) && std::sscanf(message.c_str(), "[OpenDevice]iPort=[%d%c", &port, &end) == 2 &&
        end == ']' && message == "[OpenDevice]iPort=[" + std::to_string(port) + "]" &&
        port >= 0 && port < total) {
      ++seen[port];
    } else if (!IsStamp(line) || message.compare(0, 9, "[DllMain]") != 0) {
      if (++foreign <= 5) ADD_FAILURE() << "not a whole line of the driver: " << line;
    }
  }
  int missing = 0, repeated = 0;
  for (int n : seen) {
    missing += n == 0;
    repeated += n > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(foreign, 0);
}

}  // namespace
