#include "wireless/serial_link.h"

#include <cstring>
#include <memory>
#include <string>

#include "core/device_tables.h"
#include "core/log.h"
#include "platform/platform.h"
#include "platform/serial.h"
#include "wireless/dispatcher.h"
#include "wireless/frame.h"
#include "wireless/link.h"

namespace dd {

namespace {

std::atomic<int> workers_running{0};

}  // namespace

int SerialReceiver::Feed(uint8_t byte, ReceivedFrame* out) {
  if (Count >= kSerialFrameBytes) Count = 0;
  Buffer[Count++] = byte;
  const bool complete = EndsWithTerminator(Buffer, Count);
  if (!complete) {
    if (Count < kSerialFrameBytes) return kFeedNeedMore;
    // So many bytes without a terminator are no frame: start over with the next byte.
    Count = 0;
    return kFeedDropped;
  }

  const size_t received = Count;
  Count = 0;
  if (LogAt(2)) {
    std::string line =
        "[ServiceWirelessCom]来自第[" + std::to_string(Group) + "]组无线控制器数据包：";
    AppendHexDump(line, Buffer, received);
    LogF(kLogPdj, "%s", line.c_str());
  }
  if (received < kFrameOverhead || out == nullptr) return kFeedDropped;

  // The checksum covers the unstuffed bytes (that is how frames are built), so it is checked
  // on an unstuffed copy; a valid frame containing 0xFF or 0xFD would fail on the raw bytes.
  std::memcpy(out->Bytes, Buffer, received);
  const uint32_t n = UnescapeFrame(out->Bytes, 0, static_cast<uint32_t>(received));
  // Stuffed pairs can shrink a frame below the minimum, and an 0xFD before the terminator
  // swallows its first byte: neither is a frame.
  if (n < kFrameOverhead || !EndsWithTerminator(out->Bytes, n)) return kFeedDropped;
  if (FrameChecksum(out->Bytes, n - kChecksumFromEnd) != out->Bytes[n - kChecksumFromEnd])
    return kFeedDropped;
  out->Group = Group;
  out->Port = Port;
  out->Length = static_cast<uint16_t>(n);
  return kFeedFrame;
}

int RunFrameWorker(void* frame) {
  std::unique_ptr<ReceivedFrame> record(static_cast<ReceivedFrame*>(frame));
  {
    // The dispatcher works on a copy: the record is released before the answer goes out.
    auto copy = std::make_unique<uint8_t[]>(record->Length);
    std::memcpy(copy.get(), record->Bytes, record->Length);
    const uint8_t group = record->Group;
    const uint16_t length = record->Length;
    Link link{kLinkSerial, record->Port, false};
    record.reset();
    DispatchFrame(group, copy.get(), link, length);
  }
  workers_running.fetch_sub(1);
  return 0;
}

int SerialWorkersRunning() { return workers_running.load(); }

int RunSerialLink(void* start) {
  uint8_t group = 0;
  uint8_t port = 0;
  {
    std::unique_ptr<SerialStart> record(static_cast<SerialStart*>(start));
    if (!record) return -1;
    group = record->Group;
    port = record->Port;
  }

  const int opened = plat::SerialOpen(port);
  if (opened != 0) {
    LogF(kLogPdj, "[ServiceWirelessCom]打开串口[%d]失败：%d", port, opened);
    return -1;
  }
  const int configured = plat::SerialConfigure(port, plat::kSerialBaud38400, plat::kSerialMode8N1);
  if (configured != 0) {
    LogF(kLogPdj, "[ServiceWirelessCom]设置串口[%d]波特率失败：%d", port, configured);
    plat::SerialClose(port);
    return -2;
  }
  LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组无线服务启动，串口[%d]", group, port);

  auto receiver = std::make_unique<SerialReceiver>();
  receiver->Group = group;
  receiver->Port = port;
  receiver->Reset();
  auto frame = std::make_unique<ReceivedFrame>();
  for (;;) {
    const int byte = plat::SerialReadByte(port);
    if (byte == plat::kSerialNoByte) {
      plat::SleepMs(kSerialIdleMs);
      continue;
    }
    if (byte < 0) {
      // A hung-up or failed line ends this link only; the other groups keep their own.
      plat::SerialClose(port);
      return -3;
    }
    const int fed = receiver->Feed(static_cast<uint8_t>(byte), frame.get());
    if (fed == kFeedDropped) {
      plat::SleepMs(kSerialDropPauseMs);
    } else if (fed == kFeedFrame) {
      workers_running.fetch_add(1);
      ReceivedFrame* handed = frame.release();
      if (!plat::StartThread(RunFrameWorker, handed, plat::kSmallStack)) {
        workers_running.fetch_sub(1);
        delete handed;  // the frame is lost
      }
      frame = std::make_unique<ReceivedFrame>();
    }
  }
}

}  // namespace dd
