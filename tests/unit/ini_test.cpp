// Private-profile reading. One table of INI files and lookups: the Windows build answers it
// with the system's own GetPrivateProfileStringA / IntA, the Linux build with our reader, and
// both must give the answers written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteFileBytes;

// Lies outside the 32-bit range of real expectations, so it cannot be confused with a case that
// expects 0, -1 or the default.
constexpr int64_t kIntNotChecked = INT64_MIN;
// No case expects 77 as a parsed value, so getting it back shows that the default was used rather
// than a number read from the file.
constexpr int kIntDefault = 77;

// The table fills this by position, so the order of the fields matters: swapping two of the
// neighbouring const char* fields would still compile and quietly test something else.
struct IniCase {
  const char* name;
  // A std::string rather than a char pointer, because some contents hold NUL bytes and need a
  // stored length.
  std::string content;
  const char* section;
  const char* key;
  const char* fallback;   // for the string read
  // Counts the terminating NUL, so at most size - 1 characters of text can come back.
  uint32_t size;          // buffer of the string read
  // The text after trimming, quote removal and cutting to size. Its length is also the expected
  // return value of the string read.
  std::string text;       // expected string
  // Written signed to be readable. The test casts it to uint32_t, so -3 is compared as 4294967293.
  int64_t number;         // expected integer read (default kIntDefault), or kIntNotChecked
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A literal with NULs inside, every byte of it but the closing one.
template <size_t N>
std::string Bytes(const char (&literal)[N]) {
  // N includes the closing NUL, hence N - 1. The length must be passed: built from the pointer
  // alone, the string would end at the first NUL inside, and "k=v\0w" would lose its w before
  // reaching the file.
  return std::string(literal, N - 1);
}

// The integer column follows one pattern: a missing key or an empty value gives kIntDefault, while
// a value that is present but does not start as a number gives 0. In the UTF-16 case the literal
// is split between "=\0" and "2\0" on purpose, since joined up \02 would be read as a single octal
// escape and the digit would vanish.
std::vector<IniCase> Cases() {
  // Shared by the number cases. The wraps are modulo 2^32: 99999999999 - 23 * 4294967296 =
  // 1215752191. The long value has 27 zeros and then 427, 30 characters in total, so a reader that
  // stops after 29 sees ...42 and gives 42, while one without the limit would give 427.
  const std::string numbers =
      "[n]\r\n"
      "trail=12abc\r\nneg=-3\r\nquoted_space=\" 7\"\r\nplus=+5\r\nhex=0x10\r\nbighex=0X10\r\n"
      "oct=010\r\nword=abc\r\nwrap1=4294967297\r\nwrap2=99999999999\r\nneghex=-0x10\r\n"
      "bin=0b101\r\nocto=0o17\r\nlong=" + Repeat('0', 27) + "427\r\n"
      "quoted=\"12\"\r\nempty=\r\nnovalue\r\n";
  // Shared by the quote cases. The entry fit is six characters with its quotes and four without. A
  // buffer of 5 has room for abcd and its NUL, yet the expected text is abc; only at 6 does the
  // whole value come back. At 3 the result is ab, the full size - 1 characters.
  const std::string quotes =
      "[q]\nq=\"quoted\"\nsp=\"  q  \"\nsq='single'\nu=\"open\nmixed=\"x'\none=\"\ntwo=\"\"\n"
      "inner=a\"b\"c\nfit=\"abcd\"\n";
  return {
      {"trimmed line and blanks around =", "[log]\r\n  LogLevel = 02 \r\n", "log", "LogLevel",
       "d", 256, "02", 2},
      {"names are case-insensitive", "[log]\r\nLOGLEVEL=5\r\n", "LOG", "loglevel", "d", 256, "5", 5},
      {"query names are trimmed", "[log]\r\nLogLevel=5\r\n", " log ", "\tLogLevel ", "d", 256, "5",
       5},
      {"a section name is trimmed", "[ s\t]\r\nk=v\r\n", "s", "k", "d", 256, "v", 0},
      {"a section name runs to the last ]", "[a]b] c\r\nk=v\r\n", "a]b", "k", "d", 256, "v", 0},
      {"a key name may hold blanks", "[a]\r\nmy key = v w \r\n", "a", "my key", "d", 256, "v w",
       0},
      {"the value keeps later = signs", "[a]\r\nk=a=b\r\n", "a", "k", "d", 256, "a=b", 0},
      {"text after ; in a value stays", "[a]\r\ng=val ; c\r\n", "a", "g", "d", 256, "val ; c", 0},
      {"a ; line is not the key it hides", "[a]\r\n;LogLevel=3\r\n", "a", "LogLevel", "d", 256,
       "d", kIntDefault},
      {"a ; line is just a key named so", "[a]\r\n; k = 3\r\n", "a", "; k", "d", 256, "3", 3},
      {"the first of two keys wins", "[a]\r\ndup=first\r\ndup=second\r\n", "a", "dup", "d", 256,
       "first", 0},
      {"only the first of two sections is searched", "[T]\r\nk1=a\r\n[U]\r\nk2=u\r\n[T]\r\nk2=b\r\n",
       "T", "k2", "d", 256, "d", kIntDefault},
      {"a key of another section is not found", "[a]\r\nk=1\r\n[b]\r\nother=2\r\n", "b", "k", "d",
       256, "d", kIntDefault},
      {"a header without ] opens no section", "[a]\r\n[b\r\nk=1\r\n", "a", "k", "d", 256, "1", 1},
      {"a key without = still hides a later one", "[a]\r\nk\r\nk=1\r\n", "a", "k", "d", 256, "d",
       kIntDefault},
      {"a NUL ends the value", Bytes("[a]\r\nk=v\0w\r\n"), "a", "k", "d", 256, "v", 0},
      {"keys before every header are in no section", "k=1\r\n[a]\r\nj=2\r\n", "a", "k", "d", 256,
       "d", kIntDefault},
      {"missing section", "[a]\r\nk=1\r\n", "zz", "k", "dflt", 256, "dflt", kIntDefault},
      {"trailing blanks of the default go", "[a]\r\n", "a", "k", "dflt  ", 256, "dflt",
       kIntDefault},
      {"the default loses its quotes", "[a]\r\n", "a", "k", "\"dq\"", 256, "dq", kIntDefault},
      {"empty default", "[a]\r\n", "a", "k", "", 256, "", kIntDefault},
      {"a default of blanks keeps one", "[a]\r\n", "a", "k", "  ", 256, " ", kIntDefault},

      {"double quotes removed", quotes, "q", "q", "d", 256, "quoted", kIntNotChecked},
      {"blanks inside quotes stay", quotes, "q", "sp", "d", 256, "  q  ", kIntNotChecked},
      {"single quotes removed", quotes, "q", "sq", "d", 256, "single", kIntNotChecked},
      {"an unbalanced quote stays", quotes, "q", "u", "d", 256, "\"open", kIntNotChecked},
      {"different quotes stay", quotes, "q", "mixed", "d", 256, "\"x'", kIntNotChecked},
      {"a lone quote stays", quotes, "q", "one", "d", 256, "\"", 0},
      {"a pair of quotes is empty", quotes, "q", "two", "d", 256, "", kIntDefault},
      {"inner quotes stay", quotes, "q", "inner", "d", 256, "a\"b\"c", kIntNotChecked},
      {"quoted value that fits", quotes, "q", "fit", "d", 6, "abcd", kIntNotChecked},
      {"quoted value one byte too long", quotes, "q", "fit", "d", 5, "abc", kIntNotChecked},
      {"quoted value cut short", quotes, "q", "fit", "d", 3, "ab", kIntNotChecked},

      {"digits then letters", numbers, "n", "trail", "d", 256, "12abc", 12},
      {"negative", numbers, "n", "neg", "d", 256, "-3", -3},
      {"blank inside quotes before digits", numbers, "n", "quoted_space", "d", 256, " 7", 7},
      {"plus sign", numbers, "n", "plus", "d", 256, "+5", 5},
      {"0x prefix is hex", numbers, "n", "hex", "d", 256, "0x10", 16},
      {"0X prefix is not", numbers, "n", "bighex", "d", 256, "0X10", 0},
      {"leading zero is not octal", numbers, "n", "oct", "d", 256, "010", 10},
      {"letters read 0, not the default", numbers, "n", "word", "d", 256, "abc", 0},
      {"2^32 + 1 wraps to 1", numbers, "n", "wrap1", "d", 256, "4294967297", 1},
      {"eleven nines wrap", numbers, "n", "wrap2", "d", 256, "99999999999", 1215752191},
      {"negative hex", numbers, "n", "neghex", "d", 256, "-0x10", -16},
      {"all bits set", "[n]\r\nk=0xFFFFFFFF\r\n", "n", "k", "d", 256, "0xFFFFFFFF", -1},
      {"0b prefix is binary", numbers, "n", "bin", "d", 256, "0b101", 5},
      {"0o prefix is octal", numbers, "n", "octo", "d", 256, "0o17", 15},
      {"integers read at most 29 characters", numbers, "n", "long", "d", 256,
       Repeat('0', 27) + "427", 42},
      {"quoted number", numbers, "n", "quoted", "d", 256, "12", 12},
      {"empty value: empty text, default number", numbers, "n", "empty", "d", 256, "",
       kIntDefault},
      {"a line without = is no key", numbers, "n", "novalue", "d", 256, "d", kIntDefault},
      {"missing key", numbers, "n", "absent", "d", 256, "d", kIntDefault},

      {"a long value keeps size - 1 bytes", "[a]\r\nk=" + Repeat('x', 300) + "\r\n", "a", "k", "d",
       255, Repeat('x', 254), 0},
      {"a value that fills the buffer exactly", "[a]\r\nk=abcd\r\n", "a", "k", "d", 5, "abcd", 0},
      {"the default is cut to the buffer too", "[a]\r\n", "a", "k", "abcdef", 4, "abc",
       kIntDefault},

      {"LF line ends", "[a]\nx=1\nk=2\n", "a", "k", "d", 256, "2", 2},
      {"CR line ends", "[a]\rx=1\rk=2\r", "a", "k", "d", 256, "2", 2},
      {"CR LF line ends", "[a]\r\nx=1\r\nk=2\r\n", "a", "k", "d", 256, "2", 2},
      {"mixed line ends", "[a]\rk=1\nj=2\r\r\nm=3", "a", "j", "d", 256, "2", 2},
      {"no line end at the end of the file", "[a]\r\nk=2", "a", "k", "d", 256, "2", 2},
      {"blank and tab-only lines are skipped", "\r\n[a]\r\n \t \r\n\r\nk=2\r\n", "a", "k", "d",
       256, "2", 2},
      {"tabs around the = and the value", "[a]\r\n\tk\t=\t2\t\r\n", "a", "k", "d", 256, "2", 2},
      {"Ctrl-Z and VT are blanks, other controls are not", "[a]\r\nk=\v2\x1a\r\nj=2\x1f\r\n",
       "a", "k", "d", 256, "2", 2},
      {"unit separator is kept", "[a]\r\nk=\v2\x1a\r\nj=2\x1f\r\n", "a", "j", "d", 256,
       "2\x1f", 2},
      {"a UTF-8 byte order mark before the first header", "\xEF\xBB\xBF[a]\r\nk=2\r\n", "a", "k",
       "d", 256, "2", 2},
      {"a UTF-16 file with its byte order mark",
       Bytes("\xFF\xFE[\0a\0]\0\r\0\n\0k\0=\0" "2\0\r\0\n\0"), "a", "k", "d", 256, "2", 2},
  };
}

// Runs both reads on each row against the same file. The checks are EXPECT, not ASSERT, so one
// failing row does not hide the rows after it.
TEST(ProfileTest, FixtureTable) {
  TempDir dir;
  std::vector<IniCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const IniCase& c = cases[i];
    // Adds the case name to a failure message, which would otherwise point at the same few lines
    // for each row.
    SCOPED_TRACE(c.name);
    // A file per case: the system reader may cache a profile it has read.
    std::string file = dir.file("case" + std::to_string(i) + ".ini");
    WriteFileBytes(file, c.content);
    // Eight bytes more than the reader is told about, filled with a marker, so that a write past
    // the stated size lands in owned memory and can be seen.
    std::vector<char> out(c.size + 8, '#');
    // Passes c.size and not out.size(), otherwise the guard bytes would count as usable buffer.
    uint32_t n = plat::ProfileString(c.section, c.key, c.fallback, out.data(), c.size, file.c_str());
    // Building the string stops at the first NUL, so this also depends on the reader ending its
    // text; a missing terminator would let # characters show up in the comparison.
    EXPECT_EQ(std::string(out.data()), c.text);
    // The count leaves out the NUL even when the text was cut: 300 x characters read into 255
    // bytes return 254.
    EXPECT_EQ(n, c.text.size());
    // Nothing beyond the buffer is touched.
    EXPECT_EQ(out[c.size], '#');
    if (c.number != kIntNotChecked) {
      EXPECT_EQ(plat::ProfileInt(c.section, c.key, kIntDefault, file.c_str()),
                static_cast<uint32_t>(c.number));
    }
  }
}

TEST(ProfileTest, MissingFileGivesTheDefaults) {
  TempDir dir;
  std::string file = dir.file("absent.ini");
  char out[32];
  EXPECT_EQ(plat::ProfileString("a", "k", "dflt", out, sizeof(out), file.c_str()), 4u);
  EXPECT_STREQ(out, "dflt");
  // A negative default comes back as its unsigned bit pattern, here 4294967287.
  EXPECT_EQ(plat::ProfileInt("a", "k", -9, file.c_str()), static_cast<uint32_t>(-9));
  // A missing file reads as an empty one, so the default loses its quotes; a file that cannot
  // be opened at all (its folder is missing) gives the default untouched.
  EXPECT_EQ(plat::ProfileString("a", "k", "\"q\"", out, sizeof(out), file.c_str()), 1u);
  EXPECT_STREQ(out, "q");
  std::string nowhere = dir.file("missing") + plat::kPathSeparator + "x.ini";
  EXPECT_EQ(plat::ProfileString("a", "k", "\"q\"", out, sizeof(out), nowhere.c_str()), 3u);
  // The buffer still held q from the previous read, so this match shows that the default was
  // really written, quotes included.
  EXPECT_STREQ(out, "\"q\"");
  EXPECT_EQ(plat::ProfileInt("a", "k", 5, nowhere.c_str()), 5u);
}

TEST(ProfileTest, ReadsAFileChangedBetweenCalls) {
  // The configuration is read once per load, but a rewritten file must not be served stale.
  TempDir dir;
  // One path serves both writes, unlike the table above, because reusing the name is what could
  // bring back an old result.
  std::string file = dir.file("changing.ini");
  WriteFileBytes(file, "[a]\r\nk=1\r\n");
  // The default of 0 differs from both stored values, so a failed read cannot pass for either
  // version of the file.
  EXPECT_EQ(plat::ProfileInt("a", "k", 0, file.c_str()), 1u);
  // The write has to replace the old content. If it were appended, the first [a] section would
  // still win and the read would give 1.
  WriteFileBytes(file, "[a]\r\nk=22\r\nextra=more bytes so the size differs\r\n");
  EXPECT_EQ(plat::ProfileInt("a", "k", 0, file.c_str()), 22u);
}

}  // namespace
