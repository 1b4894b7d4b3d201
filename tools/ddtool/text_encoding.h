// The tool's one place that converts text between encodings other than GBK to UTF-8 for
// display: the texts a technician types for `ddtool call` come in the terminal's encoding and
// must reach the screens as GBK. iconv on Linux, the Win32 code page functions on Windows.
#pragma once

#include <string>
#include <string_view>

namespace ddtool {

// The encoding a locale's settings name (LC_ALL, else LC_CTYPE, else LANG; a null or empty
// value is not set): the codeset after the dot ("zh_CN.GBK" -> "GBK"), "UTF-8" for utf8 and for
// a locale that names none ("C", "POSIX", unset), which is what present terminals send.
std::string EncodingOfLocale(const char* lc_all, const char* lc_ctype, const char* lang);

// The encoding the tool's arguments come in. Linux: the locale's (above). Windows: the ANSI
// code page ("CP1252", "CP936", "UTF-8" for 65001), because the C runtime converts the
// command line with it before main sees it, whatever the console's own code page is.
std::string ArgumentEncoding();

// `text` from one encoding to another ("UTF-8", "GBK", "CP<number>"). False with `error` when
// a character cannot be had in the target ("the character U+1F600 has no GBK code") or the
// text is not valid in its encoding.
bool ConvertText(std::string_view text, const std::string& from, const std::string& to,
                 std::string* out, std::string* error);

// An argument as GBK for the driver.
bool ArgumentToGbk(std::string_view text, std::string* gbk, std::string* error);

}  // namespace ddtool
