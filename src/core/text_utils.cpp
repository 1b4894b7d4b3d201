#include "core/text_utils.h"

#include <cstring>
#include <string>

namespace dd {

namespace {

constexpr uint8_t kBlank = 0x20;
constexpr uint8_t kPadFlag = 1;  // only this value of the padding flag asks for blanks

bool IsGbkLead(uint8_t b) { return b >= 0x81 && b <= 0xFE; }
bool IsGbkTrail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE); }

}  // namespace

bool IsGbkDoubleByte(const char* text) {
  const auto* b = reinterpret_cast<const uint8_t*>(text);
  // A lead byte before the terminating 0 is a character by itself; the trail test fails on 0,
  // so b[1] is read only while b[0] is not the terminator.
  return IsGbkLead(b[0]) && IsGbkTrail(b[1]);
}

int ReplaceAll(char* target, size_t capacity, const char* placeholder, const char* replacement) {
  if (target == nullptr || capacity == 0) return -1;
  const size_t target_length = strnlen(target, capacity);
  if (target_length == capacity) return -1;  // not terminated inside its own buffer
  if (placeholder == nullptr || placeholder[0] == '\0') return 0;
  if (replacement == nullptr) replacement = "";

  const size_t placeholder_length = std::strlen(placeholder);
  const size_t replacement_length = std::strlen(replacement);

  // Built aside and copied back only when it fits, so an overflow leaves the target as it was.
  std::string result;
  result.reserve(target_length + 1);
  const char* position = target;
  const char* const end = target + target_length;
  while (position < end) {
    const char* found = std::strstr(position, placeholder);
    if (found == nullptr) break;
    result.append(position, static_cast<size_t>(found - position));
    result.append(replacement, replacement_length);
    position = found + placeholder_length;
    if (result.size() >= capacity) return -1;  // stops early on a template that explodes
  }
  result.append(position, static_cast<size_t>(end - position));
  if (result.size() + 1 > capacity) return -1;
  std::memcpy(target, result.c_str(), result.size() + 1);
  return 0;
}

uint32_t PackTextLines(uint8_t* dest, const char* source, uint32_t limit, uint32_t width,
                       uint8_t pad) {
  if (dest == nullptr || source == nullptr || source[0] == '\0') return 0;
  // With a width of 1 a double-byte character could never be placed and no line would ever
  // advance; with a limit of 0 there is no room at all.
  if (width < 2 || limit == 0) return 0;

  const auto* src = reinterpret_cast<const uint8_t*>(source);
  uint32_t line_start = 0;  // where the current line begins in dest
  uint32_t line_count = 0;  // bytes gathered for the current line
  uint32_t placed = 0;      // source bytes already copied

  while (src[placed + line_count] != 0) {
    const uint32_t at = placed + line_count;
    line_count += IsGbkDoubleByte(source + at) ? 2 : 1;

    const bool source_ends = src[placed + line_count] == 0;
    if (!source_ends && line_count < width && line_start + line_count < limit) continue;

    const bool last_line = line_start + line_count >= limit;
    // Only a double-byte character can overshoot, and by one byte: it begins the next line.
    if (line_count > width || line_start + line_count > limit) line_count -= 2;

    std::memcpy(dest + line_start, src + placed, line_count);
    if (pad == kPadFlag) {
      std::memset(dest + line_start + line_count, kBlank, width - line_count);
      line_start += width;
    } else {
      line_start += line_count;
    }
    placed += line_count;
    line_count = 0;
    if (last_line) break;
  }
  return placed;
}

}  // namespace dd
