#include "wireless/matching.h"


#include "core/device_tables.h"
#include "core/log.h"
#include "wireless/answers.h"
#include "wireless/frame.h"
#include "wireless/oper_queue.h"

namespace dd {

namespace {

// Bus address ranges of the answering device (byte 1 of the reply).
constexpr uint8_t kAltLineFirst = 0x60;
constexpr uint8_t kAltLineLast = 0x7E;
constexpr uint8_t kLineFirst = kLineBusBase;
constexpr uint8_t kLineLast = 0xDF;
constexpr uint8_t kTwpFirst = kTwpBusBase;
constexpr uint8_t kTwpLast = 0xEF;

constexpr uint8_t kTypeLine = kDeviceTypeLine;
constexpr uint8_t kTypeTwp = kDeviceTypeTwp;
// Device types a status reply from 0x60-0x7E would claim; no queued entry ever bears them.
constexpr uint8_t kTypeAltZero = 1;
constexpr uint8_t kTypeAltOther = 4;

constexpr int kStatusMinDataLength = 8;  // a shorter status reply carries no status
constexpr size_t kStatusFlagByte = 12;   // sixth data byte, read for 0x60-0x7E replies

struct Target {
  bool Searched;  // false: the address names no screen, look for no entry
  uint8_t Index;  // 1-based table index of the screen
  uint8_t Type;   // expected DeviceType (status replies)
};

// Decodes the sender's address. `who` is the bracketed name that starts the unknown-TWP line.
Target Decode(const uint8_t* frame, uint16_t length, uint8_t group, const char* who) {
  const uint8_t address = frame[1];
  // A line screen that the group lacks gives index 0, which no entry bears: nothing to search.
  if (address >= kAltLineFirst && address <= kAltLineLast) {
    const uint8_t flag = length > kStatusFlagByte ? frame[kStatusFlagByte] : 0;
    const uint8_t index = FindLineScreen(static_cast<uint8_t>(address - kAltLineFirst), group);
    return {index != 0, index, flag == 0 ? kTypeAltZero : kTypeAltOther};
  }
  if (address >= kLineFirst && address <= kLineLast) {
    const uint8_t index = FindLineScreen(static_cast<uint8_t>(address - kLineFirst), group);
    return {index != 0, index, kTypeLine};
  }
  if (address >= kTwpFirst && address <= kTwpLast) {
    const uint8_t index = FindTwpScreen(static_cast<uint8_t>(address - kTwpFirst), group);
    if (index == 0) {
      LogF(kLogPdj, "%s图文屏地址[0x%02X]在第[%d]组中没有设置", who, address, group);
      return {false, 0, 0};
    }
    return {true, index, kTypeTwp};
  }
  return {false, 0, 0};
}

// Settles the first sent entry that waits for this answer (the log line is written after the
// queue's lock).
AnswerSettled SettleFirstSent(uint8_t group, const uint8_t* frame, uint16_t length,
                              const Target& target, bool status) {
  return SettleAnswer(group, AnswerKey{frame[1], target.Index, status, target.Type}, frame, length);
}

}  // namespace

uint8_t FindLineScreen(uint8_t number, uint8_t group) {
  for (int i = 1; i <= kLineScreenCount; ++i) {
    const LineScreenConfig* l = LineOf(i);
    if (l->GroupNo == group && l->NoInGroup == number) return static_cast<uint8_t>(i);
  }
  return 0;
}

uint8_t FindTwpScreen(uint8_t number, uint8_t group) {
  for (int i = 1; i <= kTwpCount; ++i) {
    const TwpConfig* t = TwpOf(i);
    if (t->GroupNo == group && t->NoInGroup == number) return static_cast<uint8_t>(i);
  }
  return 0;
}

void MatchAcknowledgement(const uint8_t* frame, uint16_t length, uint8_t group) {
  // Frames too short to name a sender settle nothing.
  const bool wired =
      frame == nullptr || length < 2 || (frame[0] == kDriverAddress && frame[1] == kDriverAddress);
  if (!wired && QueueOf(group) != nullptr) {
    const Target target = Decode(frame, length, group, "[ProcWirelessACK]");
    const AnswerSettled settled =
        target.Searched ? SettleFirstSent(group, frame, length, target, false) : AnswerSettled{};
    if (settled.Position >= 0 && LogAt(1)) {
      LogF(kLogPdj, "[ProcWirelessACK]第[%d]组返回无线ACK，队列位置[%d]，队列流水号[%d]", group,
           settled.Position, static_cast<int>(settled.SerialNo));
    }
  }
}

void MatchStatusReply(const uint8_t* frame, uint16_t length, uint8_t group) {
  constexpr uint16_t kLengthFieldEnd = 7;  // bytes 5 and 6 must be there
  const bool usable = frame != nullptr && length >= kLengthFieldEnd &&
                      ((frame[5] << 8) | frame[6]) >= kStatusMinDataLength;
  if (usable && QueueOf(group) != nullptr) {
    const Target target = Decode(frame, length, group, "[DeviceStatusVersion]");
    const AnswerSettled settled =
        target.Searched ? SettleFirstSent(group, frame, length, target, true) : AnswerSettled{};
    if (settled.Position >= 0 && LogAt(1)) {
      LogF(kLogPdj,
           "[DeviceStatusVersion]第[%d]组返回设备状态版本信息，队列位置[%d]，队列流水号[%d]",
           group, settled.Position, static_cast<int>(settled.SerialNo));
    }
  }
}

}  // namespace dd
