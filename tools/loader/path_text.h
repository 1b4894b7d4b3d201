// How the tools keep a path in a std::string: on Windows as UTF-8, made into the system's
// UTF-16 form whenever it reaches the file system; elsewhere as the bytes the system uses.
// A std::filesystem::path is never made from narrow bytes on Windows: the statically linked
// C++ library widens them byte by byte, so a folder named in the ANSI code page (GBK on a
// Chinese Windows) or in UTF-8 becomes another name, which does not exist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ddloader {

// UTF-8 to UTF-16 and back. A byte sequence that is not UTF-8 (or a lone surrogate) becomes
// U+FFFD, so that a bad byte never takes the text after it along.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// The path a text names, and the text of a path, in the form described above.
std::filesystem::path PathOf(const std::string& text);
std::string TextOf(const std::filesystem::path& path);

}  // namespace ddloader
