// `ddtool sim --web`: a small HTTP server on 127.0.0.1 that draws the simulated screens in a
// browser. It serves one page (built into the tool, no outside scripts, fonts or styles) and a
// JSON view of the screens that the page polls, so the picture follows the packets live. Above
// the screens it says which controller the simulator plays, on which link, whether that link
// reaches a driver, and when the last packet came.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "web_server.h"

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

// The simulated controller and its link, as the page shows them.
struct WebLink {
  uint8_t controller = 0x80;
  std::string link;            // "tcp 127.0.0.1:9002", "serial COM3", "pty /dev/pts/4"
  bool reached = false;        // the link reaches a driver
  std::string state = "not connected yet";
  long packets = 0;            // packets received from the driver, to any address
  std::string last_time;       // local time of the last packet, empty before the first
  std::string last_packet;     // its decoding
};

class SimWeb {
 public:
  SimWeb() = default;
  ~SimWeb();
  SimWeb(const SimWeb&) = delete;
  SimWeb& operator=(const SimWeb&) = delete;

  // Listens on 127.0.0.1:`port` (0: a port the system chooses). False (with the system's
  // reason in `error`) when the port cannot be had.
  bool Start(uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return server_.port(); }

  void SetController(uint8_t address, const std::string& link);
  // Whether the link reaches a driver, and the words for it ("not connected: ...").
  void SetReached(bool reached, const std::string& state);
  // A packet came from the driver: counted, its time and decoding kept.
  void CountPacket(const std::string& description);

  // The TWP screens' size (characters of 2 bytes per row, rows), 0 when not known.
  void SetTwpSize(unsigned width, unsigned height);
  void Update(const WebScreen& screen);

  // What the server answers: the page and the JSON view (also used by tests without sockets).
  std::string Page() const;
  std::string ScreensJson() const;
  WebReply Answer(const std::string& method, const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint8_t, WebScreen> screens_;
  WebLink link_;
  unsigned width_ = 0;
  unsigned height_ = 0;
  long version_ = 0;

  WebServer server_;
};

}  // namespace ddtool
