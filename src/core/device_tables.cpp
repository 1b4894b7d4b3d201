#include "core/device_tables.h"

#include <atomic>
#include <cstring>
#include <new>

namespace dd {

// Zero-initialised static storage: no constructor runs, so the tables are valid even before the
// library entry (and the loader's order of static initialisers) gets to them.
DeviceTablesRecord DeviceTables;

namespace {
// A heap copy, replaced whole; zero-initialised like the tables.
std::atomic<char*> g_library_folder{nullptr};
}  // namespace

void SetLibraryFolder(const std::string& folder) {
  char* copy = new (std::nothrow) char[folder.size() + 1];
  if (copy == nullptr) return;
  std::memcpy(copy, folder.c_str(), folder.size() + 1);
  // Set at load before any thread reads it, and by tests between cases.
  delete[] g_library_folder.exchange(copy);
}

const char* LibraryFolder() {
  const char* folder = g_library_folder.load();
  return folder != nullptr ? folder : "";
}

}  // namespace dd
