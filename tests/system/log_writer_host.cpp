// A second and third application for the log tests: loads the driver library from a folder,
// waits until the test says go, then calls OpenDevice from several threads, each call writing one
// trace line to the day's TWP file, and ends.
//   log_writer_host FOLDER THREADS CALLS FIRST [then-wait]
// Thread t makes calls FIRST + t * CALLS ... FIRST + (t + 1) * CALLS - 1. FOLDER ends with its
// separator; the test's go is the file FOLDER "go", this host's readiness FOLDER "ready.FIRST".
// With "then-wait" the host, its calls made, says so (FOLDER "done.FIRST") and waits for the
// file FOLDER "end" before it ends, as an application that quits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DeviceDriver.h"
#include "driver_loader.h"

namespace {

using OpenDeviceFunction = int(DD_CALL*)(int, int);

OpenDeviceFunction LoadOpenDevice(const std::string& folder) {
  ddloader::DriverLibrary library;
  std::string error;
  if (!ddloader::LoadDriverLibrary(folder + ddloader::LibraryFileName(), &library, &error)) {
    std::fprintf(stderr, "log_writer_host: %s\n", error.c_str());
    return nullptr;
  }
  return library.OpenDevice;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  const bool then_wait = argc == 6 && std::string(argv[5]) == "then-wait";
  const std::string folder = argv[1];
  const int threads = std::atoi(argv[2]);
  const int calls = std::atoi(argv[3]);
  const int first = std::atoi(argv[4]);
  const OpenDeviceFunction open_device = LoadOpenDevice(folder);
  if (open_device == nullptr) return 3;
  std::error_code ec;
  if (FILE* ready = std::fopen((folder + "ready." + argv[4]).c_str(), "w")) std::fclose(ready);
  // Bounded: a test that never says go ends this host too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(folder + "go", ec)) {
    if (std::chrono::steady_clock::now() > deadline) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([=] {
      for (int i = 0; i < calls; ++i) open_device(first + t * calls + i, 0);
    });
  for (std::thread& w : writers) w.join();
  if (then_wait) {
    if (FILE* done = std::fopen((folder + "done." + argv[4]).c_str(), "w")) std::fclose(done);
    const auto end_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(folder + "end", ec)) {
      if (std::chrono::steady_clock::now() > end_by) return 5;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return 0;
}
