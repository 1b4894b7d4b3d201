// Reading a day's TWP and PDJ log files in pieces of bounded size, for `ddtool log` and
// `ddtool watch`: as a listing (the two files merged entry by entry, whatever their size) or
// following them as they grow (a file that is replaced, truncated or deleted and written again
// is read anew from its start). Entries named like day files that are no regular files
// (folders, FIFOs, devices) are never opened; an unreadable file is reported with the reason.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log_view.h"

namespace ddtool {

// What a day file turned out to be.
enum class DayFileProblem { kNone, kNotRegular, kUnreadable };

struct DayNote {
  DayFileProblem problem;
  std::string text;  // for the user: names the file and what is wrong
};

class DayStream {
 public:
  // The most read from one file at a time, and the longest message kept whole (a longer one
  // is shown cut). Both bound what the stream holds: a few MiB whatever the day's size.
  static constexpr size_t kPieceBytes = 256 * 1024;
  static constexpr size_t kMaxEntryBytes = 1024 * 1024;
  // The first bytes of a followed file, kept to tell a file that was replaced.
  static constexpr size_t kHeadBytes = 64;

  DayStream(std::filesystem::path folder, std::string date);
  ~DayStream();
  DayStream(const DayStream&) = delete;
  DayStream& operator=(const DayStream&) = delete;

  const std::string& date() const { return date_; }

  // Listing: the next entry of the two files merged by time stamp (TWP first at one stamp,
  // each file's own order kept). False at the end of both.
  bool Next(LogEntry* entry);

  // Following: reads what arrived since the last call, piece by piece, and hands the complete
  // entries of each piece to `sink`, merged by time stamp. A file's newest entry is held back
  // until a read finds nothing new (its dump may follow), and the other file's later entries
  // wait with it, so that the order across polls is the listing's. `final`: all is given,
  // unfinished last lines too (torn). `stop` is asked between pieces.
  void Poll(bool final, const std::function<void(std::vector<LogEntry>&)>& sink,
            const std::function<bool()>& stop = {});

  // Whether a regular day file was found.
  bool AnyFile() const;
  // The problems met since the last call, each reported once per file.
  std::vector<DayNote> TakeNotes();

 private:
  struct Cursor {
    std::string kind;  // "TWP" / "PDJ"
    std::filesystem::path path;
    std::FILE* file = nullptr;  // listing: open from the first read to the end
    uint64_t offset = 0;        // bytes of the file read so far
    std::string head;           // the file's first bytes, up to kHeadBytes
    std::string pending;        // read, not yet made entries
    std::deque<LogEntry> ready;
    bool done = false;  // listing: nothing more to read
    bool seen = false;  // a regular file was found
    DayFileProblem reported = DayFileProblem::kNone;
  };

  bool Regular(Cursor& c);
  void Note(Cursor& c, DayFileProblem problem, const std::string& text);
  void Fill(Cursor& c);
  // Following: reads one piece; the entries made go to `out`. False when nothing was new.
  bool FollowPiece(Cursor& c, bool final, std::vector<LogEntry>* out);

  std::filesystem::path folder_;
  std::string date_;
  std::vector<Cursor> cursors_;
  std::vector<DayNote> notes_;
};

// Following the day files from one day to the next, for `ddtool log --follow` and `ddtool
// watch`: when a file of the next day appears, what is left of this day is given (torn or
// not) and following goes on with the new day's files.
class DayFollower {
 public:
  DayFollower(std::filesystem::path folder, std::string date);
  // As DayStream::Poll, moving on to the next day when it has begun.
  void Poll(bool final, const std::function<void(std::vector<LogEntry>&)>& sink,
            const std::function<bool()>& stop = {});
  const std::string& date() const { return day_->date(); }
  bool AnyFile() const { return day_->AnyFile(); }
  // The problems met since the last call, those of a day left behind too.
  std::vector<DayNote> TakeNotes();

 private:
  std::filesystem::path folder_;
  std::unique_ptr<DayStream> day_;
  std::vector<DayNote> notes_;  // of the days left behind
};

}  // namespace ddtool
