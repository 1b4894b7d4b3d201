#include "log_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ddtool {

namespace fs = std::filesystem;

namespace {

std::FILE* OpenForReading(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

bool SeekTo(std::FILE* f, uint64_t offset) {
#ifdef _WIN32
  return _fseeki64(f, static_cast<long long>(offset), SEEK_SET) == 0;
#else
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

std::string Read(std::FILE* f, size_t most) {
  std::string bytes(most, '\0');
  const size_t n = std::fread(bytes.data(), 1, most, f);
  bytes.resize(n);
  return bytes;
}

const char* WhatItIs(const fs::file_status& s) {
  switch (s.type()) {
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    case fs::file_type::socket:
      return "a socket";
    default:
      return "not a regular file";
  }
}

// Entries of the bytes held so far. `final`: all of them, an unfinished line torn; else the
// newest entry waits for the rest of its message, unless it has grown past the bound.
std::vector<LogEntry> Take(std::string* pending, const std::string& kind, bool final) {
  size_t used = 0;
  std::vector<LogEntry> entries = ParseLogBytes(*pending, kind, final, &used);
  if (!final && used == 0 && pending->size() > DayStream::kMaxEntryBytes) {
    entries = ParseLogBytes(*pending, kind, true, &used);
    if (!entries.empty()) entries.back().text += " (cut: a message longer than 1 MiB)";
  }
  pending->erase(0, used);
  return entries;
}

// The stamp of the entry that `pending` (a followed file's bytes not yet made entries) holds
// back, or as much of it as has arrived: a lower bound of that entry's stamp, for any ending
// of it is not below its beginning. False when the bytes begin no stamped line (text before
// the first stamp, which no later entry can pass).
bool HeldStamp(const std::string& pending, std::string* stamp) {
  static const char kShape[] = "[dddd-dd-dd dd:dd:dd.ddd]";
  if (pending.empty() || pending[0] != '[') return false;
  size_t n = 1;
  while (n < pending.size() && n < sizeof kShape - 2) {
    const char c = pending[n];
    if (kShape[n] == 'd' ? !(c >= '0' && c <= '9') : c != kShape[n]) return false;
    ++n;
  }
  *stamp = pending.substr(1, n - 1);
  return true;
}

}  // namespace

DayStream::DayStream(fs::path folder, std::string date)
    : folder_(std::move(folder)), date_(std::move(date)) {
  for (const char* kind : kDayFileKinds) {
    Cursor c;
    c.kind = kind;
    c.path = DayFilePath(folder_, kind, date_);
    cursors_.push_back(std::move(c));
  }
}

DayStream::~DayStream() {
  for (auto& c : cursors_)
    if (c.file) std::fclose(c.file);
}

void DayStream::Note(Cursor& c, DayFileProblem problem, const std::string& text) {
  if (c.reported == problem) return;
  c.reported = problem;
  notes_.push_back({problem, text});
}

// Whether the file is there as a regular file; anything else named like it is skipped
// without being opened (a FIFO would block the read, a folder fails it).
bool DayStream::Regular(Cursor& c) {
  std::error_code ec;
  const fs::file_status s = fs::status(c.path, ec);
  if (ec || !fs::exists(s)) return false;
  if (!fs::is_regular_file(s)) {
    Note(c, DayFileProblem::kNotRegular,
         "skipped " + ShownPath(c.path) + ": it is " + WhatItIs(s) + ", not a log file");
    return false;
  }
  c.seen = true;
  return true;
}

void DayStream::Fill(Cursor& c) {
  if (!c.file) {
    if (!Regular(c)) {
      c.done = true;
      return;
    }
    c.file = OpenForReading(c.path);
    if (!c.file) {
      Note(c, DayFileProblem::kUnreadable,
           "cannot read " + ShownPath(c.path) + ": " + std::strerror(errno));
      c.done = true;
      return;
    }
  }
  const std::string more = Read(c.file, kPieceBytes);
  if (more.size() < kPieceBytes) {
    if (std::ferror(c.file))
      Note(c, DayFileProblem::kUnreadable,
           "cannot read " + ShownPath(c.path) + ": a read failed after " +
               std::to_string(c.offset + more.size()) + " bytes");
    std::fclose(c.file);
    c.file = nullptr;
    c.done = true;
  }
  c.offset += more.size();
  c.pending += more;
  for (auto& e : Take(&c.pending, c.kind, c.done)) c.ready.push_back(std::move(e));
}

bool DayStream::Next(LogEntry* entry) {
  for (auto& c : cursors_)
    while (c.ready.empty() && !c.done) Fill(c);
  Cursor& twp = cursors_[0];
  Cursor& pdj = cursors_[1];
  Cursor* from = nullptr;
  if (!twp.ready.empty() && !pdj.ready.empty())
    from = pdj.ready.front().stamp < twp.ready.front().stamp ? &pdj : &twp;
  else if (!twp.ready.empty())
    from = &twp;
  else if (!pdj.ready.empty())
    from = &pdj;
  if (!from) return false;
  *entry = std::move(from->ready.front());
  from->ready.pop_front();
  return true;
}

bool DayStream::FollowPiece(Cursor& c, bool final, std::vector<LogEntry>* out) {
  std::string more;
  auto restart = [&] {
    // What the old file left is shown as it stands; the new one is read from its start.
    for (auto& e : Take(&c.pending, c.kind, true)) out->push_back(std::move(e));
    c.offset = 0;
    c.head.clear();
  };
  if (Regular(c)) {
    std::FILE* f = OpenForReading(c.path);
    if (!f) {
      Note(c, DayFileProblem::kUnreadable,
           "cannot read " + ShownPath(c.path) + ": " + std::strerror(errno));
    } else {
      if (c.reported == DayFileProblem::kUnreadable) c.reported = DayFileProblem::kNone;
      std::error_code ec;
      const uint64_t size = fs::file_size(c.path, ec);
      // A file shorter than what was read, or one that begins otherwise, is a new one (deleted
      // and written again, or truncated): read from its start.
      bool replaced = !ec && size < c.offset;
      if (!replaced && !c.head.empty() && SeekTo(f, 0))
        replaced = Read(f, c.head.size()) != c.head;
      if (replaced) restart();
      if (SeekTo(f, c.offset)) more = Read(f, kPieceBytes);
      std::fclose(f);
      if (c.head.size() < kHeadBytes && c.head.size() == c.offset)
        c.head += more.substr(0, kHeadBytes - c.head.size());
      c.offset += more.size();
    }
  }
  const bool grew = !more.empty();
  const bool whole_piece = more.size() == kPieceBytes;  // more may be waiting behind it
  final = final && !whole_piece;
  c.pending += more;
  if (!c.pending.empty()) {
    if (final || grew) {
      for (auto& e : Take(&c.pending, c.kind, final)) out->push_back(std::move(e));
    } else {
      // Quiet since the last read: the messages of whole lines are complete. After an
      // unfinished line the newest message waits too, as that line may be its dump.
      const size_t whole = c.pending.rfind('\n');
      if (whole == c.pending.size() - 1) {
        for (auto& e : Take(&c.pending, c.kind, true)) out->push_back(std::move(e));
      } else if (whole != std::string::npos) {
        for (auto& e : Take(&c.pending, c.kind, false)) out->push_back(std::move(e));
      }
    }
  }
  return whole_piece;
}

void DayStream::Poll(bool final, const std::function<void(std::vector<LogEntry>&)>& sink,
                     const std::function<bool()>& stop) {
  // As in a listing, the file that is behind in time is read on, so that a long catch-up (a
  // big day when following starts) is merged as a listing is.
  bool more[2] = {true, true};
  for (;;) {
    bool read = false;
    for (size_t i = 0; i < 2; ++i) {
      Cursor& c = cursors_[i];
      if (!c.ready.empty() || !more[i]) continue;
      read = true;
      std::vector<LogEntry> got;
      more[i] = FollowPiece(c, final, &got);
      for (auto& e : got) c.ready.push_back(std::move(e));
    }
    std::deque<LogEntry>& twp = cursors_[0].ready;
    std::deque<LogEntry>& pdj = cursors_[1].ready;
    std::vector<LogEntry> merged;
    while (!twp.empty() && !pdj.empty()) {
      std::deque<LogEntry>& from = pdj.front().stamp < twp.front().stamp ? pdj : twp;
      merged.push_back(std::move(from.front()));
      from.pop_front();
    }
    // A file read to its end for now gives way to the other, up to the entry it holds back
    // (its dump may follow): the other's entries after that one's stamp wait for it, so that
    // they never pass it.
    for (size_t i = 0; i < 2; ++i) {
      std::deque<LogEntry>& other = cursors_[1 - i].ready;
      if (!cursors_[i].ready.empty() || more[i]) continue;
      std::string held;
      const bool holds = HeldStamp(cursors_[i].pending, &held);
      // At one stamp TWP comes first: a TWP entry may go before a held PDJ one of its stamp.
      const bool other_first_at_one_stamp = i == 1;
      while (!other.empty() &&
             (!holds || other.front().stamp < held ||
              (other_first_at_one_stamp && other.front().stamp == held))) {
        merged.push_back(std::move(other.front()));
        other.pop_front();
      }
    }
    if (!merged.empty()) sink(merged);
    // Nothing more to read or to give now; what waits behind a held entry goes in a later
    // poll, when that entry has come.
    if (!read && merged.empty()) return;
    if (stop && stop()) return;
  }
}

bool DayStream::AnyFile() const {
  return std::any_of(cursors_.begin(), cursors_.end(), [](const Cursor& c) { return c.seen; });
}

std::vector<DayNote> DayStream::TakeNotes() {
  std::vector<DayNote> n;
  n.swap(notes_);
  return n;
}

DayFollower::DayFollower(fs::path folder, std::string date)
    : folder_(std::move(folder)), day_(std::make_unique<DayStream>(folder_, std::move(date))) {}

void DayFollower::Poll(bool final, const std::function<void(std::vector<LogEntry>&)>& sink,
                       const std::function<bool()>& stop) {
  day_->Poll(final, sink, stop);
  if (!NextDayBegun(folder_, day_->date())) return;
  // The old day is over: what is left of it goes, torn or not, then the new day's.
  day_->Poll(true, sink, stop);
  for (auto& n : day_->TakeNotes()) notes_.push_back(std::move(n));
  day_ = std::make_unique<DayStream>(folder_, NextDate(day_->date()));
  day_->Poll(final, sink, stop);
}

std::vector<DayNote> DayFollower::TakeNotes() {
  std::vector<DayNote> n;
  n.swap(notes_);
  for (auto& more : day_->TakeNotes()) n.push_back(std::move(more));
  return n;
}

}  // namespace ddtool
