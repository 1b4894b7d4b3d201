/*
 * Reads the port back from the socket with getsockname, which reports the system's own pick after
 * a bind to port 0.
 */
#include "bound_port.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace testing_support {

uint16_t BoundPort(plat::Socket listener) {
  if (listener == plat::kInvalidSocket) return 0;
  sockaddr_in address{};
#ifdef _WIN32
  int size = sizeof address;
  if (getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
#else
  socklen_t size = sizeof address;
  if (getsockname(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 0;
#endif
  // The port is held in network byte order: bytes 07 DB become 2011.
  return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

}  // namespace testing_support
