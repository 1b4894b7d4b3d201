#include "core/log.h"
#include "core/os_reason.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/calendar.h"
#include "core/decimal.h"
#include "core/device_tables.h"

namespace dd {

namespace {

// Local time of the log files and lines: a fixed UTC+8, whatever the machine's zone says.
constexpr int64_t kLocalOffsetSeconds = 8 * 3600;

const char* KindName(uint32_t kind) { return kind == kLogTwp ? "TWP" : "PDJ"; }

constexpr int64_t kMsPerDay = 86400000;

bool InRange(int value, int most) { return value >= 0 && value <= most; }

// `value` (0 or more, with no more than `width` digits) as exactly `width` decimal digits.
void PutDigits(char* out, int value, int width) {
  PutDecimal(out, static_cast<uint64_t>(value), static_cast<size_t>(width));
}

// "yyyy-mm-dd" (10 characters); false, with nothing written, for a date whose
// fields do not fit their digits.
bool PutDate(const plat::DateTime& t, char* out) {
  if (!InRange(t.year, 9999) || !InRange(t.month, 99) || !InRange(t.day, 99)) return false;
  PutDigits(out, t.year, 4);
  out[4] = '-';
  PutDigits(out + 5, t.month, 2);
  out[7] = '-';
  PutDigits(out + 8, t.day, 2);
  return true;
}

constexpr size_t kStampChars = 25;  // "[yyyy-mm-dd hh:mm:ss.mmm]"

// The calendar date and time `ms` milliseconds after 1970-01-01 00:00 (before it when negative).
plat::DateTime DateTimeOfMs(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    days -= 1;
  }
  plat::DateTime out{};
  DateOfDayNumber(days, &out.year, &out.month, &out.day);
  out.hour = static_cast<int>(rest / 3600000);
  out.minute = static_cast<int>(rest / 60000 % 60);
  out.second = static_cast<int>(rest / 1000 % 60);
  out.millisecond = static_cast<int>(rest % 1000);
  return out;
}

// The test clock's offset: the environment's value, whole or not at all.
int64_t OffsetFromEnvironment() {
  const char* text = std::getenv("DEVICEDRIVER_CLOCK_OFFSET_SECONDS");
  if (text == nullptr || *text == '\0') return 0;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return 0;
  return static_cast<int64_t>(value);
}

std::atomic<int64_t>& ClockOffset() {
  static std::atomic<int64_t> offset{OffsetFromEnvironment()};
  return offset;
}

// A path of at most kMaxLogPath characters and its end.
using PathBuffer = char[kMaxLogPath + 1];

// Appends `text` to `out`, which holds `*length` characters; false when it would not fit.
bool Put(PathBuffer out, size_t* length, const char* text, size_t count) {
  if (*length + count > kMaxLogPath) return false;
  std::memcpy(out + *length, text, count);
  *length += count;
  out[*length] = '\0';
  return true;
}

// The day file of `kind` in `folder` on the local date. False when the name would exceed
// kMaxLogPath: a cut name would be a different, wrong path.
bool MakeFileName(const char* folder, uint32_t kind, const plat::DateTime& local, PathBuffer name) {
  char date[40];
  int date_length = 15;  // ".yyyy-mm-dd.txt"
  if (PutDate(local, date + 1)) {
    date[0] = '.';
    std::memcpy(date + 11, ".txt", 4);
  } else {
    date_length = std::snprintf(date, sizeof date, ".%04d-%02d-%02d.txt", local.year,
                                local.month, local.day);
    if (date_length < 0 || static_cast<size_t>(date_length) >= sizeof date) return false;
  }
  size_t length = 0;
  name[0] = '\0';
  return Put(name, &length, folder, std::strlen(folder)) &&
         Put(name, &length, &plat::kPathSeparator, 1) && Put(name, &length, KindName(kind), 3) &&
         Put(name, &length, date, static_cast<size_t>(date_length));
}

// The Log folder of `library` and the day file of `kind` in it, each in its buffer.
bool MakeNames(const char* library, uint32_t kind, const plat::DateTime& local, PathBuffer folder,
               PathBuffer name) {
  size_t length = 0;
  folder[0] = '\0';
  return Put(folder, &length, library, std::strlen(library)) &&
         Put(folder, &length, "Log", 3) && MakeFileName(folder, kind, local, name);
}

// "[yyyy-mm-dd hh:mm:ss.mmm]" into `out`; returns its length. Written by hand: every line has
// one, and the general formatter costs more than the rest of the line.
size_t PutStamp(const plat::DateTime& local, char out[64]) {
  if (PutDate(local, out + 1) && InRange(local.hour, 99) && InRange(local.minute, 99) &&
      InRange(local.second, 99) && InRange(local.millisecond, 999)) {
    out[0] = '[';
    out[11] = ' ';
    PutDigits(out + 12, local.hour, 2);
    out[14] = ':';
    PutDigits(out + 15, local.minute, 2);
    out[17] = ':';
    PutDigits(out + 18, local.second, 2);
    out[20] = '.';
    PutDigits(out + 21, local.millisecond, 3);
    out[24] = ']';
    return kStampChars;
  }
  const int n = std::snprintf(out, 64, "[%04d-%02d-%02d %02d:%02d:%02d.%03d]", local.year,
                              local.month, local.day, local.hour, local.minute, local.second,
                              local.millisecond);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// How long a day file stays open without a line, and how often the tick looks.
constexpr int kIdleCloseMs = 2000;
constexpr int kTickMs = 500;
// A file seen deleted or moved whose name cannot be opened again at once (on Windows 7 a file
// whose delete is pending keeps its name, refused to everyone, until every handle of it is
// closed; the other processes close theirs at their next line or their idle close) is tried
// again this often, this many times, before the line waits for a later open.
constexpr int kReopenTries = 20;
constexpr unsigned kReopenPauseMs = 5;
// Lines that found no file to go to wait here, in order, for the next open of their kind's
// file; what does not fit is counted and said once the file is back.
constexpr size_t kPendingBytes = 16384;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The open day file of one kind, kept open between lines. Writers share its lock, since the
// platform appends each write whole (POSIX O_APPEND; on Windows the appends take turns inside
// the platform), so lines never mix; a reopen and a close take the lock alone, so they never
// race a write. At every line the writer checks that the file is still the one under its name.
// The other kind's writers never wait for this one's lock.
struct KindFile {
  std::shared_mutex lock;
  plat::FileHandle handle;
  plat::FileIdentity identity;  // of `handle`, taken at its open
  std::atomic<int64_t> last_line_ms{0};
  // The names were made of `library` and the local date: a line of the same folder and date
  // goes to the same file without its name being made again. Fixed buffers: a line must be
  // written even when memory has run out.
  bool named = false;
  int year = 0, month = 0, day = 0;
  PathBuffer library;
  PathBuffer folder;
  PathBuffer name;
  // Lines waiting for the file (see kPendingBytes), with the lock alone.
  char pending[kPendingBytes];
  size_t pending_length = 0;
  int pending_lost = 0;
  int lost_reason = 0;  // the system's reason of the last failed open or write that lost lines

  bool OfDate(const plat::DateTime& local) const {
    return named && day == local.day && month == local.month && year == local.year;
  }
  bool Holds(const plat::DateTime& local) const {
    return OfDate(local) && std::strcmp(library, LibraryFolder()) == 0;
  }
  // Makes the names for `local`; false when they cannot be made (the line is dropped).
  bool Name(const plat::DateTime& local, uint32_t kind) {
    const char* from = LibraryFolder();
    named = std::strlen(from) <= kMaxLogPath && MakeNames(from, kind, local, folder, name);
    if (!named) return false;
    std::strcpy(library, from);
    year = local.year;
    month = local.month;
    day = local.day;
    return true;
  }
  void Close() {
    plat::CloseFile(handle);
    handle = plat::kInvalidFile;
  }
};

struct Writers {
  KindFile files[2];  // TWP, PDJ
};

std::atomic<Writers*> g_writers{nullptr};

// Made by the first line and never destroyed: threads may still write while the process ends
// and static objects are being torn down.
Writers& TheWriters() {
  static Writers* writers = [] {
    Writers* w = new Writers();
    for (KindFile& f : w->files) f.handle = plat::kInvalidFile;
    g_writers.store(w);
    return w;
  }();
  return *writers;
}

// The writers once a line has made them, else null (the tick makes nothing).
Writers* WritersIfMade() { return g_writers.load(); }

KindFile& FileOf(uint32_t kind) { return TheWriters().files[kind == kLogTwp ? 0 : 1]; }

// The tick: one thread of the process, started with the first kept file (the library's load
// line, in the driver), that closes a day
// file once its date has ended and one that had no line for kIdleCloseMs, whether or not a line
// comes. It looks every kTickMs while a file is open and sleeps while none is. Never destroyed,
// as the writers.
struct Ticker {
  std::mutex lock;
  std::condition_variable wake;
  bool poked = false;    // a file was opened (or lines wait): the tick has something to look at
  bool retimed = false;  // the timing changed: look at once
  uint64_t looks = 0;    // passes made, for SetLogFileTiming
  std::atomic<bool> started{false};
  std::atomic<int> idle_close_ms{kIdleCloseMs};
  std::atomic<int> tick_ms{kTickMs};
};

Ticker& TheTicker() {
  static Ticker* ticker = new Ticker();
  return *ticker;
}

bool AnyFileKept() {
  Writers* writers = WritersIfMade();
  if (writers == nullptr) return false;
  for (KindFile& f : writers->files) {
    std::shared_lock<std::shared_mutex> shared(f.lock);
    if (f.handle != plat::kInvalidFile || f.pending_length > 0 || f.pending_lost > 0) return true;
  }
  return false;
}

void WriteHeld(KindFile& f, const char* line, size_t length);

// Writes the lines that wait for `f`, and closes it when its date has ended or it had no line
// for `idle_ms`.
void TickFile(KindFile& f, const plat::DateTime& local, int64_t now_ms, int idle_ms) {
  std::lock_guard<std::shared_mutex> alone(f.lock);
  if (f.pending_length > 0 || f.pending_lost > 0) WriteHeld(f, nullptr, 0);
  if (f.handle == plat::kInvalidFile) return;
  const bool ended = !f.OfDate(local);
  const bool idle = idle_ms > 0 && now_ms - f.last_line_ms.load() >= idle_ms;
  if (ended || idle) f.Close();
}

int TickMain(void*) {
  Ticker& t = TheTicker();
  for (;;) {
    const bool kept = AnyFileKept();
    {
      std::unique_lock<std::mutex> guard(t.lock);
      // Nothing to look after: sleep until a file is opened again.
      if (!kept) t.wake.wait(guard, [&t] { return t.poked || t.retimed; });
      t.poked = false;
      if (!t.retimed)
        t.wake.wait_for(guard, std::chrono::milliseconds(t.tick_ms.load()),
                        [&t] { return t.retimed; });
      t.retimed = false;
    }
    if (plat::ProcessEnding()) return 0;
    const plat::DateTime local = LogLocalNow();
    const int64_t now_ms = SteadyMs();
    if (Writers* writers = WritersIfMade())
      for (KindFile& f : writers->files) TickFile(f, local, now_ms, t.idle_close_ms.load());
    {
      std::lock_guard<std::mutex> guard(t.lock);
      ++t.looks;
    }
    t.wake.notify_all();
  }
}

void StartTicker() {
  Ticker& t = TheTicker();
  if (!t.started.load() && !t.started.exchange(true)) {
    if (!plat::StartThread(TickMain, nullptr, plat::kSmallStack, "[WriteLog]日志定时线程异常结束"))
      t.started = false;
  }
}

// Tells the tick that a file is kept open (or lines wait).
void PokeTicker() {
  Ticker& t = TheTicker();
  {
    std::lock_guard<std::mutex> guard(t.lock);
    t.poked = true;
  }
  t.wake.notify_all();
  StartTicker();
}

// The Log folder is made again when it is gone; true when it is there afterwards.
bool MakeFolderIfGone(const char* folder) {
  if (plat::FolderExists(folder)) return true;
  return plat::CreateFolder(folder);
}

// A line in pieces (a long line at the process end is written without being joined).
struct Piece {
  const char* data;
  size_t length;
};

// The line by the file's name: opened, written and closed, the Log folder made again when it
// is gone. False when the file could not be opened.
bool AppendByName(const char* folder, const char* name, const Piece* pieces, int count) {
  auto append = [&] {
    if (count == 1) return plat::AppendToFile(name, pieces[0].data, pieces[0].length);
    const plat::FileHandle h = plat::OpenForAppend(name);
    if (h == plat::kInvalidFile) return false;
    for (int i = 0; i < count; ++i) plat::WriteToFile(h, pieces[i].data, pieces[i].length);
    plat::CloseFile(h);
    return true;
  };
  if (append()) return true;
  return !plat::FolderExists(folder) && MakeFolderIfGone(folder) && append();
}

// Opens the day file of `f` (the lock held alone), making the Log folder again when it is gone.
// `after_gone`: the file was just seen deleted or moved, so a refused open is tried again
// briefly (see kReopenTries).
bool OpenDayFile(KindFile& f, bool after_gone) {
  bool folder_made = false;
  for (int attempt = 0;; ++attempt) {
    f.handle = plat::OpenForAppend(f.name, &f.identity);
    if (f.handle != plat::kInvalidFile) break;
    if (!folder_made && !plat::FolderExists(f.folder)) {
      folder_made = true;
      if (!MakeFolderIfGone(f.folder)) return false;
      continue;
    }
    if (!after_gone || attempt >= kReopenTries) return false;
    plat::SleepMs(kReopenPauseMs);
  }
  f.last_line_ms.store(SteadyMs());
  PokeTicker();
  return true;
}

void HoldLine(KindFile& f, const char* line, size_t length) {
  if (f.pending_length + length <= sizeof f.pending) {
    std::memcpy(f.pending + f.pending_length, line, length);
    f.pending_length += length;
  } else {
    if (const int reason = plat::LastOsError(); reason != 0) f.lost_reason = reason;
    // Counted by line: a pair of lines (WriteLogPair) that cannot wait is two lost.
    f.pending_lost += static_cast<int>(std::count(line, line + length, '\n'));
  }
  PokeTicker();
}

// The lines that waited, then this one (none when `line` is null), to the day file, which is
// opened first when it is not; the lock is held alone. A file that cannot be kept open (on
// Windows another program may hold it in a way that refuses that) gets the lines by its name;
// when even that fails, they wait.
void WriteHeld(KindFile& f, const char* line, size_t length) {
  if (f.handle == plat::kInvalidFile) OpenDayFile(f, false);
  auto put = [&f](const char* data, size_t count) {
    if (f.handle != plat::kInvalidFile && plat::WriteToFile(f.handle, data, count)) return true;
    const Piece piece{data, count};
    return AppendByName(f.folder, f.name, &piece, 1);
  };
  if (f.pending_length > 0 || f.pending_lost > 0) {
    if (!put(f.pending, f.pending_length)) {
      if (line != nullptr) HoldLine(f, line, length);
      return;
    }
    f.pending_length = 0;
    if (f.pending_lost > 0) {
      char said[512];
      char stamp[64];
      const size_t n = PutStamp(LogLocalNow(), stamp);
      const OsReason reason(f.lost_reason);
      const int m =
          std::snprintf(said, sizeof said, "%.*s[WriteLog]日志文件无法打开，丢失[%d]行%s\n",
                        static_cast<int>(n), stamp, f.pending_lost, reason.c_str());
      if (m > 0 && static_cast<size_t>(m) < sizeof said && put(said, static_cast<size_t>(m))) {
        f.pending_lost = 0;
        f.lost_reason = 0;
      }
    }
  }
  if (line != nullptr && !put(line, length)) HoldLine(f, line, length);
}

// The line to the kept-open file, which is first opened again when it is no longer the one
// under its name: an operator or an archive job deleted or moved it, or the Log folder. The
// lock is held alone.
void AppendToOpenFile(KindFile& f, const char* line, size_t length) {
  if (f.pending_length == 0 && f.pending_lost == 0 && f.handle != plat::kInvalidFile &&
      plat::AppendWhileAt(f.handle, f.identity, f.name, line, length) !=
          plat::LineAppend::kNotThere)
    return;
  const bool gone = f.handle != plat::kInvalidFile;
  f.Close();
  OpenDayFile(f, gone);
  WriteHeld(f, line, length);
}

// A file of an earlier date that the other kind still holds is closed at a new date, at once
// (the tick would close it within kTickMs): on Windows a file held open in a way that refuses
// deletes could not be deleted, by retention or by an operator.
void CloseEarlierDay(KindFile& other, const plat::DateTime& local) {
  std::lock_guard<std::shared_mutex> alone(other.lock);
  if (other.handle == plat::kInvalidFile || !other.named) return;
  if (other.OfDate(local)) return;
  other.Close();
}

// Which Log folder and date were last swept, and the files already reported as undeletable.
// Module state made on first use and never destroyed (threads may outlive static objects): by
// the rule for locks, a std::mutex guards it.
struct Retention {
  std::mutex lock;
  std::string swept;
  std::set<std::string> reported;
};

Retention& TheRetention() {
  static Retention* retention = new Retention();
  return *retention;
}

// Sweeps `folder` once for the local date `local`. The deletion lines go through WriteLog,
// which may come back here: the date is marked swept before the sweep, so it stops there.
void SweepOnce(const char* folder, const plat::DateTime& local) {
  const int days = DeviceTables.DeleteOldLogs;
  if (days == 0) return;
  char date[32];
  std::snprintf(date, sizeof date, "|%04d-%02d-%02d", local.year, local.month, local.day);
  const std::string key = std::string(folder) + date;
  Retention& r = TheRetention();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.swept == key) return;
    r.swept = key;
  }
  DeleteLogsOlderThan(folder, local, days);
}

}  // namespace

plat::DateTime ToUtc8(const plat::DateTime& utc) { return AddSeconds(utc, kLocalOffsetSeconds); }

std::string LogFolder() {
  std::string folder(LibraryFolder());
  folder += "Log";
  return folder;
}

std::string LogFileName(const std::string& log_folder, uint32_t kind, const plat::DateTime& local) {
  PathBuffer name;
  if (log_folder.size() > kMaxLogPath || !MakeFileName(log_folder.c_str(), kind, local, name))
    return std::string();
  return name;
}

std::string FormatLogLine(const plat::DateTime& local, const char* text) {
  char stamp[64];
  const size_t length = PutStamp(local, stamp);
  const size_t text_length = text ? std::strlen(text) : 0;
  std::string line;
  line.reserve(length + text_length + 1);
  line.append(stamp, length);
  line.append(text ? text : "", text_length);
  line += '\n';
  return line;
}

namespace {

void WriteComposed(uint32_t kind, const plat::DateTime& local, const char* line, size_t length);

// The one writer. `alone`: the process is ending, and a thread that the end stopped may hold any
// lock: the line is composed in place and appended by the file's name, with no lock of this
// process taken and nothing allocated (on Windows the append waits at most 20 ms for another
// process's turn, then takes it over). Otherwise the kept-open day file of the kind takes it.
void Write(uint32_t kind, const char* text, bool alone) {
  const plat::DateTime local = LogLocalNow();
  // The line is composed on the stack when it fits, so that a line (a thread's failure, say) is
  // still written when memory has run out; a longer one on the heap, or, when alone, written
  // as its stamp and its text in two pieces through one open of the file.
  char small[1024];
  std::string big;
  Piece pieces[2];
  int count = 1;
  const size_t text_length = text ? std::strlen(text) : 0;
  {
    char stamp[64];
    const size_t stamp_length = PutStamp(local, stamp);
    if (stamp_length + text_length + 1 <= sizeof small) {
      std::memcpy(small, stamp, stamp_length);
      if (text_length > 0) std::memcpy(small + stamp_length, text, text_length);
      small[stamp_length + text_length] = '\n';
      pieces[0] = Piece{small, stamp_length + text_length + 1};
    } else if (!alone) {
      big = FormatLogLine(local, text);
      pieces[0] = Piece{big.data(), big.size()};
    } else {
      std::memcpy(small, stamp, stamp_length);
      pieces[0] = Piece{small, stamp_length};
      // The text and its line end: the text's own bytes, then "\n" from a constant.
      pieces[1] = Piece{text, text_length};
      count = 2;
    }
  }
  if (alone) {
    PathBuffer folder, name;
    if (!MakeNames(LibraryFolder(), kind, local, folder, name)) return;
    if (count == 1) {
      AppendByName(folder, name, pieces, 1);
    } else {
      const Piece three[3] = {pieces[0], pieces[1], Piece{"\n", 1}};
      AppendByName(folder, name, three, 3);
    }
    return;
  }
  WriteComposed(kind, local, pieces[0].data, pieces[0].length);
}

// Composed lines (one or more, each stamped and ended) of the local date `local` to the kept-open
// day file of `kind`, in one write.
void WriteComposed(uint32_t kind, const plat::DateTime& local, const char* line, size_t length) {
  KindFile& f = FileOf(kind);
  {
    // The common case: the day's file is open and still under its name (one look at the path
    // per line, so a deleted or moved file is replaced by the very next line).
    std::shared_lock<std::shared_mutex> shared(f.lock);
    if (f.Holds(local) && f.handle != plat::kInvalidFile && f.pending_length == 0 &&
        plat::AppendWhileAt(f.handle, f.identity, f.name, line, length) !=
            plat::LineAppend::kNotThere) {
      f.last_line_ms.store(SteadyMs(), std::memory_order_relaxed);
      return;
    }
  }
  bool new_name = false;
  PathBuffer swept;
  {
    std::lock_guard<std::shared_mutex> alone_here(f.lock);
    if (!f.Holds(local)) {
      // A new local date (or, in tests, another library folder). Lines still waiting for the
      // earlier file go to it first.
      if (f.pending_length > 0 || f.pending_lost > 0) WriteHeld(f, nullptr, 0);
      f.Close();
      f.pending_length = 0;
      f.pending_lost = 0;
      if (!f.Name(local, kind)) return;
      new_name = true;
      std::memcpy(swept, f.folder, sizeof swept);
    }
    AppendToOpenFile(f, line, length);
    f.last_line_ms.store(SteadyMs());
  }
  if (new_name) {
    CloseEarlierDay(FileOf(kind == kLogTwp ? kLogPdj : kLogTwp), local);
    SweepOnce(swept, local);
  }
}

}  // namespace

void WriteLog(uint32_t kind, const char* text) { Write(kind, text, plat::ProcessEnding()); }

void WriteLogPair(uint32_t kind, const char* first, const char* second) {
  if (plat::ProcessEnding()) {
    Write(kind, first, true);
    Write(kind, second, true);
    return;
  }
  const plat::DateTime local = LogLocalNow();
  char stamp[64];
  const size_t stamp_length = PutStamp(local, stamp);
  const char* const texts[2] = {first != nullptr ? first : "", second != nullptr ? second : ""};
  const size_t lengths[2] = {std::strlen(texts[0]), std::strlen(texts[1])};
  const size_t total = 2 * (stamp_length + 1) + lengths[0] + lengths[1];
  // On the stack when the pair fits, as a single line is.
  char small[2048];
  std::string big;
  char* out = small;
  if (total > sizeof small) {
    big.resize(total);
    out = big.data();
  }
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    std::memcpy(out + at, stamp, stamp_length);
    at += stamp_length;
    std::memcpy(out + at, texts[i], lengths[i]);
    at += lengths[i];
    out[at++] = '\n';
  }
  WriteComposed(kind, local, out, at);
}

void WriteLogAtProcessEnd(uint32_t kind, const char* text) { Write(kind, text, true); }

void CloseLogFiles() {
  for (KindFile& f : TheWriters().files) {
    std::lock_guard<std::shared_mutex> alone(f.lock);
    f.Close();
    f.named = false;
    f.pending_length = 0;
    f.pending_lost = 0;
  }
}

void SetLogFileTiming(int idle_close_ms, int tick_ms) {
  Ticker& t = TheTicker();
  t.idle_close_ms.store(idle_close_ms < 0 ? kIdleCloseMs : idle_close_ms);
  t.tick_ms.store(tick_ms <= 0 ? kTickMs : tick_ms);
  std::unique_lock<std::mutex> guard(t.lock);
  t.retimed = true;
  const uint64_t looks = t.looks;
  t.wake.notify_all();
  // The tick looks once with the new timing before the call returns (bounded: a tick that is
  // not running yet is not waited for).
  if (t.started.load())
    t.wake.wait_for(guard, std::chrono::seconds(5), [&t, looks] { return t.looks != looks; });
}

void StartLogTick() { StartTicker(); }

bool LogFileOpen(uint32_t kind) {
  KindFile& f = FileOf(kind);
  std::shared_lock<std::shared_mutex> shared(f.lock);
  return f.handle != plat::kInvalidFile;
}

void SetLogClockOffset(int64_t seconds) { ClockOffset().store(seconds); }

int64_t LogClockOffset() { return ClockOffset().load(); }

plat::DateTime AddSeconds(const plat::DateTime& t, int64_t seconds) {
  const int64_t total = DayNumber(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
                        t.second + seconds;
  plat::DateTime out = DateTimeOfMs(total * 1000);
  out.millisecond = t.millisecond;  // carried as it is
  return out;
}

plat::DateTime LogLocalNow() {
  return DateTimeOfMs(plat::UtcMilliseconds() + (LogClockOffset() + kLocalOffsetSeconds) * 1000);
}

bool ParseLogFileName(const std::string& name, plat::DateTime* date) {
  // "TWP.yyyy-mm-dd.txt": 18 characters, nothing more or less.
  if (name.size() != 18) return false;
  if (name.compare(0, 4, "TWP.") != 0 && name.compare(0, 4, "PDJ.") != 0) return false;
  if (name[8] != '-' || name[11] != '-' || name.compare(14, 4, ".txt") != 0) return false;
  auto number = [&name](size_t at, size_t count, int* out) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      value = value * 10 + (name[i] - '0');
    }
    *out = value;
    return true;
  };
  int year = 0, month = 0, day = 0;
  if (!number(4, 4, &year) || !number(9, 2, &month) || !number(12, 2, &day)) return false;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  if (date != nullptr) *date = plat::DateTime{year, month, day, 0, 0, 0, 0};
  return true;
}

int DeleteLogsOlderThan(const std::string& log_folder, const plat::DateTime& today, int days) {
  std::vector<std::string> names;
  if (!plat::ListFiles(log_folder.c_str(), &names)) return 0;
  std::sort(names.begin(), names.end());  // oldest first in the log
  const int64_t today_number = DayNumber(today.year, today.month, today.day);
  int deleted = 0;
  for (const std::string& file : names) {
    plat::DateTime date{};
    if (!ParseLogFileName(file, &date)) continue;
    if (today_number - DayNumber(date.year, date.month, date.day) <= days) continue;
    std::string path = log_folder;
    path += plat::kPathSeparator;
    path += file;
    // Only a plain file of the Log folder under this very name: a link that an operator (or
    // anyone) put there is never followed to a file elsewhere.
    const int result = plat::RemoveFileInFolder(log_folder.c_str(), file.c_str());
    const int os_error = result < 0 ? plat::LastOsError() : 0;
    if (result == 0) {
      ++deleted;
      LogF(kLogPdj, "[WriteLog]删除过期日志文件[%s]", file.c_str());
    } else if (result < 0) {
      // Left where it is; said once, not at every date change.
      Retention& r = TheRetention();
      bool first;
      {
        std::lock_guard<std::mutex> guard(r.lock);
        first = r.reported.insert(path).second;
      }
      if (first)
        LogF(kLogPdj, "[WriteLog]过期日志文件无法删除[%s]%s", file.c_str(),
             OsReason(os_error).c_str());
    }
  }
  return deleted;
}

void DeleteExpiredLogs() {
  if (plat::ProcessEnding()) return;
  SweepOnce(LogFolder().c_str(), LogLocalNow());
}

int ComposeText(char* out, size_t room, const char* format, va_list args) {
  va_list whole;
  va_copy(whole, args);
  size_t length = 0;  // of the whole text so far, whether or not it fits
  auto put = [out, room, &length](const char* text, size_t count) {
    if (length + 1 < room) std::memcpy(out + length, text, std::min(count, room - 1 - length));
    length += count;
  };
  bool composed = true;
  for (const char* at = format; *at != '\0' && composed;) {
    if (*at != '%') {
      const char* next = std::strchr(at, '%');
      const size_t count = next != nullptr ? static_cast<size_t>(next - at) : std::strlen(at);
      put(at, count);
      at += count;
      continue;
    }
    if (at[1] == 'd') {
      const int value = va_arg(args, int);
      // The magnitude as unsigned, so that the most negative value has one too.
      const unsigned magnitude =
          value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
      char digits[16] = {'-'};
      char* const end = PutDecimal(digits + 1, magnitude, 1);
      const char* const first = value < 0 ? digits : digits + 1;
      put(first, static_cast<size_t>(end - first));
      at += 2;
    } else if (at[1] == 's') {
      const char* text = va_arg(args, const char*);
      composed = text != nullptr;
      if (composed) put(text, std::strlen(text));
      at += 2;
    } else if (at[1] == '.' && at[2] == '*' && at[3] == 's') {
      const int most = va_arg(args, int);
      const char* text = va_arg(args, const char*);
      composed = text != nullptr;
      // A negative precision counts as none; a text with one need not be 0-terminated.
      if (composed) put(text, most < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(most)));
      at += 4;
    } else if (at[1] == '%') {
      put("%", 1);
      at += 2;
    } else {
      composed = false;
    }
  }
  if (!composed || length > static_cast<size_t>(INT32_MAX)) {
    const int n = std::vsnprintf(out, room, format, whole);
    va_end(whole);
    return n;
  }
  va_end(whole);
  if (room > 0) out[std::min(length, room - 1)] = '\0';
  return static_cast<int>(length);
}

void LogF(uint32_t kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // The text is composed on the stack when it fits: in the usual case straight after its stamp,
  // in the buffer the line is written from; while the process ends (nothing may be allocated
  // then) on its own, for Write to stamp. A longer text is composed again on the heap.
  const bool ending = plat::ProcessEnding();
  char line[1024];
  plat::DateTime local{};
  size_t stamp_length = 0;
  if (!ending) {
    local = LogLocalNow();
    stamp_length = PutStamp(local, line);
  }
  const size_t room = sizeof line - stamp_length;
  const int needed = ComposeText(line + stamp_length, room, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < room) {
    va_end(again);
    if (ending) {
      WriteLog(kind, line);
      return;
    }
    // The text ends at its first 0 byte, as WriteLog's does; its line end takes the 0's place.
    const size_t length = stamp_length + std::strlen(line + stamp_length);
    line[length] = '\n';
    WriteComposed(kind, local, line, length + 1);
    return;
  }
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<size_t>(needed));
  WriteLog(kind, text.c_str());
}

bool LogAt(int level) { return static_cast<int>(DeviceTables.LogLevel) >= level; }

void AppendHexDump(std::string& out, const uint8_t* data, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + count * 3);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0F];
    out += ' ';
  }
}

}  // namespace dd
