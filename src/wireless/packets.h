// The seven packet builders: each writes a finished packet (frame stuffed, FF FF appended) for
// one screen or controller into the caller's area and sets its length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wireless/frame.h"

namespace dd {

// Longest text a builder takes: the handler never passes a longer one.
constexpr size_t kMaxPacketText = 255;
// The largest packet any builder can make: two texts of kMaxPacketText in a TWP text packet,
// every byte stuffed, plus the terminator.
constexpr size_t kMaxFrameUnstuffed = 7 + (12 + 2 + 2 * kMaxPacketText) + 1;
constexpr size_t kPacketBytes = 2 * kMaxFrameUnstuffed + 2;
// Bytes of a text that the line-screen and sub-command text packets keep.
constexpr uint32_t kTextCut = 180;

int PackOpenReply(uint8_t address, uint8_t* out, uint16_t* out_length);
int PackStatusQuery(uint8_t address, uint8_t* out, uint16_t* out_length);
// A queue number starts with an ASCII letter or a digit. The check and its line apart, for a
// caller that builds packets under a lock and writes its lines after it.
bool TicketFormValid(const char* ticket);
void LogBadTicketForm(const char* ticket);
// -1 (and a log line) for a ticket whose first byte is neither an ASCII letter nor a digit.
int PackLineScreenNumber(const char* ticket, const char* window, uint8_t address, uint8_t* out,
                         uint16_t* out_length);
int PackTwpNumber(const char* ticket, const char* window, uint8_t address, uint8_t* out,
                  uint16_t* out_length);
// Texts are cut to kTextCut bytes at a character boundary; the second is used with count 2 only.
int PackLineScreenText(uint8_t address, uint8_t count, uint8_t mode, const char* first,
                       const char* second, uint16_t display_time, uint8_t* out,
                       uint16_t* out_length);
// Texts are sent whole: -1 (and a log line) when one is longer than kMaxPacketText, since the
// output area holds kPacketBytes.
int PackTwpText(uint8_t address, uint8_t count, uint8_t mode, const char* first, const char* second,
                uint16_t display_time, uint8_t* out, uint16_t* out_length);
int PackSubCommandText(uint8_t address, uint8_t kind, const char* text, uint8_t* out,
                       uint16_t* out_length);

}  // namespace dd
