/*
 * Loads a configuration through the driver's own loader, reports what the driver made of it and
 * warns about values it cannot use. LoadConfiguration runs the loader on a copy in a temporary
 * folder, collects the log lines and notes which sections the file has. The results stay in the
 * global DeviceTables, which the checks and print functions read, so loading has to come first.
 * RunConfig ties the steps together: load, gather warnings, print the tables, then turn the
 * presence of warnings into the exit code.
 */
#include "config_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "core/config.h"
#include "driver_client.h"
#include "text_encoding.h"
#include "core/log.h"
#include "core/device_tables.h"
#include "gbk_text.h"
#include "platform/serial.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace fs = std::filesystem;

namespace ddtool {

namespace {

// Two bytes per unit of width: 31 gives 62, which fits in 63, while 32 would need 64.
constexpr int kMaxTwpWidth = 31;       // a row holds 63 text bytes
constexpr int kMaxHistoryHeight = 12;  // the rows hold twelve calls
constexpr int kMaxPacketText = 255;    // a text the handler can send
// 0xE0 to 0xEF is sixteen addresses, so NoInGroup 0-15 can be matched and 16 would already be
// 0xF0.
constexpr int kTwpAnswerRange = 16;    // answers come from 0xE0-0xEF
constexpr int kLineAnswerRange = 32;   // answers come from 0xC0-0xDF
// The summary line the loader writes every time; not a warning.
constexpr const char* kSummaryPrefix = "[InitializeData]日志级别:[";

std::string Lower(std::string s) {
  // The cast to unsigned char matters for bytes from 0x80 up, as in GBK text: tolower is undefined
  // for negative values other than EOF.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text of nothing but blanks gives an empty string; that early return also guarantees that the
// search from the end finds something.
std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Gathers the section names, trimmed and in lower case, which is the form Configured looks up: "[
// Twp1 ] note" gives "twp1". A line without the closing bracket is passed over, and a repeated
// section counts once.
std::set<std::string> SectionsOf(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.size() >= 2 && t[0] == '[') {
      size_t close = t.find(']');
      if (close != std::string::npos) out.insert(Lower(Trim(t.substr(1, close - 1))));
    }
  }
  return out;
}

// The user's temporary folder, in its wide form on Windows (GetTempPathW: TMP, TEMP, the
// profile), grown until it fits.
fs::path TemporaryBase(std::error_code& ec) {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH + 1, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) break;
    // On success the call returns the length without the terminating null, so a result below the
    // buffer size means the path fitted. Otherwise it is the size needed, and the next attempt
    // uses a larger buffer; the attempts are bounded in case the setting keeps changing.
    if (n < buffer.size()) {
      buffer.resize(n);
      ec.clear();
      return fs::path(buffer);
    }
    buffer.resize(n + 1);
  }
  ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
  return {};
#else
  return fs::temp_directory_path(ec);
#endif
}

// Creates a new folder with a random name. The caller owns it and has to remove it; an empty path
// means failure, with the reason in `error`.
fs::path MakeTempFolder(std::string* error) {
  std::error_code ec;
  fs::path base = TemporaryBase(ec);
  // Without a temporary folder the current one serves as the base; this call also replaces the
  // earlier error in `ec`.
  if (ec) base = fs::current_path(ec);
  // The clock and the random device are mixed so that two runs started close together are unlikely
  // to draw the same names.
  std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      std::random_device{}());
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "ddtool-config-%016llx",
                  static_cast<unsigned long long>(rng()));
    fs::path p = base / name;
    // True only when the folder was made by this call. A name already taken gives false and
    // another is drawn, so LoadConfiguration, which later deletes the folder with its contents,
    // never gets one that was there before.
    if (fs::create_directory(p, ec)) return p;
  }
  *error = "cannot create a temporary folder under " + TextOf(base);
  return {};
}

// A screen counts as configured when it is enabled or when its section stands in the file. A
// section with a disabled screen is therefore still checked and listed: "Twp" and 3 look up
// "twp3".
bool Configured(const char* prefix, int number, uint8_t enabled,
                const std::set<std::string>& sections) {
  return enabled != 0 || sections.count(Lower(prefix + std::to_string(number))) != 0;
}

std::string Field(const char* text) { return GbkToUtf8(std::string(text)); }

// Zero entries are unused places and are skipped: 3, 0, 5 reads "3,5". A list without windows
// reads "-".
std::string WindowsList(const TwpConfig& t) {
  std::string out;
  for (int i = 0; i < kShowWindowsEntries; ++i) {
    if (!t.ShowWindows[i]) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(t.ShowWindows[i]);
  }
  return out.empty() ? "-" : out;
}

// ConnectType 1 is a serial link; any other value is taken as a network link, as in
// WarnControllers.
std::string PortName(const WirelessConfig& w) {
  if (w.ConnectType == 1)
    return "COM" + std::to_string(w.ComPort) + " (" + plat::SerialDevicePath(w.ComPort) + ")";
  return std::string("IP ") + (w.IP[0] ? w.IP : "(empty)");
}

bool ValidIpv4(const char* ip) {
  int parts = 0, digits = 0, value = 0;
  for (const char* p = ip;; ++p) {
    if (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (*p == '.' || *p == '\0') {
      if (digits == 0) return false;
      ++parts;
      digits = value = 0;
      if (*p == '\0') break;
    } else {
      return false;
    }
  }
  return parts == 4;
}

}  // namespace

// The exit codes described here are the return values of RunConfig; change the two together.
const char* const kConfigHelp =
    "usage: ddtool config [INI] [--lib PATH]\n"
    "Reads a configuration with the driver's own loader and shows the controllers, the\n"
    "screens, which TWP screens each window's calls reach, the driver's messages while reading,\n"
    "and warnings for values the driver cannot use. INI defaults to DeviceDriverConf.ini beside\n"
    "the library. Exit code 0: no warnings; 1: warnings; 2: the file cannot be read, or the\n"
    "temporary folder has no name the driver can open (Windows: outside the ANSI code page).\n";

// On success DeviceTables holds what the driver read, `messages` its log lines as UTF-8, and
// `sections` the names found in the file. The driver works on a copy so that its Log folder is
// made in the temporary folder and not beside the user's file.
bool LoadConfiguration(const std::string& ini_path, std::vector<std::string>* messages,
                       std::set<std::string>* sections, std::string* error) {
  std::ifstream in(PathOf(ini_path), std::ios::binary);
  if (!in) {
    *error = "cannot read " + ini_path;
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *sections = SectionsOf(text);

  fs::path folder = MakeTempFolder(error);
  if (folder.empty()) return false;
  std::error_code ec;
  // The driver opens the copy and writes its Log with ANSI calls: it gets the folder in the
  // ANSI code page, or nothing when the folder has no name there (it would open another).
  std::string driver_folder;
  if (!PathForDriver(TextOf(folder), &driver_folder, error)) {
    *error = "cannot hand the temporary folder to the driver: " + *error +
             "; set TMP and TEMP to a folder whose name it can hold";
    // From here on the temporary folder exists, so this early return has to remove it as well.
    fs::remove_all(folder, ec);
    return false;
  }
  {
    // The inner block closes the stream at its end, which writes out buffered bytes before
    // InitializeData opens the copy. Binary mode keeps the file's bytes and line ends as they are.
    std::ofstream copy(folder / kConfigFileName, std::ios::binary);
    copy << text;
  }
  driver_folder += plat::kPathSeparator;
  // The folder has to be set before InitializeData runs, since that is where the driver finds the
  // copy and puts its Log.
  SetLibraryFolder(driver_folder);
  InitializeData();

  messages->clear();
  std::vector<fs::path> logs;
  // If the driver wrote no Log folder, `ec` is set instead of an exception thrown, and the loop
  // sees no entries.
  for (const auto& entry : fs::directory_iterator(folder / "Log", ec)) logs.push_back(entry.path());
  // A directory is listed in no particular order; sorting by name makes the order of the messages
  // repeatable.
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) {
    std::ifstream f(log, std::ios::binary);
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Lines begin with the time stamp in brackets: "[2026-01-02 10:11:12.345]".
      if (line.size() > 25 && line[0] == '[' && line[24] == ']') line = line.substr(25);
      messages->push_back(GbkToUtf8(line));
    }
  }
  // The log writer keeps its day files open; Windows removes no folder with an open file.
  CloseLogFiles();
  fs::remove_all(folder, ec);
  return true;
}

// Returns the numbers, counted from 1 and ascending, of the enabled TWP screens that list the
// window. The break keeps a screen from appearing twice when its list repeats a window.
std::vector<int> ScreensForWindow(int window) {
  std::vector<int> out;
  if (window <= 0) return out;  // 0 marks an empty entry, never a window
  for (int t = 1; t <= kTwpCount; ++t) {
    const TwpConfig& c = DeviceTables.Twp[t - 1];
    if (!c.Enabled) continue;
    for (int i = 0; i < kShowWindowsEntries; ++i) {
      if (c.ShowWindows[i] == static_cast<uint8_t>(window)) {
        out.push_back(t);
        break;
      }
    }
  }
  return out;
}

namespace {

// A screen that gets packets, for the check of shared bus addresses.
struct ScreenOnBus {
  std::string name;
  // Within 1-4, because a screen is added only after WarnScreenGroup has accepted its group.
  int group;
  // The address as one byte, 0-255, after the same masking the tables print.
  int bus;
};

using Warnings = std::vector<std::string>;

// The messages are already UTF-8 here, so they can be compared with the prefix. Every line that
// does not begin with it becomes a warning, and so makes the exit code 1.
void WarnDriverMessages(const std::vector<std::string>& messages, Warnings& w) {
  const std::string summary = kSummaryPrefix;  // this file is compiled as UTF-8
  for (const auto& m : messages) {
    if (m.rfind(summary, 0) != 0) w.push_back("the driver reported: " + m);
  }
}

void WarnNetworkController(int g, const WirelessConfig& c, Warnings& w) {
  const std::string name = "Wireless" + std::to_string(g);
  if (!c.IP[0]) {
    w.push_back(name +
                ": a network controller without an IP: no connection is ever taken "
                "as this group");
  } else if (!ValidIpv4(c.IP)) {
    w.push_back(name + ": IP \"" + c.IP +
                "\" is not a dotted IPv4 address: no connection "
                "matches it");
  }
  // Only lower-numbered groups are compared, so a pair is reported once, at the higher group.
  for (int h = 1; h < g; ++h) {
    const WirelessConfig& o = DeviceTables.Wireless[h - 1];
    // Serial controllers are left out, as their IP plays no part in the link, and the test for an
    // empty IP keeps two blank entries from counting as equal. The comparison is of the text, not
    // of the address it stands for.
    if (o.Enabled && o.ConnectType != 1 && c.IP[0] && std::strcmp(o.IP, c.IP) == 0)
      w.push_back(name + ": the same IP as Wireless" + std::to_string(h) +
                  ": its connections are taken as group " + std::to_string(h));
  }
}

void WarnSerialController(int g, const WirelessConfig& c, Warnings& w) {
  // Looks back at lower groups only, as the network check does; a network controller's ComPort is
  // ignored.
  for (int h = 1; h < g; ++h) {
    const WirelessConfig& o = DeviceTables.Wireless[h - 1];
    if (o.Enabled && o.ConnectType == 1 && o.ComPort == c.ComPort)
      w.push_back("Wireless" + std::to_string(g) + ": the same ComPort " +
                  std::to_string(c.ComPort) + " as Wireless" + std::to_string(h));
  }
}

void WarnControllers(Warnings& w) {
  for (int g = 1; g <= kGroupCount; ++g) {
    const WirelessConfig& c = DeviceTables.Wireless[g - 1];
    if (!c.Enabled) continue;
    if (c.HasWirelessACK > 1)
      w.push_back("Wireless" + std::to_string(g) + ": HasWirelessACK " +
                  std::to_string(c.HasWirelessACK) +
                  " is neither 0 nor 1: calls do not wait for an answer");
    if (c.ConnectType != 1)
      WarnNetworkController(g, c, w);
    else
      WarnSerialController(g, c, w);
  }
}

// Group, controller and ticket style of one screen; false when the group does not exist.
bool WarnScreenGroup(const std::string& name, int group, int style, Warnings& w) {
  // This return has to come before the lookup below, which uses group - 1 as an index into the
  // controllers. The later findings still return true: such a screen has a valid group and takes
  // part in the address check.
  if (group < 1 || group > kGroupCount) {
    w.push_back(name + ": GroupNo " + std::to_string(group) +
                " is outside 1-4: the screen gets no packet");
    return false;
  }
  if (!DeviceTables.Wireless[group - 1].Enabled)
    w.push_back(name + ": its group " + std::to_string(group) +
                " has no enabled controller "
                "(Wireless" +
                std::to_string(group) + "): its packets are never sent");
  if (style < 1 || style > 3)
    w.push_back(name + ": ShowTicketStyle " + std::to_string(style) +
                " is not 1, 2 or 3: calls for it fail");
  return true;
}

void WarnTwpSize(const std::string& name, const TwpConfig& c, Warnings& w) {
  if (c.Width > kMaxTwpWidth)
    w.push_back(name + ": Width " + std::to_string(c.Width) +
                " is above 31: rows hold 63 bytes, so 63 are used");
  if (c.NoInGroup >= kTwpAnswerRange)
    w.push_back(name + ": NoInGroup " + std::to_string(c.NoInGroup) +
                " is 16 or more: the screen's answers (from 0xE0-0xEF) cannot be matched");
  if (c.ShowTicketStyle != 2) return;
  // The bytes one row really takes: Width 20 gives 40, and Width 32 gives 63 rather than 64.
  const int row = std::min(2 * c.Width, 63);
  // At most one of these two warnings is given. For Width 20, Height 6 makes 240 bytes and passes,
  // while Height 7 makes 280 and is above 255.
  if (c.Height > kMaxHistoryHeight)
    w.push_back(name + ": Height " + std::to_string(c.Height) +
                " is above 12: the history holds twelve calls");
  else if (row * c.Height > kMaxPacketText)
    w.push_back(name + ": 2 x Width x Height = " + std::to_string(row * c.Height) +
                " bytes is above 255: calls in ticket style 2 fail");
}

void WarnTwpScreens(const std::set<std::string>& sections, Warnings& w,
                    std::vector<ScreenOnBus>& screens) {
  for (int t = 1; t <= kTwpCount; ++t) {
    const TwpConfig& c = DeviceTables.Twp[t - 1];
    if (!Configured("Twp", t, c.Enabled, sections)) continue;
    const std::string name = "Twp" + std::to_string(t);
    WarnTwpSize(name, c, w);
    // Only screens with an existing group go on to the shared address check; NoInGroup 3 is
    // entered as 0xE3.
    if (WarnScreenGroup(name, c.GroupNo, c.ShowTicketStyle, w))
      screens.push_back({name, c.GroupNo, (0xE0 + c.NoInGroup) & 0xFF});
  }
}

void WarnLineScreens(const std::set<std::string>& sections, Warnings& w,
                     std::vector<ScreenOnBus>& screens) {
  for (int s = 1; s <= kLineScreenCount; ++s) {
    const LineScreenConfig& c = DeviceTables.Line[s - 1];
    if (!Configured("Window", s, c.Enabled, sections)) continue;
    const std::string name = "Window" + std::to_string(s);
    if (c.NoInGroup >= kLineAnswerRange)
      w.push_back(name + ": NoInGroup " + std::to_string(c.NoInGroup) +
                  " is 32 or more: the screen's answers (from 0xC0-0xDF) cannot be matched");
    // Line screens join the same list as the TWP screens, because the two address ranges can meet:
    // NoInGroup 32 gives 0xC0 + 32 = 0xE0, the address of a TWP screen with NoInGroup 0.
    if (WarnScreenGroup(name, c.GroupNo, c.ShowTicketStyle, w))
      screens.push_back({name, c.GroupNo, (0xC0 + c.NoInGroup) & 0xFF});
  }
}

// Compares each screen with those before it and stops at the first match, so a screen gets at most
// one warning. Of three screens on one address, the second and the third both name the first.
void WarnSharedBusAddresses(const std::vector<ScreenOnBus>& screens, Warnings& w) {
  for (size_t i = 0; i < screens.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (screens[i].group == screens[j].group && screens[i].bus == screens[j].bus) {
        w.push_back(screens[i].name + ": the same bus address " +
                    HexByte(static_cast<uint8_t>(screens[i].bus)) + " in group " +
                    std::to_string(screens[i].group) + " as " + screens[j].name);
        break;
      }
    }
  }
}

void PrintControllers(std::ostream& out) {
  char line[512];
  out << "controllers (Wireless1-4):\n";
  out << "  group enabled link     port                          ack\n";
  for (int g = 1; g <= kGroupCount; ++g) {
    const WirelessConfig& c = DeviceTables.Wireless[g - 1];
    // The string from PortName is a temporary that lives until the end of this statement, long
    // enough for snprintf to read it.
    std::snprintf(line, sizeof line, "  %-5d %-7s %-8s %-29s %d\n", g, c.Enabled ? "yes" : "no",
                  c.ConnectType == 1 ? "serial" : "network", PortName(c).c_str(), c.HasWirelessACK);
    out << line;
  }
}

void PrintTwpScreens(const std::set<std::string>& sections, std::ostream& out) {
  char line[512];
  out << "\nTWP screens (Twp1-12; * enabled):\n";
  out << "  screen group bus  width height style lang time   windows / templates\n";
  for (int t = 1; t <= kTwpCount; ++t) {
    const TwpConfig& c = DeviceTables.Twp[t - 1];
    if (!Configured("Twp", t, c.Enabled, sections)) continue;
    std::snprintf(line, sizeof line, "  %c%-5d %-5d 0x%02X %-5d %-6d %-5d %-4d %-6d %s\n",
                  c.Enabled ? '*' : ' ', t, c.GroupNo, (0xE0 + c.NoInGroup) & 0xFF, c.Width,
                  c.Height, c.ShowTicketStyle, c.Language, c.ShowTime, WindowsList(c).c_str());
    out << line;
    // The templates go straight to the stream after conversion from GBK, so the size of `line`
    // does not limit them.
    out << "         CN \"" << Field(c.ShowStyleCN) << "\"  EN \"" << Field(c.ShowStyleEN)
        << "\"\n";
  }
}

void PrintLineScreens(const std::set<std::string>& sections, std::ostream& out) {
  char line[512];
  out << "\nline screens (Window1-31, those in the file or enabled):\n";
  out << "  screen group bus  style lang time   templates\n";
  for (int s = 1; s <= kLineScreenCount; ++s) {
    const LineScreenConfig& c = DeviceTables.Line[s - 1];
    if (!Configured("Window", s, c.Enabled, sections)) continue;
    std::snprintf(line, sizeof line, "  %c%-5d %-5d 0x%02X %-5d %-4d %-6d ", c.Enabled ? '*' : ' ',
                  s, c.GroupNo, (0xC0 + c.NoInGroup) & 0xFF, c.ShowTicketStyle, c.Language,
                  c.ShowTime);
    out << line << "CN \"" << Field(c.ShowStyleCN) << "\"  EN \"" << Field(c.ShowStyleEN) << "\"\n";
  }
}

// Takes screen numbers counted from 1, as ScreensForWindow returns them. PrintWindowRanges
// compares the resulting texts to join windows, so windows join exactly when their descriptions
// are equal.
std::string DescribeWindowScreens(const std::vector<int>& list) {
  if (list.empty()) return std::string("none listed: only the addressed screen");
  std::string d;
  for (int t : list) {
    const TwpConfig& c = DeviceTables.Twp[t - 1];
    if (!d.empty()) d += ", ";
    d += "Twp" + std::to_string(t) + " (group " + std::to_string(c.GroupNo) + ", " +
         HexByte(static_cast<uint8_t>(0xE0 + c.NoInGroup)) + ")";
  }
  return d;
}

// Windows with the same screens are shown as one range.
void PrintWindowRanges(std::ostream& out) {
  out << "\ncalls by window reach these TWP screens:\n";
  int from = 1;
  std::string current = DescribeWindowScreens(ScreensForWindow(1));
  // Runs one step past the last window, where nothing is looked up, so that the last open range is
  // printed too.
  for (int window = 2; window <= kShowWindowsEntries + 1; ++window) {
    std::string next =
        window <= kShowWindowsEntries ? DescribeWindowScreens(ScreensForWindow(window)) : "";
    // While the description stays the same the range grows. If windows 1-3 agree and 4 differs,
    // the step for 4 prints "windows 1-3" and starts a new range at 4.
    if (window <= kShowWindowsEntries && next == current) continue;
    const std::string range =
        from == window - 1 ? "window " + std::to_string(from)
                           : "windows " + std::to_string(from) + "-" + std::to_string(window - 1);
    out << "  " << range << ": " << current << "\n";
    from = window;
    current = next;
  }
}

}  // namespace

// Reads DeviceTables, so it needs a successful LoadConfiguration before it, with the sections and
// messages from that same load. The shared address check comes last because both screen checks
// fill its list.
std::vector<std::string> ConfigWarnings(const std::set<std::string>& sections,
                                        const std::vector<std::string>& messages) {
  Warnings w;
  WarnDriverMessages(messages, w);
  WarnControllers(w);
  std::vector<ScreenOnBus> screens;
  WarnTwpScreens(sections, w, screens);
  WarnLineScreens(sections, w, screens);
  WarnSharedBusAddresses(screens, w);
  return w;
}

int RunConfig(const std::string& ini_path, std::ostream& out, std::ostream& err) {
  std::vector<std::string> messages;
  std::set<std::string> sections;
  std::string error;
  // A failed load ends here with the reason on `err` and nothing on `out`, since the tables would
  // not describe this file.
  if (!LoadConfiguration(ini_path, &messages, &sections, &error)) {
    err << "ddtool config: " << error << '\n';
    return 2;
  }
  const std::vector<std::string> warnings = ConfigWarnings(sections, messages);

  out << "configuration: " << ini_path << "\n";
  out << "log level: " << DeviceTables.LogLevel << "\n\n";
  PrintControllers(out);
  PrintTwpScreens(sections, out);
  PrintLineScreens(sections, out);
  PrintWindowRanges(out);

  out << "\ndriver messages while reading:\n";
  for (const auto& m : messages) out << "  " << m << "\n";

  // Driver messages other than the summary line are among the warnings, so they too lead to exit
  // code 1 although the tables were printed.
  if (warnings.empty()) {
    out << "\nno warnings\n";
    return 0;
  }
  out << "\nwarnings:\n";
  for (const auto& m : warnings) out << "  " << m << "\n";
  return 1;
}

}  // namespace ddtool
