#include "handling/row_history.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/text_utils.h"

namespace dd {

namespace {

constexpr int kMaxRowWidth = kRowBytes - 1;

struct ScreenRows {
  bool Started;  // false: the rows are still to be blanked to the screen's width
  char Rows[kTwpRows][kRowBytes];
};

// Zero-initialised static storage: every screen not started, before any constructor runs.
ScreenRows g_screens[kTwpCount];

struct LockHolder {
  plat::Lock lock{};
  LockHolder() { lock.Init(); }
};

plat::Lock& HistoryLock() {
  static LockHolder holder;
  return holder.lock;
}

// The screen's rows, blanked at first use. nullptr outside the table.
ScreenRows* RowsOf(int screen) {
  const TwpConfig* config = TwpOf(screen);
  if (config == nullptr) return nullptr;
  ScreenRows& s = g_screens[screen - 1];
  if (!s.Started) {
    std::memset(s.Rows, 0, sizeof s.Rows);
    const size_t width = static_cast<size_t>(RowWidth(*config));
    for (auto& row : s.Rows) std::memset(row, ' ', width);
    s.Started = true;
  }
  return &s;
}

}  // namespace

int RowWidth(const TwpConfig& screen) { return std::min(2 * screen.Width, kMaxRowWidth); }

RowHistoryTurn::RowHistoryTurn() : lock_(HistoryLock()) { lock_.lock(); }

RowHistoryTurn::~RowHistoryTurn() { lock_.unlock(); }

void RowHistoryTurn::AddCall(int screen, const char* chinese, const char* english) {
  ScreenRows* s = RowsOf(screen);
  if (s == nullptr) return;
  for (int r = 0; r + 2 < kTwpRows; ++r) std::memcpy(s->Rows[r], s->Rows[r + 2], kRowBytes);
  const int width = RowWidth(*TwpOf(screen));
  if (width >= 2) {
    PackTextLines(reinterpret_cast<uint8_t*>(s->Rows[kNewestChineseRow]), chinese,
                  static_cast<uint32_t>(width), static_cast<uint32_t>(width), 1);
    PackTextLines(reinterpret_cast<uint8_t*>(s->Rows[kNewestEnglishRow]), english,
                  static_cast<uint32_t>(width), static_cast<uint32_t>(width), 1);
  }
  s->Rows[kNewestChineseRow][width] = '\0';
  s->Rows[kNewestEnglishRow][width] = '\0';
}

const char* RowHistoryTurn::Row(int screen, int row) {
  ScreenRows* s = RowsOf(screen);
  if (s == nullptr || row < 0 || row >= kTwpRows) return "";
  return s->Rows[row];
}

void ResetRowHistory() {
  std::lock_guard<plat::Lock> guard(HistoryLock());
  for (ScreenRows& s : g_screens) s.Started = false;
}

std::string RowHistoryRow(int screen, int row) {
  RowHistoryTurn turn;
  return std::string(turn.Row(screen, row));
}

}  // namespace dd
