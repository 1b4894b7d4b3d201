/*
 * Converts text between named encodings and works out which encoding the command line arguments
 * are in. Windows goes through UTF-16 and code pages, other systems through UTF-32 and iconv. Both
 * first decode the whole input, which catches malformed text, and then encode one character at a
 * time, so an error can name the exact character the target lacks. Errors come back as a message
 * with a false result.
 */
#include "text_encoding.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace ddtool {

namespace {

// Pads to at least four hex digits: 0x41 becomes U+0041, while 0x1F600 keeps its five as U+1F600.
std::string CodePointName(unsigned long cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04lX", cp);
  return buf;
}

// Changes ASCII letters only, so the result does not depend on the current locale.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string NoCharacterError(unsigned long cp, const std::string& to) {
  return "the character " + CodePointName(cp) + " has no " + to + " code";
}

#ifdef _WIN32
// "UTF-8", "GBK", "CP936": the code page, 0 when not known.
UINT CodePageOf(const std::string& name) {
  const std::string n = Upper(name);
  if (n == "UTF-8" || n == "UTF8") return CP_UTF8;
  if (n == "GBK") return 936;
  // "cp936" yields 936; a CP name without digits yields 0, the same as an unknown name.
  if (n.rfind("CP", 0) == 0) return static_cast<UINT>(std::strtoul(n.c_str() + 2, nullptr, 10));
  return 0;
}
#else
// One iconv conversion of all of `in`; false when it stops early.
bool Iconv(iconv_t cd, std::string_view in, std::string* out) {
  std::string src(in);
  // One input byte becomes at most one code point, four bytes in UTF-32, so decoding cannot run
  // out of room; the 16 extra leave space for a closing sequence.
  std::vector<char> buffer(in.size() * 4 + 16);
  char* s = src.data();
  size_t s_left = src.size();
  char* d = buffer.data();
  size_t d_left = buffer.size();
  const size_t r = iconv(cd, &s, &s_left, &d, &d_left);
  // Leftover input counts as failure too, so a truncated character at the end is not silently
  // dropped.
  if (r == static_cast<size_t>(-1) || s_left != 0) return false;
  // The end of the output: a stateful target's return to its initial state.
  if (iconv(cd, nullptr, nullptr, &d, &d_left) == static_cast<size_t>(-1)) return false;
  out->assign(buffer.data(), buffer.size() - d_left);
  return true;
}
#endif

}  // namespace

// The first variable that is set and not empty decides alone: with LC_ALL "C" and LANG "zh_CN.GBK"
// the answer is UTF-8, because "C" names no codeset and LANG is not consulted.
std::string EncodingOfLocale(const char* lc_all, const char* lc_ctype, const char* lang) {
  const char* chosen = nullptr;
  for (const char* v : {lc_all, lc_ctype, lang})
    if (v && *v) {
      chosen = v;
      break;
    }
  if (!chosen) return "UTF-8";
  std::string name = chosen;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return "UTF-8";
  std::string codeset = name.substr(dot + 1);
  codeset = codeset.substr(0, codeset.find('@'));  // "de_DE.ISO-8859-15@euro"
  const std::string upper = Upper(codeset);
  if (upper.empty() || upper == "UTF-8" || upper == "UTF8") return "UTF-8";
  // Returned as spelled in the locale, not in upper case, since the name is handed on to iconv.
  return codeset;
}

std::string ArgumentEncoding() {
#ifdef _WIN32
  const UINT acp = GetACP();
  return acp == CP_UTF8 ? "UTF-8" : "CP" + std::to_string(acp);
#else
  return EncodingOfLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
#endif
}

bool ConvertText(std::string_view text, const std::string& from, const std::string& to,
                 std::string* out, std::string* error) {
  // `text` must not be a view into `*out`, which is emptied before the text is read. Empty text
  // succeeds without the encoding names being checked.
  out->clear();
  if (text.empty()) return true;
#ifdef _WIN32
  const UINT from_cp = CodePageOf(from);
  const UINT to_cp = CodePageOf(to);
  if (from_cp == 0 || to_cp == 0 || !IsValidCodePage(from_cp) || !IsValidCodePage(to_cp)) {
    *error = "cannot convert from " + from + " to " + to + " on this system";
    return false;
  }
  const int n = static_cast<int>(text.size());
  // With no output buffer this call only validates and returns the number of UTF-16 units needed;
  // the second call fills them in.
  const int wide = MultiByteToWideChar(from_cp, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
  if (wide <= 0) {
    *error = "the text is not valid " + from;
    return false;
  }
  std::vector<wchar_t> w(static_cast<size_t>(wide));
  MultiByteToWideChar(from_cp, MB_ERR_INVALID_CHARS, text.data(), n, w.data(), wide);
  // Character by character, so that the one the target lacks can be named.
  for (size_t i = 0; i < w.size();) {
    // Two surrogates form one character and must be encoded together; the bounds check keeps a
    // high surrogate at the very end from reading past the vector.
    const bool pair = w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
                      w[i + 1] <= 0xDFFF;
    const int units = pair ? 2 : 1;
    // For D83D DE00: 0x3D shifted left by 10 is 0xF400, plus 0x200 and 0x10000 gives 0x1F600.
    const unsigned long cp =
        pair ? 0x10000UL + ((static_cast<unsigned long>(w[i]) - 0xD800) << 10) + (w[i + 1] - 0xDC00)
             : static_cast<unsigned long>(w[i]);
    BOOL defaulted = FALSE;
    // Without this flag Windows may substitute a similar-looking character and the loss would go
    // unnoticed. For UTF-8 the call rejects both the flag and the `used` pointer, so they are left
    // out.
    const DWORD flags = to_cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL* used = to_cp == CP_UTF8 ? nullptr : &defaulted;
    char buf[16];
    const int bytes =
        WideCharToMultiByte(to_cp, flags, &w[i], units, buf, sizeof buf, nullptr, used);
    if (bytes <= 0 || defaulted) {
      *error = NoCharacterError(cp, to);
      return false;
    }
    out->append(buf, static_cast<size_t>(bytes));
    i += static_cast<size_t>(units);
  }
  return true;
#else
  // First to code points (which fails only on text that is not valid in its encoding), then
  // each code point on its own, so that the one the target lacks can be named.
  iconv_t decode = iconv_open("UTF-32LE", from.c_str());
  // Naming the byte order keeps a byte order mark out of the data, so each four bytes are exactly
  // one code point.
  iconv_t encode = iconv_open(to.c_str(), "UTF-32LE");
  const iconv_t bad = reinterpret_cast<iconv_t>(-1);
  bool ok = decode != bad && encode != bad;
  if (!ok) *error = "cannot convert from " + from + " to " + to + " on this system";
  std::string points;
  if (ok && !Iconv(decode, text, &points)) {
    *error = "the text is not valid " + from;
    ok = false;
  }
  for (size_t i = 0; ok && i + 4 <= points.size(); i += 4) {
    const auto byte = [&](size_t k) { return static_cast<unsigned long>(
                                          static_cast<unsigned char>(points[i + k])); };
    // Assembled from bytes, lowest first, so the result is the same on a big-endian host: 2D 4E 00
    // 00 gives 0x4E2D.
    const unsigned long cp = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    std::string one;
    if (!Iconv(encode, std::string_view(points).substr(i, 4), &one)) {
      *error = NoCharacterError(cp, to);
      ok = false;
    }
    *out += one;
  }
  // Either descriptor may have failed to open while the other succeeded, so each is checked before
  // closing.
  if (decode != bad) iconv_close(decode);
  if (encode != bad) iconv_close(encode);
  // Characters encoded before the failing one are discarded.
  if (!ok) out->clear();
  return ok;
#endif
}

bool ArgumentToGbk(std::string_view text, std::string* gbk, std::string* error) {
  return ConvertText(text, ArgumentEncoding(), "GBK", gbk, error);
}

}  // namespace ddtool
