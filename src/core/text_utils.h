// Display text utilities: filling a screen's template with the ticket and window numbers, and
// laying GBK text into fixed-width lines without cutting a double-byte character in two.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dd {

// Replaces every occurrence of `placeholder` in the 0-terminated `target` by `replacement`;
// the replacement is never searched again. `capacity` is the size of the target's buffer.
// Returns 0, or -1 when the result and its 0 byte would not fit in `capacity` bytes (or the
// target is not terminated within them); the target is then left unchanged. An empty
// placeholder replaces nothing.
int ReplaceAll(char* target, size_t capacity, const char* placeholder, const char* replacement);

// True when the two bytes at `text` form one GBK double-byte character: lead byte 0x81-0xFE,
// trail byte 0x40-0x7E or 0x80-0xFE. `text` must be 0-terminated.
bool IsGbkDoubleByte(const char* text);

// Copies the 0-terminated GBK `source` into lines of `width` bytes in `dest`, at most `limit`
// bytes in all, never cutting a double-byte character. With `pad` 1 every line is filled with
// blanks up to `width` (the last one too, even past the limit). Writes no 0 byte and nothing at
// all for an empty source. Returns the number of source bytes placed, padding not counted.
// A width below 2 or a limit of 0 places nothing.
uint32_t PackTextLines(uint8_t* dest, const char* source, uint32_t limit, uint32_t width,
                       uint8_t pad);

}  // namespace dd
