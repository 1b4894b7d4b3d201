/*
 * Builds requests as length-prefixed text and takes them apart again, checking every length
 * against the received count. Encoding measures the fields first, then writes them into one string
 * of the exact size. Decoding takes the head with its address, judges type, command and screen,
 * and reads ticket and window for a show call alone. Fields point into the received record until
 * DecodeRequest copies them out.
 */
#include "core/request_message.h"

#include <cstring>

#include "core/decimal.h"

namespace dd {

namespace {

// With a 4-digit prefix, status, result length and result lie at 4, 8 and 12.
constexpr int kReplyStatusAt = kLengthPrefixDigits;
constexpr int kReplyResultLengthAt = kReplyStatusAt + 4;
constexpr int kReplyResultAt = kReplyResultLengthAt + kLengthPrefixDigits;

// How many characters "%04d" writes for `value`, and `value` so written at `out` (returns the
// place after it).
size_t LengthDigits(size_t value) { return DecimalWidth(value, kLengthPrefixDigits); }
char* PutLength(char* out, size_t value) { return PutDecimal(out, value, kLengthPrefixDigits); }

// The prefix, type and command, then the fields in order. Every export's call builds one: it
// is written in one piece of its known size, the lengths by hand.
template <size_t N>
std::string Encode(char type, char command, const char* const (&fields)[N]) {
  size_t lengths[N];
  // Starts at 2 for type and command. A status query for "3" adds 4 + 1, so the body is 7 and the
  // message 11 characters.
  size_t body = 2;
  for (size_t i = 0; i < N; ++i) {
    // A null field is sent as an empty one, so later fields keep their order.
    lengths[i] = fields[i] != nullptr ? std::strlen(fields[i]) : 0;
    body += LengthDigits(lengths[i]) + lengths[i];
  }
  std::string out(LengthDigits(body) + body, '\0');
  char* at = PutLength(out.data(), body);
  *at++ = type;
  *at++ = command;
  for (size_t i = 0; i < N; ++i) {
    at = PutLength(at, lengths[i]);
    if (lengths[i] > 0) std::memcpy(at, fields[i], lengths[i]);
    at += lengths[i];
  }
  return out;
}

}  // namespace

std::string EncodeShowCallRequest(char type, const char* address, const char* ticket,
                                  const char* window, const char* style) {
  return Encode(type, kCommandShowCall, {address, ticket, window, style});
}

std::string EncodeStatusRequest(char type, const char* address) {
  return Encode(type, kCommandStatus, {address});
}

bool ReadRequestField(const char* record, int length, int* pos, RequestField* out) {
  // Tested before the digits are read, so a cut-off length is never looked at.
  if (*pos > length - kRequestFieldLengthChars) return false;
  const int n = FieldNumber(record + *pos, kRequestFieldLengthChars);
  // Compared by subtraction, so a large length cannot overflow a sum. With 11 characters and the
  // field at 6, at most 1 text character fits. On failure the position stays unchanged.
  if (n < 0 || n > length - *pos - kRequestFieldLengthChars) return false;
  out->Text = record + *pos + kRequestFieldLengthChars;
  out->Length = n;
  *pos += kRequestFieldLengthChars + n;
  return true;
}

bool ReadRequestHead(const char* record, int length, RequestHead* head) {
  if (record == nullptr || length < kRequestAddressAt) return false;
  head->Type = record[kRequestTypeAt];
  head->Command = record[kRequestCommandAt];
  int pos = kRequestAddressLengthAt;
  if (!ReadRequestField(record, length, &pos, &head->Address)) return false;
  head->FieldsAt = pos;
  return true;
}

namespace {

// A field's text into a terminated area of kNumberBytes; false when it is longer.
bool TakeNumber(const RequestField& field, char out[kNumberBytes], int* length) {
  *length = field.Length;
  if (field.Length > kMaxNumberChars) return false;
  std::memcpy(out, field.Text, static_cast<size_t>(field.Length));
  out[field.Length] = '\0';
  return true;
}

}  // namespace

int DecodeRequest(const char* record, int length, Request* out) {
  *out = Request{};
  RequestHead head{};
  if (!ReadRequestHead(record, length, &head)) return kRequestFieldsPastEnd;
  out->AddressLength = head.Address.Length;
  if (head.Address.Length > kMaxAddressChars) return kRequestAddressTooLong;
  std::memcpy(out->Address, head.Address.Text, static_cast<size_t>(head.Address.Length));
  out->Address[head.Address.Length] = '\0';
  out->Type = head.Type;
  out->Command = head.Command;
  out->Screen = FieldNumber(out->Address, head.Address.Length);

  constexpr char kTypeLine = DeviceTypeDigit(kDeviceTypeLine);
  constexpr char kTypeTwp = DeviceTypeDigit(kDeviceTypeTwp);
  if (out->Type != kTypeLine && out->Type != kTypeTwp) return kRequestUnknownType;
  if (out->Command != kCommandShowCall && out->Command != kCommandStatus)
    return kRequestUnknownCommand;
  // The type picks the table, so it must be checked by now: 20 passes for a line screen but not
  // for a TWP screen.
  const bool in_range =
      out->Type == kTypeLine ? LineOf(out->Screen) != nullptr : TwpOf(out->Screen) != nullptr;
  if (!in_range) return kRequestScreenOutOfRange;
  if (out->Command == kCommandStatus) return kRequestDecoded;

  int pos = head.FieldsAt;
  RequestField ticket;
  RequestField window;
  // Both fields are read before either size is judged, so an overlong ticket followed by a cut-off
  // window gives kRequestFieldsPastEnd.
  if (!ReadRequestField(record, length, &pos, &ticket) ||
      !ReadRequestField(record, length, &pos, &window))
    return kRequestFieldsPastEnd;
  if (!TakeNumber(ticket, out->Ticket, &out->TicketLength)) return kRequestTicketTooLong;
  if (!TakeNumber(window, out->Window, &out->WindowLength)) return kRequestWindowTooLong;
  return kRequestDecoded;
}

void FormatReply(int result, char out[kReplyChars + 1]) {
  // The copy includes the terminator. The body is 4 + 4 + 1 = 9, and any nonzero result becomes
  // '1'.
  std::memcpy(out, result == 0 ? "0009000000010" : "0009000000011", kReplyChars + 1);
}

int ReplyLength(const char* reply) {
  const int body = PrefixLength(reply);
  return kLengthPrefixDigits + (body > 0 ? (body < kReplyBodyMax ? body : kReplyBodyMax) : 0);
}

bool ReplySaysShown(const char* reply, int received) {
  // The count is tested first, since the status and result length take up the first 12 characters.
  if (reply == nullptr || received < kReplyResultAt ||
      std::memcmp(reply + kReplyStatusAt, "0000", 4) != 0)
    return false;
  const int result_length = FieldNumber(reply + kReplyResultLengthAt, kLengthPrefixDigits);
  // The result character itself must have arrived: 13 received characters pass, 12 do not.
  if (result_length != 1 || kReplyResultAt + result_length > received) return false;
  return reply[kReplyResultAt] == '0';
}

}  // namespace dd
