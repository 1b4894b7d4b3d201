// Text helpers of the tool: the driver's texts are GBK bytes, the tool prints UTF-8; JSON
// string escaping and hexadecimal dumps for its machine-readable output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ddtool {

// GBK (code page 936) bytes to UTF-8. ASCII passes unchanged; a byte sequence that is not GBK
// comes out as "\xNN" per byte, so nothing is lost or hidden. The one place that converts.
std::string GbkToUtf8(std::string_view gbk);

// The text as a JSON string literal, quotes included. The text must be UTF-8.
std::string JsonString(std::string_view utf8);

// "E1 21 01": two upper-case digits per byte, blank-separated.
std::string HexText(const uint8_t* data, size_t count);

// "0xE1".
std::string HexByte(uint8_t value);

// Trailing blanks (the padding of screen rows) removed.
std::string TrimRight(std::string text);

}  // namespace ddtool
