// The private-profile (INI) lookup of the POSIX build, on text already in memory, so that it
// can be tried on any bytes without a file (the fuzzer does). profile_posix.cpp reads the file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

// Looks `key` up in `section` of the INI text and copies the value (or `fallback`) into `out`
// the way ProfileString does. `text` may be nullptr when the file could not be read.
uint32_t ProfileStringFromText(const char* text, size_t length, const char* section,
                               const char* key, const char* fallback, char* out, uint32_t size);
// Reads a profile value as GetPrivateProfileIntA does: `fallback` for an empty text, otherwise
// an optional sign, a 0x / 0o / 0b prefix and digits, wrapping modulo 2^32.
uint32_t ProfileIntFromText(const char* value, int fallback);

}  // namespace plat
