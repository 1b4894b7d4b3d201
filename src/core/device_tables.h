// The process-wide device tables: controllers, screens, the four operation queues and the log
// level. Filled once by InitializeData at library load and read in place by every module.
// Plain, trivially constructible records so that the tables need no constructor to run before
// the library entry does.
//
// Record members are named exactly as the configuration keys they are read from
// (`ShowTicketStyle`, `HasWirelessACK`), so every member of every record is in that mixed case.
//
// Error convention of the core layer: functions return int, 0 for success and a named negative
// value for each distinct failure (an enumeration in the module's header); functions that
// cannot fail return nothing. The public result codes are those of include/DeviceDriver.h.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace dd {

constexpr int kGroupCount = 4;        // sections Wireless1..Wireless4
constexpr int kTwpCount = 12;         // sections Twp1..Twp12
constexpr int kLineScreenCount = 31;  // sections Window1..Window31
// The TWP screens' row history (handling/row_history.h, run-time state outside these records):
constexpr int kTwpRows = 24;          // twelve calls of history, a Chinese and an English row each
constexpr int kRowBytes = 64;         // a row holds at most 63 text bytes and its zero
constexpr int kShowWindowsEntries = 31;
constexpr int kTemplateBytes = 64;
constexpr int kIpBytes = 16;
constexpr int kQueueSlots = 200;      // entries one group's queue holds
constexpr int kOperDataBytes = 2048;  // a queued packet or a stored answer

// Device types: the request's type digit ('2', '3') and OperCommand.DeviceType (2, 3).
constexpr uint8_t kDeviceTypeLine = 2;  // line screens, sections Window1..Window31
constexpr uint8_t kDeviceTypeTwp = 3;   // graphic-text screens, sections Twp1..Twp12
constexpr char DeviceTypeDigit(uint8_t type) { return static_cast<char>('0' + type); }

// A screen's address on its controller's bus: the base of its kind plus its NoInGroup.
constexpr uint8_t kLineBusBase = 0xC0;
constexpr uint8_t kTwpBusBase = 0xE0;

// WirelessConfig.ConnectType.
constexpr uint8_t kConnectSerial = 1;
constexpr uint8_t kConnectNetwork = 2;  // any value but 1 counts as network

// WirelessConfig.ReconnectSeconds: the default, and the longest pause taken.
constexpr int kDefaultReconnectSeconds = 5;
constexpr int kMaxReconnectSeconds = 3600;

struct WirelessConfig {
  uint8_t Enabled;
  uint8_t ConnectType;  // kConnectSerial, anything else network
  uint8_t ComPort;
  char IP[kIpBytes];
  uint8_t HasWirelessACK;
  uint8_t Opened;  // set once the open reply went out; cleared when a serial line comes back
  uint16_t ReconnectSeconds;  // serial: pause between tries after a lost line; 0: the link ends
};

struct TwpConfig {
  uint8_t Enabled;
  uint8_t GroupNo;
  uint8_t NoInGroup;
  uint8_t Width;
  uint8_t Height;
  uint8_t ShowTicketStyle;
  uint8_t Language;
  char ShowStyleCN[kTemplateBytes];
  char ShowStyleEN[kTemplateBytes];
  int32_t ShowTime;
  uint8_t ShowWindows[kShowWindowsEntries];
};

struct LineScreenConfig {
  uint8_t Enabled;
  uint8_t GroupNo;
  uint8_t NoInGroup;
  uint8_t Width;
  uint8_t Height;
  uint8_t ShowTicketStyle;
  uint8_t Alignment;
  uint8_t Language;
  char ShowStyleCN[kTemplateBytes];
  char ShowStyleEN[kTemplateBytes];
  int32_t ShowTime;
  uint8_t IsVoiceAlone;
};

// A queued device operation and a group's queue. Their states and every operation on them are
// the queue module's (wireless/oper_queue.h): only it touches the slots and the lock.
struct OperCommand {
  uint32_t SerialNo;
  uint8_t Command;
  uint8_t SubCommand;
  uint8_t DeviceType;  // kDeviceTypeLine or kDeviceTypeTwp
  uint8_t DeviceIndex;
  uint8_t BusAddress;
  int32_t WaitAck;  // kHandlerWaits, or anything else for nobody
  uint8_t State;
  plat::Event Event;
  uint16_t DataLen;
  uint8_t Data[kOperDataBytes];
};

struct OperQueue {
  plat::Lock Lock;
  uint16_t Length;
  OperCommand Slots[kQueueSlots];
  uint32_t SerialCounter;
};

struct DeviceTablesRecord {
  WirelessConfig Wireless[kGroupCount];     // index group - 1
  TwpConfig Twp[kTwpCount];                 // index screen - 1
  LineScreenConfig Line[kLineScreenCount];  // index screen - 1
  OperQueue Queues[kGroupCount];            // index group - 1
  uint16_t LogLevel;
  // [Log] DeleteOldLogs: 0 keeps every log file; otherwise the LogSavedDays value, the days
  // before today whose day files are kept (older ones are deleted).
  uint16_t DeleteOldLogs;
  uint8_t NetworkListenerStarted;
};

extern DeviceTablesRecord DeviceTables;

// The library's folder with its trailing separator, found once at load (tests point it at a
// temporary folder). Kept apart from the tables, whole whatever its length: a cut path would
// read another configuration and write the logs elsewhere. "" until it is set.
void SetLibraryFolder(const std::string& folder);
const char* LibraryFolder();

// Record accessors by 1-based number; nullptr outside the table.
inline WirelessConfig* WirelessOf(int group) {
  return group >= 1 && group <= kGroupCount ? &DeviceTables.Wireless[group - 1] : nullptr;
}
inline TwpConfig* TwpOf(int screen) {
  return screen >= 1 && screen <= kTwpCount ? &DeviceTables.Twp[screen - 1] : nullptr;
}
inline LineScreenConfig* LineOf(int screen) {
  return screen >= 1 && screen <= kLineScreenCount ? &DeviceTables.Line[screen - 1] : nullptr;
}
inline OperQueue* QueueOf(int group) {
  return group >= 1 && group <= kGroupCount ? &DeviceTables.Queues[group - 1] : nullptr;
}

}  // namespace dd
