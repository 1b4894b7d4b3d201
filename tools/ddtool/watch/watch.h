// `ddtool watch`: the running driver at a glance. It follows the driver's log as it grows (the
// reading of `ddtool log --follow`) and keeps, per enabled controller group of the
// configuration: the link and its state, the time since the controller's last frame (or last
// delivery), the queue length, the calls of the last 10 minutes with how they ended, the last
// call of each screen with its answer, and the last error line. Shown as a table redrawn once
// a second, once (--once), as JSON (--json), as a page on 127.0.0.1 (--web), and as Prometheus
// metrics (--metrics, --textfile; metrics.h), which add counters that never leave a window.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "log_view.h"
#include "site_config.h"

namespace ddtool {

struct ReadHealth;  // metrics.h

// What the log says about the running driver, fed entry by entry.
class WatchState {
 public:
  // The window of "the calls of the last 10 minutes".
  static constexpr long long kCallWindowMs = 10 * 60 * 1000;
  // Calls kept per group inside the window (a bound for a flood of calls).
  static constexpr size_t kCallsKept = 20000;

  explicit WatchState(const SiteConfig& config);
  void Add(const LogEntry& e);

  // The state at `now_ms` (milliseconds of the log's clock, UTC+8): one JSON object, and the
  // table a person reads.
  std::string Json(long long now_ms) const;
  std::string Table(long long now_ms) const;
  // The Prometheus text exposition of the same state (defined in metrics.cpp); `health` says
  // what could be read, and nothing read from the log is given while the log cannot be.
  std::string Metrics(long long now_ms, const ReadHealth& health) const;
  int log_level() const { return log_level_; }

  // The upper bounds of the call duration histogram's buckets, in milliseconds.
  static constexpr std::array<long long, 10> kDurationBucketsMs = {10,   50,   100,  250,  500,
                                                                   1000, 2500, 5000, 7500, 10000};

 private:
  enum Outcome { kWaiting, kAnswered, kFailed, kTimedOut };
  // What the calls that reached a group came to since the tool began reading: counters that
  // no window trims, kept through the day's change of file and the application's restarts.
  struct CallCounters {
    std::array<long long, 4> by_outcome{};  // by Outcome (kWaiting stays 0)
    std::array<long long, kDurationBucketsMs.size()> in_bucket{};  // not cumulative
    long long count = 0;
    long long duration_ms = 0;
    void Observe(Outcome outcome, long long ms);
  };
  struct Call {
    long long id;
    long long ms;
    Outcome outcome;
  };
  struct LastCall {
    long long id = 0;  // the call's, to tell whether a later one took its place
    std::string ticket;
    std::string window;
    Outcome outcome = kWaiting;
    std::string result;  // "0", "402004", "402006"; empty: none (waiting, or no reply at all)
    std::string at;  // the call's time stamp
  };
  struct Group {
    int number = 0;
    bool serial = false;
    int com_port = 0;
    std::string ip;
    std::string state;  // empty: not known from the log
    long long last_frame_ms = -1;
    long long last_delivery_ms = -1;
    int queue = -1;  // -1: not known
    long long state_ms = -1;  // the stamp of the line that last changed state or queue
    long long frames = 0;
    std::deque<Call> calls;
    std::map<int, LastCall> last_calls;  // by TWP screen
    std::vector<std::pair<long, long long>> pushes;  // recent (serial, ms), for the time-outs
    std::string last_error;
    std::string last_error_at;
    CallCounters counters;
    long long coalesced = 0;  // deliveries dropped while the line was busy (LogLevel 2 lines)
  };
  // A call whose answer has not come yet.
  struct Pending {
    long long id;
    long long ms;
    int screen;
    std::vector<int> groups;
    std::vector<int> screens;
  };

  void AddLine(const LogEntry& e);
  Group* GroupNumbered(long g);
  void Error(Group* g, const LogEntry& e);
  void CallLine(const LogEntry& e);
  void Settle(const Pending& p, Outcome outcome, const std::string& result, long long ms);
  void Trim(Group& g, long long now_ms) const;
  std::vector<const Group*> Shown() const;

  const SiteConfig config_;
  int log_level_;
  std::array<Group, 4> groups_;
  std::deque<Pending> pending_;
  long long next_id_ = 1;
  std::string last_error_;  // the last error line that names no group
  std::string last_error_at_;
  long long last_stamp_ms_ = -1;
  bool log_level_known_;  // from the configuration, or the running driver's own line
  CallCounters unrouted_;  // calls that reached no group of the configuration
  long long loads_ = 0;    // the library's load lines: the application's starts
  long long torn_ = 0;     // entries not read: the file ended inside them
  long long unstamped_ = 0;  // entries not read: text before the first time stamp
};

struct WatchOptions {
  std::string folder;  // the Log folder, or the folder that holds it
  bool web = false;
  uint16_t web_port = 0;  // 0: a port the system chooses
  bool once = false;
  bool json = false;
  bool metrics = false;  // serve /metrics (on the --web server when there is one)
  uint16_t metrics_port = 0;  // 0: the --web port, or a port the system chooses
  std::string textfile;  // write the metrics to this file
  double interval = 10;  // seconds between two writes of the textfile
  double seconds = -1;  // stop after this long (-1: until Ctrl+C)
};

extern const char* const kWatchHelp;
// Parses the arguments after "watch" (without --lib). 0 when good; 2 with `error` otherwise.
int ParseWatchArgs(const std::vector<std::string>& args, WatchOptions* options,
                   std::string* error);
// `terminal`: `out` is a terminal, where the table is redrawn in place. The exit codes of
// `ddtool log` (0 success, 4 no Log folder, 5 and 6 for a folder or day files that cannot be
// read); 1 when the web page or the metrics cannot be served; 7 when the textfile cannot be
// written.
constexpr int kExitTextfile = 7;
int RunWatch(const WatchOptions& options, std::ostream& out, std::ostream& err, bool terminal);
// Whether the process's standard output is a terminal that takes the redraw's escapes.
bool OutputIsTerminal();

}  // namespace ddtool
