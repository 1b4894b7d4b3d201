// `ddtool log`: the driver's daily log files as a person reads them. Both files of a day (TWP
// and PDJ) are read piece by piece, turned from GBK into UTF-8, merged by time stamp and shown
// entry by entry, so a day of any size is read in bounded memory and its first lines appear at
// once. Every frame dump of the driver gets the decoding the simulator prints. A summary of
// calls, results, causes of failures and misuse, time-outs, open replies and acknowledgement
// times ends the output. --follow
// keeps reading as lines arrive and moves on to the next day's files when they appear.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "log_reading.h"
#include "site_config.h"

namespace ddtool {

// Exit codes of `ddtool log` and `ddtool watch` besides 0 (success) and 2 (usage error).
constexpr int kExitNoDayFile = 1;      // no file of the day in the folder
constexpr int kExitNoLogFolder = 4;    // the folder is missing or is no folder
constexpr int kExitUnreadable = 5;     // a day file could not be read (the reason is shown)
constexpr int kExitNotRegular = 6;     // an entry named like a day file is no regular file
constexpr int kExitStopped = 130;      // a listing stopped by Ctrl+C before its end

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

// The frames of the dump of a message that announces one (the driver's frame dump lines:
// "[KaiTong]…：E1 21 …", "[ReturnOperMsg]…\nE1 21 …"), each decoded in one line. Other
// messages are left alone, whatever they end with.
void DecodeDumps(LogEntry* entry);

// Whether the entry passes the --group and --screen filters, from its own text.
bool LogEntryWanted(const LogEntry& e, int group, int screen);

// The --group and --screen filters over a stream of entries. The calls of the exported
// functions name a screen, not a group: with the configuration they are kept when a screen
// they reach is in the group (the lines that follow a call go with it); without one, every
// call is kept.
class LogFilter {
 public:
  LogFilter(int group, int screen, const SiteConfig* config)
      : group_(group), screen_(screen), config_(config) {}
  bool Wanted(const LogEntry& e);

 private:
  bool CallWanted(const LogEntry& e);
  int group_;
  int screen_;
  const SiteConfig* config_;
  std::map<int, bool> by_screen_;  // the last call's choice for each screen it named
  bool last_call_ = true;
};

// Text as the terminal gets it: control bytes (below 0x20 but tab and line end, and 0x7F)
// shown as "\xNN", so that no text of a log can move the cursor, ring or retitle the window.
std::string ShownText(std::string_view text);

// The result code a call's reply text stands for ("0013" "0000" "0001" "0" gives "0"; any
// other reply "402004").
std::string ReplyResult(const std::string& reply);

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
  // The lines that say why a call failed or cannot work as meant (core/call_causes.h), by
  // the cause's name; and the folder named by the last load that found no configuration.
  std::map<std::string, int> causes;
  std::string missing_configuration_folder;
  // The slowest acknowledgements, slowest first; of equal ones the earlier first.
  std::vector<Ack> Slowest(size_t count) const;
  // How many of them are kept, and how many packets waiting for their answer per group: a
  // queue holds at most 200, so older ones are long gone.
  static constexpr size_t kSlowestKept = 5;
  static constexpr size_t kPushesKept = 256;

 private:
  struct Pushed {
    long serial;
    long long ms;
  };
  std::map<int, std::vector<Pushed>> pushed_;  // by group, oldest first
  std::vector<Ack> slowest_;                   // slowest first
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
// The exit codes above; the listing and its summary are written for whatever could be read.
int RunLog(const LogOptions& options, std::ostream& out, std::ostream& err);

}  // namespace ddtool
