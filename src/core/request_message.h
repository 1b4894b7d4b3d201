// The messages of the local request protocol on port 2011, inside the length-prefixed framing
// of request_protocol.h: the layout of a request (device type, command, then 4-digit-length
// fields: the screen's address and, for a show call, ticket, window and style), how the exports
// encode one, how the handler takes one apart, and the 13-character reply both sides share.
// ddtool keeps a codec of its own on purpose (tools/ddtool), so that a fault shared with the
// driver cannot hide.
#pragma once

#include <string>

#include "core/device_tables.h"
#include "core/request_protocol.h"

namespace dd {

// Where the head of a request lies, counted from the first prefix character.
constexpr int kRequestTypeAt = kLengthPrefixDigits;
constexpr int kRequestCommandAt = kRequestTypeAt + 1;
constexpr int kRequestAddressLengthAt = kRequestCommandAt + 1;
constexpr int kRequestFieldLengthChars = kLengthPrefixDigits;  // every field has a length like the message
constexpr int kRequestAddressAt = kRequestAddressLengthAt + kRequestFieldLengthChars;

constexpr char kCommandShowCall = '8';
constexpr char kCommandStatus = '9';

// A show call: type, command '8', then address, ticket, window and style as fields.
std::string EncodeShowCallRequest(char type, const char* address, const char* ticket,
                                  const char* window, const char* style);
// A status query: type, command '9', then the address as a field.
std::string EncodeStatusRequest(char type, const char* address);

// One field: its text (not terminated) and length.
struct RequestField {
  const char* Text;
  int Length;
};
// The 4-digit length and its text at `*pos` of the `length` received characters, `*pos` moved
// past it; false when either runs past them.
bool ReadRequestField(const char* record, int length, int* pos, RequestField* out);

// The head every request has. Type and command are as received (the handler says which it
// serves); the address is the first field.
struct RequestHead {
  char Type;
  char Command;
  RequestField Address;
  int FieldsAt;  // where the fields of a show call start
};
// False when the head or the address field runs past the received characters.
bool ReadRequestHead(const char* record, int length, RequestHead* head);

// Limits of a request the driver serves: an address field of 511 characters, ticket and
// window numbers of 9.
constexpr int kMaxAddressChars = 511;
constexpr int kMaxNumberChars = 9;
constexpr int kNumberBytes = kMaxNumberChars + 1;

// A request taken apart, once, for the handler. What a failed decoding could read stays
// filled in for its log line: the field lengths as received and, from kRequestUnknownType on,
// the type, command and address.
struct Request {
  char Type;     // DeviceTypeDigit(kDeviceTypeLine) or DeviceTypeDigit(kDeviceTypeTwp)
  char Command;  // kCommandShowCall or kCommandStatus
  char Address[kMaxAddressChars + 1];  // as received, terminated
  int AddressLength;
  int Screen;  // the address's value: 1-31 for a line screen, 1-12 for a TWP screen
  // A show call's texts, terminated; the style field after them is not read, so a request
  // cut short inside it, or without it, is still served.
  char Ticket[kNumberBytes];
  int TicketLength;
  char Window[kNumberBytes];
  int WindowLength;
};

// How a decoding ended, checked in this order.
enum RequestDecodeResult : int {
  kRequestDecoded = 0,
  kRequestFieldsPastEnd = -1,     // the head or a field runs past the received characters
  kRequestAddressTooLong = -2,    // over kMaxAddressChars
  kRequestUnknownType = -3,       // neither a line screen nor a TWP screen
  kRequestUnknownCommand = -4,    // neither a show call nor a status query
  kRequestScreenOutOfRange = -5,  // no record of that screen: 0, negative, not a number, past the table
  kRequestTicketTooLong = -6,     // over kMaxNumberChars
  kRequestWindowTooLong = -7,     // over kMaxNumberChars
};
// Decodes the `length` received characters (prefix included; nothing beyond them is read).
int DecodeRequest(const char* record, int length, Request* out);

// The reply: "0009" "0000" "0001" and one result character, '0' shown or '1' failed.
constexpr int kReplyChars = 13;
void FormatReply(int result, char out[kReplyChars + 1]);
// The reply buffer holds the prefix and at most this many body bytes.
constexpr int kReplyBodyMax = kReplyBufferBytes - kLengthPrefixDigits;
// The characters of the reply whose prefix is in `reply`, prefix included: the announced body cut
// to kReplyBodyMax, none when the announced length is 0, negative or not a number.
int ReplyLength(const char* reply);
// True only for a reply whose status is "0000" and whose result text is exactly "0"; the
// result is taken from the `received` characters only (prefix included).
bool ReplySaysShown(const char* reply, int received);

}  // namespace dd
