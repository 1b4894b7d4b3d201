/*
 * Converts the driver's GBK texts to UTF-8 and formats text and bytes for output. GbkToUtf8 walks
 * the input, copies ASCII, hands each plausible byte pair to the system's converter through
 * ConvertRun and escapes what is refused. The remaining helpers write JSON literals and
 * hexadecimal and strip padding; they do not depend on one another.
 */
#include "gbk_text.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace ddtool {

namespace {

constexpr unsigned kGbkCodePage = 936;

void AppendEscaped(std::string& out, unsigned char byte) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", byte);
  out += buf;
}

// Converts one run of bytes that holds no ASCII; false when the system refuses it.
bool ConvertRun(std::string_view run, std::string& out) {
#ifdef _WIN32
  // The first call only measures. MB_ERR_INVALID_CHARS makes a bad pair fail instead of turning
  // into a substitute character, so GbkToUtf8 gets to escape it.
  int wide = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, run.data(),
                                 static_cast<int>(run.size()), nullptr, 0);
  if (wide <= 0) return false;
  std::vector<wchar_t> w(static_cast<size_t>(wide));
  MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, run.data(), static_cast<int>(run.size()),
                      w.data(), wide);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string u(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, u.data(), bytes, nullptr, nullptr);
  out += u;
  return true;
#else
  (void)kGbkCodePage;
  // One converter per thread, opened once: opening one per character costs more than the
  // conversion itself, and a day's log holds millions of characters.
  struct Converter {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    ~Converter() {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  };
  // A converter carries state from call to call, so threads must not share one; one per thread
  // needs no lock.
  thread_local Converter converter;
  iconv_t cd = converter.cd;
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh start after a refused run
  std::string in(run);
  std::vector<char> buffer(run.size() * 4 + 8);
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = buffer.data();
  size_t dst_left = buffer.size();
  size_t r = iconv(cd, &src, &src_left, &dst, &dst_left);
  // Nothing has been added to `out` by this point, so after a refusal the caller can write the
  // escaped form without leftovers.
  if (r == static_cast<size_t>(-1) || src_left != 0) return false;
  out.append(buffer.data(), buffer.size() - dst_left);
  return true;
#endif
}

// A GBK double-byte character: lead 0x81-0xFE, trail 0x40-0x7E or 0x80-0xFE.
bool IsPair(unsigned char lead, unsigned char trail) {
  return lead >= 0x81 && lead <= 0xFE &&
         ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFE));
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  size_t i = 0;
  while (i < gbk.size()) {
    unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Each double-byte character on its own, so one bad pair cannot spoil its neighbours.
    if (i + 1 < gbk.size() && IsPair(c, static_cast<unsigned char>(gbk[i + 1])) &&
        ConvertRun(gbk.substr(i, 2), out)) {
      i += 2;
      continue;
    }
    // Only one byte is given up, and the next is judged afresh: 81 20 41 becomes "\x81", a blank
    // and "A", because 20 cannot be a trail byte.
    AppendEscaped(out, c);
    ++i;
  }
  return out;
}

std::string JsonString(std::string_view utf8) {
  std::string out = "\"";
  for (char ch : utf8) {
    // Unsigned, because where char is signed the bytes of a non-ASCII character would be negative,
    // fall under the test for control characters below and be escaped instead of copied.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string HexText(const uint8_t* data, size_t count) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", data[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

std::string HexByte(uint8_t value) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", value);
  return buf;
}

// Zero bytes count as padding as well as blanks; those inside the text stay.
std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

}  // namespace ddtool
