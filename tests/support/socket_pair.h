// A connected loopback pair for tests of code that reads or writes one socket: the test plays
// the peer on one end and hands the other to the code under test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_request_server.h"
#include "platform/platform.h"

namespace testing_support {

// [0] plays the peer, [1] the side under test. Both ends are closed with the pair.
class Pair {
 public:
  Pair() {
    KeepSocketsStarted();
    ok_ = plat::TcpPair(s_) == 0;
  }
  ~Pair() {
    for (plat::Socket s : s_) {
      if (s != plat::kInvalidSocket) plat::CloseSocket(s);
    }
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  bool ok() const { return ok_; }
  plat::Socket peer() const { return s_[0]; }
  plat::Socket mine() const { return s_[1]; }
  // Sends from the peer's end, all of it or a test failure.
  void Send(const std::string& bytes) const {
    ASSERT_EQ(plat::SendAll(s_[0], bytes.data(), bytes.size()), 0);
  }
  // The peer stops sending: the side under test reads the end of the stream.
  void EndPeer() const { plat::ShutdownSend(s_[0]); }

 private:
  plat::Socket s_[2] = {plat::kInvalidSocket, plat::kInvalidSocket};
  bool ok_ = false;
};

}  // namespace testing_support
