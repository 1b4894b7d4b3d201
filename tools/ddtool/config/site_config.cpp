/*
 * Copies the driver's global DeviceTables, once LoadConfiguration has filled them, into a plain
 * SiteConfig value and answers lookups on that copy. Callers number groups and screens from 1,
 * while the arrays start at 0, so the methods shift by one on the way in and out.
 */
#include "site_config.h"

#include <cstring>
#include <filesystem>
#include <set>

#include "config_report.h"
#include "core/device_tables.h"
#include "path_text.h"

namespace ddtool {

namespace fs = std::filesystem;

std::vector<int> SiteConfig::ScreensReached(int screen, int window) const {
  std::vector<int> out;
  if (window > 0) {
    for (int t = 1; t <= static_cast<int>(twp.size()); ++t) {
      const Twp& s = twp[static_cast<size_t>(t - 1)];
      if (!s.enabled) continue;
      for (int w : s.windows) {
        if (w == window) {
          out.push_back(t);
          // One match is enough, so a screen that lists the window twice is still reported once.
          break;
        }
      }
    }
  }
  // With window 5 listed by enabled screens 2 and 7 the result is {2, 7}, whatever `screen` is.
  // Listed by none, screen 3 gives {3}, even when it is disabled, and screen 13 gives nothing.
  if (out.empty() && screen >= 1 && screen <= static_cast<int>(twp.size())) out.push_back(screen);
  return out;
}

int SiteConfig::GroupOfScreen(int screen) const {
  if (screen < 1 || screen > static_cast<int>(twp.size())) return 0;
  const int g = twp[static_cast<size_t>(screen - 1)].group;
  // A configured group outside 1-4 counts as unknown, so a nonzero result can index `groups` after
  // subtracting 1.
  return g >= 1 && g <= 4 ? g : 0;
}

int SiteConfig::GroupOfPort(int port) const {
  for (size_t g = 0; g < groups.size(); ++g)
    if (groups[g].enabled && groups[g].serial && groups[g].com_port == port)
      return static_cast<int>(g + 1);
  return 0;
}

SiteConfig ReadSiteConfig(const std::string& ini_path, std::string* error) {
  SiteConfig c;
  std::error_code ec;
  if (!fs::is_regular_file(ddloader::PathOf(ini_path), ec)) {
    *error = "no configuration at " + ini_path;
    return c;
  }
  std::vector<std::string> messages;
  std::set<std::string> sections;
  if (!LoadConfiguration(ini_path, &messages, &sections, error)) return c;
  c.loaded = true;
  c.log_level = dd::DeviceTables.LogLevel;
  for (size_t g = 0; g < c.groups.size(); ++g) {
    const dd::WirelessConfig& w = dd::DeviceTables.Wireless[g];
    c.groups[g].enabled = w.Enabled != 0;
    c.groups[g].serial = w.ConnectType == 1;
    c.groups[g].com_port = w.ComPort;
    // strnlen stops at the array's end, so an address that fills it without a terminator is still
    // copied whole.
    c.groups[g].ip = std::string(w.IP, strnlen(w.IP, sizeof w.IP));
  }
  for (size_t t = 0; t < c.twp.size(); ++t) {
    const dd::TwpConfig& s = dd::DeviceTables.Twp[t];
    c.twp[t].enabled = s.Enabled != 0;
    c.twp[t].group = s.GroupNo;
    for (uint8_t w : s.ShowWindows)
      if (w != 0) c.twp[t].windows.push_back(w);
  }
  return c;
}

std::string ConfigBesideLog(const std::string& log_folder) {
  fs::path p = ddloader::PathOf(log_folder);
  if (p.filename().empty()) p = p.parent_path();  // "…/Log/" names the folder Log
  // "/opt/dd/Log" and "/opt/dd/Log/" both give "/opt/dd/DeviceDriverConf.ini".
  return ddloader::TextOf(p.parent_path() / "DeviceDriverConf.ini");
}

}  // namespace ddtool
