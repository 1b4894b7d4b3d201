// `ddtool sim --web`: the page and its JSON view escape what came from the wire, the server
// answers on loopback, and a call through the real driver shows on the page in a browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli_support.h"
#include "driver_client.h"
#include "platform/platform.h"
#include "sim.h"
#include "sim_web.h"
#include "test_support.h"
#include "tool_test_support.h"

#ifndef _WIN32
#include <unistd.h>
#endif

using testing_support::TempDir;

namespace ddtool {
namespace {

using namespace tool_tests;  // what the tool's tests share

// One GET over loopback; the whole response, headers included.
std::string Get(uint16_t port, const std::string& path) {
  plat::SocketStartup();
  std::string response;
  plat::Socket s = plat::TcpConnect("127.0.0.1", port);
  if (s != plat::kInvalidSocket) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    plat::SendAll(s, request.data(), request.size());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      if (plat::WaitReadable(s, 100) != 1) continue;
      char buf[4096];
      const int n = plat::Recv(s, buf, sizeof buf);
      if (n <= 0) break;
      response.append(buf, static_cast<size_t>(n));
    }
    plat::CloseSocket(s);
  }
  plat::SocketCleanup();
  return response;
}

TEST(SimWeb, EscapesEveryTextFromTheWire) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A001", "A001"},
      {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
      {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
      {"</div><script>", "&lt;/div&gt;&lt;script&gt;"},
      {"请A001到 3号窗口", "请A001到 3号窗口"}};
  for (const auto& [text, escaped] : cases) EXPECT_EQ(HtmlEscape(text), escaped);

  SimWeb web;
  web.SetTwpSize(4, 2);
  WebScreen s;
  s.address = 0xE1;
  s.rows = {"<b>x</b>"};
  s.last = "TWP text to TWP screen 1 (0xE1): \"</script>\"";
  web.Update(s);
  const std::string page = web.Page();
  EXPECT_TRUE(Has(page, "&lt;b&gt;x&lt;/b&gt;\n")) << page;  // padded to the height of 2 rows
  EXPECT_FALSE(Has(page, "<b>x")) << page;
  EXPECT_FALSE(Has(page, "\"</script>")) << page;
  EXPECT_EQ(web.ScreensJson(),
            "{\"version\":1,\"screens\":[{\"address\":\"0xE1\",\"name\":\"TWP screen 1\","
            "\"kind\":\"twp\",\"width\":8,\"height\":2,\"rows\":[\"<b>x</b>\",\"\"],"
            "\"last\":\"TWP text to TWP screen 1 (0xE1): \\\"</script>\\\"\",\"packets\":1}]}");
}

TEST(SimWeb, ServesThePageAndItsJsonOnLoopback) {
  SimWeb web;
  std::string error;
  ASSERT_TRUE(web.Start(0, &error)) << error;
  ASSERT_NE(web.port(), 0);  // chosen by the system
  WebScreen s;
  s.address = 0xC3;
  s.rows = {"AB"};
  s.last = "line text to line screen 3 (0xC3)";
  web.Update(s);

  const std::string page = Get(web.port(), "/");
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
  EXPECT_TRUE(Has(page, "Content-Type: text/html; charset=utf-8")) << page;
  EXPECT_TRUE(Has(page, "fetch(\"/screens.json\"")) << page;
  EXPECT_FALSE(Has(page, "src=\"http")) << "nothing from outside";
  const std::string json = Get(web.port(), "/screens.json?t=1");
  EXPECT_TRUE(Has(json, "\"address\":\"0xC3\",\"name\":\"line screen 3\",\"kind\":\"line\""))
      << json;
  EXPECT_EQ(Get(web.port(), "/other").rfind("HTTP/1.1 404", 0), 0u);
  web.Stop();
  EXPECT_EQ(Get(web.port(), "/"), "");
}

// The browser test runs on Linux only.
[[maybe_unused]] std::string Shell(const std::string& command) {
  std::string out;
#ifndef _WIN32
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
#else
  (void)command;
#endif
  return out;
}

// A call through the real driver reaches the simulated screen and its picture. On Linux a
// headless browser loads the page, lets its live update run, and gives back the document and
// a screenshot; the Windows build is checked over plain HTTP.
TEST(SimWebWithDriver, ACallAppearsOnThePage) {
  DriverFolder dir(OneScreenConfig(/*log_level=*/1, /*height=*/2));
  std::string error;
  ASSERT_TRUE(dir.Load(&error)) << error;
  DriverLibrary& driver = dir.driver();

  constexpr uint16_t kWebPort = 19341;
  SimThread sim({"--ack", "--width", "8", "--height", "2", "--web",
                 std::to_string(kWebPort).c_str(), "--seconds", "60", "--interval", "50"});
  const int first = driver.ShowCallInfo(1, "A001", "3", "1", 0);
  const int second = driver.ShowCallInfo(1, "B<2>", "3", "1", 0);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);

  const std::string json = Get(kWebPort, "/screens.json");
  EXPECT_TRUE(Has(json, "\"rows\":[\"请B<2>到 3号窗口\",\"请A001到 3号窗口\"]")) << json;

#ifdef _WIN32
  EXPECT_TRUE(Has(Get(kWebPort, "/"), "请B&lt;2&gt;到 3号窗口")) << "the page itself";
#else
  if (access("/usr/bin/chromium", X_OK) != 0) {
    ADD_FAILURE() << "THE BROWSER TEST DID NOT RUN: /usr/bin/chromium is missing; scripts/test "
                     "installs the package chromium (as root)";
  } else {
    TempDir profile;
    const std::string shot = std::string(DD_BINARY_DIR) + "/sim-web.png";
    const std::string flags = std::string(
                                  "--headless --disable-gpu --no-first-run "
                                  "--disable-background-networking "
                                  "--disable-component-update --disable-sync "
                                  "--virtual-time-budget=3000 --user-data-dir=") +
                              profile.path() + (geteuid() == 0 ? " --no-sandbox" : "");
    const std::string url = "http://127.0.0.1:" + std::to_string(kWebPort) + "/";
    const std::string dom =
        Shell("/usr/bin/chromium " + flags + " --dump-dom " + url + " 2>/dev/null");
    // The script drew the screens (its status line) and the texts are text, not markup.
    EXPECT_TRUE(Has(dom, "1 screen(s), update")) << dom;
    EXPECT_TRUE(Has(dom, "请B&lt;2&gt;到 3号窗口\n请A001到 3号窗口")) << dom;
    EXPECT_TRUE(Has(dom, "TWP screen 1 (0xE1)")) << dom;
    EXPECT_FALSE(Has(dom, "<2>")) << dom;
    std::filesystem::remove(shot);
    Shell("/usr/bin/chromium " + flags + " --window-size=900,400 --screenshot=" + shot + " " + url +
          " 2>/dev/null");
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  }
#endif
  sim.Stop();
  EXPECT_TRUE(Has(sim.out(), "web http://127.0.0.1:19341/")) << sim.out();
}

}  // namespace
}  // namespace ddtool
