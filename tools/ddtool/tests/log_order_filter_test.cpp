// `ddtool log`: the order of a day's two files when followed (TWP first at one stamp, as the
// listing puts them), and the --screen filter, which keeps the frames to a screen's TWP bus
// address and to the line screen of the same number alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "log_fixtures.h"
#include "log_stream.h"
#include "test_support.h"
#include "tool_test_support.h"

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share
using testing_support::TempDir;
using testing_support::WriteFileBytes;

const char* const kDay = "2024-03-05";

std::string DayFile(const TempDir& dir, const char* kind) {
  return dir.file(std::string(kind) + "." + kDay + ".txt");
}

// Whether `parts` come in `text` in this order.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<const char*>& parts) {
  size_t at = 0;
  for (const char* part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "missing or out of order: " << part << "\n" << text;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

// The listing's merge fixture, followed: lines of one stamp in both files come TWP first, each
// file in its own order, as in the listing.
TEST(LogFollowMerge, OneStampPutsTwpFirstAsTheListingDoes) {
  TempDir dir;
  WriteFileBytes(DayFile(dir, "TWP"), GbkLines({"[2024-03-05 07:00:01.000][ShowCallInfo]t1",
                                                "[2024-03-05 07:00:01.000][ShowCallInfo]t2",
                                                "[2024-03-05 07:00:03.000][ShowCallInfo]t3"}));
  WriteFileBytes(DayFile(dir, "PDJ"), GbkLines({"[2024-03-05 07:00:00.500][ServiceDevice]p0",
                                                "[2024-03-05 07:00:01.000][ServiceDevice]p1",
                                                "[2024-03-05 07:00:01.000][ServiceDevice]p2",
                                                "[2024-03-05 07:00:02.000][ServiceDevice]p3"}));
  const std::vector<const char*> order = {"]p0", "]t1", "]t2", "]p1", "]p2", "]p3", "]t3"};
  ToolRun listing = Tool({"log", dir.path(), "--date", kDay});
  ToolRun followed = Tool({"log", dir.path(), "--date", kDay, "--follow", "--seconds", "1"});
  ASSERT_EQ(listing.code, 0) << listing.err;
  ASSERT_EQ(followed.code, 0) << followed.err;
  EXPECT_TRUE(InOrder(listing.out, order));
  EXPECT_TRUE(InOrder(followed.out, order));
}

// Followed as the lines arrive: a file's newest entry is held back for a poll (its dump may
// follow), and the other file's later entries wait behind it instead of passing it. Each case
// writes its lines, polls, appends its later lines, polls until nothing is new and ends; what
// comes out is the listing's order. Stamps are seconds past 07:00:00.
TEST(LogFollowMerge, AHeldBackEntryHoldsBackTheOtherFilesLaterOnes) {
  const struct {
    const char* name;
    std::vector<std::string> twp, pdj;            // there before the first poll
    std::vector<std::string> twp_later, pdj_later;  // appended after it
    std::vector<std::string> order;                 // texts in the order expected
  } cases[] = {
      {"an older TWP line held while PDJ's later lines arrive",
       {"01 t1"}, {"02 p1", "03 p2"}, {}, {}, {"t1", "p1", "p2"}},
      {"an older PDJ line held while TWP's later lines arrive",
       {"02 t1", "03 t2"}, {"01 p1"}, {}, {}, {"p1", "t1", "t2"}},
      {"a held TWP line keeps PDJ's line of its stamp behind it",
       {"01 t1"}, {"01 p1", "01 p2"}, {}, {}, {"t1", "p1", "p2"}},
      {"a held PDJ line lets TWP's line of its stamp go first",
       {"01 t1", "01 t2"}, {"01 p1"}, {}, {}, {"t1", "t2", "p1"}},
      {"the held line's dump arrives later and stays with it",
       {"01 t1"}, {"02 p1", "03 p2"}, {"E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF "}, {"04 p3"},
       {"t1", "E1 21", "p1", "p2", "p3"}},
      {"lines arriving later in both files keep their order",
       {"01 t1"}, {"02 p1"}, {"04 t2"}, {"03 p2", "05 p3"}, {"t1", "p1", "p2", "t2", "p3"}},
  };
  const auto stamped = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
      out.push_back(l.size() > 3 && l[2] == ' ' && l[0] <= '9' && l[1] <= '9' ? "[2024-03-05 07:00:" + l.substr(0, 2) +
                                                      ".000][ServiceDevice]" + l.substr(3)
                                                : l);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFileBytes(DayFile(dir, "TWP"), GbkLines(stamped(c.twp)));
    WriteFileBytes(DayFile(dir, "PDJ"), GbkLines(stamped(c.pdj)));
    DayStream day(dir.path(), kDay);
    std::string got;
    const auto sink = [&](std::vector<LogEntry>& entries) {
      for (const auto& e : entries) got += e.stamp + " " + e.file + " " + e.text + "\n";
    };
    day.Poll(false, sink);
    WriteFileBytes(DayFile(dir, "TWP"), GbkLines(stamped(c.twp)) + GbkLines(stamped(c.twp_later)));
    WriteFileBytes(DayFile(dir, "PDJ"), GbkLines(stamped(c.pdj)) + GbkLines(stamped(c.pdj_later)));
    // Each quiet poll lets one held entry go, and a file whose entries waited is read on in
    // the next: a few polls give all.
    for (int quiet = 0; quiet < 3; ++quiet) day.Poll(false, sink);
    const std::string before_end = got;
    day.Poll(true, sink);
    EXPECT_EQ(got, before_end) << "a quiet poll left lines for the end";
    std::vector<const char*> order;
    for (const auto& o : c.order) order.push_back(o.c_str());
    EXPECT_TRUE(InOrder(got, order));
  }
  // Through `ddtool log --follow`, whose first poll holds TWP's only line back.
  TempDir dir;
  WriteFileBytes(DayFile(dir, "TWP"), GbkLines({"[2024-03-05 07:00:01.000][ShowCallInfo]t1"}));
  WriteFileBytes(DayFile(dir, "PDJ"), GbkLines({"[2024-03-05 07:00:02.000][ServiceDevice]p1",
                                                "[2024-03-05 07:00:03.000][ServiceDevice]p2"}));
  ToolRun followed = Tool({"log", dir.path(), "--date", kDay, "--follow", "--seconds", "1"});
  ASSERT_EQ(followed.code, 0) << followed.err;
  EXPECT_TRUE(InOrder(followed.out, {"]t1", "]p1", "]p2"}));
}

// --screen 1 keeps the frames to TWP screen 1 (0xE1) and to line screen 1 (0xC1), and hides
// those to line screen 3. The frames are the protocol's own examples.
TEST(LogScreenFilter, KeepsTheFramesOfBothScreensOfTheNumber) {
  TempDir dir;
  const std::string sent =
      "[2024-03-05 07:00:0%d.000][ReturnOperMsg]发送数据包到第[1]组无线控制器，当前队列长度[1]，"
      "当前队列位置[0]";
  auto line = [&](int second) {
    char buf[256];
    std::snprintf(buf, sizeof buf, sent.c_str(), second);
    return std::string(buf);
  };
  WriteFileBytes(DayFile(dir, "PDJ"),
                 GbkLines({line(1), "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF ",
                           line(2), "C1 21 01 01 A1 00 0D 03 01 00 00 01 FD FB FD FB 00 00 00 02 41 42 4E FF FF ",
                           line(3), "C3 21 01 01 05 00 05 05 01 41 00 01 A6 FF FF "}));
  for (const char* mode : {"", "--follow"}) {
    std::vector<std::string> args = {"log", dir.path(), "--date", kDay, "--screen", "1"};
    if (*mode) args.insert(args.end(), {mode, "--seconds", "1"});
    ToolRun r = Tool(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "E1 21 01 01 07 00 05 03 01 41 00 01 80 FF FF")) << mode << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, "C1 21 01 01 A1 00 0D 03")) << mode << "\n" << r.out;
    EXPECT_FALSE(Has(r.out, "C3 21 01 01 05")) << mode << "\n" << r.out;
  }
}

}  // namespace
}  // namespace ddtool
