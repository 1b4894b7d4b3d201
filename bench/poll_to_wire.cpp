// Poll to wire: a controller's poll arrives, the oldest queued packet goes back. Measured from
// the controller's side, over TCP (group 1) and over a pseudo-terminal (group 2), beside a bare
// thread-per-connection server and two bare pseudo-terminal responders.
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "measures.h"
#include "wireless/frame.h"

namespace bench {

using namespace dd;  // the driver's own names, as its code uses them

Figures PollToWire() {
  Figures out;
  Pty line;
  Driver driver;
  if (!LoadTwoLinkDriver("poll to wire", &line, &driver, &out)) return out.Fail();
  BareServer bare;
  bare.port = kBareControllerPort;
  bare.reply = kNumberPacket;
  bare.thread_per_connection = true;
  bare.pause_ms = 100;  // as the driver pauses after a send
  PtyResponder blocking, polling;
  polling.sleep_poll = true;
  if (!StartBareServer(&bare) || !OpenPty(&blocking.pty) || !OpenPty(&polling.pty)) {
    return out.Fail("poll to wire: the baselines could not start");
  }
  blocking.thread = std::thread(RunResponder, &blocking);
  polling.thread = std::thread(RunResponder, &polling);

  constexpr int kBatch = 100;  // calls queued before each run of polls (the queue holds 200)
  constexpr int kSamples = 2000;
  std::vector<int64_t> tcp, tcp_bare, pty, pty_blocking, pty_polling;
  int unexpected_tcp = 0, unexpected_pty = 0, failed_calls = 0;
  std::string unexpected;  // what the first few odd answers were
  auto odd = [&](const char* link, int batch, int index, const std::vector<uint8_t>& a) {
    if (unexpected.size() > 300) return;
    unexpected += std::string(unexpected.empty() ? "" : "; ") + link + " batch " +
                  std::to_string(batch) + " poll " + std::to_string(index) + ": " +
                  (a.empty() ? std::string("nothing")
                             : "command " + std::to_string(CommandOf(a)) + ", " +
                                   std::to_string(a.size()) + " bytes");
  };
  int batch = 0;
  const int64_t deadline = NowNs() + 60LL * 1000000000;
  auto ok = [](const std::vector<uint8_t>& a) { return CommandOf(a) == kCmdTwpNumber; };
  while ((tcp.size() < kSamples || pty.size() < kSamples) && NowNs() < deadline) {
    for (int i = 0; i < kBatch; ++i) {
      if (driver.ShowCallInfo(1, "A001", "3", "1", 0) != 0) ++failed_calls;
      if (driver.ShowCallInfo(2, "A001", "4", "1", 0) != 0) ++failed_calls;
    }
    ++batch;
    for (int i = 0; i < kBatch; ++i) {
      int64_t ns = -1;
      // The two TCP polls take turns at going first, so neither always finds the other's
      // connection thread just started.
      const bool bare_first = i % 2 == 1;
      if (bare_first && ok(TcpPoll(kBareControllerPort, &ns)) && ns >= 0) tcp_bare.push_back(ns);
      std::vector<uint8_t> a = TcpPoll(kControllerPort, &ns);
      if (ok(a) && ns >= 0) {
        tcp.push_back(ns);
      } else {
        ++unexpected_tcp;
        odd("TCP", batch, i, a);
      }
      if (!bare_first && ok(TcpPoll(kBareControllerPort, &ns)) && ns >= 0) tcp_bare.push_back(ns);
      a = SerialPoll(line.master, &ns);
      if (ok(a) && ns >= 0) {
        pty.push_back(ns);
      } else {
        ++unexpected_pty;
        odd("serial", batch, i, a);
      }
      if (ok(SerialPoll(blocking.pty.master, &ns)) && ns >= 0) pty_blocking.push_back(ns);
      if (ok(SerialPoll(polling.pty.master, &ns)) && ns >= 0) pty_polling.push_back(ns);
    }
  }
  const Stats st = Summarise(tcp), sb = Summarise(tcp_bare), sp = Summarise(pty),
              sk = Summarise(pty_blocking), sq = Summarise(pty_polling);
  const std::string tcp_who = "Poll to wire, TCP (" + std::to_string(st.count) + " polls)";
  out.Row(tcp_who + ": median", Us(st.median_us), "bare thread/conn " + Us(sb.median_us),
          Ratio(st.median_us, sb.median_us), "—");
  out.Row(tcp_who + ": p99", Us(st.p99_us), "bare thread/conn " + Us(sb.p99_us),
          Ratio(st.p99_us, sb.p99_us), Goal(st.p99_us < 1000.0, "p99 < 1 ms"));
  const std::string pty_who =
      "Poll to wire, pseudo-terminal (" + std::to_string(sp.count) + " polls)";
  out.Row(pty_who + ": median", Us(sp.median_us),
          "bare 10 ms poll loop " + Us(sq.median_us) + "; bare blocking read " + Us(sk.median_us),
          Ratio(sp.median_us, sq.median_us) + " (" + Ratio(sp.median_us, sk.median_us) + ")", "—");
  out.Row(pty_who + ": p99", Us(sp.p99_us),
          "bare 10 ms poll loop " + Us(sq.p99_us) + "; bare blocking read " + Us(sk.p99_us),
          Ratio(sp.p99_us, sq.p99_us) + " (" + Ratio(sp.p99_us, sk.p99_us) + ")",
          Goal(sp.p99_us < 1000.0, "p99 < 1 ms"));
  if (unexpected_tcp || unexpected_pty || failed_calls)
    out.Note("poll to wire: polls without the expected packet: TCP " +
             std::to_string(unexpected_tcp) + ", serial " + std::to_string(unexpected_pty) +
             "; failed calls " + std::to_string(failed_calls) + " (" + unexpected + ")");

  blocking.stop = true;
  polling.stop = true;
  blocking.thread.join();
  polling.thread.join();
  StopBareServer(&bare);
  RemoveFolder(driver);
  return out;
}

}  // namespace bench
