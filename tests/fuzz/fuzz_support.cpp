/*
 * Gives fuzz targets a controlled process state: tables and queues are reset once at start-up, and
 * queues are emptied after each input. Resetting the tables creates the temporary folder through
 * its first use, and later calls share that path through one static pointer. Broken expectations
 * end in Fail, which aborts the process.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/device_tables.h"
#include "core/log.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace fs = std::filesystem;

namespace fuzz_support {

std::unique_ptr<uint8_t[]> ExactCopy(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  // An empty input skips the copy, so `data` may then be null; the returned block is still
  // non-null.
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

namespace {

// Never deleted, so the path is still valid when RemoveFolder runs at exit.
std::string* folder_path = nullptr;

void RemoveFolder() {
  if (folder_path == nullptr) return;
  std::error_code ec;
  fs::remove_all(*folder_path, ec);
}

}  // namespace

const std::string& Folder() {
  if (folder_path == nullptr) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/ddfuzz-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy.
    std::unique_ptr<char[]> name(new char[pattern.size() + 1]);
    std::memcpy(name.get(), pattern.c_str(), pattern.size() + 1);
    if (mkdtemp(name.get()) == nullptr) Fail("no temporary folder");
    folder_path = new std::string(std::string(name.get()) + "/");
    // DD_FUZZ_KEEP=1 keeps the folder (the log of a reproduced input) and says where it is.
    const char* keep = std::getenv("DD_FUZZ_KEEP");
    if (keep != nullptr && keep[0] == '1') {
      std::fprintf(stderr, "fuzz folder kept: %s\n", folder_path->c_str());
    } else {
      std::atexit(RemoveFolder);
    }
  }
  return *folder_path;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) Fail("cannot write a temporary file");
}

void ResetTablesForFuzzing() {
  std::memset(static_cast<void*>(&DeviceTables), 0, sizeof DeviceTables);
  SetLibraryFolder(Folder());
  ResetQueues();
}

void DrainQueues() {
  for (int g = 1; g <= kGroupCount; ++g) {
    OperQueue* q = QueueOf(g);
    FUZZ_CHECK(q->Length <= kQueueSlots);
    // Each pop removes one entry; the bound keeps a queue that refuses to shrink from looping.
    for (int guard = 0; q->Length > 0 && guard <= kQueueSlots; ++guard) {
      // -1 marks "not written": the pop of the head entry must store some other state.
      int32_t state = -1;
      PopupOperCommand(static_cast<uint8_t>(g), q->Slots[0].SerialNo, &state);
      FUZZ_CHECK(state != -1);
    }
    FUZZ_CHECK(q->Length == 0);
  }
}

void TrimLogs(unsigned every) {
  static unsigned calls = 0;
  // With `every` 256, calls 256, 512 and so on delete; `every` must not be 0.
  if (++calls % every != 0) return;
  std::error_code ec;
  fs::remove_all(LogFolder(), ec);
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz_support
