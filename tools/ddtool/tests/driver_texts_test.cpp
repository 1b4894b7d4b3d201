// Every driver message the tool recognises (driver_texts.h) is one the driver writes: found in
// the string literals of the driver's sources (src/, whose path CMake gives), its first text
// at the start of a literal and its further texts in that literal or those after it in the
// same statement ("[...]来自第[" + group + "]组...：" is one message). A message reworded
// in the driver fails here, so the tool is never blinded by it in silence.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver_texts.h"

namespace ddtool {
namespace {

namespace fs = std::filesystem;

// The string literals of a statement, in order; adjacent ones ("..." "...") joined.
using Statement = std::vector<std::string>;

// The statements of a C++ source that hold string literals. Comments and character literals
// are skipped; escapes are kept as written (no text of the table holds one).
std::vector<Statement> StatementsWithLiterals(const std::string& src) {
  std::vector<Statement> out;
  Statement current;
  bool literal_last = false;  // the last token was a literal: the next one is joined to it
  size_t i = 0;
  const auto end_statement = [&] {
    if (!current.empty()) out.push_back(current);
    current.clear();
    literal_last = false;
  };
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (c == '\'') {
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
      ++i;
      literal_last = false;
    } else if (c == '"') {
      std::string text;
      if (i > 0 && src[i - 1] == 'R') {  // R"delim( ... )delim"
        const size_t open = src.find('(', i);
        const std::string close = ")" + src.substr(i + 1, open - i - 1) + "\"";
        const size_t stop = src.find(close, open);
        text = src.substr(open + 1, stop - open - 1);
        i = stop + close.size();
      } else {
        for (++i; i < src.size() && src[i] != '"'; ++i) {
          if (src[i] == '\\' && i + 1 < src.size()) text += src[i++];
          text += src[i];
        }
        ++i;
      }
      if (literal_last)
        current.back() += text;
      else
        current.push_back(text);
      literal_last = true;
    } else {
      if (c == ';' || c == '{' || c == '}') end_statement();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') literal_last = false;
      ++i;
    }
  }
  end_statement();
  return out;
}

class DriverSources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path src = fs::path(DD_SOURCE_DIR) / "src";
    std::error_code ec;
    for (fs::recursive_directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string ext = it->path().extension().string();
      if (!it->is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream text;
      text << f.rdbuf();
      ++files_;
      for (auto& s : StatementsWithLiterals(text.str())) statements_->push_back(std::move(s));
    }
  }
  static void TearDownTestSuite() { statements_->clear(); }

  // Whether some statement has a literal that begins with `m.begins`, followed (in it or in
  // the statement's later literals) by its further texts in order.
  static bool Written(const driver_text::Message& m) {
    for (const Statement& s : *statements_) {
      for (size_t first = 0; first < s.size(); ++first) {
        if (s[first].rfind(m.begins, 0) != 0) continue;
        std::string rest = s[first].substr(std::string(m.begins).size());
        for (size_t k = first + 1; k < s.size(); ++k) rest += '\x01' + s[k];
        size_t at = 0;
        bool all = true;
        for (const char* then : {m.then, m.then2}) {
          if (!then) continue;
          const size_t found = rest.find(then, at);
          if (found == std::string::npos) {
            all = false;
            break;
          }
          at = found + std::string(then).size();
        }
        if (all) return true;
      }
    }
    return false;
  }
  static bool InSomeLiteral(const char* text) {
    for (const Statement& s : *statements_)
      for (const std::string& l : s)
        if (l.find(text) != std::string::npos) return true;
    return false;
  }

  static inline std::vector<Statement>* statements_ = new std::vector<Statement>;
  static inline int files_ = 0;
};

TEST_F(DriverSources, WriteEveryMessageTheToolRecognises) {
  ASSERT_GT(files_, 20) << "the driver's sources are not at " << DD_SOURCE_DIR << "/src";
  for (const driver_text::Message* m : driver_text::kMessages)
    EXPECT_TRUE(Written(*m)) << "no message of the driver begins \"" << m->begins << "\""
                             << (m->then ? std::string(" and goes on with \"") + m->then + "\"" : "")
                             << (m->then2 ? std::string(", \"") + m->then2 + "\"" : "");
  for (const char* mark : driver_text::kMarks)
    EXPECT_TRUE(InSomeLiteral(mark)) << "no message of the driver holds \"" << mark << "\"";
  for (const char* word : driver_text::kErrorWords)
    EXPECT_TRUE(InSomeLiteral(word)) << "no message of the driver holds \"" << word << "\"";
}

// The reading of the sources itself: what a statement's literals are, and what is none.
TEST(DriverSourceLiterals, StatementsCommentsAndJoinedLiterals) {
  const std::vector<Statement> got = StatementsWithLiterals(
      "// \"not this\"\n"
      "LogF(kLogPdj, \"[A]one[%d]\" \"two\", n);  /* \"nor this\" */\n"
      "char q = '\"'; std::string s = \"[B]x\" + std::to_string(g) + \"]y\\\"z\";\n"
      "auto r = R\"(raw \"text\")\";\n");
  const std::vector<Statement> want = {
      {"[A]one[%d]two"}, {"[B]x", "]y\\\"z"}, {"raw \"text\""}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ddtool
