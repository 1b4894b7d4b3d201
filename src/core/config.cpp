#include "core/config.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/call_causes.h"
#include "core/decimal.h"
#include "core/device_tables.h"
#include "core/log.h"
#include "platform/platform.h"

namespace dd {

namespace {

// Text keys are read into a buffer of this size, so a value keeps at most 254 bytes.
constexpr uint32_t kProfileBuffer = 255;
constexpr size_t kIpChars = kIpBytes - 1;              // a dotted IPv4 address: 15 characters
constexpr size_t kTemplateChars = kTemplateBytes - 1;  // 63 bytes and the zero
constexpr size_t kShowWindowsPieceChars = 3;           // a window number has at most 3 digits

constexpr int kDefaultLogLevel = 0;
constexpr int kMaxLogLevel = 2;
constexpr int kDefaultLogSavedDays = 30;
constexpr int kMinLogSavedDays = 1;
constexpr int kMaxLogSavedDays = 365;
constexpr int kDefaultDeleteOldLogs = 0;

constexpr const char* kTwpDefaultCN = "请*到#号窗口";
constexpr const char* kTwpDefaultEN = "*";
constexpr const char* kLineDefaultTemplate = "@*";
constexpr const char* kDefaultIp = "127.0.0.1";
constexpr const char* kDefaultShowWindows =
    "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31";

struct Reader {
  std::string File;

  std::string Text(const char* section, const char* key, const char* fallback) const {
    char buffer[kProfileBuffer];
    std::memset(buffer, 0, sizeof buffer);
    plat::ProfileString(section, key, fallback, buffer, kProfileBuffer, File.c_str());
    buffer[kProfileBuffer - 1] = '\0';
    return std::string(buffer);
  }

  uint32_t Int(const char* section, const char* key, int fallback) const {
    return plat::ProfileInt(section, key, fallback, File.c_str());
  }
};

// The value of a text made of decimal digits alone, or -1 for an empty text or any other
// character. Large values saturate so that a long run of digits cannot wrap into range.
int DigitsValue(const std::string& text) {
  const DecimalResult r = ParseDecimal(text, DecimalForm::kDigitsOnly, DecimalOverflow::kSaturate);
  return r.Valid ? r.Value : -1;
}

// Copies `text` into a fixed field of `size` bytes: at most `size - 1` bytes, the rest zero.
void StoreText(char* field, size_t size, const std::string& text, size_t max_chars) {
  std::memset(field, 0, size);
  const size_t n = text.size() < max_chars ? text.size() : max_chars;
  std::memcpy(field, text.data(), n);
}

void ParseShowWindows(const std::string& value, uint8_t (&entries)[kShowWindowsEntries]) {
  std::memset(entries, 0, sizeof entries);
  if (value.empty()) {
    for (int i = 0; i < kShowWindowsEntries; ++i) entries[i] = static_cast<uint8_t>(i + 1);
    return;
  }
  size_t start = 0;
  for (int i = 0; i < kShowWindowsEntries; ++i) {
    const size_t comma = value.find(',', start);
    const size_t end = comma == std::string::npos ? value.size() : comma;
    std::string piece = value.substr(start, end - start);
    if (piece.size() > kShowWindowsPieceChars) piece.resize(kShowWindowsPieceChars);
    // atoi rules on the piece; a piece keeps at most 3 characters, so it cannot overflow.
    entries[i] = static_cast<uint8_t>(
        ParseDecimal(piece, DecimalForm::kLeadingNumber, DecimalOverflow::kWrap).Value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// A template is valid when it holds a '*' (the ticket's place); one leading '@' is dropped.
// An invalid one is reported with `message` and replaced by `replacement`.
void ReadTemplate(const Reader& reader, const char* section, const char* key, const char* fallback,
                  const char* message, int index, const char* replacement,
                  char (&field)[kTemplateBytes]) {
  std::string value = reader.Text(section, key, fallback);
  if (value.find('*') != std::string::npos) {
    if (!value.empty() && value[0] == '@') value.erase(0, 1);
  } else {
    LogF(kLogPdj, message, index, value.c_str());
    value = replacement;
  }
  StoreText(field, sizeof field, value, kTemplateChars);
}

void ReadLogSettings(const Reader& reader) {
  const std::string level_text = reader.Text("Log", "LogLevel", "");
  const int level = DigitsValue(level_text);
  if (level >= 0 && level <= kMaxLogLevel) {
    DeviceTables.LogLevel = static_cast<uint16_t>(level);
  } else {
    LogF(kLogPdj, "[InitializeData]日志级别读取错误:[%s]", level_text.c_str());
    LogF(kLogPdj, "[InitializeData]日志级别使用默认设置:[%d]", kDefaultLogLevel);
    DeviceTables.LogLevel = kDefaultLogLevel;
  }

  // The number of days is reported, and used only when old log files are to be deleted.
  const std::string days_text = reader.Text("Log", "LogSavedDays", "");
  int days = DigitsValue(days_text);
  if (days < kMinLogSavedDays || days > kMaxLogSavedDays) {
    LogF(kLogPdj, "[InitializeData]日志_删除设置错误:[%s]", days_text.c_str());
    LogF(kLogPdj, "[InitializeData]日志_删除设置使用默认天数:[%d]", kDefaultLogSavedDays);
    days = kDefaultLogSavedDays;
  }
  LogF(kLogPdj, "[InitializeData]日志级别:[%d],日志保留天数:[%d]",
       static_cast<int>(DeviceTables.LogLevel), days);

  // Deleting old log files is asked for explicitly: a missing key keeps every file, silently.
  const std::string delete_text = reader.Text("Log", "DeleteOldLogs", "0");
  int delete_old = DigitsValue(delete_text);
  if (delete_old != 0 && delete_old != 1) {
    LogF(kLogPdj, "[InitializeData]删除过期日志设置错误:[%s]", delete_text.c_str());
    LogF(kLogPdj, "[InitializeData]删除过期日志使用默认设置:[%d]", kDefaultDeleteOldLogs);
    delete_old = kDefaultDeleteOldLogs;
  }
  DeviceTables.DeleteOldLogs = static_cast<uint16_t>(delete_old != 0 ? days : 0);
  DeleteExpiredLogs();
}

void ReadWireless(const Reader& reader, int number, WirelessConfig& w) {
  char section[32];
  std::snprintf(section, sizeof section, "Wireless%d", number);
  std::memset(&w, 0, sizeof w);
  w.Enabled = static_cast<uint8_t>(reader.Int(section, "Enabled", 0));
  w.ConnectType = static_cast<uint8_t>(reader.Int(section, "ConnectType", 1));
  w.ComPort = static_cast<uint8_t>(reader.Int(section, "ComPort", number - 1));
  // A missing key takes the default; a key present but empty stays empty.
  StoreText(w.IP, sizeof w.IP, reader.Text(section, "IP", kDefaultIp), kIpChars);
  w.HasWirelessACK = static_cast<uint8_t>(reader.Int(section, "HasWirelessACK", 0));
  // A negative pause makes no sense: the default. A very long one is cut to an hour.
  int32_t reconnect =
      static_cast<int32_t>(reader.Int(section, "ReconnectSeconds", kDefaultReconnectSeconds));
  if (reconnect < 0) reconnect = kDefaultReconnectSeconds;
  if (reconnect > kMaxReconnectSeconds) reconnect = kMaxReconnectSeconds;
  w.ReconnectSeconds = static_cast<uint16_t>(reconnect);
}

void ReadTwp(const Reader& reader, int number, TwpConfig& t) {
  char section[32];
  std::snprintf(section, sizeof section, "Twp%d", number);
  std::memset(&t, 0, sizeof t);
  t.Enabled = static_cast<uint8_t>(reader.Int(section, "Enabled", 0));
  t.GroupNo = static_cast<uint8_t>(reader.Int(section, "GroupNo", 1));
  t.NoInGroup = static_cast<uint8_t>(reader.Int(section, "NoInGroup", 1));
  t.Width = static_cast<uint8_t>(reader.Int(section, "Width", 8));
  t.Height = static_cast<uint8_t>(reader.Int(section, "Height", 4));
  t.ShowTicketStyle = static_cast<uint8_t>(reader.Int(section, "ShowTicketStyle", 1));
  t.Language = static_cast<uint8_t>(reader.Int(section, "Language", 1));
  ReadTemplate(reader, section, "ShowStyleCN", kTwpDefaultCN,
               "[InitializeData]图文屏[%d]中文显示模板格式错误:[%s]", number - 1, kTwpDefaultCN,
               t.ShowStyleCN);
  ReadTemplate(reader, section, "ShowStyleEN", kTwpDefaultEN,
               "[InitializeData]图文屏[%d]英文显示模板格式:[%s]", number - 1, kTwpDefaultEN,
               t.ShowStyleEN);
  t.ShowTime = static_cast<int32_t>(reader.Int(section, "ShowTime", 65535));
  ParseShowWindows(reader.Text(section, "ShowWindows", kDefaultShowWindows), t.ShowWindows);
}

void ReadLine(const Reader& reader, int number, LineScreenConfig& l) {
  char section[32];
  std::snprintf(section, sizeof section, "Window%d", number);
  std::memset(&l, 0, sizeof l);
  l.Enabled = static_cast<uint8_t>(reader.Int(section, "Enabled", 0));
  l.GroupNo = static_cast<uint8_t>(reader.Int(section, "GroupNo", 1));
  l.NoInGroup = static_cast<uint8_t>(reader.Int(section, "NoInGroup", 1));
  l.Width = static_cast<uint8_t>(reader.Int(section, "Width", 8));
  l.Height = static_cast<uint8_t>(reader.Int(section, "Height", 4));
  l.ShowTicketStyle = static_cast<uint8_t>(reader.Int(section, "ShowTicketStyle", 1));
  l.Alignment = static_cast<uint8_t>(reader.Int(section, "Alignment", 1));
  l.Language = static_cast<uint8_t>(reader.Int(section, "Language", 1));
  // An invalid Chinese template of a line screen takes the TWP default, not its own "@*".
  ReadTemplate(reader, section, "ShowStyleCN", kLineDefaultTemplate,
               "[InitializeData]条屏[%d]中文显示模板格式错误:[%s]", number - 1, kTwpDefaultCN,
               l.ShowStyleCN);
  ReadTemplate(reader, section, "ShowStyleEN", kLineDefaultTemplate,
               "[InitializeData]条屏[%d]英文显示模板格式:[%s]", number - 1, kTwpDefaultEN,
               l.ShowStyleEN);
  l.ShowTime = static_cast<int32_t>(reader.Int(section, "ShowTime", 65535));
  l.IsVoiceAlone = static_cast<uint8_t>(reader.Int(section, "IsVoiceAlone", 0));
}

}  // namespace

void InitializeData() {
  Reader reader;
  reader.File = std::string(LibraryFolder()) + kConfigFileName;
  const std::string log_folder = LogFolder();
  if (!plat::FolderExists(log_folder.c_str())) plat::CreateFolder(log_folder.c_str());

  // A library loaded from an unexpected copy (a temporary folder, say) finds no configuration:
  // the folder it looked in is the first thing to know.
  if (!plat::FileExists(reader.File.c_str())) {
    LogF(kLogPdj, "%s", kCauseNoConfiguration.Format);
    LogF(kLogPdj, kConfigurationFolder.Format, LibraryFolder());
  }

  ReadLogSettings(reader);

  std::memset(static_cast<void*>(DeviceTables.Wireless), 0, sizeof DeviceTables.Wireless);
  std::memset(static_cast<void*>(DeviceTables.Twp), 0, sizeof DeviceTables.Twp);
  std::memset(static_cast<void*>(DeviceTables.Line), 0, sizeof DeviceTables.Line);
  for (int g = 1; g <= kGroupCount; ++g) ReadWireless(reader, g, DeviceTables.Wireless[g - 1]);
  for (int s = 1; s <= kTwpCount; ++s) ReadTwp(reader, s, DeviceTables.Twp[s - 1]);
  for (int s = 1; s <= kLineScreenCount; ++s) ReadLine(reader, s, DeviceTables.Line[s - 1]);
}

}  // namespace dd
