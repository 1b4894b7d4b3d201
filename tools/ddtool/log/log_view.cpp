/*
 * Turns the raw bytes of the driver's day files into entries, then filters, prints and sums them
 * up for `ddtool log`. ParseLogBytes cuts the bytes at stamped lines, converts them to UTF-8 and
 * has DecodeDumps attach the decoded frames; DayStream and DayFollower hand the entries back
 * merged. LogRun passes an entry through LogFilter, then to LogSummary and the output, so the
 * summary counts just what was shown. The filter and the summary both carry state from earlier
 * lines (the calls seen, the pushes awaiting an acknowledgement), so entries must reach them in
 * log order.
 */
#include "log_view.h"

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>
#include <type_traits>

#include "cli_support.h"
#include "path_text.h"
#include "core/call_causes.h"
#include "core/log.h"
#include "driver_texts.h"
#include "frame_decode.h"
#include "gbk_text.h"
#include "log_stream.h"

namespace ddtool {

namespace fs = std::filesystem;
using namespace driver_text;

namespace {

constexpr size_t kStampBytes = 25;  // "[2024-03-05 07:07:02.045]"
// The pause between two polls while following; Run sleeps it as ten naps of 20 ms.
constexpr int kFollowPollMs = 200;
constexpr size_t kSlowestShown = LogSummary::kSlowestKept;
// A shorter run of hex bytes is left as plain text and not decoded.
constexpr size_t kMinDumpBytes = 2;
constexpr int kFlushMs = 100;  // a listing reaches the terminal at least this often

// The driver's messages that end in a frame dump, and where the dump begins: after `until`
// (searched from the end of `prefix`) on the same line, or on the line after the message.
struct Announcer {
  const char* prefix;
  const char* until;  // nullptr: the dump is the next line
};
// DecodeDumps stops at the first prefix that fits, so of two prefixes where one begins the other,
// the longer must stand first. An empty `until` is found at once, which puts the dump right behind
// the prefix.
const Announcer kAnnouncers[] = {
    {kOpenSent.begins, ""},
    {kSerialFrame.begins, kSerialFrame.then},
    {kSent.begins, nullptr},
    {kNetworkFrame.begins, nullptr},
};

bool Digit(char c) { return c >= '0' && c <= '9'; }
// Capitals only; the arithmetic that turns digits into bytes in DecodeDumps relies on it.
bool HexDigit(char c) { return Digit(c) || (c >= 'A' && c <= 'F'); }

// The brackets are tested first because they are cheap; ParseStamp then checks the 23 characters
// between them. A line whose date is impossible, such as the 30th of February, is no stamped line
// and so continues the entry before it.
bool IsStamped(std::string_view line) {
  if (line.size() < kStampBytes || line[0] != '[' || line[kStampBytes - 1] != ']') return false;
  long long ms = 0;
  return ParseStamp(line.substr(1, kStampBytes - 2), &ms);
}

// Whether the whole of `text` is what `format` writes: "%d" an optional '-' and digits, "%s"
// any run of bytes (the shortest that lets the rest match), every other byte itself.
bool MatchesFormat(std::string_view text, const char* format) {
  while (*format != '\0') {
    if (format[0] == '%' && format[1] == 'd') {
      size_t i = 0;
      if (i < text.size() && text[i] == '-') ++i;
      const size_t digits = i;
      while (i < text.size() && Digit(text[i])) ++i;
      // A lone '-' or no digit at all is no "%d".
      if (i == digits) return false;
      text.remove_prefix(i);
      format += 2;
    } else if (format[0] == '%' && format[1] == 's') {
      format += 2;
      // Tries the shortest run first and lets the recursion judge the rest. With format "a%sb" and
      // text "axbb", runs of 0 and 1 byte fail and a run of 2 ("xb") matches. `take` may equal the
      // size, so "%s" can stand for nothing at the very end.
      for (size_t take = 0; take <= text.size(); ++take)
        if (MatchesFormat(text.substr(take), format)) return true;
      return false;
    } else {
      if (text.empty() || text[0] != *format) return false;
      text.remove_prefix(1);
      ++format;
    }
  }
  // Bytes left over after the format mean no match: the format describes the whole text, not its
  // beginning.
  return text.empty();
}

// The value of the format's one "%s" in `text`, which matches it.
std::string TextOfFormat(const std::string& text, const char* format) {
  // Works by lengths alone, so everything in the format besides "%s" must be literal; a "%d" would
  // shift the count. With format "in %s." (4 literal bytes) and text "in /etc." (8 bytes), the
  // value is the 4 bytes from index 3, "/etc". Callers check MatchesFormat first.
  const std::string f = format;
  const size_t at = f.find("%s");
  if (at == std::string::npos || text.size() < f.size() - 2) return {};
  return text.substr(at, text.size() - (f.size() - 2));
}

}  // namespace

// Reads fixed positions and ignores the first four characters: 4-7 must be "0000", 8-11 a decimal
// number, 12 the first character after it. "0" comes back only for the number 1 followed by '0',
// as in "xxxx000000010"; a short, malformed or different reply gives "402004".
std::string ReplyResult(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(4, 4, "0000") != 0) return "402004";
  for (size_t i = 8; i < 12; ++i)
    if (!Digit(reply[i])) return "402004";
  // The digits were checked above, so std::stoul cannot throw here.
  const size_t n = std::stoul(reply.substr(8, 4));
  return n == 1 && reply.size() >= 13 && reply[12] == '0' ? "0" : "402004";
}

// Works only on a complete entry, since the dump may be on the message's second line. Text that
// announces no dump, or whose dump breaks the expected form anywhere, leaves the entry unchanged:
// nothing is added until the whole dump has been read.
void DecodeDumps(LogEntry* e) {
  const std::string& t = e->text;
  size_t pos = std::string::npos;
  for (const Announcer& a : kAnnouncers) {
    if (!Starts(t, a.prefix)) continue;
    const size_t after = std::strlen(a.prefix);
    if (!a.until) {
      const size_t nl = t.find('\n', after);
      if (nl != std::string::npos) pos = nl + 1;
    } else {
      const size_t at = t.find(a.until, after);
      if (at != std::string::npos) pos = at + std::strlen(a.until);
    }
    break;
  }
  if (pos == std::string::npos) return;
  // The dump is "XX " per byte to the end (the last blank may be missing), nothing else.
  size_t end = t.size();
  while (end > pos && (t[end - 1] == ' ' || t[end - 1] == '\r' || t[end - 1] == '\n')) --end;
  std::vector<uint8_t> bytes;
  // Steps three characters per byte. For "02 30 31" `end` is 8 and i takes 0, 3 and 6; the last
  // byte needs no blank behind it. In "02 3" the second step finds only one digit before `end`,
  // and the dump is dropped.
  for (size_t i = pos; i < end; i += 3) {
    if (i + 2 > end || !HexDigit(t[i]) || !HexDigit(t[i + 1]) || (i + 2 < end && t[i + 2] != ' '))
      return;
    const auto hex = [](char c) { return Digit(c) ? c - '0' : c - 'A' + 10; };
    bytes.push_back(static_cast<uint8_t>(hex(t[i]) * 16 + hex(t[i + 1])));
  }
  if (bytes.size() < kMinDumpBytes) return;
  // The network link logs the 4-digit length prefix before the frame.
  if (Starts(t, kNetworkFrame.begins) && bytes.size() > 4 &&
      std::all_of(bytes.begin(), bytes.begin() + 4, [](uint8_t b) { return b >= '0' && b <= '9'; }))
    bytes.erase(bytes.begin(), bytes.begin() + 4);
  // A serial receive buffer may hold several frames.
  FrameSplitter splitter;
  std::vector<std::vector<uint8_t>> frames;
  splitter.Feed(bytes.data(), bytes.size(), &frames);
  // Bytes the frames do not account for are decoded as one more piece taken from the end: of 20
  // bytes with frames of 8 and 7, the last 5. When the splitter finds no frame, the whole dump is
  // that piece.
  size_t taken = 0;
  for (const auto& f : frames) taken += f.size();
  if (taken < bytes.size())
    frames.emplace_back(bytes.begin() + static_cast<long>(taken), bytes.end());
  for (const auto& f : frames) {
    // One decoding and one hex text are added per frame, so `frames` and `dumps` keep the same
    // length and order, which EntryJson indexes on. `addresses` gets two values per frame and
    // feeds the screen test in LogEntryWanted.
    const Packet p = DecodePacket(f);
    e->frames.push_back(DescribePacket(p));
    e->addresses.push_back(p.destination);
    e->addresses.push_back(p.source);
    e->dumps.push_back(HexText(f.data(), f.size()));
  }
}

// Builds entries from whole lines: a stamped line opens an entry, and an unstamped one is appended
// to the entry before it. `used` tells the caller how many bytes are finished with; the rest must
// be passed again, with what arrived since behind it. With `final` everything is used, an
// unfinished last line included.
std::vector<LogEntry> ParseLogBytes(std::string_view bytes, const std::string& file, bool final,
                                    size_t* used) {
  std::vector<LogEntry> entries;
  size_t at = 0;
  size_t last_start = 0;  // where the newest entry begins
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    const bool torn = nl == std::string_view::npos;
    // The rest of this line may arrive with the next piece, so it stays unused.
    if (torn && !final) break;
    std::string_view line = bytes.substr(at, (torn ? bytes.size() : nl) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t line_start = at;
    at = torn ? bytes.size() : nl + 1;
    const bool stamped = IsStamped(line);
    // Text before the first stamp still gets an entry, with an empty stamp, rather than being
    // lost.
    if (stamped || entries.empty()) {
      last_start = line_start;
      LogEntry e;
      e.file = file;
      if (stamped) {
        e.stamp = std::string(line.substr(1, kStampBytes - 2));
        ParseStamp(e.stamp, &e.ms);
        line.remove_prefix(kStampBytes);
      }
      e.text = GbkToUtf8(line);
      e.torn = torn;
      entries.push_back(std::move(e));
    } else {
      // The line break is kept because DecodeDumps looks for a next-line dump behind it. Being
      // torn is a matter of the last line alone.
      entries.back().text += "\n" + GbkToUtf8(line);
      entries.back().torn = torn;
    }
  }
  size_t taken = at;
  if (!final && !entries.empty()) {
    // The newest entry waits: its dump line may still be on its way.
    entries.pop_back();
    // Giving back the start of the waiting entry makes the next call parse it again in full. If it
    // began at byte 120 of 300, 120 are used and 180 come back. When it is the only entry the
    // result is 0, which is how Take notices a message that has outgrown its bound.
    taken = last_start;
  }
  if (used) *used = taken;
  // Done last, once the lines of an entry are joined and the waiting entry is gone, so that a dump
  // is decoded once and in full.
  for (auto& e : entries) {
    while (!e.text.empty() && e.text.back() == '\n') e.text.pop_back();
    DecodeDumps(&e);
  }
  return entries;
}

// Takes one shown entry. One line may feed several counts, as the blocks below are independent.
// Acknowledgement times need the push to be added before its acknowledgement.
void LogSummary::Add(const LogEntry& e) {
  const std::string& t = e.text;
  long n = 0, serial = 0;
  // Each exported function's lines: the call, and how it ended.
  static const struct {
    const char* function;
    const char* tag;
    const Message& call;
    const Message& too_high;
    const Message& no_reply;
    const Message& reply;
  } kFunctions[] = {
      {"ShowCallInfo", kShowTag, kShowCall, kShowScreenTooHigh, kShowNoReply, kShowReply},
      {"GetDeviceStatus", kStatusTag, kStatusCall, kStatusScreenTooHigh, kStatusNoReply,
       driver_text::kStatusReply},
  };
  // Within one function the branches exclude each other, so a line counts as a call or as one
  // outcome, not both. A reply line without the text that introduces the reply is not counted.
  for (const auto& f : kFunctions) {
    if (!Starts(t, f.tag)) continue;
    if (Starts(t, f.call.begins)) {
      ++calls;
      ++calls_by_function[f.function];
    } else if (Starts(t, f.too_high.begins) && Has(t, f.too_high.then)) {
      ++results["402006"];
    } else if (Starts(t, f.no_reply.begins)) {
      ++results["no reply"];
    } else if (Starts(t, f.reply.begins)) {
      const size_t colon = t.find(f.reply.then);
      if (colon != std::string::npos)
        ++results[ReplyResult(t.substr(colon + std::strlen(f.reply.then)))];
    }
  }
  if (Starts(t, kHandlerTimeOut.begins)) ++timeouts;
  // The stamp has already been taken off, so this bracket belongs to the message itself. The test
  // spares other lines the matching against the whole table.
  if (!t.empty() && t[0] == '[') {
    for (const dd::CauseLine* c : dd::kCauseLines)
      if (MatchesFormat(t, c->Format)) ++causes[c->Name];
    // A later line replaces the folder of an earlier one, so the summary names the last folder
    // looked in.
    if (MatchesFormat(t, dd::kConfigurationFolder.Format))
      missing_configuration_folder = TextOfFormat(t, dd::kConfigurationFolder.Format);
  }
  if ((Starts(t, kOpenAtPoll.begins) || Starts(t, kOpenCommand.begins)) &&
      NumberAfter(t, kOpenAtPoll.then, &n))
    ++open_replies[static_cast<int>(n)];
  if (Starts(t, kPush.begins) && NumberAfter(t, kIntoGroupMark, &n) &&
      NumberAfter(t, kPush.then2, &serial)) {
    // Pushes wait per group until their acknowledgement comes. The oldest is dropped beyond
    // kPushesKept, so pushes that are never acknowledged cannot pile up over a long follow.
    auto& waiting = pushed_[static_cast<int>(n)];
    waiting.push_back({serial, e.ms});
    if (waiting.size() > kPushesKept) waiting.erase(waiting.begin());
  }
  // Without a stamp there is no time to subtract the push's from, so such a line is passed over.
  if ((Starts(t, driver_text::kAck.begins) || Starts(t, kStatusVersion.begins)) &&
      (n = GroupNamed(t)) > 0 && NumberAfter(t, driver_text::kAck.then, &serial) &&
      !e.stamp.empty()) {
    auto& waiting = pushed_[static_cast<int>(n)];
    // Searched from the oldest push on, so if a serial occurs twice the earlier push is matched
    // first.
    const auto p = std::find_if(waiting.begin(), waiting.end(),
                                [&](const Pushed& w) { return w.serial == serial; });
    if (p != waiting.end()) {
      // A push at 07:07:02.045 acknowledged at 07:07:02.345 gives 300 ms. The push is then erased,
      // so that a repeated acknowledgement is not measured against it again.
      const Ack a{static_cast<int>(n), serial, e.ms - p->ms};
      waiting.erase(p);
      // Kept slowest first; an equal one goes after those already there.
      const auto at = std::upper_bound(slowest_.begin(), slowest_.end(), a,
                                       [](const Ack& x, const Ack& y) { return x.ms > y.ms; });
      slowest_.insert(at, a);
      // Drops the fastest, which the order keeps at the back, so the list stays bounded however
      // long the log is.
      if (slowest_.size() > kSlowestKept) slowest_.pop_back();
    }
  }
}

// Gives at most kSlowestKept entries, even for a larger `count`, since Add keeps no more.
std::vector<LogSummary::Ack> LogSummary::Slowest(size_t count) const {
  std::vector<Ack> a = slowest_;
  if (a.size() > count) a.resize(count);
  return a;
}

std::string LogSummary::Text() const {
  std::string s = "summary\n  calls: " + std::to_string(calls);
  std::string by;
  for (const auto& [f, n] : calls_by_function)
    by += (by.empty() ? "" : ", ") + f + " " + std::to_string(n);
  if (!by.empty()) s += " (" + by + ")";
  std::string ok, failures;
  // The key "0" is success and gets its own line; every other key, "no reply" included, is listed
  // as a failure.
  for (const auto& [r, n] : results) {
    if (r == "0")
      ok = std::to_string(n);
    else
      failures += (failures.empty() ? "" : ", ") + r + ": " + std::to_string(n);
  }
  s += "\n  answered 0: " + (ok.empty() ? "0" : ok);
  s += "\n  failures by result: " + (failures.empty() ? "none" : failures);
  // Most frequent first; of equal counts, in the order of the driver's table.
  std::vector<std::pair<std::string, int>> by_cause;
  // Walks the driver's table rather than the map, which is sorted by name; the stable sort below
  // then keeps table order among equal counts. Several table lines may share one name, and their
  // count is already summed under it, so a name is taken once.
  for (const dd::CauseLine* c : dd::kCauseLines) {
    const auto found = causes.find(c->Name);
    const bool listed = std::any_of(by_cause.begin(), by_cause.end(),
                                    [&](const auto& p) { return p.first == c->Name; });
    if (found != causes.end() && !listed) by_cause.emplace_back(found->first, found->second);
  }
  std::stable_sort(by_cause.begin(), by_cause.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  s += "\n  calls by cause:";
  if (by_cause.empty()) s += " none";
  for (const auto& [name, n] : by_cause) {
    s += "\n    " + std::to_string(n) + "  " + name;
    if (name == dd::kCauseNoConfiguration.Name && !missing_configuration_folder.empty())
      s += " (looked in " + missing_configuration_folder + ")";
  }
  s += "\n  time-outs: " + std::to_string(timeouts);
  std::string opens;
  for (const auto& [g, n] : open_replies)
    opens +=
        (opens.empty() ? "" : ", ") + ("group " + std::to_string(g)) + ": " + std::to_string(n);
  s += "\n  open replies: " + (opens.empty() ? "none" : opens);
  std::string slow;
  for (const Ack& a : Slowest(kSlowestShown))
    slow += "\n    " + std::to_string(a.ms) + " ms  group " + std::to_string(a.group) +
            ", queue serial " + std::to_string(a.serial);
  s += "\n  slowest acknowledgements:" + (slow.empty() ? std::string(" none") : slow) + "\n";
  return s;
}

std::string LogSummary::Json() const {
  auto object = [](const auto& map) {
    std::string j = "{";
    for (const auto& [k, v] : map) {
      // The opening brace is one character, so a longer text already holds a member and needs a
      // comma. The list of acknowledgements below uses the same test.
      if (j.size() > 1) j += ",";
      // JSON keys must be strings, so numeric keys such as groups are turned into text. The choice
      // has to be made at compile time, because std::to_string does not accept a std::string.
      if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>)
        j += JsonString(k);
      else
        j += JsonString(std::to_string(k));
      j += ":" + std::to_string(v);
    }
    return j + "}";
  };
  std::string slow = "[";
  for (const Ack& a : Slowest(kSlowestShown))
    slow += (slow.size() > 1 ? "," : "") + std::string("{\"group\":") + std::to_string(a.group) +
            ",\"serial\":" + std::to_string(a.serial) + ",\"ms\":" + std::to_string(a.ms) + "}";
  // The "]" that closes `slow` is added here, not where the list is built.
  return "{\"event\":\"summary\",\"calls\":" + std::to_string(calls) +
         ",\"calls_by_function\":" + object(calls_by_function) + ",\"results\":" + object(results) +
         ",\"timeouts\":" + std::to_string(timeouts) + ",\"open_replies\":" + object(open_replies) +
         ",\"slowest_acks\":" + slow + "],\"causes\":" + object(causes) + "}";
}

// The ranges stated here are enforced in ParseLogArgs and the exit codes are returned by LogRun; a
// change to either must be made in both places.
const char* const kLogHelp =
    "usage: ddtool log [FOLDER] [--date yyyy-mm-dd] [--follow [--seconds N]] [--group N]\n"
    "                  [--screen N] [--json] [--lib PATH]\n"
    "Shows a day's driver log: the TWP and PDJ files merged by time stamp, in UTF-8, with the\n"
    "decoding of every frame dump (LogLevel 2) under it, then a summary: calls, failures by\n"
    "result, calls by cause (each refusal, time-out, screen or controller not enabled, text\n"
    "not GBK, load without configuration, from the driver's line that names it), time-outs,\n"
    "open replies per group and the slowest acknowledgements. The files are\n"
    "read piece by piece: a day of any size is shown from its first line at once, in a few MiB.\n"
    "  FOLDER        the Log folder, or the folder that holds it (default: the Log folder\n"
    "                beside the library)\n"
    "  --date D      the day to show (default: today at UTC+8, the driver's clock)\n"
    "  --follow      keep reading as lines arrive, and go on to the next day's files; a file\n"
    "                that is replaced, truncated or deleted and written again is read anew\n"
    "  --seconds N   with --follow: stop after N seconds (default: until Ctrl+C)\n"
    "  --group N     only lines about controller group N (1-4), and the calls that reach its\n"
    "                screens (by DeviceDriverConf.ini beside the Log folder)\n"
    "  --screen N    only calls to TWP screen N and frames to or from its usual bus address\n"
    "                0xE0+N (the line screens' 0xC0+N too)\n"
    "  --json        one JSON object per line, the summary last\n"
    "  --lib PATH    the driver library whose Log folder is read by default\n"
    "Bytes that are not GBK are shown as \\xNN, and so are control bytes. The output is UTF-8\n"
    "(on a Windows console, UTF-16 text whatever the console's code page). Ctrl+C ends\n"
    "a listing or --follow at once, with the summary of what was shown.\n"
    "Exit codes: 0 success; 1 no TWP or PDJ file of the day; 2 usage error; 4 the folder is\n"
    "missing or no folder; 5 a day file cannot be read (the reason is shown); 6 an entry named\n"
    "like a day file is no regular file (a folder, FIFO or device: skipped, never opened);\n"
    "130 a listing stopped by Ctrl+C before its end. The lines that could be read are shown.\n";

// Returns 0, or 2 with the reason in `error`; `o` may then be partly filled. An option given twice
// keeps its last value. --lib is not read here, so it is refused as unknown if it is still among
// `args`.
int ParseLogArgs(const std::vector<std::string>& args, LogOptions* o, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    long n = 0;
    if (a == "--follow") {
      o->follow = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--date" || a == "--group" || a == "--screen" || a == "--seconds" ||
               a == "--for") {
      // --for is the older name of --seconds, still read so that sites' scripts keep working;
      // the help names only --seconds, the spelling of every duration of the tool.
      if (!has_value) {
        *error = a + " needs a value";
        return 2;
      }
      // Takes the next argument whatever it looks like: in "--date --json" the value is "--json",
      // which fails as a date.
      const std::string& v = args[++i];
      if (a == "--date" && NextDate(v).empty()) {
        *error = "--date wants yyyy-mm-dd, not " + v;
        return 2;
      }
      if (a == "--date") o->date = v;
      if ((a == "--seconds" || a == "--for") && !ParseSeconds(v, &o->seconds)) {
        *error = a + " wants a positive number, not " + v;
        return 2;
      }
      // The limit of 31 keeps the bus addresses apart and within a byte: 0xC0+31 is 0xDF, just
      // below 0xE0, and 0xE0+31 is 0xFF.
      if ((a == "--group" || a == "--screen") &&
          (!ParseLong(v, &n) || n < 1 || n > (a == "--group" ? 4 : 31))) {
        *error =
            a + (a == "--group" ? " wants a group 1-4, not " : " wants a screen 1-31, not ") + v;
        return 2;
      }
      if (a == "--group") o->group = static_cast<int>(n);
      if (a == "--screen") o->screen = static_cast<int>(n);
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown argument for log: " + a;
      return 2;
    } else if (o->folder.empty()) {
      o->folder = a;
    } else {
      *error = "log wants at most one FOLDER";
      return 2;
    }
  }
  return 0;
}

// A `group` or `screen` of 0 sets no condition; when both are given, both must hold.
bool LogEntryWanted(const LogEntry& e, int group, int screen) {
  const std::string& t = e.text;
  if (group > 0) {
    // The number is searched together with its closing mark, so that group 1 does not match a text
    // naming 12.
    const std::string g = std::to_string(group);
    if (!Has(t, (kGroupMark + ("[" + g + "]")).c_str()) &&
        !Has(t, (kOrdinalOpen + g + kOrdinalClose).c_str()))
      return false;
  }
  if (screen > 0) {
    const std::string n = std::to_string(screen);
    const bool named =
        Has(t, (kAddressMark + ("[" + n + "]")).c_str()) ||
        Has(t, (kScreenMark + ("[" + n + "]")).c_str());
    // Only entries with a decoded dump have addresses. For screen 5, a frame to or from 0xE5 or
    // 0xC5 counts.
    const bool addressed = std::any_of(e.addresses.begin(), e.addresses.end(), [&](uint8_t a) {
      return a == 0xE0 + screen || a == 0xC0 + screen;
    });
    if (!named && !addressed) return false;
  }
  return true;
}

namespace {

bool IsCallLine(const std::string& t) {
  return Starts(t, kShowTag) || Starts(t, kStatusTag);
}

}  // namespace

// A call's own lines: its call line decides, by the screens it reaches; the lines after it
// that name its screen (what was sent, what came back) or none (a failed read) follow it.
bool LogFilter::CallWanted(const LogEntry& e) {
  const std::string& t = e.text;
  long screen = 0;
  if ((Starts(t, kShowCall.begins) || Starts(t, kStatusCall.begins)) &&
      NumberAfter(t, kAddressMark, &screen)) {
    // Stays true without a loaded configuration: the call cannot be tied to a group then, and is
    // shown.
    bool wanted = true;
    if (config_ && config_->loaded) {
      // The low byte of the window value is what selects the screens (258 becomes 2). If the value
      // is no number, the addressed screen alone decides. One reached screen in the group is
      // enough.
      long window = 0;
      std::vector<int> screens = {static_cast<int>(screen)};
      if (Starts(t, kShowCall.begins) && ParseLong(BracketAfter(t, kShowCall.then2), &window))
        screens = config_->ScreensReached(static_cast<int>(screen), static_cast<int>(window & 0xFF));
      wanted = std::any_of(screens.begin(), screens.end(),
                           [&](int s) { return config_->GroupOfScreen(s) == group_; });
    }
    // Remembered for the lines that follow: by screen for those that name one, and as the latest
    // decision for those that do not.
    by_screen_[static_cast<int>(screen)] = wanted;
    last_call_ = wanted;
    return wanted;
  }
  if (NumberAfter(t, kScreenAddressMark, &screen) || NumberAfter(t, kScreenMark, &screen)) {
    const auto known = by_screen_.find(static_cast<int>(screen));
    // A screen without an entry here has had no call line yet, as when the day's first lines
    // belong to an earlier call; the configuration then decides, or the line is shown if there is
    // none.
    if (known != by_screen_.end()) return known->second;
    return !(config_ && config_->loaded) || config_->GroupOfScreen(static_cast<int>(screen)) == group_;
  }
  return last_call_;
}

bool LogFilter::Wanted(const LogEntry& e) {
  if (group_ > 0 && IsCallLine(e.text)) {
    // Runs before the screen test, so the decision is remembered even for a call that the screen
    // test then hides.
    if (!CallWanted(e)) return false;
    // The group is already settled for call lines, so 0 leaves only the screen to test.
    return LogEntryWanted(e, 0, screen_);
  }
  return LogEntryWanted(e, group_, screen_);
}

std::string ShownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Compared as unsigned: bytes from 0x80 up, which make up UTF-8 characters, would be negative
    // in a signed char and be escaped as control bytes. ESC becomes the four characters \x1B; tabs
    // and line breaks stay.
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

// "torn" and "frames" are written only when they apply, so a reader must treat them as optional.
std::string EntryJson(const LogEntry& e) {
  std::string j = "{\"event\":\"line\",\"time\":" + JsonString(e.stamp) +
                  ",\"file\":" + JsonString(e.file) + ",\"text\":" + JsonString(e.text);
  if (e.torn) j += ",\"torn\":true";
  if (!e.frames.empty()) {
    j += ",\"frames\":[";
    for (size_t i = 0; i < e.frames.size(); ++i)
      j += std::string(i ? "," : "") + "{\"decoding\":" + JsonString(e.frames[i]) +
           ",\"hex\":" + JsonString(e.dumps[i]) + "}";
    j += "]";
  }
  return j + "}";
}

std::string EntryText(const LogEntry& e) {
  // The 23 blanks are as wide as a stamp, so entries without one line up. For "TWP" the head is
  // 23+1+3+1 = 28 wide, and continuation lines and decodings are indented by as much.
  const std::string head = (e.stamp.empty() ? std::string(23, ' ') : e.stamp) + " " + e.file + " ";
  std::string s = head;
  for (char c : ShownText(e.text)) {
    s += c;
    if (c == '\n') s += std::string(head.size(), ' ');
  }
  if (e.torn) s += "  (torn: the file ends inside this line)";
  s += "\n";
  for (const auto& f : e.frames) s += std::string(head.size(), ' ') + "= " + ShownText(f) + "\n";
  return s;
}

// One run of the command. It refers to the options and streams without owning them, so they must
// outlive it.
class LogRun {
 public:
  LogRun(const LogOptions& o, std::ostream& out, std::ostream& err)
      : o_(o), out_(out), err_(err) {}
  int Run();

 private:
  void Show(const LogEntry& e);
  template <typename Day>
  void Notes(Day& day);
  int Code() const;

  const LogOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  fs::path folder_;
  SiteConfig config_;
  // Made in Run once the configuration has been read; it is given the address of `config_`, so the
  // run must not be moved afterwards.
  std::unique_ptr<LogFilter> filter_;
  LogSummary summary_;
  bool unreadable_ = false;
  bool not_regular_ = false;
  std::chrono::steady_clock::time_point flushed_{};  // the first line goes out at once
};

void LogRun::Show(const LogEntry& e) {
  // An unwanted entry is left out of the summary as well as the output.
  if (!filter_->Wanted(e)) return;
  summary_.Add(e);
  out_ << (o_.json ? EntryJson(e) + "\n" : EntryText(e));
  const auto now = std::chrono::steady_clock::now();
  // Flushing every line would slow a big listing. What is still buffered goes out with the
  // summary, or at the end of a batch when following.
  if (now - flushed_ >= std::chrono::milliseconds(kFlushMs)) {
    out_ << std::flush;
    flushed_ = now;
  }
}

// A template because DayStream and DayFollower share TakeNotes but no base class. The output is
// flushed before the message, so that on a terminal it appears after the lines shown so far.
template <typename Day>
void LogRun::Notes(Day& day) {
  for (const DayNote& n : day.TakeNotes()) {
    (n.problem == DayFileProblem::kUnreadable ? unreadable_ : not_regular_) = true;
    out_ << std::flush;
    err_ << "ddtool log: " << n.text << "\n" << std::flush;
  }
}

// An unreadable file outranks one that is not regular when both were met.
int LogRun::Code() const {
  if (unreadable_) return kExitUnreadable;
  if (not_regular_) return kExitNotRegular;
  return 0;
}

int LogRun::Run() {
  std::string problem;
  if (!FindLogFolder(o_.folder, &folder_, &problem)) {
    err_ << "ddtool log: " << problem << "\n";
    return kExitNoLogFolder;
  }
  if (o_.group > 0) {
    std::string error;
    config_ = ReadSiteConfig(ConfigBesideLog(ddloader::TextOf(folder_)), &error);
    if (!config_.loaded)
      err_ << "ddtool log: " << ShownText(error)
           << ": the calls cannot be tied to group " << o_.group << ", every call is shown\n";
  }
  // Built after the configuration block, since CallWanted depends on whether it was loaded.
  filter_ = std::make_unique<LogFilter>(o_.group, o_.screen, &config_);
  auto summary = [&] {
    out_ << (o_.json ? summary_.Json() + "\n" : "\n" + summary_.Text()) << std::flush;
  };
  const std::string first_date = o_.date.empty() ? TodayUtc8() : o_.date;
  if (!o_.follow) {
    DayStream day(folder_, first_date);
    LogEntry e;
    bool stopped = false;
    while (day.Next(&e)) {
      // Next may have met a problem while fetching this entry; it is told before the entry is
      // shown.
      Notes(day);
      Show(e);
      if (StopRequested()) {
        stopped = true;
        break;
      }
    }
    // Collects what the last Next met. It must come before the checks below, because Code reads
    // the flags that Notes sets.
    Notes(day);
    // If a problem was already reported, its code is returned and the "no file" message is left
    // out: two folders named like the day files give kExitNotRegular.
    if (!day.AnyFile()) {
      if (Code() == 0)
        err_ << "ddtool log: no TWP." << first_date << ".txt or PDJ." << first_date
             << ".txt in " << ShownPath(folder_) << "\n";
      return Code() == 0 ? kExitNoDayFile : Code();
    }
    summary();
    if (stopped) {
      err_ << "ddtool log: stopped before the end of the day; the summary covers the lines "
              "shown\n";
      // Being stopped outranks the problems Code would report.
      return kExitStopped;
    }
    return Code();
  }
  // Fractions count: 1.5 seconds is 1500 ms. Without a limit the end is the largest time point,
  // which the clock does not reach.
  const auto end = o_.seconds > 0
                       ? std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(static_cast<long long>(o_.seconds * 1000))
                       : std::chrono::steady_clock::time_point::max();
  DayFollower day(folder_, first_date);
  const auto sink = [&](std::vector<LogEntry>& entries) {
    for (const auto& e : entries) Show(e);
    out_ << std::flush;
  };
  const auto stop = [] { return StopRequested(); };
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    day.Poll(false, sink, stop);
    Notes(day);
    // Short naps, so that Ctrl+C is taken at once.
    for (int slept = 0; slept < kFollowPollMs && !StopRequested(); slept += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Gives what was held back for a possible dump, and an unfinished last line as torn; without it
  // they would be missing from the output and the summary. After Ctrl+C `stop` still lets one
  // round through, as it is asked at the end of a round.
  day.Poll(true, sink, stop);
  Notes(day);
  summary();
  // A follow ended by Ctrl+C returns the same codes as one whose seconds ran out.
  return Code();
}

}  // namespace

// The state lives in the LogRun, so each call starts with an empty summary.
int RunLog(const LogOptions& o, std::ostream& out, std::ostream& err) {
  LogRun run(o, out, err);
  return run.Run();
}

}  // namespace ddtool
