// `ddtool call`: the texts a technician types come in the terminal's encoding and reach the
// screens as GBK; a character GBK lacks is refused before anything is sent.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "cli_support.h"
#include "driver_client.h"
#include "text_encoding.h"
#include "tool_test_support.h"

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

TEST(TextEncoding, TheLocaleNamesTheArgumentsEncoding) {
  struct Case {
    const char* lc_all;
    const char* lc_ctype;
    const char* lang;
    const char* encoding;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "UTF-8"},
      {nullptr, nullptr, "C", "UTF-8"},
      {"", "", "POSIX", "UTF-8"},
      {nullptr, nullptr, "en_US.UTF-8", "UTF-8"},
      {nullptr, nullptr, "zh_CN.utf8", "UTF-8"},
      {nullptr, nullptr, "zh_CN.GBK", "GBK"},
      {nullptr, "zh_CN.GB18030", "en_US.UTF-8", "GB18030"},
      {"de_DE.ISO-8859-15@euro", "zh_CN.GBK", "en_US.UTF-8", "ISO-8859-15"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodingOfLocale(c.lc_all, c.lc_ctype, c.lang), c.encoding)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-");
}

TEST(TextEncoding, ConvertsToGbkOrNamesTheCharacterItLacks) {
  struct Case {
    std::string text;
    const char* from;
    bool ok;
    std::string result;  // the GBK bytes, or the error
  };
  const Case cases[] = {
      {"甲0", "UTF-8", true, "\xBC\xD7\x30"},
      {"A001", "UTF-8", true, "A001"},
      {"请A001到3号窗口", "UTF-8", true, "\xC7\xEB" "A001\xB5\xBD" "3\xBA\xC5\xB4\xB0\xBF\xDA"},
      {"", "UTF-8", true, ""},
      {"\xE9", "CP1252", true, "\xA8\xA6"},  // é from a Western code page
      {"A\xF0\x9F\x98\x80", "UTF-8", false, "the character U+1F600 has no GBK code"},
      {"\xC3\xBE", "UTF-8", false, "the character U+00FE has no GBK code"},
      {"A\xFF", "UTF-8", false, "the text is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string error;
    const bool ok = ConvertText(c.text, c.from, "GBK", &out, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(ok ? out : error, c.result) << c.text;
  }
}

// `text` (UTF-8) as the tool's arguments carry it; empty when their encoding lacks it.
std::string AsArgument(const std::string& text) {
  std::string arg;
  std::string error;
  return ConvertText(text, "UTF-8", ArgumentEncoding(), &arg, &error) ? arg : "";
}

TEST(Call, ACharacterGbkLacksIsRefusedWithUsageCode) {
  // One the terminal can carry and GBK cannot: an emoji where arguments are UTF-8, a letter of
  // a Western code page elsewhere.
  std::string arg;
  for (const char* candidate : {"A😀", "Aþ"})
    if (arg.empty()) arg = AsArgument(candidate);
  ASSERT_FALSE(arg.empty()) << "the arguments' encoding " << ArgumentEncoding();
  for (int position : {1, 2}) {
    std::vector<std::string> args = {"call", "1", "A001", "3", "--lib", "no-such-library"};
    args[static_cast<size_t>(position) + 1] = arg;
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.code, kExitUsage) << "refused before the library is loaded";
    EXPECT_TRUE(Has(run.err, std::string("ddtool: ") + (position == 1 ? "TICKET" : "WINDOW") +
                                 " cannot be sent: the character U+")) << run.err;
    EXPECT_TRUE(Has(run.err, "has no GBK code; the screens show GBK text only")) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// The whole road: the ticket typed in the terminal's encoding reaches the screen's packet as
// its GBK bytes.
TEST(CallWithDriver, TheTicketReachesTheScreenAsGbk) {
  // 甲 where the arguments can carry it, else é (in GBK too, and in Western code pages).
  std::string ticket = AsArgument("甲0");
  std::string gbk_hex = "BC D7 30";
  std::string shown = "请甲0到 3号窗口";
  if (ticket.empty()) {
    ticket = AsArgument("é0");
    gbk_hex = "A8 A6 30";
    shown = "请é0到 3号窗口";
  }
  ASSERT_FALSE(ticket.empty()) << "the arguments' encoding " << ArgumentEncoding();

  DriverFolder dir(OneScreenConfig(/*log_level=*/1, /*height=*/1));
  std::string error;
  ASSERT_TRUE(dir.Load(&error)) << error;
  SimThread sim(Args({"--ack", "--json", "--seconds", "30", "--interval", "50"}));
  std::ostringstream tool_out, tool_err;
  const int code = DdtoolMain({"call", "1", ticket, "3", "--lib", dir.lib()}, tool_out, tool_err);
  sim.Stop();
  EXPECT_EQ(code, kExitOk) << tool_err.str();
  const std::string& out = sim.out();
  EXPECT_TRUE(Has(out, "\"text\":\"" + shown + "\"}")) << out;
  EXPECT_TRUE(Has(out, " " + gbk_hex + " ")) << out;  // the packet's own bytes
}

}  // namespace
}  // namespace ddtool
