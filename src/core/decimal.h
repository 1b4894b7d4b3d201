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

}  // namespace dd
