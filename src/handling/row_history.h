// The TWP screens' row history: for every screen the lines of its last twelve calls, a Chinese
// and an English row each, the newest pair at rows 22 and 23. Run-time state of the handler,
// kept apart from the configuration that shapes it: a row holds 2 x Width bytes of the screen
// (at most 63) and its zero, and a screen's rows start as that many blanks, at the first call
// the screen shows after load (or after ResetRowHistory).
//
// Lock rule: one process-wide lock guards every screen's rows. A call holds it, as one
// RowHistoryTurn, from the first row it moves until its last packet is pushed, so that
// concurrent calls neither interleave their history nor overtake each other in the queues.
// Nothing else happens under it: the pushes take their group's lock for queue memory only, and
// the call's log lines are written after the turn ends. Nobody waits for the turn while holding
// another lock.
#pragma once

#include <string>

#include "core/device_tables.h"
#include "platform/platform.h"

namespace dd {

constexpr int kNewestChineseRow = kTwpRows - 2;
constexpr int kNewestEnglishRow = kTwpRows - 1;
constexpr int kCallsKept = kTwpRows / 2;

// The turn at the row history, held while it lives. Screens are addressed by number, 1-12.
class RowHistoryTurn {
 public:
  RowHistoryTurn();
  ~RowHistoryTurn();
  RowHistoryTurn(const RowHistoryTurn&) = delete;
  RowHistoryTurn& operator=(const RowHistoryTurn&) = delete;

  // Moves the screen's history up by one call and lays the call's texts into the newest pair,
  // each cut at a character boundary to the row width and padded with blanks (an empty text
  // leaves its row as it was).
  void AddCall(int screen, const char* chinese, const char* english);
  // A row of the screen, terminated within kRowBytes.
  const char* Row(int screen, int row);

 private:
  plat::Lock& lock_;
};

// The row width of a screen: 2 x Width bytes, at most 63.
int RowWidth(const TwpConfig& screen);

// Forgets every screen's history; each starts from blank rows of its Width again.
void ResetRowHistory();
// A copy of one row, taken in a turn of its own (for tests and checks).
std::string RowHistoryRow(int screen, int row);

}  // namespace dd
