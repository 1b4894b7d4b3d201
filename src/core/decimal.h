// The one decimal parser: every place where text becomes a number (request fields, the length
// prefixes, the numbers inside packets, the configuration's digit keys and list pieces) reads it
// here, with its rule named at the call.
//
// Rules:
// - kLeadingNumber reads as C's atoi does: blanks (space, \t \n \v \f \r) skipped, one optional
//   sign, then digits up to the first other byte or the end of the text; no digits give 0. It
//   never fails.
// - kDigitsOnly accepts a text of decimal digits alone: an empty text, a blank, a sign or any
//   other byte makes it fail.
// - On overflow, kSaturate keeps the value at the int32 bound of its sign (a field of hundreds
//   of digits stays far out of range); kWrap keeps the low 32 bits, as unsigned arithmetic does
//   (a packet number keeps its low bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dd {

enum class DecimalForm { kLeadingNumber, kDigitsOnly };
enum class DecimalOverflow { kSaturate, kWrap };

struct DecimalResult {
  bool Valid;     // always true for kLeadingNumber
  int32_t Value;  // 0 when not valid
};

DecimalResult ParseDecimal(std::string_view text, DecimalForm form, DecimalOverflow overflow);

// The request protocol's reading of a field: atoi within `count` bytes, saturating. Null or a
// count of 0 or less gives 0.
inline int32_t FieldNumber(const char* text, int count) {
  if (text == nullptr || count <= 0) return 0;
  return ParseDecimal(std::string_view(text, static_cast<size_t>(count)),
                      DecimalForm::kLeadingNumber, DecimalOverflow::kSaturate)
      .Value;
}

// And the one decimal writer, for the places where every line or call writes numbers and the
// general formatter would cost more than the rest of the text: `value` with at least
// `min_width` digits, zeros in front, as "%0<min_width>u" writes it.
constexpr size_t DecimalWidth(uint64_t value, size_t min_width) {
  size_t count = 1;
  for (; value >= 10; value /= 10) ++count;
  return count < min_width ? min_width : count;
}

// Writes it at `out` (DecimalWidth characters, no 0 after them); returns the place after it.
inline char* PutDecimal(char* out, uint64_t value, size_t min_width) {
  char* const end = out + DecimalWidth(value, min_width);
  for (char* at = end; at != out; value /= 10) *--at = static_cast<char>('0' + value % 10);
  return end;
}

}  // namespace dd
