// The process-wide device tables: controllers, screens, the four operation queues and the log
// level. Filled once by InitializeData at library load and read in place by every module.
// Plain, trivially constructible records so that the tables need no constructor to run before
// the library entry does.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int kGroupCount = 4;        // sections Wireless1..Wireless4
constexpr int kTwpCount = 12;         // sections Twp1..Twp12
constexpr int kLineScreenCount = 31;  // sections Window1..Window31
constexpr int kTwpRows = 24;          // twelve calls of history, a Chinese and an English row each
constexpr int kRowBytes = 64;         // a row holds at most 63 text bytes and its zero
constexpr int kShowWindowsEntries = 31;
constexpr int kTemplateBytes = 64;
constexpr int kIpBytes = 16;
constexpr int kQueueSlots = 200;      // entries one group's queue holds
constexpr int kOperDataBytes = 2048;  // a queued packet or a stored answer

struct WirelessConfig {
  uint8_t Enabled;
  uint8_t ConnectType;  // 1 serial, anything else network
  uint8_t ComPort;
  char IP[kIpBytes];
  uint8_t HasWirelessACK;
  uint8_t Opened;  // set once the open reply went out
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
  char Rows[kTwpRows][kRowBytes];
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

// Entry states.
constexpr uint8_t kStateAnswered = 0;
constexpr uint8_t kStateQueued = 1;
constexpr uint8_t kStateSent = 2;
constexpr uint8_t kStateSendFailed = 0xFA;

struct OperCommand {
  uint32_t SerialNo;
  uint8_t Command;
  uint8_t SubCommand;
  uint8_t DeviceType;  // 2 line screen, 3 TWP screen
  uint8_t DeviceIndex;
  uint8_t BusAddress;
  int32_t WaitAck;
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

struct DeviceTablesT {
  WirelessConfig Wireless[kGroupCount];     // index group - 1
  TwpConfig Twp[kTwpCount];                 // index screen - 1
  LineScreenConfig Line[kLineScreenCount];  // index screen - 1
  OperQueue Queues[kGroupCount];            // index group - 1
  uint16_t LogLevel;
  const void* ModuleHandle;  // an address inside the library, to find its folder
  uint8_t NetworkListenerStarted;
  int WirelessCount;  // records loaded: always kGroupCount
  // The library's folder with its trailing separator, found once at load. Tests point it at a
  // temporary folder.
  char Folder[1024];
};

extern DeviceTablesT DeviceTables;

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
