#include "text_encoding.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "path_text.h"

#ifdef _WIN32
#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>
#else
#include <iconv.h>
#endif

namespace ddtool {

namespace {

std::string CodePointName(unsigned long cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04lX", cp);
  return buf;
}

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
  if (n.rfind("CP", 0) == 0) return static_cast<UINT>(std::strtoul(n.c_str() + 2, nullptr, 10));
  return 0;
}
#else
// One iconv conversion of all of `in`; false when it stops early.
bool Iconv(iconv_t cd, std::string_view in, std::string* out) {
  std::string src(in);
  std::vector<char> buffer(in.size() * 4 + 16);
  char* s = src.data();
  size_t s_left = src.size();
  char* d = buffer.data();
  size_t d_left = buffer.size();
  const size_t r = iconv(cd, &s, &s_left, &d, &d_left);
  if (r == static_cast<size_t>(-1) || s_left != 0) return false;
  // The end of the output: a stateful target's return to its initial state.
  if (iconv(cd, nullptr, nullptr, &d, &d_left) == static_cast<size_t>(-1)) return false;
  out->assign(buffer.data(), buffer.size() - d_left);
  return true;
}
#endif

}  // namespace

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
  return codeset;
}

std::string ArgumentEncoding() {
#ifdef _WIN32
  return "UTF-8";
#else
  return EncodingOfLocale(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
#endif
}

bool ConvertText(std::string_view text, const std::string& from, const std::string& to,
                 std::string* out, std::string* error) {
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
  const int wide = MultiByteToWideChar(from_cp, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0);
  if (wide <= 0) {
    *error = "the text is not valid " + from;
    return false;
  }
  std::vector<wchar_t> w(static_cast<size_t>(wide));
  MultiByteToWideChar(from_cp, MB_ERR_INVALID_CHARS, text.data(), n, w.data(), wide);
  // Character by character, so that the one the target lacks can be named.
  for (size_t i = 0; i < w.size();) {
    const bool pair = w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
                      w[i + 1] <= 0xDFFF;
    const int units = pair ? 2 : 1;
    const unsigned long cp =
        pair ? 0x10000UL + ((static_cast<unsigned long>(w[i]) - 0xD800) << 10) + (w[i + 1] - 0xDC00)
             : static_cast<unsigned long>(w[i]);
    BOOL defaulted = FALSE;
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
    const unsigned long cp = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    std::string one;
    if (!Iconv(encode, std::string_view(points).substr(i, 4), &one)) {
      *error = NoCharacterError(cp, to);
      ok = false;
    }
    *out += one;
  }
  if (decode != bad) iconv_close(decode);
  if (encode != bad) iconv_close(encode);
  if (!ok) out->clear();
  return ok;
#endif
}

std::vector<std::string> ArgumentsOfCommandLine(const wchar_t* command_line) {
  std::vector<std::string> out;
#ifdef _WIN32
  int count = 0;
  wchar_t** list = CommandLineToArgvW(command_line, &count);
  if (list == nullptr) return out;
  for (int i = 1; i < count; ++i) {
    const std::wstring arg(list[i]);
    out.push_back(ddloader::Utf16ToUtf8(std::u16string(arg.begin(), arg.end())));
  }
  LocalFree(list);
#else
  (void)command_line;
#endif
  return out;
}

#ifdef _WIN32
namespace {

// The wide text in the ANSI code page; false when a character has no exact form there.
bool ToAnsi(const std::wstring& wide, std::string* out) {
  out->clear();
  if (wide.empty()) return true;
  const int n = static_cast<int>(wide.size());
  // A system set to UTF-8 as its ANSI code page holds every character; the call refuses the
  // flag and the question there.
  const bool utf8 = GetACP() == CP_UTF8;
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL defaulted = FALSE;
  BOOL* used = utf8 ? nullptr : &defaulted;
  const int bytes = WideCharToMultiByte(CP_ACP, flags, wide.data(), n, nullptr, 0, nullptr, used);
  if (bytes <= 0 || defaulted) return false;
  out->resize(static_cast<size_t>(bytes));
  WideCharToMultiByte(CP_ACP, flags, wide.data(), n, out->data(), bytes, nullptr, used);
  return !defaulted;
}

}  // namespace
#endif

bool PathForDriver(const std::string& path, std::string* ansi, std::string* error) {
#ifdef _WIN32
  const std::wstring wide = ddloader::PathOf(path).native();
  if (ToAnsi(wide, ansi)) return true;
  // The short form exists only for a file or folder that exists, and only on a volume that
  // makes 8.3 names; where there is none the call gives back the long form.
  const DWORD need = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (need > 0) {
    std::wstring short_form(need, L'\0');
    const DWORD n = GetShortPathNameW(wide.c_str(), short_form.data(), need);
    if (n > 0 && n < need) {
      short_form.resize(n);
      if (short_form != wide && ToAnsi(short_form, ansi)) return true;
    }
  }
  *error = "the path " + path + " cannot be written in this system's ANSI code page (CP" +
           std::to_string(GetACP()) +
           "), in which the driver reads its paths, and it has no short (8.3) name that can";
  return false;
#else
  (void)error;
  *ansi = path;
  return true;
#endif
}

bool ArgumentToGbk(std::string_view text, std::string* gbk, std::string* error) {
  return ConvertText(text, ArgumentEncoding(), "GBK", gbk, error);
}

}  // namespace ddtool
