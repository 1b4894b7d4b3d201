#include "wireless/link.h"

#include "platform/serial.h"

namespace dd {

int LinkWrite(Link& link, const uint8_t* data, int count) {
  if (data == nullptr || count < 0) return -1;
  if (link.Type == kLinkSerial)
    return plat::SerialWrite(static_cast<int>(link.Handle), data, count);

  // A socket closed by an earlier failed send must not be used again: its number may already
  // belong to another connection.
  if (link.Closed) return -1;
  if (plat::SendAll(link.Handle, data, static_cast<size_t>(count)) == 0) return count;
  plat::CloseSocket(link.Handle);
  link.Closed = true;
  return -1;
}

}  // namespace dd
