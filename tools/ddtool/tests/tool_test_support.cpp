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
  EXPECT_EQ(ParseSimArgs(args, &o, &error), 0) << error;
  std::ostringstream o_out, o_err;
  int code = RunSim(o, o_out, o_err);
  *out = o_out.str();
  if (err) *err = o_err.str();
  return code;
}

std::string BuiltLibrary() { return testing_support::BuildMachinePath(DD_LIBRARY_FILE); }

DriverFolder::DriverFolder(const std::string& ini) : lib_(dir_.file(LibraryFileName())) {
  if (!ini.empty()) testing_support::WriteFileBytes(dir_.file("DeviceDriverConf.ini"), ini);
  std::filesystem::copy_file(BuiltLibrary(), lib_);
}

SimThread::SimThread(std::vector<std::string> args) {
  ResetStopRequest();
  thread_ = std::thread([this, args = std::move(args)] { Sim(args, &out_, &err_); });
}

void SimThread::Stop() {
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
  ResetStopRequest();
}

}  // namespace ddtool::tool_tests
