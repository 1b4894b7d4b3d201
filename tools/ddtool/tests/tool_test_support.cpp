/*
 * Helpers that let tests run the tool and the simulator inside the test process. Output goes to
 * string streams, so tests can check text and exit codes without starting a process. The simulator
 * may also run on a background thread, which is ended through the process-wide stop request.
 */
#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli.h"
#include "cli_support.h"
#include "sim.h"

namespace ddtool::tool_tests {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Args(std::initializer_list<const char*> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

ToolRun Tool(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int code = DdtoolMain(args, out, err);
  return {code, out.str(), err.str()};
}

int Sim(const std::vector<std::string>& args, std::string* out, std::string* err) {
  SimOptions o;
  std::string error;
  // A failed parse is recorded as a test failure but does not return, so the simulator still runs
  // with whatever `o` holds.
  EXPECT_EQ(ParseSimArgs(args, &o, &error), 0) << error;
  std::ostringstream o_out, o_err;
  int code = RunSim(o, o_out, o_err);
  *out = o_out.str();
  if (err) *err = o_err.str();
  return code;
}

std::string OneScreenConfig(int log_level, int height) {
  return "[Log]\r\nLogLevel=" + std::to_string(log_level) +
         "\r\nLogSavedDays=30\r\n"
         "[Wireless1]\r\nEnabled=1\r\nConnectType=2\r\nIP=127.0.0.1\r\nHasWirelessACK=1\r\n"
         "[Twp1]\r\nEnabled=1\r\nGroupNo=1\r\nNoInGroup=1\r\nWidth=8\r\nHeight=" +
         std::to_string(height) + "\r\nShowTicketStyle=2\r\nShowWindows=3\r\n";
}

std::string BuiltLibrary() { return testing_support::BuildMachinePath(DD_LIBRARY_FILE); }

DriverFolder::DriverFolder(const std::string& ini) : lib_(dir_.file(LibraryFileName())) {
  if (!ini.empty()) testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), ini);
  std::filesystem::copy_file(BuiltLibrary(), lib_);
}

SimThread::SimThread(std::vector<std::string> args) {
  // Cleared before the thread exists: clearing it inside the thread could erase a stop requested
  // right after the start.
  ResetStopRequest();
  thread_ = std::thread([this, args = std::move(args)] { Sim(args, &out_, &err_); });
}

void SimThread::Stop() {
  // A second call, such as the destructor's after an explicit Stop, finds the thread already
  // joined and does nothing.
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
  ResetStopRequest();
}

}  // namespace ddtool::tool_tests
