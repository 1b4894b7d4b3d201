// Private-profile (INI) reading for the POSIX build. It follows the reader that Windows
// programs get from GetPrivateProfileStringA / GetPrivateProfileIntA as Wine implements it, so
// that one configuration file reads the same on both builds:
// - a file that starts with a UTF-8 or UTF-16 byte order mark is read in that encoding and
//   taken to the ANSI code page of the driver (GBK), as Windows takes it to the system's;
// - a line ends at any CR or LF and is trimmed of blanks (Ctrl-Z counts as one);
// - "[name]" opens a section; its name is what stands up to the last ']' on the line, trimmed;
// - "name = value" is a key (blanks around '=' trimmed); a line without '=' is a key with no
//   value, which reads as missing; nothing else is special, so "; note" is such a key;
// - names match without regard to case; the first section of a name is the only one searched
//   and within it the first key of a name wins;
// - one matching pair of outer quotes ('...' or "...") is removed from the value.
#include "platform/platform.h"
#include "platform/posix/profile_reader.h"

#include <errno.h>
#include <iconv.h>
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
    if (Lower(static_cast<unsigned char>(stored[i])) !=
        Lower(static_cast<unsigned char>(wanted[i])))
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

// One UTF-16 code unit.
unsigned Utf16Unit(const char* p, bool little_endian) {
  unsigned first = static_cast<unsigned char>(p[0]);
  unsigned second = static_cast<unsigned char>(p[1]);
  return little_endian ? first | second << 8 : first << 8 | second;
}

// Text with a byte order mark, as GBK bytes; characters GBK lacks become '?', as the system's
// conversion writes them. False when the text has no mark (it is then read as it stands).
bool DecodeMarkedText(const char* text, size_t length, std::string* out) {
  const char* encoding;
  size_t skip;
  if (length >= 3 && memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    encoding = "UTF-8";
    skip = 3;
  } else if (length >= 2 && memcmp(text, "\xFF\xFE", 2) == 0) {
    encoding = "UTF-16LE";
    skip = 2;
  } else if (length >= 2 && memcmp(text, "\xFE\xFF", 2) == 0) {
    encoding = "UTF-16BE";
    skip = 2;
  } else {
    return false;
  }
  const bool utf16 = skip == 2;
  const bool little_endian = text[0] == '\xFF';
  const size_t unit = utf16 ? 2 : 1;
  out->clear();
  iconv_t cd = iconv_open("GBK", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter installed: keep the ASCII characters, which is all most files hold.
    for (size_t i = skip; i + unit <= length; i += unit) {
      unsigned c = utf16 ? Utf16Unit(text + i, little_endian) : static_cast<unsigned char>(text[i]);
      if (c < 0x80) {
        out->push_back(static_cast<char>(c));
      } else if (utf16 || (c & 0xC0) != 0x80) {
        out->push_back('?');  // one per character, not per byte of it
      }
    }
    return true;
  }
  char* in = const_cast<char*>(text) + skip;
  size_t in_left = length - skip;
  char chunk[1024];
  for (int guard = 0; in_left > 0 && guard < 1 << 24; ++guard) {
    char* o = chunk;
    size_t o_left = sizeof(chunk);
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out->append(chunk, sizeof(chunk) - o_left);
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A character GBK lacks, or a broken sequence: one '?' and on past that character.
    out->push_back('?');
    size_t step = unit;
    if (!utf16) {
      while (step < in_left && (static_cast<unsigned char>(in[step]) & 0xC0) == 0x80) ++step;
    } else if (in_left >= 4) {
      unsigned c = Utf16Unit(in, little_endian);
      if (c >= 0xD800 && c <= 0xDBFF) step = 4;  // a surrogate pair is one character
    }
    if (step > in_left) step = in_left;
    in += step;
    in_left -= step;
  }
  iconv_close(cd);
  return true;
}

struct Found {
  bool found = false;
  std::string value;
};

bool IsSpaceAt(const char* p) { return IsProfileSpace(static_cast<unsigned char>(*p)); }

// One line of the text, without its line end and the blanks around it.
struct Line {
  const char* begin;
  const char* end;
};

// The next line from `*p` (CR LF, LF or CR alone end a line); `*p` moves past it.
Line NextLine(const char** p, const char* end) {
  Line line{*p, *p};
  while (line.end < end && *line.end != '\n' && *line.end != '\r') ++line.end;
  *p = line.end < end ? line.end + 1 : end;
  while (line.begin < line.end && IsSpaceAt(line.begin)) ++line.begin;
  while (line.end > line.begin && IsSpaceAt(line.end - 1)) --line.end;
  return line;
}

// A "[name]" header: true with the trimmed name. A '[' without a closing bracket is no header:
// the line reads as a key like any other.
bool SectionHeader(const Line& line, Line* name) {
  if (line.begin >= line.end || *line.begin != '[') return false;
  const char* close = nullptr;
  for (const char* q = line.end - 1; q >= line.begin; --q) {
    if (*q == ']') {
      close = q;
      break;
    }
  }
  if (close == nullptr) return false;
  name->begin = line.begin + 1;
  name->end = close;
  while (name->begin < name->end && IsSpaceAt(name->begin)) ++name->begin;
  while (name->end > name->begin && IsSpaceAt(name->end - 1)) --name->end;
  return true;
}

// A key line: the trimmed name, and the value after '=' (nullptr when the line has no '=').
struct KeyLine {
  Line name;
  const char* value;
};

KeyLine SplitKey(const Line& line) {
  KeyLine k{line, nullptr};
  const char* equals =
      static_cast<const char*>(memchr(line.begin, '=', static_cast<size_t>(line.end - line.begin)));
  if (equals != nullptr) {
    k.name.end = equals;
    while (k.name.end > line.begin && IsSpaceAt(k.name.end - 1)) --k.name.end;
    k.value = equals + 1;
    while (k.value < line.end && IsSpaceAt(k.value)) ++k.value;
  }
  return k;
}

Found Lookup(const char* text, size_t length, const std::string& section, const std::string& key) {
  Found result;
  std::string decoded;
  if (DecodeMarkedText(text, length, &decoded)) {
    text = decoded.data();
    length = decoded.size();
  }
  const char* p = text;
  const char* end = text + length;
  // Keys before the first header belong to a section with an empty name.
  bool in_wanted = section.empty();
  bool seen_wanted = in_wanted;
  while (p < end) {
    const Line line = NextLine(&p, end);
    if (line.begin >= line.end) continue;
    Line name{};
    if (SectionHeader(line, &name)) {
      if (in_wanted) return result;  // only the first section of the name is searched
      in_wanted =
          !seen_wanted && SameName(name.begin, static_cast<size_t>(name.end - name.begin), section);
      if (in_wanted) seen_wanted = true;
      continue;
    }
    if (!in_wanted) continue;
    const KeyLine k = SplitKey(line);
    if (!SameName(k.name.begin, static_cast<size_t>(k.name.end - k.name.begin), key)) continue;
    // First key of the name wins; one without '=' has no value and reads as missing.
    if (k.value != nullptr) {
      result.found = true;
      result.value.assign(k.value, CStringLength(k.value, static_cast<size_t>(line.end - k.value)));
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
      struct stat st {};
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
