// The socket functions that are made from the others alike on both systems: the peer's
// address as text, the bounded loopback connect, and a connected pair of TCP sockets over loopback (Windows has no
// socketpair).
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace plat {

bool RemoteAddress(Socket s, char out[16]) {
  out[0] = '\0';
  uint32_t address = 0;
  uint16_t port = 0;
  if (!PeerEndpoint(s, &address, &port)) return false;
  // The address is in network order: its first byte in memory is the first number.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return true;
}

Socket ConnectLoopback(uint16_t port, int timeout_ms) {
  Socket s = BoundTcpSocket(0);
  if (s == kInvalidSocket) return kInvalidSocket;
  const unsigned char loopback[4] = {127, 0, 0, 1};
  uint32_t address = 0;
  std::memcpy(&address, loopback, sizeof address);
  if (ConnectWithin(s, address, port, timeout_ms) != 0) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  return s;
}

int TcpPair(Socket out[2]) {
  out[0] = out[1] = kInvalidSocket;
  Socket listener = TcpListen("127.0.0.1", 0, 1);
  if (listener == kInvalidSocket) return -1;
  uint32_t address = 0;
  uint16_t port = 0;
  Socket client = kInvalidSocket;
  if (LocalEndpoint(listener, &address, &port)) client = TcpConnect("127.0.0.1", port);
  uint32_t mine_address = 0;
  uint16_t mine_port = 0;
  if (client == kInvalidSocket || !LocalEndpoint(client, &mine_address, &mine_port)) {
    if (client != kInvalidSocket) CloseSocket(client);
    CloseSocket(listener);
    return -1;
  }
  // Anybody on the machine may connect to the ephemeral port first: take only our own
  // connection (it is already queued, so accept does not block).
  for (int attempt = 0; attempt < 8; ++attempt) {
    AcceptError error;
    Socket server = TcpAccept(listener, &error);
    if (server == kInvalidSocket) {
      if (error == AcceptError::kTransient) continue;
      break;
    }
    uint32_t peer_address = 0;
    uint16_t peer_port = 0;
    if (PeerEndpoint(server, &peer_address, &peer_port) && peer_port == mine_port &&
        peer_address == mine_address) {
      CloseSocket(listener);
      out[0] = client;
      out[1] = server;
      return 0;
    }
    CloseSocket(server);
  }
  CloseSocket(listener);
  CloseSocket(client);
  return -1;
}

}  // namespace plat
