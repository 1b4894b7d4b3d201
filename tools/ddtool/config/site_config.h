// What `ddtool log` and `ddtool watch` need to know of an installation's configuration: the
// controller of each group and its link, the TWP screens with their group and windows, and
// the log level. Read with the driver's own loader, so the tool sees what the driver sees.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ddtool {

struct SiteConfig {
  struct Group {
    bool enabled = false;
    bool serial = false;  // ConnectType 1; anything else is a network controller
    int com_port = 0;
    std::string ip;
  };
  struct Twp {
    bool enabled = false;
    int group = 0;
    std::vector<int> windows;  // ShowWindows without its empty entries
  };
  bool loaded = false;  // false: no configuration could be read; the fields hold nothing
  int log_level = 0;
  std::array<Group, 4> groups;  // index group - 1
  std::array<Twp, 12> twp;      // index screen - 1

  // The TWP screens a call to `screen` for `window` reaches: every enabled screen that lists
  // the window, or the addressed screen alone when none does.
  std::vector<int> ScreensReached(int screen, int window) const;
  // The group of TWP screen `screen` (1-12); 0 when unknown.
  int GroupOfScreen(int screen) const;
  // The group whose serial controller is on `port`; 0 when none.
  int GroupOfPort(int port) const;
};

// Paths are texts in the loader's form (path_text.h: UTF-8 on Windows).
// Reads `ini_path`. Without a readable file `loaded` stays false and `error` says why.
SiteConfig ReadSiteConfig(const std::string& ini_path, std::string* error);

// The configuration beside a Log folder: DeviceDriverConf.ini in the folder that holds it.
std::string ConfigBesideLog(const std::string& log_folder);

}  // namespace ddtool
