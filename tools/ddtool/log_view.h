// `ddtool log`: the driver's daily log files as a person reads them. Both files of a day (TWP
// and PDJ) are read, turned from GBK into UTF-8, merged by time stamp, and every hexadecimal
// frame dump gets the decoding the simulator prints. A summary of calls, results, time-outs,
// open replies and acknowledgement times ends the output. --follow keeps reading as lines
// arrive and moves on to the next day's files when they appear.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ddtool {

struct LogEntry {
  std::string stamp;  // "2024-03-05 07:07:02.045"; empty for text before the first stamp
  long long ms = 0;   // the stamp as milliseconds, for ordering and durations
  std::string file;   // "TWP" or "PDJ"
  std::string text;   // the message in UTF-8; the lines of a message joined by "\n"
  bool torn = false;  // the file ended inside this line
  std::vector<std::string> frames;  // the decoding of each frame of its dump
  std::vector<std::string> dumps;   // the hexadecimal text of each of those frames
  std::vector<uint8_t> addresses;   // destination and source of each of those frames
};

// The lines of a file's bytes as entries. A line without a time stamp continues the message
// before it (a message with a line end puts its dump there). `final`: the bytes after the last
// line end are a torn line; otherwise they are left for the next read (`*used` says how many
// bytes were taken, and the last entry is held back too, as its dump may still follow).
std::vector<LogEntry> ParseLogBytes(std::string_view bytes, const std::string& file, bool final,
                                    size_t* used = nullptr);

// The frames of a message's trailing dump ("E1 21 01 ... FF FF "), each decoded in one line.
void DecodeDumps(LogEntry* entry);

// Whether the entry passes the --group and --screen filters.
bool LogEntryWanted(const LogEntry& e, int group, int screen);

// "2024-03-05 07:07:02.045" to milliseconds since 1970 at the same offset; false when malformed.
bool ParseStamp(std::string_view stamp, long long* ms);

// What the summary counts, fed entry by entry.
class LogSummary {
 public:
  void Add(const LogEntry& e);
  std::string Text() const;
  std::string Json() const;

  struct Ack {
    int group;
    long serial;
    long long ms;
  };
  int calls = 0;
  std::map<std::string, int> calls_by_function;
  std::map<std::string, int> results;  // "0", "402004", "402006", "no reply"
  int timeouts = 0;
  std::map<int, int> open_replies;  // by group
  std::vector<Ack> Slowest(size_t count) const;

 private:
  std::map<std::pair<int, long>, long long> pushed_;  // (group, serial) -> time queued
  std::vector<Ack> acks_;
};

struct LogOptions {
  std::string folder;  // the Log folder (or the library's folder that holds it)
  std::string date;    // yyyy-mm-dd; empty: today at UTC+8
  bool follow = false;
  bool json = false;
  int group = 0;        // only lines about this group (0: all)
  int screen = 0;       // only lines about this TWP screen or its bus address (0: all)
  double seconds = -1;  // --follow: stop after this long (-1: until stopped)
};

extern const char* const kLogHelp;
// Parses the arguments after "log" (without --lib). 0 when good; 2 with `error` otherwise.
int ParseLogArgs(const std::vector<std::string>& args, LogOptions* options, std::string* error);
// 0 success; 1 no log file for the day (without --follow).
int RunLog(const LogOptions& options, std::ostream& out, std::ostream& err);

// Today's date at UTC+8, "yyyy-mm-dd".
std::string TodayUtc8();
// The day after a "yyyy-mm-dd" date; empty when malformed.
std::string NextDate(const std::string& date);

}  // namespace ddtool
