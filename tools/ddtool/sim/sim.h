// `ddtool sim`: a simulated wireless controller with its screens. It polls the driver, decodes
// every packet it is given, shows what each screen displays, and acknowledges, answers status
// queries or stays silent as told. Every run is bounded by a frame count or a duration.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "frame_decode.h"

namespace ddtool {

struct SimOptions {
  enum Transport { kTcp, kSerial, kPty };
  Transport transport = kTcp;
  std::string host = "127.0.0.1";
  uint16_t port = 9002;        // the driver's controller port
  std::string device;          // --serial
  unsigned baud = 0;           // --baud: the simulator's writes paced as a line at this rate
  uint8_t address = 0x80;      // the controller's own address, byte 1 of its polls
  unsigned interval_ms = 200;  // pause between two frames
  bool ack = false;            // acknowledge every screen packet
  bool silent = false;         // never acknowledge or answer
  bool status_reply = false;   // answer status queries with a status reply
  bool open = false;           // begin with an open request instead of a poll
  bool json = false;
  bool hex = false;       // text output: add the bytes of each packet
  unsigned width = 0;     // the TWP screens' Width: show their text rows apart
  unsigned height = 0;    // the TWP screens' Height, for the picture of --web
  bool web = false;       // serve a picture of the screens on 127.0.0.1
  uint16_t web_port = 0;  // 0: a port the system chooses
  long count = -1;        // frames to send; -1: no count bound
  double seconds = -1;    // duration; -1: no time bound
};

constexpr double kDefaultSimSeconds = 30;

// Parses the arguments after "sim". 0 when they are good; 2 with `error` set otherwise.
int ParseSimArgs(const std::vector<std::string>& args, SimOptions* options, std::string* error);
extern const char* const kSimHelp;

// What the screens behind the controller show, by bus address.
class ScreenBoard {
 public:
  explicit ScreenBoard(size_t row_bytes = 0) : row_bytes_(row_bytes) {}
  // Takes a received packet; true when it changed (or re-showed) a screen.
  bool Apply(const Packet& p);
  const std::map<uint8_t, std::string>& screens() const { return screens_; }
  // The rows a screen shows after the packet: a TWP text cut at the row width, else one row.
  std::vector<std::string> Rows(const Packet& p) const;

 private:
  size_t row_bytes_;
  std::map<uint8_t, std::string> screens_;
};

// The frame the simulator sends in answer to a packet (ACK 0x61 or status reply 0x68, from
// the packet's destination address), or nothing. Empty when no answer is due.
std::vector<uint8_t> AnswerFor(const Packet& p, const SimOptions& options);

// Runs the simulator until its bound. 0 normal end, 1 the link could not be opened.
int RunSim(const SimOptions& options, std::ostream& out, std::ostream& err);

}  // namespace ddtool
