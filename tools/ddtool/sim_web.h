// `ddtool sim --web`: a small HTTP server on 127.0.0.1 that draws the simulated screens in a
// browser. It serves one page (built into the tool, no outside scripts, fonts or styles) and a
// JSON view of the screens that the page polls, so the picture follows the packets live.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace ddtool {

// One screen as the page draws it.
struct WebScreen {
  uint8_t address = 0;
  std::vector<std::string> rows;  // UTF-8, one per screen row (one for a line screen)
  std::string last;               // the decoding of the last packet sent to the screen
  long packets = 0;               // packets seen for the screen
};

// `text` with & < > " ' replaced by their entities.
std::string HtmlEscape(const std::string& text);

class SimWeb {
 public:
  SimWeb() = default;
  ~SimWeb();
  SimWeb(const SimWeb&) = delete;
  SimWeb& operator=(const SimWeb&) = delete;

  // Listens on 127.0.0.1:`port` (0: a port the system chooses) and serves from a thread of
  // its own. False (with `error`) when the port cannot be had.
  bool Start(uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }

  // The TWP screens' size (characters of 2 bytes per row, rows), 0 when not known.
  void SetTwpSize(unsigned width, unsigned height);
  void Update(const WebScreen& screen);

  // What the server answers: the page and the JSON view (also used by tests without sockets).
  std::string Page() const;
  std::string ScreensJson() const;

 private:
  void Serve();
  void Answer(plat::Socket s);

  mutable std::mutex mutex_;
  std::map<uint8_t, WebScreen> screens_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  long version_ = 0;

  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  bool sockets_started_ = false;
};

}  // namespace ddtool
