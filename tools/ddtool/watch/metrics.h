// The driver's state as Prometheus metrics, for `ddtool watch --metrics` (served on /metrics)
// and `--textfile` (a file that node_exporter's or windows_exporter's textfile collector
// reads): the text exposition format 0.0.4, made from the same WatchState as the table and the
// JSON. Every name begins with "devicedriver_"; counters end in "_total", times are seconds.
// Labels are the group (1-4, or "none" for a call that reached no group of the
// configuration), the link kind, the call's result, the link's state and a read error's
// reason: all bounded by the configuration or by this file, never a ticket or a window.
//
// A figure that cannot be known is absent, not zero: one the log level in force does not give
// (its HELP names the level that does), one the log has not told yet, and everything read from
// the log while the log cannot be read (devicedriver_read_error says why).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ddtool {

// The media type of the exposition.
extern const char* const kMetricsContentType;

// Why something `watch` reports from cannot be read now. Each is a value of the reason label
// of devicedriver_read_error.
enum class ReadProblem {
  kNoLogFolder,       // the folder is missing, or is no folder
  kFolderUnreadable,  // the folder cannot be listed
  kDayFileUnreadable,  // a day file of today is there and cannot be read
  kDayFileNotRegular,  // an entry named like a day file is no regular file
  kNoConfiguration,   // no DeviceDriverConf.ini beside the Log folder could be read
};
const char* ReadProblemName(ReadProblem problem);

// What could be read at the moment the metrics are made.
struct ReadHealth {
  std::vector<ReadProblem> problems;
  double start_time_s = 0;  // when this `ddtool watch` began (seconds since 1970, UTC)
  // Whether the log can be read: no problem but a missing configuration.
  bool LogReadable() const;
};

// The problems of a Log folder and today's day files in it, as the folder stands now.
std::vector<ReadProblem> LogFolderProblems(const std::filesystem::path& folder,
                                           const std::string& date);

// The metrics when nothing could be read from the log at all (the folder is missing): the
// tool's own build, when it started, and why nothing else is there.
std::string HealthOnlyMetrics(const ReadHealth& health);

// Replaces `path` with `text` in one step, as the textfile collectors expect: the text is
// written to a file beside it (named so that no collector reads it) and renamed over it, so a
// reader sees the old file or the new one, never a part. False with the reason in `error`.
bool ReplaceFileContents(const std::filesystem::path& path, const std::string& text,
                         std::string* error);

// Seconds since 1970 (UTC) now.
double UnixNowSeconds();

}  // namespace ddtool
