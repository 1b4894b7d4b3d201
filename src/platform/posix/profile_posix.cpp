// Private-profile (INI) reading for the POSIX build. It follows the reader that Windows
// programs get from GetPrivateProfileStringA / GetPrivateProfileIntA as Wine implements it, so
// that one configuration file reads the same on both builds:
// - a line is cut at the first LF (or, when the rest of the file has none, at the first CR)
//   and trimmed of blanks (Ctrl-Z counts as one);
// - "[name]" opens a section; its name is everything up to the last ']' on the line;
// - "name = value" is a key (blanks around '=' trimmed); a line without '=' is a key with no
//   value, which reads as missing; nothing else is special, so "; note" is such a key;
// - names match without regard to case; the first section of a name is the only one searched
//   and within it the first key of a name wins;
// - one matching pair of outer quotes ('...' or "...") is removed from the value.
#include "platform/platform.h"
#include "platform/posix/profile_reader.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace plat {

namespace {

bool IsProfileSpace(unsigned char c) {
  // The C locale's blanks, and Ctrl-Z, an old end-of-file mark found in copied files.
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1a;
}

unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// A name from the file reads up to its first NUL, as the C string it becomes in the reader.
size_t CStringLength(const char* p, size_t n) {
  const void* nul = memchr(p, '\0', n);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : n;
}

bool SameName(const char* stored, size_t stored_length, const std::string& wanted) {
  stored_length = CStringLength(stored, stored_length);
  if (stored_length != wanted.size()) return false;
  for (size_t i = 0; i < stored_length; ++i) {
    if (Lower(static_cast<unsigned char>(stored[i])) != Lower(static_cast<unsigned char>(wanted[i])))
      return false;
  }
  return true;
}

std::string Trimmed(const char* s) {
  if (s == nullptr) return std::string();
  size_t begin = 0, end = strlen(s);
  while (begin < end && IsProfileSpace(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && IsProfileSpace(static_cast<unsigned char>(s[end - 1]))) --end;
  return std::string(s + begin, end - begin);
}

// Copies `value` into out[size] with at most size - 1 bytes and the outer quote pair removed.
// The length test after the copy is the reader's own: when the unquoted text fills the buffer
// exactly it still drops the last byte.
uint32_t CopyEntry(const std::string& source, char* out, uint32_t size, bool strip_quote) {
  const char* value = source.c_str();
  char quote = '\0';
  if (strip_quote && (value[0] == '\'' || value[0] == '"')) {
    size_t n = strlen(value);
    if (value[1] != '\0' && value[n - 1] == value[0]) quote = *value++;
  }
  size_t n = strlen(value);
  size_t copied = n < size - 1 ? n : size - 1;
  memcpy(out, value, copied);
  out[copied] = '\0';
  if (quote && size >= n && copied > 0) out[--copied] = '\0';
  return static_cast<uint32_t>(copied);
}

// The default loses its trailing blanks (but never its first character).
std::string FallbackText(const char* fallback) {
  if (fallback == nullptr) return std::string();
  size_t n = strlen(fallback);
  if (n == 0) return std::string();
  size_t last = n - 1;
  while (last > 0 && fallback[last] == ' ') --last;
  return std::string(fallback, last + 1);
}

struct Found {
  bool found = false;
  std::string value;
};

Found Lookup(const char* text, size_t length, const std::string& section, const std::string& key) {
  Found result;
  const char* p = text;
  const char* end = text + length;
  // A UTF-8 byte order mark is not part of the first line.
  if (length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  // Keys before the first header belong to a section with an empty name.
  bool in_wanted = section.empty();
  bool seen_wanted = in_wanted;
  while (p < end) {
    const char* line = p;
    const char* next = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    if (next == nullptr) next = static_cast<const char*>(memchr(line, '\r', static_cast<size_t>(end - line)));
    next = next ? next + 1 : end;
    p = next;
    const char* line_end = next;
    while (line < line_end && IsProfileSpace(static_cast<unsigned char>(*line))) ++line;
    while (line_end > line && IsProfileSpace(static_cast<unsigned char>(line_end[-1]))) --line_end;
    if (line >= line_end) continue;
    if (*line == '[') {
      const char* close = nullptr;
      for (const char* q = line_end - 1; q >= line; --q) {
        if (*q == ']') {
          close = q;
          break;
        }
      }
      if (close != nullptr) {
        if (in_wanted) return result;  // only the first section of the name is searched
        in_wanted = !seen_wanted && SameName(line + 1, static_cast<size_t>(close - line - 1), section);
        if (in_wanted) seen_wanted = true;
        continue;
      }
      // No closing bracket: the line reads as a key like any other.
    }
    if (!in_wanted) continue;
    const char* equals = static_cast<const char*>(memchr(line, '=', static_cast<size_t>(line_end - line)));
    const char* name_end = line_end;
    const char* value = nullptr;
    if (equals != nullptr) {
      name_end = equals;
      while (name_end > line && IsProfileSpace(static_cast<unsigned char>(name_end[-1]))) --name_end;
      value = equals + 1;
      while (value < line_end && IsProfileSpace(static_cast<unsigned char>(*value))) ++value;
    }
    if (!SameName(line, static_cast<size_t>(name_end - line), key)) continue;
    // First key of the name wins; one without '=' has no value and reads as missing.
    if (value != nullptr) {
      result.found = true;
      result.value.assign(value, CStringLength(value, static_cast<size_t>(line_end - value)));
    }
    return result;
  }
  return result;
}

}  // namespace

uint32_t ProfileStringFromText(const char* text, size_t length, const char* section,
                               const char* key, const char* fallback, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  std::string fallback_text = FallbackText(fallback);
  if (section == nullptr || key == nullptr) {
    out[0] = '\0';
    return 0;
  }
  Found found;
  if (text != nullptr) found = Lookup(text, length, Trimmed(section), Trimmed(key));
  return CopyEntry(found.found ? found.value : fallback_text, out, size, true);
}

uint32_t ProfileIntFromText(const char* value, int fallback) {
  if (value == nullptr || value[0] == '\0') return static_cast<uint32_t>(fallback);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
  while (*p != '\0' && *p <= ' ') ++p;
  bool minus = false;
  if (*p == '+') {
    ++p;
  } else if (*p == '-') {
    minus = true;
    ++p;
  }
  uint32_t base = 10;
  if (p[0] == '0' && p[1] == 'x') {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] == 'o') {
    base = 8;
    p += 2;
  } else if (p[0] == '0' && p[1] == 'b') {
    base = 2;
    p += 2;
  }
  uint32_t total = 0;
  for (; *p != '\0'; ++p) {
    uint32_t digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'A' && *p <= 'Z') {
      digit = *p - 'A' + 10;
    } else if (*p >= 'a' && *p <= 'z') {
      digit = *p - 'a' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    total = total * base + digit;  // wraps modulo 2^32 like the system reader
  }
  return minus ? 0u - total : total;
}

namespace {

// The whole file, or false when it cannot be read. A missing file in an existing folder reads
// as an empty profile; `missing` tells that case apart from a real failure.
bool ReadWholeFile(const char* file, std::string* text, bool* missing) {
  *missing = false;
  FILE* f = file ? fopen(file, "rbe") : nullptr;
  if (f == nullptr) {
    if (file != nullptr && errno == ENOENT) {
      std::string folder(file);
      size_t slash = folder.rfind('/');
      folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
      struct stat st{};
      *missing = stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
  }
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text->append(chunk, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

}  // namespace

uint32_t ProfileString(const char* section, const char* key, const char* fallback, char* out,
                       uint32_t size, const char* file) {
  if (out == nullptr || size == 0) return 0;
  std::string text;
  bool missing = false;
  if (ReadWholeFile(file, &text, &missing) || missing) {
    return ProfileStringFromText(missing ? nullptr : text.data(), text.size(), section, key,
                                 fallback, out, size);
  }
  // A file that cannot be opened at all gives the default as it is, quotes and all.
  std::string fallback_text = FallbackText(fallback);
  size_t copied = fallback_text.size() < size - 1 ? fallback_text.size() : size - 1;
  memcpy(out, fallback_text.data(), copied);
  out[copied] = '\0';
  return static_cast<uint32_t>(copied);
}

uint32_t ProfileInt(const char* section, const char* key, int fallback, const char* file) {
  // The system reader takes the value through a 30-character buffer.
  constexpr uint32_t kIntBufferSize = 30;
  char buffer[kIntBufferSize];
  if (ProfileString(section, key, "", buffer, kIntBufferSize, file) == 0)
    return static_cast<uint32_t>(fallback);
  return ProfileIntFromText(buffer, fallback);
}

}  // namespace plat
