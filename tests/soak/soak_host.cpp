// The application of a soak run: loads the driver library (whose request server and controller
// links then serve the other processes of the run) and, every few seconds until its time is up,
// prints one line of what this process holds, counted with the same probes as the fault and load
// tests, so that a leak in the driver shows as growth between the lines:
//   probe SECONDS THREADS HANDLES RESIDENT_KIB ADDRESS_SPACE_KIB
// HANDLES is the number of open descriptors on Linux and of open handles on Windows. On Windows
// each probe line is followed by the same handles counted by the kind of object they name, so
// that a run shows which kind grew (events, semaphores, threads, files and sockets, ...):
//   kinds SECONDS KIND=COUNT ...
//
//   soak_host LIBRARY SECONDS EVERY_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "fault_support.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

namespace {

// Address space the process has reserved or committed, in KiB: VmSize on Linux; on Windows
// the regions of the 32-bit user space that are not free.
unsigned long long AddressSpaceKib() {
#ifdef _WIN32
  // Walks the regions: the system's own totals are not reliable under every Windows layer.
  unsigned long long used = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;) {
    if (info.State != MEM_FREE) used += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
  return used / 1024;
#else
  FILE* file = std::fopen("/proc/self/status", "r");
  if (file == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, file)) {
    if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
  }
  std::fclose(file);
  return kib;
#endif
}

#ifdef _WIN32
// The handles of this process counted by the name of their object's kind ("Event", "File",
// "Thread", ...), from the system's own description of each (NtQueryObject's type information).
// Handle values are multiples of 4 handed out lowest first, so a long run of unused values ends
// the table, as in the handle count of the probes.
std::string HandleKinds() {
  struct TypeName {  // the head of the type information: the kind's name
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
  };
  using QueryObject = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  constexpr int kObjectTypeInformation = 2;
  static const QueryObject query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
  std::map<std::string, int> counts;
  int unused_run = 0;
  for (uintptr_t value = 4; unused_run < 1024; value += 4) {
    const HANDLE h = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (!GetHandleInformation(h, &flags)) {
      ++unused_run;
      continue;
    }
    unused_run = 0;
    alignas(8) unsigned char info[1024];
    ULONG length = 0;
    std::string kind = "unknown";
    if (query != nullptr && query(h, kObjectTypeInformation, info, sizeof info, &length) >= 0) {
      const TypeName* name = reinterpret_cast<const TypeName*>(info);
      kind.clear();
      for (USHORT i = 0; i < name->Length / 2; ++i) {
        const wchar_t c = name->Buffer[i];
        kind += c > 32 && c < 127 ? static_cast<char>(c) : '_';
      }
    }
    ++counts[kind];
  }
  std::string out;
  for (const auto& [kind, count] : counts) out += " " + kind + "=" + std::to_string(count);
  return out;
}
#endif

// Loads the library bare rather than through ddloader: the soak run compiles this host from this
// one file against the build's libddcore.a, with no other library of the build, and the host
// calls no export (its request server and links serve the run's other processes), so all it
// needs is the library mapped.
bool LoadLibraryAt(const char* path) {
#ifdef _WIN32
  return LoadLibraryA(path) != nullptr;
#else
  if (dlopen(path, RTLD_NOW) != nullptr) return true;
  std::fprintf(stderr, "soak_host: %s\n", dlerror());
  return false;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: soak_host LIBRARY SECONDS EVERY_MS\n");
    return 2;
  }
  const long seconds = std::strtol(argv[2], nullptr, 10);
  const long every_ms = std::strtol(argv[3], nullptr, 10);
  if (seconds <= 0 || every_ms <= 0) {
    std::fprintf(stderr, "soak_host: SECONDS and EVERY_MS must be positive\n");
    return 2;
  }
  if (!LoadLibraryAt(argv[1])) {
    std::fprintf(stderr, "soak_host: cannot load %s\n", argv[1]);
    return 3;
  }
  std::printf("loaded %s\n", argv[1]);
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto next = start;
  while (next < end) {
    const fault_support::Resources r = fault_support::CountResources();
    const double at =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("probe %.1f %d %d %llu %llu\n", at, r.threads, r.handles,
                static_cast<unsigned long long>(fault_support::ResidentBytes() / 1024),
                AddressSpaceKib());
#ifdef _WIN32
    std::printf("kinds %.1f%s\n", at, HandleKinds().c_str());
#endif
    std::fflush(stdout);
    next += std::chrono::milliseconds(every_ms);
    std::this_thread::sleep_until(next);
  }
  std::printf("done\n");
  std::fflush(stdout);
  // Leave without running the library's unload: the run only measures while it serves.
  std::_Exit(0);
}
