// The tool's output on Windows: a console gets UTF-16 in whole characters, whatever the
// flushes cut; a pipe or a file gets the UTF-8 bytes unchanged. The console check is a seam
// (OutputTarget), so both branches run on both builds; under Wine the real check is shown on a
// pipe, and on a console where Wine can make one for a process without a terminal.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace ddtool {
namespace {

// Records what the buffer hands over, as a console or as a pipe.
class FakeTarget : public OutputTarget {
 public:
  FakeTarget(bool console, std::u16string* text, std::string* bytes, std::vector<size_t>* pieces)
      : console_(console), text_(text), bytes_(bytes), pieces_(pieces) {}
  bool IsConsole() const override { return console_; }
  bool WriteText(std::u16string_view t) override {
    text_->append(t);
    // A piece that ends inside a surrogate pair shows two replacement characters.
    if (!t.empty() && t.back() >= 0xD800 && t.back() <= 0xDBFF) return false;
    pieces_->push_back(t.size());
    return true;
  }
  bool WriteBytes(std::string_view b) override {
    bytes_->append(b);
    pieces_->push_back(b.size());
    return true;
  }

 private:
  bool console_;
  std::u16string* text_;
  std::string* bytes_;
  std::vector<size_t>* pieces_;
};

struct Written {
  std::u16string text;
  std::string bytes;
  std::vector<size_t> pieces;
};

// `parts` written one after another, each followed by a flush, to a console or a pipe.
Written Write(bool console, const std::vector<std::string>& parts) {
  Written w;
  {
    OutputBuffer buffer(std::make_unique<FakeTarget>(console, &w.text, &w.bytes, &w.pieces));
    std::ostream out(&buffer);
    for (const std::string& p : parts) out << p << std::flush;
  }
  return w;
}

// Every byte on its own, flushed: the worst cut a stream of unit-buffered writes can make.
std::vector<std::string> Bytes(const std::string& text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

TEST(ConsoleOutput, AConsoleGetsWholeCharactersWhereverTheFlushesCut) {
  struct Case {
    const char* what;
    std::vector<std::string> parts;
    std::u16string text;
  };
  const Case cases[] = {
      {"Chinese, byte by byte", Bytes("请A001到3号窗口\n"), u"请A001到3号窗口\n"},
      {"a character beyond U+FFFF cut in three",
       {"A\xF0\x9F", "\x98",
        "\x80"
        "B"},
       u"A😀B"},
      {"a frame line as the log prints it",
       {"[ReturnOperMsg]发送结果：", "成功\n"},
       u"[ReturnOperMsg]发送结果：成功\n"},
      {"a byte that is no UTF-8",
       {"A\xFF"
        "B"},
       u"A\uFFFDB"},
      {"a lead byte followed by no continuation", {"A\xE8", "B"}, u"A\uFFFDB"},
      {"an unfinished character at the end", {"A\xE8\xAF"}, u"A\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    const Written w = Write(true, c.parts);
    EXPECT_EQ(w.text, c.text) << c.what;
    EXPECT_TRUE(w.bytes.empty()) << c.what;
  }
}

TEST(ConsoleOutput, APipeOrAFileGetsTheBytesAsTheyAre) {
  const std::string text = "请A001到3号窗口\n\xFF\xE8";
  const Written w = Write(false, Bytes(text));
  EXPECT_EQ(w.bytes, text);
  EXPECT_TRUE(w.text.empty());
}

TEST(ConsoleOutput, ALongTextReachesAConsoleInPiecesItTakes) {
  // 20000 characters of three bytes, and one of four (a surrogate pair) near the buffer's end.
  std::string text(OutputBuffer::kConsolePiece - 1, 'x');
  text += "😀";
  for (int i = 0; i < 20000; ++i) text += "号";
  const Written w = Write(true, {text});
  std::u16string want(OutputBuffer::kConsolePiece - 1, u'x');
  want += u"😀";
  want += std::u16string(20000, u'号');
  EXPECT_EQ(w.text, want);
  EXPECT_GE(w.pieces.size(), 7u);
  for (size_t n : w.pieces) EXPECT_LE(n, OutputBuffer::kConsolePiece);
}

#ifdef _WIN32
// The standard output handle set to `h` for the life of the object.
class StandardOutput {
 public:
  explicit StandardOutput(HANDLE h) : was_(GetStdHandle(STD_OUTPUT_HANDLE)) {
    SetStdHandle(STD_OUTPUT_HANDLE, h);
  }
  ~StandardOutput() { SetStdHandle(STD_OUTPUT_HANDLE, was_); }

 private:
  HANDLE was_;
};

TEST(ConsoleOutput, ThePipeIsNoConsoleAndGetsUtf8) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 1 << 16));
  {
    StandardOutput redirected(write_end);
    OutputBuffer buffer(StandardTarget(1));
    EXPECT_FALSE(buffer.console());
    std::ostream out(&buffer);
    out << "请A001到3号窗口\n" << std::flush;
  }
  CloseHandle(write_end);
  std::string got;
  char chunk[256];
  DWORD n = 0;
  while (ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0) got.append(chunk, n);
  CloseHandle(read_end);
  EXPECT_EQ(got, "请A001到3号窗口\n");
}

TEST(ConsoleOutput, AConsoleShowsTheCharactersWhateverItsCodePage) {
  // A console of this process's own, in a code page without Chinese: what it shows is read
  // back from its screen buffer. Wine without a terminal may make none.
  FreeConsole();
  if (!AllocConsole())
    GTEST_SKIP() << "no console can be made here (error " << GetLastError() << ")";
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (con == INVALID_HANDLE_VALUE || !GetConsoleMode(con, &mode)) {
    FreeConsole();
    GTEST_SKIP() << "the console made here has no screen buffer to write to (Wine without a "
                    "terminal or a display); the unit cases above show the console branch";
  }
  SetConsoleOutputCP(437);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(GetConsoleScreenBufferInfo(con, &info));
  const COORD start = info.dwCursorPosition;
  {
    StandardOutput redirected(con);
    OutputBuffer buffer(StandardTarget(1));
    EXPECT_TRUE(buffer.console());
    std::ostream out(&buffer);
    for (const std::string& b : Bytes("请A001到3号窗口")) out << b << std::flush;
  }
  wchar_t shown[64] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(con, shown, 32, start, &read));
  // A console may give a wide character two cells, blank or the character again.
  std::wstring text;
  for (DWORD i = 0; i < read; ++i) {
    const wchar_t c = shown[i];
    if (c == L' ' || c == 0) continue;
    if (c > 0x7F && !text.empty() && text.back() == c) continue;
    text += c;
  }
  EXPECT_EQ(text.substr(0, 10), L"请A001到3号窗口");
  CloseHandle(con);
  FreeConsole();
}
#endif

}  // namespace
}  // namespace ddtool
