// Fuzz target: the serial link's receive loop, fed the input one byte at a time as the port
// hands bytes out. Every frame it passes on must be whole and checked; afterwards a frame
// built from the input and stuffed for the wire must come out exactly as it was built.
#include <cstring>
#include <memory>
#include <vector>

#include "core/device_tables.h"
#include "fuzz_support.h"
#include "wireless/frame.h"
#include "wireless/serial_link.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr size_t kChecksumFromEnd = 3;
constexpr size_t kMaxBuiltBody = 2000;  // stuffed, it stays well inside the receive buffer

void CheckFrame(const ReceivedFrame& f) {
  FUZZ_CHECK(f.Length >= kFrameOverhead && f.Length <= kSerialFrameBytes);
  FUZZ_CHECK(f.Bytes[f.Length - 1] == 0xFF && f.Bytes[f.Length - 2] == 0xFF);
  FUZZ_CHECK(FrameChecksum(f.Bytes, f.Length - kChecksumFromEnd) ==
             f.Bytes[f.Length - kChecksumFromEnd]);
  FUZZ_CHECK(f.Group == 2 && f.Port == 7);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::ResetTablesForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return -1;
  // The frame dump line (level 2) for a quarter of the inputs: it costs a file write a frame.
  DeviceTables.LogLevel = size % 4 == 0 ? 2 : 0;
  auto bytes = fuzz_support::ExactCopy(data, size);
  auto receiver = std::make_unique<SerialReceiver>();  // zeroed
  receiver->Group = 2;
  receiver->Port = 7;
  auto frame = std::make_unique<ReceivedFrame>();

  size_t since_start = 0;  // bytes fed since reception last started over
  for (size_t i = 0; i < size; ++i) {
    const int fed = receiver->Feed(bytes[i], frame.get());
    ++since_start;
    FUZZ_CHECK(fed == kFeedNeedMore || fed == kFeedFrame || fed == kFeedDropped);
    FUZZ_CHECK(receiver->Count < kSerialFrameBytes);
    if (fed == kFeedFrame) {
      CheckFrame(*frame);
      // The frame is never longer than the bytes it came from.
      FUZZ_CHECK(frame->Length <= since_start);
    }
    if (fed != kFeedNeedMore) {
      FUZZ_CHECK(receiver->Count == 0);
      since_start = 0;
    }
  }

  // A well-formed frame after a reset: the input's first bytes as header and payload.
  if (size >= 7) {
    const size_t body = size < kMaxBuiltBody ? size : kMaxBuiltBody;
    std::vector<uint8_t> built(bytes.get(), bytes.get() + body);
    built.push_back(FrameChecksum(built.data(), built.size()));
    std::vector<uint8_t> wire(2 * built.size() + 2);
    const uint32_t n = EscapeFrame(static_cast<uint32_t>(built.size()), built.data(), wire.data());
    wire[n] = 0xFF;
    wire[n + 1] = 0xFF;
    wire.resize(n + 2);
    built.push_back(0xFF);
    built.push_back(0xFF);

    receiver->Reset();
    int last = kFeedNeedMore;
    for (size_t i = 0; i < wire.size(); ++i) {
      last = receiver->Feed(wire[i], frame.get());
      if (i + 1 < wire.size()) FUZZ_CHECK(last == kFeedNeedMore);
    }
    FUZZ_CHECK(last == kFeedFrame);
    CheckFrame(*frame);
    FUZZ_CHECK(frame->Length == built.size());
    FUZZ_CHECK(std::memcmp(frame->Bytes, built.data(), built.size()) == 0);
  }
  fuzz_support::TrimLogs(1024);
  return 0;
}
