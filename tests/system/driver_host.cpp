#include "driver_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/log.h"
#include "test_support.h"

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace dd;  // the driver's own names, as its code uses them

namespace fs = std::filesystem;

namespace system_support {

namespace {

std::string BuiltLibrary() { return testing_support::BuildMachinePath(DD_LIBRARY_FILE); }

}  // namespace

void* FindExport(const DriverApi& api, const char* name, int ordinal) {
  return ddloader::FindExport(api.handle, name, ordinal);
}

bool LoadDriver(const std::string& folder, DriverApi* api) {
  std::string error;
  const std::string copy = ddloader::CopyLibraryInto(BuiltLibrary(), folder, &error);
  if (copy.empty() || !ddloader::LoadDriverLibrary(copy, api, &error)) {
    ADD_FAILURE() << error;
    return false;
  }
  return true;
}

int RunChild(const std::vector<std::string>& arguments, unsigned timeout_ms) {
#ifdef _WIN32
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" --child";
  for (const auto& a : arguments) {
    // A backslash before the closing quote would escape it: double the trailing ones.
    std::string quoted = a;
    size_t last = quoted.find_last_not_of('\\');
    size_t trailing = last == std::string::npos ? quoted.size() : quoted.size() - last - 1;
    quoted.append(trailing, '\\');
    cmd += " \"" + quoted + "\"";
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return -1;
  DWORD w = WaitForSingleObject(pi.hProcess, timeout_ms);
  DWORD code = static_cast<DWORD>(-1);
  if (w == WAIT_OBJECT_0) {
    GetExitCodeProcess(pi.hProcess, &code);
  } else {
    TerminateProcess(pi.hProcess, 1);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return w == WAIT_OBJECT_0 ? static_cast<int>(code) : -1;
#else
  // Everything the child needs is made before the fork: between fork and exec a child of a
  // process with other threads may not allocate (an allocator or sanitizer lock that another
  // thread held at the fork stays held in the child for ever).
  std::vector<char*> argv;
  static char child_flag[] = "--child";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  argv.push_back(self.data());
  argv.push_back(child_flag);
  std::vector<std::string> copy = arguments;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(self.c_str(), argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
}

// Child actions, one argument each, after the folder and the result file:
//   load                      load the library from the folder
//   show:ADDR:TICKET:WIN:STYLE  ShowCallInfo, writes its result
//   status:ADDR               GetDeviceStatus, writes its result
//   sleep:MS                  waits
//   busy-exit:THREADS:MS      starts THREADS threads that call ShowCallInfo(1, "A001", "3", "1")
//                             without pause, and after MS ends the process while they call, as
//                             an application that quits (ExitProcess on Windows, exit elsewhere)
//   wait-file:PATH            waits (at most a minute) until the file PATH exists
//   kill                      ends the process at once, as a task manager's kill does (no detach,
//                             no exit handlers)
//   process-end-detach        (Windows) what a process end does to the library, and nothing more:
//                             every other thread is suspended (a process end has ended them
//                             wherever they were), the library's entry point gets the detach
//                             with a non-null lpvReserved; then writes "port free" when this
//                             process can claim port 2011 itself, "port held" otherwise, and
//                             ends at once (TerminateProcess: no second detach)
//   slow-detach:MS            (Windows) loads a library whose detach at the process end takes MS;
//                             given before load, it is detached after the driver, so the ending
//                             process still holds its handles that long after the driver's detach
int ChildMain(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return 100;
  const std::string& folder = arguments[0];
  std::ofstream results(arguments[1], std::ios::app);
  DriverApi api;
  for (size_t i = 2; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    std::vector<std::string> f;
    size_t start = 0;
    for (;;) {
      size_t c = a.find(':', start);
      f.push_back(a.substr(start, c == std::string::npos ? std::string::npos : c - start));
      if (c == std::string::npos) break;
      start = c + 1;
    }
    if (f[0] == "load") {
      if (!LoadDriver(folder, &api)) return 101;
      results << "loaded" << std::endl;
    } else if (f[0] == "show" && f.size() == 5 && api.handle) {
      int r = api.ShowCallInfo(std::atoi(f[1].c_str()), f[2].c_str(), f[3].c_str(), f[4].c_str(), 0);
      results << "show " << r << std::endl;
    } else if (f[0] == "status" && f.size() == 2 && api.handle) {
      int r = api.GetDeviceStatus(std::atoi(f[1].c_str()), 0);
      results << "status " << r << std::endl;
    } else if (f[0] == "wait-file" && f.size() >= 2) {
      // The path may hold a drive's colon: everything after the first one.
      const std::string path = a.substr(a.find(':') + 1);
      for (int tries = 0; tries < 1200 && !std::filesystem::exists(path); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else if (f[0] == "kill") {
      results << "killed" << std::endl;
#ifdef _WIN32
      TerminateProcess(GetCurrentProcess(), 9);
#else
      raise(SIGKILL);
#endif
    } else if (f[0] == "process-end-detach" && api.handle) {
#ifdef _WIN32
      const DWORD self = GetCurrentThreadId();
      HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
      if (snapshot == INVALID_HANDLE_VALUE) return 104;
      THREADENTRY32 entry{};
      entry.dwSize = sizeof entry;
      for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == self) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread != nullptr) {
          SuspendThread(thread);
          CloseHandle(thread);
        }
      }
      CloseHandle(snapshot);
      auto* base = static_cast<unsigned char*>(api.handle);
      const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
      const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
      using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
      const auto entry_point =
          reinterpret_cast<Entry>(base + nt->OptionalHeader.AddressOfEntryPoint);
      entry_point(static_cast<HINSTANCE>(api.handle), DLL_PROCESS_DETACH,
                  reinterpret_cast<LPVOID>(1));
      plat::SocketStartup();
      const plat::Socket claimed = plat::TcpListen("127.0.0.1", 2011, 1);
      results << (claimed != plat::kInvalidSocket ? "port free" : "port held") << std::endl;
      results.flush();
      TerminateProcess(GetCurrentProcess(), 0);
#else
      return 104;
#endif
    } else if (f[0] == "slow-detach" && f.size() == 2) {
#ifdef _WIN32
      HMODULE slow = LoadLibraryA(testing_support::BuildMachinePath(DD_SLOW_DETACH_LIBRARY).c_str());
      auto set = slow ? reinterpret_cast<void(__cdecl*)(unsigned)>(
                            reinterpret_cast<void*>(GetProcAddress(slow, "SetDetachDelay")))
                      : nullptr;
      if (set == nullptr) return 103;
      set(static_cast<unsigned>(std::atoi(f[1].c_str())));
#else
      return 103;
#endif
    } else if (f[0] == "sleep" && f.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(f[1].c_str())));
    } else if (f[0] == "busy-exit" && f.size() == 3 && api.handle) {
      for (int t = 0; t < std::atoi(f[1].c_str()); ++t) {
        std::thread([show = api.ShowCallInfo] {
          for (;;) show(1, "A001", "3", "1", 0);
        }).detach();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(f[2].c_str())));
      results << "exiting" << std::endl;
#ifdef _WIN32
      ExitProcess(0);
#else
      std::exit(0);
#endif
    } else {
      return 102;
    }
  }
  return 0;
}

std::string ReadLog(const std::string& folder, const std::string& kind) {
  return testing_support::LogFilesOf(folder + "Log", kind);
}

bool WaitForLog(const std::string& folder, const std::string& kind, const std::string& needle,
                unsigned timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ReadLog(folder, kind).find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace system_support
