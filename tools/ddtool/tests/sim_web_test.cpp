// `ddtool sim --web`: the page and its JSON view escape what came from the wire, the server
// answers on loopback, and a call through the real driver shows on the page in a browser.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cli_support.h"
#include "driver_client.h"
#include "bound_port.h"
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
std::string Get(uint16_t port, const std::string& path, const std::string& host = "") {
  plat::SocketStartup();
  std::string response;
  plat::Socket s = plat::TcpConnect("127.0.0.1", port);
  if (s != plat::kInvalidSocket) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " +
        (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n\r\n";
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
            "{\"version\":1,\"link\":{\"controller\":\"0x80\",\"link\":\"\",\"reached\":false,"
            "\"state\":\"not connected yet\",\"packets\":0,\"last_time\":\"\",\"last_packet\":\"\"},"
            "\"screens\":[{\"address\":\"0xE1\",\"name\":\"TWP screen 1\","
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
  // A page of another site that reached the port through a name of its own learns nothing.
  const std::string foreign =
      Get(web.port(), "/screens.json", "rebound.example:" + std::to_string(web.port()));
  EXPECT_EQ(foreign.rfind("HTTP/1.1 403", 0), 0u) << foreign;
  EXPECT_FALSE(Has(foreign, "0xC3")) << foreign;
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

// The document a headless browser makes of `url` once its scripts have run a while, and a
// screenshot when `shot` names a file. Empty, with a failure, where no browser is installed.
[[maybe_unused]] std::string BrowserDom(const std::string& url, const std::string& shot = "") {
#ifdef _WIN32
  (void)url;
  (void)shot;
  return "";
#else
  if (access("/usr/bin/chromium", X_OK) != 0) {
    ADD_FAILURE() << "THE BROWSER TEST DID NOT RUN: /usr/bin/chromium is missing; scripts/test "
                     "installs the package chromium (as root)";
    return "";
  }
  TempDir profile;
  const std::string flags = std::string(
                                "--headless --disable-gpu --no-first-run "
                                "--disable-background-networking "
                                "--disable-component-update --disable-sync "
                                "--virtual-time-budget=3000 --user-data-dir=") +
                            profile.path() + (geteuid() == 0 ? " --no-sandbox" : "");
  const std::string dom =
      Shell("/usr/bin/chromium " + flags + " --dump-dom " + url + " 2>/dev/null");
  if (!shot.empty()) {
    std::filesystem::remove(shot);
    Shell("/usr/bin/chromium " + flags + " --window-size=900,400 --screenshot=" + shot + " " +
          url + " 2>/dev/null");
    EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
  }
  return dom;
#endif
}

// The simulated controller's own state: which controller on which link, whether a driver is
// there, how many packets came and the last one; each change is a new version for the page.
TEST(SimWeb, ShowsTheControllerItsLinkAndItsLastPacket) {
  SimWeb web;
  web.SetController(0x81, "tcp 127.0.0.1:9002");
  web.SetReached(false, "not connected: cannot connect to 127.0.0.1:9002");
  EXPECT_TRUE(Has(web.ScreensJson(),
                  "{\"version\":2,\"link\":{\"controller\":\"0x81\",\"link\":\"tcp "
                  "127.0.0.1:9002\",\"reached\":false,\"state\":\"not connected: cannot "
                  "connect to 127.0.0.1:9002\",\"packets\":0,\"last_time\":\"\""))
      << web.ScreensJson();
  web.SetReached(false, "not connected: cannot connect to 127.0.0.1:9002");
  EXPECT_TRUE(Has(web.ScreensJson(), "{\"version\":2,")) << "no change, no redraw";
  web.SetReached(true, "connected");
  web.CountPacket("open reply to controller 0x81");
  web.CountPacket("<b>A001</b>");
  const std::string json = web.ScreensJson();
  EXPECT_TRUE(Has(json, "{\"version\":5,")) << json;
  EXPECT_TRUE(Has(json, "\"reached\":true,\"state\":\"connected\",\"packets\":2,")) << json;
  EXPECT_TRUE(Has(json, "\"last_packet\":\"<b>A001</b>\"}")) << json;
  // The local time of the last packet, to the millisecond.
  const size_t at = json.find("\"last_time\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string stamp = json.substr(at + 13, 23);
  EXPECT_EQ(stamp.size(), 23u);
  for (size_t i = 0; i < stamp.size(); ++i) {
    const char expected = "0000-00-00 00:00:00.000"[i];
    if (expected == '0')
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    else
      EXPECT_EQ(stamp[i], expected) << stamp;
  }
  // The page comes with the same, escaped.
  const std::string page = web.Page();
  EXPECT_TRUE(Has(page, "<td id=\"controller\">0x81</td>")) << page;
  EXPECT_TRUE(Has(page, "<td id=\"linkname\">tcp 127.0.0.1:9002</td>")) << page;
  EXPECT_TRUE(Has(page, "<td id=\"state\" class=\"reached\">connected</td>")) << page;
  EXPECT_TRUE(Has(page, "<td id=\"packets\">2</td>")) << page;
  EXPECT_TRUE(Has(page, "<td id=\"lastpacket\">&lt;b&gt;A001&lt;/b&gt;</td>")) << page;
}

// How long a run lasts: bounded by default, until Ctrl+C with a page to watch, and always as
// --count or --seconds say.
TEST(SimArgs, TheRunsBounds) {
  struct Case {
    std::vector<std::string> args;
    double seconds;
    long count;
  };
  const Case cases[] = {
      {{}, kDefaultSimSeconds, -1},
      {{"--count", "5"}, -1, 5},
      {{"--web"}, -1, -1},
      {{"--web", "8080"}, -1, -1},
      {{"--web", "--count", "5"}, -1, 5},
      {{"--seconds", "2", "--web"}, 2, -1},
  };
  for (const Case& c : cases) {
    SimOptions o;
    std::string error;
    ASSERT_EQ(ParseSimArgs(c.args, &o, &error), 0) << error;
    EXPECT_EQ(o.seconds, c.seconds) << c.args.size();
    EXPECT_EQ(o.count, c.count) << c.args.size();
  }
}

// A port nobody listens on: taken from the system, then given back.
uint16_t FreePort() {
  plat::SocketStartup();
  const plat::Socket probe = plat::TcpListen("127.0.0.1", 0, 1);
  const uint16_t port = testing_support::BoundPort(probe);
  plat::CloseSocket(probe);
  plat::SocketCleanup();
  return port;
}

// Without a driver the page says so, with the reason, and names the controller and its link.
TEST(SimWebRun, ThePageSaysThatNoDriverListens) {
  const uint16_t port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  constexpr uint16_t kWebPort = 19342;
  SimThread sim(Args({"--tcp", address.c_str(), "--address", "0x82", "--interval", "20", "--web",
                      "19342"}));
  const std::string expected = "\"link\":{\"controller\":\"0x82\",\"link\":\"tcp " + address +
                               "\",\"reached\":false,\"state\":\"not connected: cannot "
                               "connect to " + address + "\",\"packets\":0,";
  std::string json;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && !Has(json, expected)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    json = Get(kWebPort, "/screens.json");
  }
  EXPECT_TRUE(Has(json, expected)) << json;

  // Something takes the connections now (and closes them without a packet): the page says the
  // link reaches it.
  plat::SocketStartup();
  const plat::Socket listener = plat::TcpListen("127.0.0.1", port, 8);
  ASSERT_NE(listener, plat::kInvalidSocket);
  std::atomic<bool> done{false};
  std::thread taker([&] {
    while (!done) {
      if (plat::WaitReadable(listener, 20) != 1) continue;
      plat::AcceptError e;
      const plat::Socket s = plat::TcpAccept(listener, &e);
      if (s != plat::kInvalidSocket) plat::CloseSocket(s);
    }
  });
  const std::string reached = "\"reached\":true,\"state\":\"connected: a driver accepts on tcp " +
                              address + "\",\"packets\":0,";
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < later && !Has(json, reached)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    json = Get(kWebPort, "/screens.json");
  }
  EXPECT_TRUE(Has(json, reached)) << json;
  sim.Stop();
  done = true;
  taker.join();
  plat::CloseSocket(listener);
  plat::SocketCleanup();
  EXPECT_TRUE(Has(sim.out(), "until Ctrl+C")) << sim.out();
}

TEST(SimWebRun, APortInUseIsReportedWithTheReason) {
  SimWeb holder;
  std::string error;
  ASSERT_TRUE(holder.Start(0, &error)) << error;
  const std::string port = std::to_string(holder.port());
  std::string out;
  std::string err;
  EXPECT_EQ(Sim(Args({"--tcp", "9", "--count", "1", "--web", port.c_str()}), &out, &err), 1);
  EXPECT_TRUE(Has(err, "ddtool sim: cannot listen on 127.0.0.1:" + port +
                           ": Address already in use"))
      << err;
}

// Texts from the wire stay text in the browser too: the script puts them in as text, so a
// ticket that is markup shows its angle brackets instead of turning bold.
TEST(SimWebBrowser, MarkupFromTheWireStaysText) {
  SimWeb web;
  std::string error;
  ASSERT_TRUE(web.Start(0, &error)) << error;
  web.SetController(0x80, "pty /dev/pts/9");
  web.SetReached(true, "a driver answers on pty /dev/pts/9");
  web.CountPacket("<b>A001</b> packet");
  WebScreen s;
  s.address = 0xE1;
  s.rows = {"<b>A001</b> row"};
  s.last = "<b>A001</b> last";
  web.Update(s);
#ifdef _WIN32
  // Without a browser: the page itself holds the texts escaped.
  const std::string dom = Get(web.port(), "/");
  EXPECT_TRUE(Has(dom, "&lt;b&gt;A001&lt;/b&gt; row")) << dom;
#else
  const std::string dom = BrowserDom("http://127.0.0.1:" + std::to_string(web.port()) + "/");
  if (dom.empty()) return;
  EXPECT_TRUE(Has(dom, "1 screen(s), update 4")) << "the script drew the page: " << dom;
  for (const char* where : {" row", " last", " packet"})
    EXPECT_TRUE(Has(dom, std::string("&lt;b&gt;A001&lt;/b&gt;") + where)) << where << ": " << dom;
  EXPECT_TRUE(Has(dom, "a driver answers on pty /dev/pts/9")) << dom;
#endif
  EXPECT_FALSE(Has(dom, "<b>")) << dom;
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

  // The simulator reaches the driver, and says so with its controller and link.
  EXPECT_TRUE(Has(json, "\"link\":{\"controller\":\"0x80\",\"link\":\"tcp 127.0.0.1:9002\","
                        "\"reached\":true,\"state\":\"connected: a driver accepts on tcp "
                        "127.0.0.1:9002\""))
      << json;
  EXPECT_FALSE(Has(json, "\"last_time\":\"\"")) << "packets came: " << json;

#ifdef _WIN32
  EXPECT_TRUE(Has(Get(kWebPort, "/"), "请B&lt;2&gt;到 3号窗口")) << "the page itself";
#else
  const std::string dom =
      BrowserDom("http://127.0.0.1:" + std::to_string(kWebPort) + "/",
                 std::string(DD_BINARY_DIR) + "/sim-web.png");
  if (!dom.empty()) {
    // The script drew the screens (its status line) and the texts are text, not markup.
    EXPECT_TRUE(Has(dom, "1 screen(s), update")) << dom;
    EXPECT_TRUE(Has(dom, "请B&lt;2&gt;到 3号窗口\n请A001到 3号窗口")) << dom;
    EXPECT_TRUE(Has(dom, "TWP screen 1 (0xE1)")) << dom;
    EXPECT_TRUE(Has(dom, "connected: a driver accepts on tcp 127.0.0.1:9002")) << dom;
    EXPECT_FALSE(Has(dom, "<2>")) << dom;
  }
#endif
  sim.Stop();
  EXPECT_TRUE(Has(sim.out(), "web http://127.0.0.1:19341/")) << sim.out();
}

}  // namespace
}  // namespace ddtool
