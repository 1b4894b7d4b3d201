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
#include "pty.h"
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
  int pid = -1;
#else
  pid_t pid = -1;
#endif
  bool Start(const std::string& folder, int first, int threads = kThreads, int calls = kCalls,
             const char* then = nullptr) {
    const std::string host = testing_support::BuildMachinePath(DD_LOG_WRITER_HOST);
    std::vector<std::string> args = {host, folder, std::to_string(threads),
                                     std::to_string(calls), std::to_string(first)};
    if (then != nullptr) args.push_back(then);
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
    pid = static_cast<int>(pi.dwProcessId);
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

// Seconds from 1970-01-01 00:00 UTC to the local (UTC+8) moment y-m-d h:mi:s.
int64_t LocalEpochSeconds(int y, int m, int d, int h, int mi, int s) {
  int64_t days = 0;
  for (int year = 1970; year < y; ++year)
    days += ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 366 : 365;
  static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  days += kBefore[m - 1] + d - 1;
  if (m > 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) ++days;
  return days * 86400 + h * 3600 + mi * 60 + s - 8 * 3600;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Names of the files that process `pid` holds open, where the system tells (Linux /proc).
std::vector<std::string> OpenFilesOf(int pid) {
  std::vector<std::string> out;
#ifndef _WIN32
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (!ec) out.push_back(target.string());
  }
#else
  (void)pid;
#endif
  return out;
}

bool WaitForFile(const std::string& path, int limit_ms) {
  for (int waited = 0; waited < limit_ms; waited += 10) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

// A second application that loaded the library but does not serve port 2011 (this process
// does), loaded just before midnight by the log's clock, makes no call after: a few seconds
// after midnight an archive job moves and deletes that day's files, through the system's own
// calls. Then its next calls' lines land in new files, the Log folder is deleted while it is
// quiet, and its unload line at its end is in a new Log folder. Under Wine the day files are
// held without delete sharing, so a held file would refuse the move and the delete; natively
// the process's open files are looked at. What Wine cannot show: Windows' own form, where the
// files are shared for delete and a delete of a held file is seen by the next line.
TEST(LogProcesses, AProcessWaitingForThePortHoldsNoEndedDaysFileAndEndsIntoANewLogFolder) {
  testing_support::TempDir dir;
  const std::string folder = dir.path();
  DriverApi api;
  ASSERT_TRUE(system_support::LoadDriver(folder, &api));
  // The host's clock: 2030-06-14 23:59:54 local now, so that it has loaded before midnight.
  const int64_t offset = LocalEpochSeconds(2030, 6, 14, 23, 59, 54) - NowSeconds();
  const int64_t midnight = LocalEpochSeconds(2030, 6, 15, 0, 0, 0) - offset;  // in real time
  testing_support::SetEnvironment("DEVICEDRIVER_CLOCK_OFFSET_SECONDS",
                                  std::to_string(offset).c_str());
  Host host;
  const bool started = host.Start(folder, 0, 1, 3, "then-wait");
  testing_support::SetEnvironment("DEVICEDRIVER_CLOCK_OFFSET_SECONDS", nullptr);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitForFile(folder + "ready.0", 30000));
  if (NowSeconds() >= midnight) GTEST_SKIP() << "the host took until midnight to load";
  const std::string log = folder + "Log" + static_cast<char>(fs::path::preferred_separator);
  const std::string twp_day = log + "TWP.2030-06-14.txt";
  const std::string pdj_day = log + "PDJ.2030-06-14.txt";
  EXPECT_TRUE(fs::exists(twp_day));
  // A few seconds after midnight, without a call since.
  while (NowSeconds() < midnight + 3) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const std::string& held : OpenFilesOf(host.pid))
    EXPECT_EQ(held.find("2030-06-14"), std::string::npos) << held;
  std::error_code ec;
  if (fs::exists(pdj_day)) {
    fs::rename(pdj_day, folder + "archived.txt", ec);
    EXPECT_FALSE(ec) << "moving the day's PDJ file: " << ec.message();
  }
  EXPECT_TRUE(fs::remove(twp_day, ec)) << "deleting the day's TWP file: " << ec.message();

  // The next calls go to the new day's file.
  testing_support::WriteFileBytes(folder + "go", "");
  ASSERT_TRUE(WaitForFile(folder + "done.0", 30000));
  const std::string twp_next = log + "TWP.2030-06-15.txt";
  int calls = 0;
  for (const std::string& line : testing_support::Lines(testing_support::ReadFileBytes(twp_next)))
    calls += line.find("[OpenDevice]iPort=[") != std::string::npos;
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(fs::exists(twp_day));

  // The Log folder deleted while both processes are quiet (each lets its files go within
  // seconds), then the host ends: its unload line makes the folder again.
  bool removed = false;
  for (int i = 0; i < 1000 && !removed; ++i) {
    fs::remove_all(folder + "Log", ec);
    removed = !ec && !fs::exists(folder + "Log");
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(removed) << ec.message();
  testing_support::WriteFileBytes(folder + "end", "");
  const int code = host.Wait(30000);
#ifdef _WIN32
  if (code == -1) GTEST_SKIP() << "the host did not end: Wine's stall at a process end";
#endif
  EXPECT_EQ(code, 0);
  // "[DllMain]-------------动态库卸载------------------" as GBK bytes.
  const std::string unload =
      "[DllMain]-------------\xB6\xAF\xCC\xAC\xBF\xE2\xD0\xB6\xD4\xD8------------------";
  const auto lines = testing_support::Lines(testing_support::ReadFileBytes(twp_next));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 12), "[2030-06-15 ");
  EXPECT_EQ(lines[0].substr(25), unload);
}

}  // namespace
