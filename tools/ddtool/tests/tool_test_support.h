// What the ddtool tests share: running the tool or the simulator in this process, the built
// driver library copied into a temporary folder with a configuration of the test's own, and
// the simulator on a thread of its own while the test calls the driver.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_client.h"
#include "test_support.h"

namespace ddtool::tool_tests {

bool Has(const std::string& text, const std::string& part);
std::vector<std::string> Args(std::initializer_list<const char*> list);

// What one run of the tool gave back.
struct ToolRun {
  int code;
  std::string out;
  std::string err;
};
// The tool's main with `args` (without the program name).
ToolRun Tool(const std::vector<std::string>& args);

// The simulator run to its end with `args` (which must parse); its exit code, what it wrote
// in `out` and, when asked, its errors in `err`.
int Sim(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr);

// The installation the tests that load the driver use: controller group 1 over TCP from
// 127.0.0.1, acknowledging, and TWP screen 1 of that group, 8 wide and `height` rows, showing
// ticket and window for window 3.
std::string OneScreenConfig(int log_level, int height);

// The driver library this build made, as this process reaches it.
std::string BuiltLibrary();

// A temporary folder holding a copy of the built library and, when `ini` is not empty, the
// configuration beside it: the installation a test loads or points the tool at. The folder is
// removed with the object.
class DriverFolder {
 public:
  explicit DriverFolder(const std::string& ini = "");
  DriverFolder(const DriverFolder&) = delete;
  DriverFolder& operator=(const DriverFolder&) = delete;

  std::string file(const std::string& name) const { return dir_.file(name); }
  // The copy of the library.
  const std::string& lib() const { return lib_; }
  // Loads the copy into this process; false with `error` when it cannot.
  bool Load(std::string* error) { return LoadDriverLibrary(lib_, &driver_, error); }
  DriverLibrary& driver() { return driver_; }

 private:
  testing_support::TempDir dir_;
  std::string lib_;
  DriverLibrary driver_;
};

// The simulator with `args` on a thread of its own, started from a cleared stop request.
// Stop (or the end of the object) requests the stop, waits for the simulator and clears the
// request for the next test.
class SimThread {
 public:
  explicit SimThread(std::vector<std::string> args);
  ~SimThread() { Stop(); }
  SimThread(const SimThread&) = delete;
  SimThread& operator=(const SimThread&) = delete;
  void Stop();
  // What the simulator wrote; read after Stop.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::string out_;
  std::string err_;
  std::thread thread_;
};

}  // namespace ddtool::tool_tests
