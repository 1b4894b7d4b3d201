/*
 * Gives tests a throwaway folder, byte-level file and text conversion, and control over the
 * driver's global DeviceTables. A test can drain the queues, reset the tables onto a TempDir, run
 * driver code and then read the log files back as messages. Log reading is layered: LogMessages
 * splits what LogFilesOf joins, which in turn reads each day's file whole. DrainQueues has to
 * precede ResetTables, because zeroing the tables forgets queued entries without closing their
 * events.
 */
#include "test_support.h"

#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "core/device_tables.h"
#include "handling/row_history.h"
#include "wireless/oper_queue.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  fs::path base = fs::temp_directory_path();
  for (;;) {
    char name[64];
    std::snprintf(name, sizeof name, "ddtest-%08x-%u", rd(), counter++);
    fs::path p = base / name;
    std::error_code ec;
    // False also means the name is already taken, so the loop draws another; only a folder created
    // here is adopted, and later deleted.
    if (fs::create_directory(p, ec)) {
      path_ = p.string() + std::string(1, static_cast<char>(fs::path::preferred_separator));
      break;
    }
  }
}

TempDir::~TempDir() {
  // The log writer keeps its day files open, and Windows removes no folder that holds an open
  // file (under Wine the removal does not even return).
  dd::CloseLogFiles();
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string BuildMachinePath(const std::string& path) {
#ifdef _WIN32
  // "/src/lib.so" becomes "Z:/src/lib.so"; a path with a drive letter passes unchanged.
  if (!path.empty() && path[0] == '/') return "Z:" + path;
#endif
  return path;
}

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  return out;
}

std::string HexOf(const uint8_t* data, size_t count) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(b, sizeof b, "%02X", data[i]);
    if (i) out += ' ';
    out += b;
  }
  return out;
}

std::string LengthPrefixed(const std::string& body) {
  char prefix[16];
  // Counts bytes, not characters, and pads to four digits: 13 bytes give "0013". Above 9999 the
  // prefix would grow to five.
  std::snprintf(prefix, sizeof prefix, "%04u", static_cast<unsigned>(body.size()));
  return prefix + body;
}

std::vector<uint8_t> LengthPrefixed(const std::vector<uint8_t>& body) {
  const std::string framed = LengthPrefixed(std::string(body.begin(), body.end()));
  return std::vector<uint8_t>(framed.begin(), framed.end());
}

void ResetTables(const std::string& folder) {
  std::memset(static_cast<void*>(&DeviceTables), 0, sizeof DeviceTables);
  SetLibraryFolder(folder);
  ResetQueues();
  ResetRowHistory();  // run-time state beside the tables: fresh tables, fresh history
  // The log writer's tick thread lives as long as the process, from the library's load line on:
  // started here, it is there before a test counts threads, as in the driver.
  dd::StartLogTick();
}

void EnableTwpScreen(int screen, int group, int no_in_group, int height) {
  // Screens are numbered from 1, so screen 1 is Twp[0]; 0 would index before the array.
  TwpConfig& t = DeviceTables.Twp[screen - 1];
  t.Enabled = 1;
  t.GroupNo = static_cast<uint8_t>(group);
  t.NoInGroup = static_cast<uint8_t>(no_in_group);
  t.Width = 8;
  t.Height = static_cast<uint8_t>(height);
  t.ShowTicketStyle = 1;
}

std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last line without a line end still counts, while text ending in LF adds no empty line.
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void DrainQueues() {
  for (uint8_t g = 1; g <= kGroupCount; ++g) {
    // The round limit ends the loop even if a pop fails to shorten the queue.
    for (int rounds = 0; rounds < kQueueSlots && QueueOf(g)->Length > 0; ++rounds) {
      int32_t state = -1;
      PopupOperCommand(g, QueueOf(g)->Slots[0].SerialNo, &state);
    }
  }
}

std::string LogFilesOf(const std::string& log_folder, const std::string& kind) {
  std::vector<fs::path> files;
  std::error_code ec;
  // The dot after the kind keeps out a longer kind with the same beginning. A missing folder sets
  // ec and yields no files.
  for (const auto& f : fs::directory_iterator(log_folder, ec))
    if (f.path().filename().string().rfind(kind + ".", 0) == 0) files.push_back(f.path());
  // KIND.yyyy-mm-dd.txt: the names sort by day.
  std::sort(files.begin(), files.end());
  std::string bytes;
  for (const fs::path& f : files) bytes += ReadFileBytes(f.string());
  return bytes;
}

std::vector<std::string> LogMessages(const std::string& folder, const std::string& kind) {
  std::vector<std::string> out;
  // The folder must end in a separator, as TempDir::path() does, since "Log" is appended directly.
  for (const std::string& line : Lines(LogFilesOf(folder + "Log", kind))) {
    const size_t stamp_end = line.find(']');
    // Only the first bracket pair goes: "[stamp][OpenDevice]x" leaves "[OpenDevice]x".
    out.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 1));
  }
  return out;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Stepping by one finds overlaps: "aa" is in "aaa" twice.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace testing_support
