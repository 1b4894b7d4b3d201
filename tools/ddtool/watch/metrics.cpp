/*
 * Turns what the watcher knows into the Prometheus text format, and puts such text into a file in
 * one step. Both makers, WatchState::Metrics and HealthOnlyMetrics, fill an Exposition and begin
 * with the same health families; figures drawn from the log follow just when
 * ReadHealth::LogReadable holds. LogFolderProblems supplies reasons for ReadHealth by probing the
 * folder and the day files as they stand at that moment. Nothing here is remembered between calls,
 * so the caller has to refresh the health before it asks for the text.
 */
#include "metrics.h"

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include "log_stream.h"
#include "watch.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace ddtool {

namespace fs = std::filesystem;

const char* const kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

namespace {

constexpr const char* kRestartNote =
    " Counted from the start of today's log as ddtool watch read it; starts again when ddtool "
    "watch restarts, and goes on through the day's change of file and the application's "
    "restarts.";
// The link states of `watch`, as label values.
const char* const kLinkStates[] = {"loading", "started", "retrying", "ended", "not_started"};

// The label value for a group's state text, or null when the state is empty or unknown; Metrics
// then writes no state samples for that group. The pointer may lead into `state` itself, so it
// holds just as long as that string is neither changed nor destroyed.
const char* LinkStateLabel(const std::string& state) {
  if (state == "loading" || state == "started" || state == "retrying" || state == "ended")
    return state.c_str();
  // WatchState::AddLine sets a state text that goes on after these words with the reason, so the
  // beginning is matched and the label value is returned in its place.
  if (state.rfind("not started", 0) == 0) return "not_started";
  return nullptr;
}

// A label value with the escapes of the text format: backslash, double quote, line feed.
std::string LabelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  // Trailing zeros say nothing; "1.500" reads as "1.5", "2.000" as "2".
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  // The dot stops the loop above and so protects the zeros of a whole number: 100 goes from
  // "100.000" to "100." and here to "100", and 0 ends as "0".
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The text of one exposition, family by family.
class Exposition {
 public:
  // Starts a family; its samples have to be added before the next Family call, since the format
  // wants them together. Help text has the backslash and the line feed escaped but not the double
  // quote, unlike a label value.
  void Family(const std::string& name, const char* type, const std::string& help) {
    std::string h;
    for (char c : help) h += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    text_ += "# HELP " + name + " " + h + "\n# TYPE " + name + " " + type + "\n";
  }
  // `labels`: name and value pairs.
  void Sample(const std::string& name, const std::vector<std::pair<std::string, std::string>>& labels,
              const std::string& value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += "{";
      for (size_t i = 0; i < labels.size(); ++i)
        text_ += (i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
      text_ += "}";
    }
    text_ += " " + value + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Written first by both makers of metrics, so a scrape tells why figures are missing even when
// nothing else can be given. It needs no WatchState, which lets HealthOnlyMetrics work without a
// log.
void HealthFamilies(Exposition& x, const ReadHealth& health) {
  x.Family("devicedriver_build_info", "gauge",
           "The build of this ddtool: always 1, the version and the system in the labels.");
#ifdef _WIN32
  const char* os = "windows";
#else
  const char* os = "linux";
#endif
  x.Sample("devicedriver_build_info", {{"version", DD_VERSION}, {"os", os}}, "1");
  x.Family("devicedriver_watch_start_time_seconds", "gauge",
           "When this ddtool watch started, in seconds since 1970 (UTC); its counters start "
           "again then.");
  x.Sample("devicedriver_watch_start_time_seconds", {}, Number(health.start_time_s));
  x.Family("devicedriver_log_readable", "gauge",
           "1 when ddtool watch can read the Log folder and today's day files in it, 0 when "
           "not (devicedriver_read_error says why; nothing read from the log is given then).");
  x.Sample("devicedriver_log_readable", {}, health.LogReadable() ? "1" : "0");
  x.Family("devicedriver_read_error", "gauge",
           "1 for each reason why something ddtool watch reports from cannot be read now: "
           "no_log_folder, log_folder_unreadable, day_file_unreadable, day_file_not_regular, "
           "no_configuration. No sample when everything can be read.");
  for (ReadProblem p : health.problems)
    x.Sample("devicedriver_read_error", {{"reason", ReadProblemName(p)}}, "1");
}

}  // namespace

// These strings are the label values that monitoring rules match, and the help text above lists
// them: a new reason needs a case here and a word there.
const char* ReadProblemName(ReadProblem problem) {
  switch (problem) {
    case ReadProblem::kNoLogFolder:
      return "no_log_folder";
    case ReadProblem::kFolderUnreadable:
      return "log_folder_unreadable";
    case ReadProblem::kDayFileUnreadable:
      return "day_file_unreadable";
    case ReadProblem::kDayFileNotRegular:
      return "day_file_not_regular";
    case ReadProblem::kNoConfiguration:
      return "no_configuration";
  }
  return "unknown";
}

// A missing configuration does not count: the log can still be read then, with its calls under no
// known group. An empty list gives true.
bool ReadHealth::LogReadable() const {
  for (ReadProblem p : problems)
    if (p != ReadProblem::kNoConfiguration) return false;
  return true;
}

// A folder problem ends the probe at once and is returned alone, because the day files cannot be
// judged then. Otherwise each of the two file problems appears at most once, however many kinds of
// day file have it.
std::vector<ReadProblem> LogFolderProblems(const fs::path& folder, const std::string& date) {
  std::error_code ec;
  const fs::file_status s = fs::status(folder, ec);
  if (!fs::is_directory(s)) return {ReadProblem::kNoLogFolder};
  std::vector<ReadProblem> out;
  // The iterator is made for its error code: a folder can exist and still refuse to be listed.
  fs::directory_iterator listing(folder, ec);
  if (ec) return {ReadProblem::kFolderUnreadable};
  bool unreadable = false, not_regular = false;
  for (const char* kind : kDayFileKinds) {
    const fs::path file = DayFilePath(folder, kind, date);
    const fs::file_status fst = fs::status(file, ec);
    // A missing file can set `ec` too, so that error is let through to the exists test below.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      unreadable = true;
      continue;
    }
    if (!fs::exists(fst)) continue;  // not written yet today: nothing to read, no error
    // Tested before the open, since opening something like a named pipe could block until a writer
    // turns up.
    if (!fs::is_regular_file(fst)) {
      not_regular = true;
      continue;
    }
#ifdef _WIN32
    std::FILE* f = _wfopen(file.c_str(), L"rb");
#else
    std::FILE* f = std::fopen(file.c_str(), "rb");
#endif
    if (!f)
      unreadable = true;
    else
      std::fclose(f);
  }
  if (unreadable) out.push_back(ReadProblem::kDayFileUnreadable);
  if (not_regular) out.push_back(ReadProblem::kDayFileNotRegular);
  return out;
}

std::string HealthOnlyMetrics(const ReadHealth& health) {
  Exposition x;
  HealthFamilies(x, health);
  return x.text();
}

// `now` is compared with the log's stamps, so it has to be on the same clock, as NowUtc8Ms is in
// RunWatch. Once the log is readable, a family's HELP and TYPE lines are written even when no
// group has a sample for it.
std::string WatchState::Metrics(long long now, const ReadHealth& health) const {
  Exposition x;
  HealthFamilies(x, health);
  if (!health.LogReadable()) return x.text();

  const std::vector<const Group*> shown = Shown();
  auto group_label = [](const Group* g) { return std::to_string(g->number); };
  auto kind_label = [](const Group* g) { return std::string(g->serial ? "serial" : "network"); };
  // Without a configuration CallLine cannot tell which group a call reached, so its calls are
  // labelled "unknown"; "none" is kept for calls known to reach no group.
  const std::string unrouted = config_.loaded ? "none" : "unknown";

  x.Family("devicedriver_log_level", "gauge",
           "The LogLevel the running driver read (0, 1 or 2): its load line in today's log, "
           "else DeviceDriverConf.ini. Figures that need a higher level are absent.");
  if (log_level_known_) x.Sample("devicedriver_log_level", {}, std::to_string(log_level_));

  x.Family("devicedriver_group_info", "gauge",
           "1 for each controller group enabled in DeviceDriverConf.ini, with its link kind "
           "(serial or network) and its port or IP address.");
  for (const Group* g : shown)
    x.Sample("devicedriver_group_info",
             {{"group", group_label(g)},
              {"kind", kind_label(g)},
              {"address", g->serial ? "COM" + std::to_string(g->com_port) : g->ip}},
             "1");

  x.Family("devicedriver_link_state", "gauge",
           "1 for the state the group's link is in (loading, started, retrying, ended, "
           "not_started: another process serves port 2011), 0 for the others; no sample "
           "while today's log has not told.");
  // For a group that is retrying, five samples come out: "retrying" with 1 and the other four with
  // 0, so a change of state moves the 1 instead of ending a series.
  for (const Group* g : shown) {
    const char* now_state = LinkStateLabel(g->state);
    if (!now_state) continue;
    for (const char* st : kLinkStates)
      x.Sample("devicedriver_link_state",
               {{"group", group_label(g)}, {"kind", kind_label(g)}, {"state", st}},
               std::strcmp(st, now_state) == 0 ? "1" : "0");
  }

  // Each family's samples follow its HELP and TYPE lines, all together.
  x.Family("devicedriver_calls_total", "counter",
           std::string("ShowCallInfo calls by the group they reached and how they ended "
                       "(answered, failed, timed_out); group \"") +
               unrouted + "\" for calls that reached no group." + kRestartNote);
  // Calls still waiting are not exported: Settle counts a call when it ends. A call that reached
  // two groups counts in both, so the sum over the groups can exceed the number of calls.
  auto calls = [&](const std::string& group, const CallCounters& c) {
    const std::pair<Outcome, const char*> results[] = {
        {kAnswered, "answered"}, {kFailed, "failed"}, {kTimedOut, "timed_out"}};
    for (const auto& [o, name] : results)
      x.Sample("devicedriver_calls_total", {{"group", group}, {"result", name}},
               std::to_string(c.by_outcome[o]));
  };
  for (const Group* g : shown) calls(group_label(g), g->counters);
  calls(unrouted, unrouted_);

  x.Family("devicedriver_call_duration_seconds", "histogram",
           std::string("Seconds from a ShowCallInfo call to its answer, by the group it "
                       "reached (answered, failed and timed-out calls alike).") +
               kRestartNote);
  // `in_bucket` holds each call in one bucket at most, while the format wants a bucket to include
  // the smaller ones: counts 2, 1, 0 are written as 2, 3, 3.
  auto durations = [&](const std::string& group, const CallCounters& c) {
    long long cumulative = 0;
    for (size_t i = 0; i < kDurationBucketsMs.size(); ++i) {
      cumulative += c.in_bucket[i];
      x.Sample("devicedriver_call_duration_seconds_bucket",
               {{"group", group}, {"le", Number(kDurationBucketsMs[i] / 1000.0)}},
               std::to_string(cumulative));
    }
    // The total and not `cumulative`: a call longer than the last bound is in no bucket but is in
    // `count`, and the format requires +Inf to equal the _count sample.
    x.Sample("devicedriver_call_duration_seconds_bucket", {{"group", group}, {"le", "+Inf"}},
             std::to_string(c.count));
    x.Sample("devicedriver_call_duration_seconds_sum", {{"group", group}},
             Number(c.duration_ms / 1000.0));
    x.Sample("devicedriver_call_duration_seconds_count", {{"group", group}},
             std::to_string(c.count));
  };
  for (const Group* g : shown) durations(group_label(g), g->counters);
  durations(unrouted, unrouted_);

  // A level taken from the configuration counts as known until the log's own line replaces it;
  // with neither, both flags are false and the per-group families below have no samples.
  const bool level1 = log_level_known_ && log_level_ >= 1;
  const bool level2 = log_level_known_ && log_level_ >= 2;
  // One family of one figure per group: `value` gives the sample's text, empty for none.
  auto per_group = [&](const char* name, const char* type, const std::string& help,
                       const std::function<std::string(const Group&)>& value) {
    x.Family(name, type, help);
    for (const Group* g : shown) {
      const std::string v = value(*g);
      if (!v.empty()) x.Sample(name, {{"group", group_label(g)}, {"kind", kind_label(g)}}, v);
    }
  };
  // A stamp later than `now` gives 0 rather than a negative age; 1,500 ms gives "1.5".
  auto age = [&](long long ms) { return Number(std::max(0LL, now - ms) / 1000.0); };
  per_group("devicedriver_last_frame_age_seconds", "gauge",
            "Seconds since the group's controller last sent a frame. Needs LogLevel 2: absent "
            "below it, and before the first frame ddtool watch has read.",
            [&](const Group& g) {
              // A negative stamp stands for no frame read yet; the empty string then keeps
              // per_group from writing a sample.
              return level2 && g.last_frame_ms >= 0 ? age(g.last_frame_ms) : std::string();
            });
  per_group("devicedriver_last_delivery_age_seconds", "gauge",
            "Seconds since a packet was last delivered to the group's controller or answered "
            "by it. Needs LogLevel 1: absent below it, and before the first delivery ddtool "
            "watch has read.",
            [&](const Group& g) {
              return level1 && g.last_delivery_ms >= 0 ? age(g.last_delivery_ms) : std::string();
            });
  per_group("devicedriver_queue_length", "gauge",
            "The entries in the group's queue (at most 200), as its last queue line says. "
            "Needs LogLevel 1: absent below it, and before the first queue line.",
            [&](const Group& g) {
              return level1 && g.queue >= 0 ? std::to_string(g.queue) : std::string();
            });
  per_group("devicedriver_controller_frames_total", "counter",
            std::string("Frames the group's controller sent (polls, opens, acknowledgements, "
                        "status replies). Needs LogLevel 2: absent below it.") +
                kRestartNote,
            [&](const Group& g) { return level2 ? std::to_string(g.frames) : std::string(); });
  per_group("devicedriver_coalesced_deliveries_total", "counter",
            std::string("Deliveries to a serial controller dropped because one for the same "
                        "line was still being written (the next frame sends the same packet). "
                        "Needs LogLevel 2: absent below it.") +
                kRestartNote,
            [&](const Group& g) {
              return level2 && g.serial ? std::to_string(g.coalesced) : std::string();
            });

  x.Family("devicedriver_application_starts_total", "counter",
           std::string("Loads of the driver library (an application's start) in the log.") +
               kRestartNote);
  x.Sample("devicedriver_application_starts_total", {}, std::to_string(loads_));
  x.Family("devicedriver_log_entries_skipped_total", "counter",
           std::string("Log entries ddtool watch did not read: torn (the file ended inside "
                       "them) or unstamped (text before the first time stamp).") +
               kRestartNote);
  x.Sample("devicedriver_log_entries_skipped_total", {{"reason", "torn"}}, std::to_string(torn_));
  x.Sample("devicedriver_log_entries_skipped_total", {{"reason", "unstamped"}},
           std::to_string(unstamped_));
  return x.text();
}

double UnixNowSeconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() / 1000.0;
}

bool ReplaceFileContents(const fs::path& path, const std::string& text, std::string* error) {
#ifdef _WIN32
  const int pid = _getpid();
#else
  const int pid = static_cast<int>(getpid());
#endif
  // Beside the target, so that the rename stays on one volume; not named *.prom, so that no
  // collector reads it half written.
  fs::path temporary = path;
  // The process id keeps two watchers with the same target off each other's temporary file:
  // dd.prom becomes dd.prom.1234.tmp for process 1234.
  temporary += "." + std::to_string(pid) + ".tmp";
  const std::string shown = ShownPath(path);
#ifdef _WIN32
  std::FILE* f = _wfopen(temporary.c_str(), L"wb");
#else
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
#endif
  if (!f) {
    *error = "cannot write " + shown + ": " + std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept because fclose may change errno: a failed write is reported with this value, a failed
  // close with the later one.
  const int write_errno = errno;
  // Buffered text may reach the system only at the close, so a full disk can show here after a
  // write that seemed to succeed.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = "cannot write " + shown + ": " + std::strerror(written ? errno : write_errno);
    std::error_code ec;
    fs::remove(temporary, ec);
    return false;
  }
#ifdef _WIN32
  // The rename that replaces an existing file. A collector that has the old file open without
  // delete sharing makes it fail for that moment: a few tries, then the reason.
  DWORD code = 0;
  // Twenty tries with 50 ms after each wait about one second at most; an error other than these
  // two ends the loop at once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (MoveFileExW(temporary.c_str(), path.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    code = GetLastError();
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string reason = std::system_category().message(static_cast<int>(code));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  *error = "cannot replace " + shown + ": " + reason + " (error " + std::to_string(code) + ")";
#else
  if (std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  *error = "cannot replace " + shown + ": " + std::strerror(errno);
#endif
  std::error_code ec;
  fs::remove(temporary, ec);
  return false;
}

}  // namespace ddtool
