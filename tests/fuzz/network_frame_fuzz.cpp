// Fuzz target: a message of the network controller link (4 prefix characters, then a stuffed
// frame) through unstuffing and CheckNetworkMessage. Beside "no crash, no over-read" it checks
// what the link relies on: an accepted message really is a whole frame whose length field
// fits, and a frame stuffed by EscapeFrame comes back unchanged and is accepted.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "wireless/frame.h"
#include "wireless/network_link.h"

using namespace dd;  // the driver's own names, as its code uses them

namespace {

constexpr int kPrefix = 4;
constexpr int kMinMessage = kPrefix + static_cast<int>(kFrameOverhead);
constexpr size_t kHeaderBytes = 7;
constexpr size_t kMaxRoundTripBody = 2040;  // header, payload and checksum of the round trip

void CheckReceived(const uint8_t* data, size_t size) {
  auto message = fuzz_support::ExactCopy(data, size);
  int m = -12345;
  const int check = CheckNetworkMessage(message.get(), static_cast<int>(size), &m);
  FUZZ_CHECK(check == kNetworkOk || check == kNack1 || check == kNack2 || check == kNack3);
  FUZZ_CHECK(m >= 0 && m <= static_cast<int>(size));
  // Unstuffing never touches the prefix.
  FUZZ_CHECK(std::memcmp(message.get(), data, size < kPrefix ? size : kPrefix) == 0);
  if (check == kNetworkOk) {
    FUZZ_CHECK(m >= kMinMessage);
    FUZZ_CHECK(message[m - 1] == 0xFF && message[m - 2] == 0xFF);
    const int field = (message[kPrefix + 5] << 8) | message[kPrefix + 6];
    FUZZ_CHECK(field == m - kMinMessage);
  }
}

// The input as the header, payload and checksum of a frame (at least 8 bytes), with its length
// field set, stuffed and sent behind a prefix: it must be accepted and unstuffed exactly.
void CheckRoundTrip(const uint8_t* data, size_t size) {
  if (size < kHeaderBytes + 1) return;
  const size_t body = size < kMaxRoundTripBody ? size : kMaxRoundTripBody;
  std::vector<uint8_t> frame(data, data + body);
  const size_t payload = body - kHeaderBytes - 1;
  frame[5] = static_cast<uint8_t>(payload >> 8);
  frame[6] = static_cast<uint8_t>(payload & 0xFF);

  std::vector<uint8_t> wire(kPrefix + 2 * body + 2);
  std::memcpy(wire.data(), "0000", kPrefix);
  const uint32_t stuffed =
      EscapeFrame(static_cast<uint32_t>(body), frame.data(), wire.data() + kPrefix);
  FUZZ_CHECK(stuffed >= body && stuffed <= 2 * body);
  for (uint32_t i = 0; i < stuffed; ++i) FUZZ_CHECK(wire[kPrefix + i] != 0xFF);
  wire[kPrefix + stuffed] = 0xFF;
  wire[kPrefix + stuffed + 1] = 0xFF;
  const size_t length = kPrefix + stuffed + 2;

  auto message = fuzz_support::ExactCopy(wire.data(), length);
  int m = 0;
  FUZZ_CHECK(CheckNetworkMessage(message.get(), static_cast<int>(length), &m) == kNetworkOk);
  FUZZ_CHECK(m == static_cast<int>(kPrefix + body + 2));
  FUZZ_CHECK(std::memcmp(message.get() + kPrefix, frame.data(), body) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return -1;
  CheckReceived(data, size);
  CheckRoundTrip(data, size);
  // The bare unstuffing as the serial link uses it, from byte 0 and from the network offset.
  for (uint32_t first : {0u, 4u}) {
    auto bytes = fuzz_support::ExactCopy(data, size);
    const uint32_t n = UnescapeFrame(bytes.get(), first, static_cast<uint32_t>(size));
    FUZZ_CHECK(n <= size);
  }
  return 0;
}
