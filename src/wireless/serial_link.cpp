#include "wireless/serial_link.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "core/device_tables.h"
#include "core/log.h"
#include "core/os_reason.h"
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

namespace {

constexpr const char* kWorkerFailure = "[ServiceWirelessCom]无线数据包处理线程异常结束，数据包丢弃";

// A frame worker started before its frame comes: the reading thread hands it the next frame and
// then starts the one after, so that no thread start lies between a frame and its answer. Each
// frame still gets a worker thread of its own. Shared by the worker and the reading thread, so
// that the worker is woken after the lock is released and does not wake only to wait for it.
struct SpareWorker {
  std::mutex lock;
  std::condition_variable told;
  bool handed = false;
  ReceivedFrame* frame = nullptr;  // nullptr: no frame came, the worker just ends
};
using SharedSpare = std::shared_ptr<SpareWorker>;

int RunSpareWorker(void* argument) {
  ReceivedFrame* frame = nullptr;
  {
    const std::unique_ptr<SharedSpare> spare(static_cast<SharedSpare*>(argument));
    std::unique_lock<std::mutex> guard((*spare)->lock);
    (*spare)->told.wait(guard, [&] { return (*spare)->handed; });
    frame = (*spare)->frame;
  }
  if (frame != nullptr) RunFrameWorker(frame);
  return 0;
}

// Gives `spare` its frame (or nullptr, to end it).
void Hand(const SharedSpare& spare, ReceivedFrame* frame) {
  {
    std::lock_guard<std::mutex> guard(spare->lock);
    spare->frame = frame;
    spare->handed = true;
  }
  spare->told.notify_one();
}

SharedSpare StartSpare() {
  SharedSpare spare;
  SharedSpare* argument = nullptr;
  try {
    spare = std::make_shared<SpareWorker>();
    argument = new SharedSpare(spare);
  } catch (...) {
    return nullptr;  // out of memory: frames get threads started for them
  }
  if (!plat::StartThread(RunSpareWorker, argument, plat::kSmallStack, kWorkerFailure)) {
    delete argument;
    return nullptr;
  }
  return spare;
}

// The reading thread's spare; ended with the reading.
class Spare {
 public:
  Spare() : spare_(StartSpare()) {}
  Spare(const Spare&) = delete;
  Spare& operator=(const Spare&) = delete;
  ~Spare() {
    if (spare_) Hand(spare_, nullptr);
  }
  // Hands `frame` to a thread of its own: the spare (and starts the next one), or a new thread
  // when there is none. False when no thread could take it; the frame is then still the
  // caller's.
  bool Take(ReceivedFrame* frame) {
    if (spare_) {
      Hand(spare_, frame);
      spare_ = StartSpare();
      return true;
    }
    const bool started =
        plat::StartThread(RunFrameWorker, frame, plat::kSmallStack, kWorkerFailure);
    spare_ = StartSpare();
    return started;
  }

 private:
  SharedSpare spare_;
};

// One try at opening and configuring the line. 0, or how the link would end
// (kSerialLinkOpenFailed, kSerialLinkConfigureFailed) with the serial layer's code in `code`.
int OpenLine(uint8_t port, int* code, int* os_error) {
  *code = plat::SerialOpen(port);
  *os_error = plat::LastOsError();
  if (*code != 0) return kSerialLinkOpenFailed;
  *code = plat::SerialConfigure(port, plat::kSerialBaud38400, plat::kSerialMode8N1);
  *os_error = plat::LastOsError();
  if (*code != 0) {
    plat::SerialClose(port);
    return kSerialLinkConfigureFailed;
  }
  return 0;
}

unsigned ReconnectSecondsOf(uint8_t group) {
  // Read again at every outage; atomically, so that a changed value is seen without a race.
  WirelessConfig* w = WirelessOf(group);
  if (w == nullptr) return 0;
  return std::atomic_ref<uint16_t>(w->ReconnectSeconds).load(std::memory_order_relaxed);
}

// Reads and hands on frames until the line fails or `term` ends. The failed read's or wait's
// system reason (plat::LastOsError), 0 when the term ended.
int ReceiveFrames(uint8_t group, uint8_t port, ServingTerm term) {
  SerialReceiver receiver;
  receiver.Group = group;
  receiver.Port = port;
  receiver.Reset();
  std::unique_ptr<ReceivedFrame> frame;
  Spare spare;
  bool failing = false;  // a frame's handling failed and nothing has gone right since
  while (StillServing(term)) {
    const int byte = plat::SerialReadByte(port);
    if (byte == plat::kSerialNoByte) {
      // Sleep until the next byte (or a hang-up) rather than for a fixed time.
      const int waited = plat::SerialWaitByte(port, kSerialWaitMs);
      if (waited == 0 || waited == plat::kSerialNoByte) continue;
      return plat::LastOsError();
    }
    // A hung-up or failed line ends this line only; the other groups keep their own.
    if (byte < 0) return plat::LastOsError();
    try {
      if (!frame) frame = std::make_unique<ReceivedFrame>();
      const int fed = receiver.Feed(static_cast<uint8_t>(byte), frame.get());
      if (fed == kFeedDropped) {
        plat::SleepMs(kSerialDropPauseMs);
      } else if (fed == kFeedFrame) {
        workers_running.fetch_add(1);
        ReceivedFrame* handed = frame.release();
        if (!spare.Take(handed)) {
          workers_running.fetch_sub(1);
          delete handed;  // the frame is lost
        }
        failing = false;
        frame = std::make_unique<ReceivedFrame>();
      }
    } catch (...) {
      // Out of memory, most likely: this frame is lost, reading goes on. One line for a run
      // of failures, not one per byte.
      receiver.Reset();
      if (!failing) {
        LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组无线数据包处理失败，该数据包丢弃", group);
      }
      failing = true;
    }
  }
  return 0;
}

}  // namespace

namespace {

int RunSerialLinkOf(uint8_t group, uint8_t port, ServingTerm term) {
  bool had_outage = false;
  // What the current outage has logged, so that every try does not repeat it.
  int logged_result = 0;
  int logged_code = 0;
  bool retry_logged = false;
  while (StillServing(term)) {
    int code = 0;
    int os_error = 0;
    int result = OpenLine(port, &code, &os_error);
    if (result == 0) {
      logged_result = logged_code = 0;
      retry_logged = false;
      // The controller behind a line that comes back is opened anew by its first poll.
      WirelessConfig* w = WirelessOf(group);
      if (had_outage && w != nullptr) std::atomic_ref<uint8_t>(w->Opened).store(0);
      LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组无线服务启动，串口[%d]", group, port);
      os_error = ReceiveFrames(group, port, term);
      plat::SerialClose(port);
      if (!StillServing(term)) break;
      result = kSerialLinkLineFailed;
    } else if (result != logged_result || code != logged_code) {
      if (result == kSerialLinkOpenFailed) {
        LogF(kLogPdj, "[ServiceWirelessCom]打开串口[%d]失败：%d%s", port, code,
             OsReason(os_error).c_str());
      } else {
        LogF(kLogPdj, "[ServiceWirelessCom]设置串口[%d]波特率失败：%d%s", port, code,
             OsReason(os_error).c_str());
      }
      logged_result = result;
      logged_code = code;
    }
    had_outage = true;
    // A port that another holder has is claimed as the request port is, until this link holds
    // it: its holder lets it go when it ends or loses port 2011.
    if (result == kSerialLinkOpenFailed && code == plat::kSerialPortInUse) {
      if (!PauseWhileServing(term, kClaimRetryMs)) break;
      continue;
    }
    const unsigned pause = ReconnectSecondsOf(group);
    if (pause == 0) return result;
    if (!retry_logged) {
      LogF(kLogPdj, "[ServiceWirelessCom]第[%d]组串口[%d]连接中断，%d秒后重试%s", group, port,
           static_cast<int>(pause), OsReason(os_error).c_str());
      retry_logged = true;
    }
    if (!PauseWhileServing(term, pause * 1000)) break;
  }
  return kSerialLinkStopped;
}

}  // namespace

int RunSerialLink(void* start) {
  uint8_t group = 0;
  uint8_t port = 0;
  ServingTerm term = kNoTerm;
  {
    std::unique_ptr<SerialStart> record(static_cast<SerialStart*>(start));
    if (!record) return kSerialLinkOpenFailed;
    group = record->Group;
    port = record->Port;
    term = record->Term;
  }
  const int end = RunSerialLinkOf(group, port, term);
  if (term != kNoTerm) LinkThreadEnded();
  return end;
}

}  // namespace dd
