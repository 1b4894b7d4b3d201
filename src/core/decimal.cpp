/*
 * One pass over the digits builds a wrapped and a saturated total side by side; the overflow rule
 * then picks which one takes the sign and is returned.
 */
#include "core/decimal.h"

namespace dd {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 64 bits wide so that kInt32Max + 1 below cannot overflow.
constexpr int64_t kInt32Max = INT32_MAX;
constexpr int64_t kInt32Min = INT32_MIN;

}  // namespace

DecimalResult ParseDecimal(std::string_view text, DecimalForm form, DecimalOverflow overflow) {
  size_t i = 0;
  bool negative = false;
  if (form == DecimalForm::kDigitsOnly) {
    if (text.empty()) return {false, 0};
    // The whole text is checked first, so "12a" fails instead of giving 12.
    for (char c : text)
      if (!IsDigit(c)) return {false, 0};
  } else {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
  }

  uint32_t wrapped = 0;   // modulo 2^32
  int64_t saturated = 0;  // stops growing once past the int32 range
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    wrapped = wrapped * 10u + static_cast<uint32_t>(digit);
    // The last step taken is at most 2147483648 * 10 + 9, which fits 64 bits however long the
    // text.
    if (saturated <= kInt32Max + 1) saturated = saturated * 10 + digit;
  }

  if (overflow == DecimalOverflow::kWrap) {
    // Unsigned negation stays defined: "-1" gives 4294967295, stored as -1.
    const uint32_t value = negative ? 0u - wrapped : wrapped;
    return {true, static_cast<int32_t>(value)};
  }
  if (negative) saturated = -saturated;
  if (saturated > kInt32Max) saturated = kInt32Max;
  if (saturated < kInt32Min) saturated = kInt32Min;
  return {true, static_cast<int32_t>(saturated)};
}

}  // namespace dd
