/*
 * Rebuilds the state of a running driver from its day log and shows it as a table, JSON, a web
 * page and Prometheus metrics. Entries go through WatchState::Add to AddLine, which recognises a
 * line by its opening words; lines about ShowCallInfo go on to CallLine, where a call waits in
 * `pending_` until Settle writes its outcome to the groups it reached. RunWatch drives this in a
 * loop: it publishes text snapshots, sleeps and reads again. The web handler uses those snapshots
 * under a mutex and leaves WatchState alone. Entries have to arrive in log order, since calls and
 * answers are paired by it.
 */
#include "watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "cli_support.h"
#include "path_text.h"
#include "core/log.h"
#include "driver_texts.h"
#include "gbk_text.h"
#include "log_stream.h"
#include "metrics.h"
#include "web_server.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ddtool {

namespace fs = std::filesystem;
using namespace driver_text;

namespace {

constexpr int kPollMs = 200;
constexpr int kDrawMs = 1000;
constexpr size_t kPushesKept = 256;   // a queue holds at most 200 entries
constexpr size_t kPendingKept = 1000;  // calls waiting for their answer
constexpr long long kHandlerWaitMs = 5000;  // how long a request waits for its answer

// A line that tells of something that went wrong.
bool IsErrorText(const std::string& t) {
  for (const char* word : driver_text::kErrorWords)
    if (Has(t, word)) return true;
  return false;
}

// Inside WatchState the member function of the same name hides this one, which is why the calls
// there are written ddtool::Json.
std::string Json(const std::string& s) { return JsonString(s); }
std::string JsonOrNull(const std::string& s) { return s.empty() ? "null" : JsonString(s); }

// The calls of the last ten minutes before `now`, in all and by outcome.
template <typename Calls>
int CountRecentCalls(const Calls& calls, long long now, int counts[4]) {
  // `counts` is indexed by Outcome and added to, so the caller passes it zeroed. A call exactly
  // kCallWindowMs old still counts, and the total cannot exceed the kCallsKept records that
  // CallLine leaves in a group.
  int total = 0;
  for (const auto& c : calls) {
    if (c.ms < now - WatchState::kCallWindowMs) continue;
    ++total;
    ++counts[c.outcome];
  }
  return total;
}

std::string Seconds(long long ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(std::max(0LL, ms)) / 1000.0);
  return buf;
}

const char* OutcomeName(int o) {
  switch (o) {
    case 1:
      return "answered";
    case 2:
      return "failed";
    case 3:
      return "timed out";
    default:
      return "waiting";
  }
}

}  // namespace

// Counts a finished call in the first bucket whose bound is not below its duration: with bounds of
// 100 and 250, 100 ms falls in the first and 101 ms in the second. A call above the last bound is
// in `count` and `duration_ms` but in no bucket. Metrics adds the buckets up later, so they must
// stay separate here.
void WatchState::CallCounters::Observe(Outcome outcome, long long ms) {
  ++by_outcome[outcome];
  ++count;
  // A reply can carry a stamp earlier than its call's, as a file is not quite in stamp order; a
  // negative duration would lower the sum, which a counter must not do.
  ms = std::max(0LL, ms);
  duration_ms += ms;
  for (size_t i = 0; i < kDurationBucketsMs.size(); ++i) {
    if (ms <= kDurationBucketsMs[i]) {
      ++in_bucket[i];
      break;
    }
  }
}

WatchState::WatchState(const SiteConfig& config)
    : config_(config), log_level_(config.log_level), log_level_known_(config.loaded) {
  for (size_t i = 0; i < groups_.size(); ++i) {
    Group& g = groups_[i];
    g.number = static_cast<int>(i + 1);
    g.serial = config.groups[i].serial;
    g.com_port = config.groups[i].com_port;
    g.ip = config.groups[i].ip;
  }
}

// Null for a number outside the array, so callers test the result before they use it. The check is
// made on the long, before the cast to an unsigned index.
WatchState::Group* WatchState::GroupNumbered(long g) {
  if (g < 1 || g > static_cast<long>(groups_.size())) return nullptr;
  return &groups_[static_cast<size_t>(g - 1)];
}

// A null group is a valid argument: the line then becomes the general last error, which the table
// shows below all groups. Each place holds just the latest line handed in.
void WatchState::Error(Group* g, const LogEntry& e) {
  if (g) {
    g->last_error = e.text;
    g->last_error_at = e.stamp;
  } else {
    last_error_ = e.text;
    last_error_at_ = e.stamp;
  }
}

// Ends a call that has left `pending_`. It goes into the counters of each group it reached, or
// into the unrouted ones when it reached none, and it is counted even if its own record in the
// group was already dropped.
void WatchState::Settle(const Pending& p, Outcome outcome, const std::string& result,
                        long long ms) {
  if (p.groups.empty()) unrouted_.Observe(outcome, ms - p.ms);
  for (int number : p.groups) {
    Group* g = GroupNumbered(number);
    if (!g) continue;
    g->counters.Observe(outcome, ms - p.ms);
    for (auto it = g->calls.rbegin(); it != g->calls.rend(); ++it) {
      if (it->id == p.id) {
        it->outcome = outcome;
        break;
      }
    }
  }
  for (int screen : p.screens) {
    Group* g = GroupNumbered(config_.GroupOfScreen(screen));
    if (!g) continue;
    auto last = g->last_calls.find(screen);
    // Only while this call is still the screen's last one.
    if (last != g->last_calls.end() && last->second.id == p.id) {
      last->second.outcome = outcome;
      last->second.result = result;
    }
  }
}

// Handles the lines about ShowCallInfo: the call itself, its reply, the refusal of a screen number
// and a failed read of the reply. Calls and replies are paired without an id: a reply goes to the
// oldest call still waiting for its screen, which relies on the lines coming in order.
void WatchState::CallLine(const LogEntry& e) {
  const std::string& t = e.text;
  long screen = 0;
  if (Starts(t, kShowCall.begins) && NumberAfter(t, kAddressMark, &screen)) {
    long window = 0;
    const std::string ticket = BracketAfter(t, kShowCall.then);
    const std::string window_text = BracketAfter(t, kShowCall.then2);
    ParseLong(window_text, &window);
    // The id is the watcher's own and links the pending call with its records in the groups. Both
    // lists stay empty without a configuration, and Settle then counts the call as unrouted. The
    // window is cut to its low byte for the routing: 258 is looked up as 2.
    Pending p{next_id_++, e.ms, static_cast<int>(screen), {}, {}};
    // A screen above 12 is refused by the exported function itself (402006): it reaches none.
    if (config_.loaded && screen <= 12)
      p.screens = config_.ScreensReached(static_cast<int>(screen), static_cast<int>(window & 0xFF));
    for (int s : p.screens) {
      const int number = config_.GroupOfScreen(s);
      Group* g = GroupNumbered(number);
      if (!g) continue;
      // Two screens of the same group must not count the call twice there, while each screen still
      // gets its own last call below.
      if (std::find(p.groups.begin(), p.groups.end(), number) == p.groups.end()) {
        p.groups.push_back(number);
        g->calls.push_back({p.id, e.ms, kWaiting});
        while (g->calls.size() > kCallsKept) g->calls.pop_front();
      }
      g->last_calls[s] = LastCall{p.id, ticket, window_text, kWaiting, "", e.stamp};
    }
    // Beyond kPendingKept the oldest call is given up: it keeps the outcome waiting in its groups
    // and is never counted.
    pending_.push_back(std::move(p));
    while (pending_.size() > kPendingKept) pending_.pop_front();
    return;
  }
  // The oldest waiting call that `match` accepts leaves the waiting ones.
  Pending taken;
  // Leaves `taken` unchanged when nothing matches, so the result has to be tested before `taken`
  // is used. The copy is made before the erase, which invalidates the iterator.
  auto take = [&](auto match) -> bool {
    const auto it = std::find_if(pending_.begin(), pending_.end(), match);
    if (it == pending_.end()) return false;
    taken = *it;
    pending_.erase(it);
    return true;
  };
  if (Starts(t, kShowReply.begins) && NumberAfter(t, kScreenMark, &screen)) {
    const size_t colon = t.find(kShowReply.then);
    if (colon == std::string::npos) return;
    const std::string result = ReplyResult(t.substr(colon + std::strlen(kShowReply.then)));
    if (!take([&](const Pending& p) { return p.screen == screen; })) return;
    // A failure after the handler's whole wait is a time-out (the time-out's own line may come
    // before or after the reply's, which the caller writes at the same moment).
    const Outcome o =
        result == "0" ? kAnswered : e.ms - taken.ms >= kHandlerWaitMs ? kTimedOut : kFailed;
    // For a call stamped 10,000, a result other than "0" at 14,999 is a failure and at 15,000 a
    // time-out.
    Settle(taken, o, result, e.ms);
  } else if (Starts(t, kShowScreenTooHigh.begins) && NumberAfter(t, kScreenAddressMark, &screen)) {
    if (take([&](const Pending& p) { return p.screen == screen; })) Settle(taken, kFailed, "402006", e.ms);
    Error(nullptr, e);
  } else if (Starts(t, kShowNoReply.begins)) {
    // The caller's thread logs the failed read right after its call: the newest one.
    if (!pending_.empty()) {
      taken = pending_.back();
      pending_.pop_back();
      Settle(taken, kFailed, "", e.ms);
    }
    Error(nullptr, e);
  }
}

void WatchState::Add(const LogEntry& whole) {
  // The stamp of each group's link state and queue length: a line older than the one that
  // set them does not undo them. The merge keeps each file's own order, and a file is not
  // quite in stamp order: a line's stamp is taken before its writer's turn at the file, so two
  // threads' lines (a caller's push, the link's pop of the same queue) may land swapped.
  std::array<std::pair<std::string, int>, 4> before;
  for (size_t i = 0; i < groups_.size(); ++i) before[i] = {groups_[i].state, groups_[i].queue};
  AddLine(whole);
  for (size_t i = 0; i < groups_.size(); ++i) {
    Group& g = groups_[i];
    // A line that sets the same value again leaves the stamp alone. One stamp serves the state and
    // the queue alike, and AddLine reads it at a load line.
    if (g.state != before[i].first || g.queue != before[i].second) g.state_ms = whole.ms;
  }
}

// Tests the opening words branch by branch, and the first that fits takes the line. The last test
// catches whatever is left that holds an error word, so a line handled earlier has to return
// before it, or it could be filed again under another group.
void WatchState::AddLine(const LogEntry& whole) {
  // What cannot be read whole is not read at all: a torn line may have lost the end of its
  // number, and text before the first stamp has no time to count from.
  if (whole.torn) {
    ++torn_;
    return;
  }
  if (whole.stamp.empty()) {
    ++unstamped_;
    return;
  }
  // Only the message's first line is the driver's: what follows it is a frame dump, or
  // foreign text that a torn write or another program left in the file.
  const size_t line_end = whole.text.find('\n');
  LogEntry first_line;
  if (line_end != std::string::npos) {
    first_line.stamp = whole.stamp;
    first_line.ms = whole.ms;
    first_line.file = whole.file;
    first_line.text = whole.text.substr(0, line_end);
  }
  const LogEntry& e = line_end == std::string::npos ? whole : first_line;
  const std::string& t = e.text;
  long n = 0, serial = 0;
  // These lines end here whatever CallLine makes of them, so a ticket's text cannot be mistaken
  // for one of the driver's other lines.
  if (Starts(t, kShowTag)) {
    CallLine(e);
    return;
  }
  if (Starts(t, kLoad.begins)) {
    // Counted before the stamp test below, so a start counts even when it resets no group. The
    // groups' call records, ages and counters go on.
    ++loads_;
    // A new process: its links start anew, its queues are empty.
    for (Group& g : groups_) {
      // With state_ms at 900, a load line stamped 850 but read later leaves the group as it is,
      // while one stamped 900 or 950 resets it.
      if (g.state_ms > e.ms) continue;
      g.state = "loading";
      g.queue = 0;
    }
    return;
  }
  if (Starts(t, kLogLevel.begins) && NumberAfter(t, kLogLevelMark, &n)) {
    log_level_ = static_cast<int>(n);
    log_level_known_ = true;
    return;
  }
  if (Starts(t, kRequestPortTaken.begins)) {
    // LinkStateLabel recognises this text by how it begins, so its first two words must stay.
    for (Group& g : groups_) g.state = "not started: another process serves port 2011";
    Error(nullptr, e);
    return;
  }
  // Serial links.
  if (Starts(t, kSerialStarted.begins) && Has(t, kSerialStarted.then)) {
    if (Group* g = GroupNumbered(GroupNamed(t))) g->state = "started";
    return;
  }
  if ((Starts(t, kSerialOpenFailed.begins) || Starts(t, kSerialSetupFailed.begins)) &&
      NumberAfter(t, kPortMark, &n)) {
    // The line gives a port and not a group, so the configuration decides which group it belongs
    // to; when that yields no valid group, the error goes to the general place.
    Group* g = GroupNumbered(config_.GroupOfPort(static_cast<int>(n)));
    // A link that retries says so in its next line; one that does not has ended.
    if (g && g->state != "retrying") g->state = "ended";
    Error(g, e);
    return;
  }
  if (Starts(t, kSerialBroken.begins) && Has(t, kSerialBroken.then)) {
    Group* g = GroupNumbered(GroupNamed(t));
    if (g) g->state = "retrying";
    Error(g, e);
    return;
  }
  if (Starts(t, kSerialThreadEnded.begins) || Starts(t, kNetworkThreadEnded.begins) ||
      Starts(t, kNetworkPortFailed.begins) || Starts(t, kNetworkPortLost.begins)) {
    // These lines are not read for a group number: they apply to all enabled groups of their link
    // kind. One of the four openings is serial and the other three are network, which this flag
    // tells apart.
    const bool serial_line = Starts(t, kSerialThreadEnded.begins);
    for (Group& g : groups_) {
      if (g.serial != serial_line || !config_.groups[static_cast<size_t>(g.number - 1)].enabled) continue;
      g.state = "ended";
      Error(&g, e);
    }
    return;
  }
  if (Starts(t, kNetworkStarted.begins)) {
    for (Group& g : groups_)
      if (!g.serial) g.state = "started";
    return;
  }
  // Frames and deliveries.
  if (Starts(t, kControllerFrame.begins) && NumberAfter(t, kControllerFrame.then, &n)) {
    // `frames` also serves as the connection count of a network controller in Json and Table. An
    // acknowledgement or a status reply shows that a packet arrived, so it renews the delivery
    // time too.
    if (Group* g = GroupNumbered(n)) {
      g->last_frame_ms = e.ms;
      ++g->frames;
      if (Has(t, kControllerAck.then) || Has(t, kControllerStatus.then)) g->last_delivery_ms = e.ms;
    }
    return;
  }
  if (Starts(t, kSerialCoalesced.begins) && Has(t, kSerialCoalesced.then)) {
    if (Group* g = GroupNumbered(GroupNamed(t))) ++g->coalesced;
    return;
  }
  if (Starts(t, kSerialFrame.begins)) {
    if (Group* g = GroupNumbered(GroupNamed(t))) g->last_frame_ms = e.ms;
    return;
  }
  if (Starts(t, kAck.begins) || Starts(t, kStatusVersion.begins) || Starts(t, kSent.begins)) {
    if (Group* g = GroupNumbered(GroupNamed(t))) g->last_delivery_ms = e.ms;
    if (IsErrorText(t)) Error(GroupNumbered(GroupNamed(t)), e);
    return;
  }
  // The queues.
  if (Starts(t, kPush.begins) && NumberAfter(t, kIntoGroupMark, &n) &&
      NumberAfter(t, kPush.then2, &serial)) {
    if (Group* g = GroupNumbered(n)) {
      // The serial and the time are kept so that a later handler line, which is read for a serial
      // but not a group, can be traced to its queue. A line without a readable length leaves the
      // queue figure as it was.
      long length = 0;
      if (NumberAfter(t, kPush.then, &length)) g->queue = static_cast<int>(length);
      g->pushes.push_back({serial, e.ms});
      if (g->pushes.size() > kPushesKept) g->pushes.erase(g->pushes.begin());
    }
    return;
  }
  if (Starts(t, kPop.begins) && NumberAfter(t, kPop.then, &n)) {
    long length = 0;
    Group* g = GroupNumbered(n);
    // The length in a pop line is taken to include the entry being removed: 3 leaves 2, and 0
    // stays 0 instead of going negative.
    if (g && NumberAfter(t, kPop.then2, &length)) g->queue = static_cast<int>(std::max(0L, length - 1));
    return;
  }
  // A time-out names the serial of its packet, and serials count per group: the packet is
  // the one of that serial pushed nearest to the handler's wait before the line.
  if (Starts(t, kHandlerSerial.begins) && NumberAfter(t, kHandlerSerial.then, &serial)) {
    Group* owner = nullptr;
    long long best = -1;
    // Other handler lines are taken to come right after the push, a time-out after the whole wait.
    // A time-out at 65,000 is looked for near 60,000: with the serial pushed at 59,900 in group 1
    // and at 30,000 in group 2, the distances are 100 and 30,000, so group 1 gets the error.
    const long long pushed_about = Starts(t, kHandlerTimeOut.begins) ? e.ms - kHandlerWaitMs : e.ms;
    for (Group& g : groups_)
      for (const auto& [s, ms] : g.pushes) {
        const long long off = ms > pushed_about ? ms - pushed_about : pushed_about - ms;
        if (s == serial && (best < 0 || off < best)) {
          best = off;
          owner = &g;
        }
      }
    Error(owner, e);
    return;
  }
  if (IsErrorText(t)) Error(GroupNumbered(GroupNamed(t)), e);
}

// The groups that the configuration enables, in ascending number. The pointers lead into
// `groups_`, so they last no longer than this object.
std::vector<const WatchState::Group*> WatchState::Shown() const {
  std::vector<const Group*> out;
  for (size_t i = 0; i < groups_.size(); ++i)
    if (config_.groups[i].enabled) out.push_back(&groups_[i]);
  return out;
}

// Builds the object by hand, with names and texts escaped by JsonString. A figure that the log
// level does not give is null, and `log_level` goes along so that the page can tell this from a
// figure not seen yet.
std::string WatchState::Json(long long now) const {
  std::string j = "{\"log_level\":" + std::to_string(log_level_) + ",\"groups\":[";
  bool first = true;
  for (const Group* g : Shown()) {
    j += first ? "{" : ",{";
    first = false;
    j += "\"group\":" + std::to_string(g->number);
    j += std::string(",\"link\":") + (g->serial ? "\"serial\"" : "\"network\"");
    j += g->serial ? ",\"port\":" + ddtool::Json("COM" + std::to_string(g->com_port))
                   : ",\"ip\":" + ddtool::Json(g->ip);
    j += ",\"state\":" + JsonOrNull(g->state);
    j += ",\"connections\":" +
         (!g->serial && log_level_ >= 2 ? std::to_string(g->frames) : std::string("null"));
    j += ",\"last_frame_age_s\":" + (log_level_ >= 2 && g->last_frame_ms >= 0
                                         ? Seconds(now - g->last_frame_ms)
                                         : std::string("null"));
    j += ",\"last_delivery_age_s\":" + (log_level_ >= 1 && g->last_delivery_ms >= 0
                                            ? Seconds(now - g->last_delivery_ms)
                                            : std::string("null"));
    j += ",\"queue\":" +
         (log_level_ >= 1 && g->queue >= 0 ? std::to_string(g->queue) : std::string("null"));
    int counts[4] = {0, 0, 0, 0};
    const int total = CountRecentCalls(g->calls, now, counts);
    j += ",\"calls\":{\"total\":" + std::to_string(total) +
         ",\"answered\":" + std::to_string(counts[kAnswered]) +
         ",\"failed\":" + std::to_string(counts[kFailed]) +
         ",\"timed_out\":" + std::to_string(counts[kTimedOut]) +
         ",\"waiting\":" + std::to_string(counts[kWaiting]) + "}";
    j += ",\"last_calls\":[";
    bool first_call = true;
    for (const auto& [screen, c] : g->last_calls) {
      j += first_call ? "{" : ",{";
      first_call = false;
      // The result is put in without quotes, so 402006 reaches the page as a number; an empty one,
      // as a waiting call has, becomes null.
      j += "\"screen\":" + std::to_string(screen) + ",\"ticket\":" + ddtool::Json(c.ticket) +
           ",\"window\":" + ddtool::Json(c.window) +
           ",\"result\":" + (c.result.empty() ? std::string("null") : c.result) +
           ",\"outcome\":" + ddtool::Json(OutcomeName(c.outcome)) + ",\"at\":" + JsonOrNull(c.at) +
           "}";
    }
    j += "],\"last_error\":" + JsonOrNull(g->last_error) +
         ",\"last_error_at\":" + JsonOrNull(g->last_error_at) + "}";
  }
  j += "],\"last_error\":" + JsonOrNull(last_error_) +
       ",\"last_error_at\":" + JsonOrNull(last_error_at_) + "}";
  return j;
}

// Gives the figures of Json in words, but keeps two cases apart: a level that is too low is named,
// while a figure the level allows and the log has not shown reads "none today" or "unknown".
// Tickets, windows and error texts pass through ShownText first.
std::string WatchState::Table(long long now) const {
  std::string s = "LogLevel " + std::to_string(log_level_) + "\n";
  const std::vector<const Group*> shown = Shown();
  if (shown.empty()) s += "no controller group is enabled in the configuration\n";
  for (const Group* g : shown) {
    s += "group " + std::to_string(g->number) + "  " +
         (g->serial ? "serial COM" + std::to_string(g->com_port) : "network " + g->ip) + "  " +
         (g->state.empty() ? std::string("state not in today's log") : g->state);
    if (!g->serial) {
      s += log_level_ >= 2 ? ", " + std::to_string(g->frames) + " connections"
                           : ", connections need LogLevel 2";
    }
    s += "\n  last frame: ";
    if (log_level_ < 2)
      s += "needs LogLevel 2";
    else
      s += g->last_frame_ms < 0 ? "none today" : Seconds(now - g->last_frame_ms) + " s ago";
    s += "   last delivery: ";
    if (log_level_ < 1)
      s += "needs LogLevel 1";
    else
      s += g->last_delivery_ms < 0 ? "none today" : Seconds(now - g->last_delivery_ms) + " s ago";
    s += "   queue: ";
    if (log_level_ < 1)
      s += "needs LogLevel 1";
    else
      s += g->queue < 0 ? "unknown" : std::to_string(g->queue);
    int counts[4] = {0, 0, 0, 0};
    const int total = CountRecentCalls(g->calls, now, counts);
    s += "\n  calls in 10 min: " + std::to_string(total) + ", answered " +
         std::to_string(counts[kAnswered]) + ", failed " + std::to_string(counts[kFailed]) +
         ", timed out " + std::to_string(counts[kTimedOut]) + ", waiting " +
         std::to_string(counts[kWaiting]) + "\n";
    for (const auto& [screen, c] : g->last_calls)
      s += "  screen " + std::to_string(screen) + ": " + ShownText(c.ticket) + " to window " +
           ShownText(c.window) + ", " + OutcomeName(c.outcome) +
           (c.result.empty() ? "" : " (" + c.result + ")") + " at " + c.at + "\n";
    if (!g->last_error.empty())
      s += "  last error: " + g->last_error_at + " " + ShownText(g->last_error) + "\n";
  }
  if (!last_error_.empty()) s += "last error: " + last_error_at_ + " " + ShownText(last_error_) + "\n";
  return s;
}

const char* const kWatchHelp =
    "usage: ddtool watch [FOLDER] [--once] [--json] [--web [PORT]] [--metrics [PORT]]\n"
    "                    [--textfile PATH [--interval N]] [--seconds N] [--lib PATH]\n"
    "The running driver at a glance, from its log as it grows: per enabled controller group\n"
    "of DeviceDriverConf.ini (beside the Log folder) the link and its state (started,\n"
    "retrying, ended; a network controller's connections), the time since the controller's\n"
    "last frame (LogLevel 2) and last delivery (LogLevel 1), the queue length (LogLevel 1), the\n"
    "calls of the last 10 minutes (answered, failed, timed out, waiting), the last call of\n"
    "each screen with its answer, and the last error line. A column the log level does not\n"
    "give says which level does.\n"
    "  FOLDER        the Log folder, or the folder that holds it (default: the Log folder\n"
    "                beside the library)\n"
    "  --once        print the state once and end\n"
    "  --json        the state as one JSON object (once a second, or once with --once);\n"
    "                values it cannot know are null\n"
    "  --web [PORT]  serve the state as a page on http://127.0.0.1:PORT/ (default: a free\n"
    "                port, printed), as JSON on /state.json and as Prometheus metrics on\n"
    "                /metrics\n"
    "  --metrics [PORT]  serve Prometheus metrics on http://127.0.0.1:PORT/metrics (the\n"
    "                --web server's when there is one; default: a free port, printed)\n"
    "  --textfile PATH  write the same metrics to PATH every --interval seconds (or once\n"
    "                with --once), replacing it in one step, for node_exporter's or\n"
    "                windows_exporter's textfile collector (name it *.prom)\n"
    "  --interval N  seconds between two writes of the textfile (default 10)\n"
    "  --seconds N   end after N seconds (default: until Ctrl+C)\n"
    "  --lib PATH    the driver library whose Log folder is watched by default\n"
    "Without options the table is redrawn once a second (plain lines when the output is no\n"
    "terminal; none with --web, --metrics or --textfile unless --json asks). Metrics the log\n"
    "level or the log cannot give are left out, and devicedriver_read_error says why the log\n"
    "cannot be read. Exit codes: 0 success; 1 the page or the metrics cannot be served; 2 usage\n"
    "error; 4 the folder is missing or no folder; 5 the folder or a day file cannot be read;\n"
    "6 an entry named like a day file is no regular file; 7 the textfile cannot be written.\n";

namespace {

// An option's port, when the next argument is a number (it may be left out): taken into `port`
// and passed over. False, with the message, for a number outside 1-65535.
bool OptionalPort(const std::vector<std::string>& args, size_t* i, uint16_t* port,
                  std::string* error) {
  // Leaves `port` alone when the next argument is absent, empty, an option or no number: in "--web
  // Log" the word Log stays for FOLDER. In "--web 8080" the number is taken, and in "--web 70000"
  // it is an error. A folder whose name is a number must therefore not follow such an option
  // directly.
  long n = 0;
  const size_t next = *i + 1;
  if (next >= args.size() || args[next].empty() || args[next][0] == '-' ||
      !ParseLong(args[next], &n))
    return true;
  if (n < 1 || n > 65535) {
    *error = args[*i] + " wants a port 1-65535, not " + args[next];
    return false;
  }
  *port = static_cast<uint16_t>(n);
  *i = next;
  return true;
}

}  // namespace

// Returns 0, or 2 as the exit code of a usage error with the message in `error`; `o` may be partly
// filled by then. Options may come in any order, and a repeated one that takes a value overwrites
// the earlier value.
int ParseWatchArgs(const std::vector<std::string>& args, WatchOptions* o, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--once") {
      o->once = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--web") {
      o->web = true;
      if (!OptionalPort(args, &i, &o->web_port, error)) return 2;
    } else if (a == "--metrics") {
      o->metrics = true;
      if (!OptionalPort(args, &i, &o->metrics_port, error)) return 2;
    } else if (a == "--textfile") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "--textfile needs a path";
        return 2;
      }
      o->textfile = args[++i];
    } else if (a == "--interval") {
      if (i + 1 >= args.size()) {
        *error = "--interval needs a value";
        return 2;
      }
      if (!ParseSeconds(args[++i], &o->interval)) {
        *error = "--interval wants a positive number, not " + args[i];
        return 2;
      }
    } else if (a == "--seconds" || a == "--for") {
      // --for is the older name, still read so that sites' scripts keep working.
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return 2;
      }
      if (!ParseSeconds(args[++i], &o->seconds)) {
        *error = a + " wants a positive number, not " + args[i];
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown argument for watch: " + a;
      return 2;
    } else if (o->folder.empty()) {
      o->folder = a;
    } else {
      *error = "watch wants at most one FOLDER";
      return 2;
    }
  }
  if (o->once && (o->web || o->metrics)) {
    *error = std::string("--once and ") + (o->web ? "--web" : "--metrics") + " do not go together";
    return 2;
  }
  return 0;
}

namespace {

// The figures are not in the page: the script fetches state.json each second and rebuilds the
// table from it, so the field names have to match those that WatchState::Json writes. Log text is
// put in through textContent, which shows markup inside a ticket or an error line as plain text. A
// failed fetch leaves the last table in place and is told in the note line.
const char* const kPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ddtool watch</title>
<style>
body{font-family:sans-serif;margin:1em;background:#fafafa}
table{border-collapse:collapse;margin-bottom:1em}td,th{border:1px solid #ccc;padding:.3em .6em;text-align:left;vertical-align:top}
th{background:#eee}.bad{color:#b00}.small{font-size:.85em;color:#555}
</style></head><body>
<h1>DeviceDriver at a glance</h1>
<p class="small" id="note">reading…</p>
<table id="groups"><thead><tr><th>group</th><th>link</th><th>state</th><th>last frame</th>
<th>last delivery</th><th>queue</th><th>calls in 10 min</th><th>last calls</th><th>last error</th></tr></thead>
<tbody></tbody></table>
<p class="bad" id="error"></p>
<script>
function cell(row, text, cls) { const td = document.createElement('td'); td.textContent = text;
  if (cls) td.className = cls; row.appendChild(td); }
function age(v, level, need) { if (level < need) return 'needs LogLevel ' + need;
  return v === null ? 'none today' : v.toFixed(1) + ' s ago'; }
async function draw() {
  try {
    const s = await (await fetch('state.json', {cache: 'no-store'})).json();
    const body = document.querySelector('#groups tbody');
    body.textContent = '';
    for (const g of s.groups) {
      const r = document.createElement('tr');
      cell(r, g.group);
      cell(r, g.link === 'serial' ? 'serial ' + g.port : 'network ' + g.ip);
      cell(r, (g.state || 'not in today\'s log') +
              (g.link === 'network' ? (g.connections === null ? '' : ', ' + g.connections + ' connections') : ''));
      cell(r, age(g.last_frame_age_s, s.log_level, 2));
      cell(r, age(g.last_delivery_age_s, s.log_level, 1));
      cell(r, s.log_level < 1 ? 'needs LogLevel 1' : (g.queue === null ? 'unknown' : g.queue));
      const c = g.calls;
      cell(r, c.total + ': ' + c.answered + ' answered, ' + c.failed + ' failed, ' +
              c.timed_out + ' timed out, ' + c.waiting + ' waiting', c.failed + c.timed_out ? 'bad' : '');
      cell(r, g.last_calls.map(l => 'screen ' + l.screen + ': ' + l.ticket + ' to window ' + l.window +
              ', ' + l.outcome + (l.result === null ? '' : ' (' + l.result + ')') + ' at ' + l.at).join('\n'));
      cell(r, g.last_error ? g.last_error_at + ' ' + g.last_error : '', 'bad');
      body.appendChild(r);
    }
    document.getElementById('error').textContent = s.last_error ? 'last error: ' + s.last_error_at + ' ' + s.last_error : '';
    document.getElementById('note').textContent = 'LogLevel ' + s.log_level + ', read ' + new Date().toLocaleTimeString();
  } catch (e) {
    document.getElementById('note').textContent = 'the tool does not answer: ' + e;
  }
}
draw(); setInterval(draw, 1000);
</script></body></html>
)";

}  // namespace

// Runs until the time is up or a stop is asked for, and returns the exit code. The order matters:
// the folder is found, the configuration and the log so far are read, and the servers start after
// the first snapshots exist, so that an early request already gets a full answer.
int RunWatch(const WatchOptions& o, std::ostream& out, std::ostream& err, bool terminal) {
  ReadHealth health;
  health.start_time_s = UnixNowSeconds();
  bool textfile_failed = false;  // the last write failed (said once until one succeeds)
  bool textfile_ever_failed = false;
  const auto write_textfile = [&](const std::string& text) {
    if (o.textfile.empty()) return;
    std::string why;
    if (ReplaceFileContents(ddloader::PathOf(o.textfile), text, &why)) {
      if (textfile_failed) err << "ddtool watch: " << ShownPath(ddloader::PathOf(o.textfile)) << " written again\n";
      textfile_failed = false;
      return;
    }
    // A failure that lasts is said once; this flag falls again on the next success, while
    // textfile_ever_failed stays set for the exit code.
    if (!textfile_failed) err << "ddtool watch: " << why << "\n" << std::flush;
    textfile_failed = textfile_ever_failed = true;
  };

  fs::path folder;
  std::string problem;
  if (!FindLogFolder(o.folder, &folder, &problem)) {
    err << "ddtool watch: " << problem << "\n";
    // A collector goes on serving the last file it found: it must learn that nothing can be
    // read now, rather than keep yesterday's figures.
    health.problems = {ReadProblem::kNoLogFolder};
    write_textfile(HealthOnlyMetrics(health));
    return textfile_ever_failed ? kExitTextfile : kExitNoLogFolder;
  }
  std::string error;
  const SiteConfig config = ReadSiteConfig(ConfigBesideLog(ddloader::TextOf(folder)), &error);
  if (!config.loaded)
    err << "ddtool watch: " << ShownText(error) << ": no controller group is known\n";

  WatchState state(config);
  bool unreadable = false, not_regular = false;
  bool folder_unreadable = false;  // said once until the folder can be listed again
  DayFollower day(folder, TodayUtc8());
  const auto sink = [&](std::vector<LogEntry>& entries) {
    for (const auto& e : entries) state.Add(e);
  };
  const auto stop = [] { return StopRequested(); };
  // What can be read now; a folder that cannot be listed is said with the system's reason.
  const auto check = [&] {
    // Uses the follower's date, so the files probed are those of the day it follows and not of a
    // date worked out separately.
    health.problems = LogFolderProblems(folder, day.date());
    if (!config.loaded) health.problems.push_back(ReadProblem::kNoConfiguration);
    const bool listed = std::find(health.problems.begin(), health.problems.end(),
                                  ReadProblem::kFolderUnreadable) == health.problems.end();
    if (!listed && !folder_unreadable) {
      // LogFolderProblems gives the kind of problem but no reason, so the folder is opened once
      // more for the system's message. It may have become readable in between, hence the other
      // text.
      std::error_code why;
      fs::directory_iterator listing(folder, why);
      err << "ddtool watch: cannot read the folder " << ShownPath(folder) << ": "
          << (why ? why.message() : std::string("it cannot be listed")) << "\n" << std::flush;
      unreadable = true;
    }
    folder_unreadable = !listed;
  };
  // One step of reading: entries go to `state`, notes to `err`, and then the health is brought up
  // to date, so metrics made afterwards go with what was just read.
  auto read = [&](bool final) {
    day.Poll(final, sink, stop);
    for (const DayNote& n : day.TakeNotes()) {
      (n.problem == DayFileProblem::kUnreadable ? unreadable : not_regular) = true;
      err << "ddtool watch: " << n.text << "\n" << std::flush;
    }
    check();
  };
  auto code = [&] {
    return textfile_ever_failed ? kExitTextfile
           : unreadable         ? kExitUnreadable
           : not_regular        ? kExitNotRegular
                                : 0;
  };

  read(o.once);
  // Following holds back the newest message of a read, as its dump may follow; a second read
  // that finds nothing new lets it go, so the first state shown is the whole log so far.
  if (!o.once) read(false);
  if (o.once) {
    const long long now = NowUtc8Ms();
    write_textfile(state.Metrics(now, health));
    if (o.textfile.empty() || o.json)
      out << (o.json ? state.Json(now) + "\n" : state.Table(now)) << std::flush;
    return code();
  }

  // Guards the two strings below, which the handler may read while the loop replaces them. `state`
  // is not covered by it, so the handler must not use `state`.
  std::mutex snapshot_mutex;
  std::string snapshot = state.Json(NowUtc8Ms());
  std::string metrics_snapshot = state.Metrics(NowUtc8Ms(), health);
  const WebHandler handler = [&](const std::string& method, const std::string& path) {
    WebReply r;
    if (method != "GET" && method != "HEAD") {
      r.status = 405;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "GET only\n";
    } else if (o.web && (path == "/" || path == "/index.html")) {
      r.content_type = "text/html; charset=utf-8";
      r.body = kPage;
    } else if (o.web && path == "/state.json") {
      r.content_type = "application/json";
      std::lock_guard<std::mutex> lock(snapshot_mutex);
      r.body = snapshot;
    } else if (path == "/metrics") {
      r.content_type = kMetricsContentType;
      std::lock_guard<std::mutex> lock(snapshot_mutex);
      r.body = metrics_snapshot;
    } else {
      r.status = 404;
      r.content_type = "text/plain; charset=utf-8";
      r.body = "not found\n";
    }
    return r;
  };
  // Both servers are declared after the handler and the snapshots, so they are destroyed before
  // these on every way out.
  WebServer server;  // --web, with /metrics on it too
  WebServer metrics_server;  // --metrics on a port of its own
  if (o.web) {
    if (!server.Start(o.web_port, handler, &error)) {
      err << "ddtool watch: " << error << "\n";
      return 1;  // the page cannot be served
    }
    out << "web http://127.0.0.1:" << server.port() << "/\n" << std::flush;
  }
  if (o.metrics) {
    // The web server's port is reused unless another one is asked for: --web 8080 --metrics serves
    // both on 8080, --web 8080 --metrics 9090 starts a second server, and --metrics alone starts
    // its own.
    uint16_t port = server.port();
    if (!o.web || (o.metrics_port != 0 && o.metrics_port != o.web_port)) {
      if (!metrics_server.Start(o.metrics_port, handler, &error)) {
        err << "ddtool watch: " << error << "\n";
        server.Stop();
        return 1;  // the metrics cannot be served
      }
      port = metrics_server.port();
    }
    out << "metrics http://127.0.0.1:" << port << "/metrics\n" << std::flush;
  }

  const auto end = o.seconds > 0
                       ? std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000))
                       : std::chrono::steady_clock::time_point::max();
  const auto interval = std::chrono::milliseconds(static_cast<long long>(o.interval * 1000));
  const bool exporting = o.metrics || !o.textfile.empty();
  auto drawn = std::chrono::steady_clock::time_point{};
  auto written = std::chrono::steady_clock::time_point{};
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    const long long now = NowUtc8Ms();
    std::string metrics = state.Metrics(now, health);
    const auto t = std::chrono::steady_clock::now();
    if (!o.textfile.empty() && (written == std::chrono::steady_clock::time_point{} ||
                                t - written >= interval)) {
      written = t;
      // Has to come before the swap below, which leaves the previous text in `metrics`.
      write_textfile(metrics);
    }
    {
      // Built before the lock is taken, so a request waits just for two swaps.
      std::string json = state.Json(now);
      std::lock_guard<std::mutex> lock(snapshot_mutex);
      snapshot.swap(json);
      metrics_snapshot.swap(metrics);
    }
    if (t - drawn >= std::chrono::milliseconds(kDrawMs) && ((!o.web && !exporting) || o.json)) {
      drawn = t;
      if (o.json)
        out << state.Json(now) << "\n";
      else if (terminal)
        out << "\x1b[H\x1b[2J" << "ddtool watch " << ShownPath(folder) << "\n" << state.Table(now);
      else
        out << state.Table(now) << "\n";
      out << std::flush;
    }
    // Ten naps of 20 ms instead of one of 200, so a stop request is noticed quickly.
    for (int slept = 0; slept < kPollMs && !StopRequested(); slept += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    read(false);
  }
  metrics_server.Stop();
  server.Stop();
  return code();
}

// On Windows this also changes the console: it switches escape sequences on and returns false if
// that fails. _isatty is true for other character devices too, so GetConsoleMode has to confirm a
// real console.
bool OutputIsTerminal() {
#ifdef _WIN32
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!_isatty(_fileno(stdout)) || !GetConsoleMode(h, &mode)) return false;
  // The redraw uses the terminal's escape sequences; a console without them gets plain lines.
  return SetConsoleMode(h, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */) != 0;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

}  // namespace ddtool
