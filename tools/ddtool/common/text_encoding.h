// The tool's one place that converts text between encodings other than GBK to UTF-8 for
// display: the texts a technician types for `ddtool call` come in the terminal's encoding and
// must reach the screens as GBK. iconv on Linux, the Win32 code page functions on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ddtool {

// The encoding a locale's settings name (LC_ALL, else LC_CTYPE, else LANG; a null or empty
// value is not set): the codeset after the dot ("zh_CN.GBK" -> "GBK"), "UTF-8" for utf8 and for
// a locale that names none ("C", "POSIX", unset), which is what present terminals send.
std::string EncodingOfLocale(const char* lc_all, const char* lc_ctype, const char* lang);

// The encoding the tool's arguments come in. Linux: the locale's (above). Windows: UTF-8, made
// from the command line's UTF-16 (ArgumentsOfCommandLine): the C runtime's own arguments are
// in the ANSI code page, which loses every character it lacks (a Western code page has no
// Chinese, GBK no Thai).
std::string ArgumentEncoding();

// The arguments after the program name of a Windows command line (GetCommandLineW), split as
// CommandLineToArgvW splits them, each as UTF-8.
std::vector<std::string> ArgumentsOfCommandLine(const wchar_t* command_line);

// A path of the tool's (UTF-8 on Windows) as the driver's ANSI file calls read it, in `ansi`.
// On Windows: the path in the ANSI code page; when its long form has no such form (a user name
// outside the code page), its 8.3 short form where the volume has one. False with `error`
// saying so when neither fits: the driver would open another file. Elsewhere the bytes as they
// are.
bool PathForDriver(const std::string& path, std::string* ansi, std::string* error);

// `text` from one encoding to another ("UTF-8", "GBK", "CP<number>"). False with `error` when
// a character cannot be had in the target ("the character U+1F600 has no GBK code") or the
// text is not valid in its encoding.
bool ConvertText(std::string_view text, const std::string& from, const std::string& to,
                 std::string* out, std::string* error);

// An argument as GBK for the driver.
bool ArgumentToGbk(std::string_view text, std::string* gbk, std::string* error);

}  // namespace ddtool
