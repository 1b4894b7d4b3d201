// Fuzz target: the POSIX build's INI reader. The input is written to a temporary file and a
// few sections and keys are read from it as texts (with several buffer sizes) and integers;
// the same lookups on the input in memory, in an exact-size heap copy, must give the same
// answers, and every text read must be terminated within its buffer.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "platform/posix/profile_reader.h"

namespace {

struct Query {
  const char* section;
  const char* key;
  const char* fallback;
};

// Names the driver reads, odd spellings the reader must match, and the empty section.
constexpr Query kQueries[] = {
    {"Log", "LogLevel", ""},
    {"Wireless1", "IP", "127.0.0.1"},
    {"twp1", "SHOWSTYLECN", "请*到#号窗口"},
    {" Window31 ", " ShowWindows ", "1,2,3  "},
    {"", "key", "dflt"},
    {"[T]", "=", nullptr},
};
// The driver's text and integer buffers, and tiny ones.
constexpr uint32_t kSizes[] = {255, 30, 2, 1};
constexpr int kIntFallback = -7;

std::string file_name;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  file_name = fuzz_support::Folder() + "DeviceDriverConf.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return -1;
  fuzz_support::WriteFile(file_name, data, size);
  auto text = fuzz_support::ExactCopy(data, size);
  const char* in_memory = reinterpret_cast<const char*>(text.get());

  for (const Query& q : kQueries) {
    for (uint32_t buffer_size : kSizes) {
      char from_text[256];
      std::memset(from_text, 0x5A, sizeof from_text);
      const uint32_t m = plat::ProfileStringFromText(in_memory, size, q.section, q.key,
                                                     q.fallback, from_text, buffer_size);
      FUZZ_CHECK(m < buffer_size);
      FUZZ_CHECK(from_text[m] == '\0' && std::strlen(from_text) == m);
      // Nothing is written past the buffer the caller gave.
      FUZZ_CHECK(static_cast<unsigned char>(from_text[buffer_size]) == 0x5A);
      if (buffer_size != kSizes[0]) continue;
      // The file reads as the same text in memory does (at one size: every read opens it).
      char from_file[256];
      std::memset(from_file, 0x5A, sizeof from_file);
      const uint32_t n = plat::ProfileString(q.section, q.key, q.fallback, from_file,
                                             buffer_size, file_name.c_str());
      FUZZ_CHECK(n == m && std::memcmp(from_file, from_text, n + 1) == 0);
    }
    const uint32_t value = plat::ProfileInt(q.section, q.key, kIntFallback, file_name.c_str());
    char thirty[30];
    const uint32_t n = plat::ProfileStringFromText(in_memory, size, q.section, q.key, "", thirty,
                                                   sizeof thirty);
    FUZZ_CHECK(value == (n == 0 ? static_cast<uint32_t>(kIntFallback)
                                : plat::ProfileIntFromText(thirty, kIntFallback)));
  }
  return 0;
}
