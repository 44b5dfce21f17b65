// Card data out of raw frames before they reach a log.
//
// The IO trace dumps every byte a driver reads or writes, and terminals put card numbers and
// track data in their frames in the clear (as ASCII text) or packed two digits a byte (EMV's
// BCD). The trace passes each frame through this filter first. The rule is deliberately wide: a
// masked amount in a trace costs little, a card number in a log file costs a breach.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// A copy of the frame with card data masked:
// - a run of 12 or more ASCII digits keeps its first 6 and last 4 digits, the rest become '*';
//   so does a card number written in groups of 4 or more digits split by one space or dash;
//   when such a run is followed by a track separator ('=', '^', 'D' or 'd'), everything after it
//   up to the end sentinel '?', a control byte or the frame's end becomes '*' (expiry, service code,
//   discretionary data, the cardholder's name);
// - a run of 6 or more bytes that are packed decimal digits (a PAN or a track 2 equivalent, whose
//   nibbles may also hold the separator D and the pad F) keeps its first 3 bytes, the rest
//   become 0xFF. Text frames are full of bytes that read as packed digits ("A" is 0x41), so a
//   run counts only when at least one of its bytes is not printable ASCII, as in binary frames.
std::vector<std::uint8_t> KD_log_redact_card_data(std::span<const std::uint8_t> frame);

// For frames with binary headers (lengths, zero fields), which the rule above would take for
// packed digits: card numbers in text as above, and packed digits only where a BER tag names
// them as a card number or track 2 (5A, 57, 9F6B with a length of 4 to 19 bytes of packed
// digits), keeping their first 3 bytes.
std::vector<std::uint8_t> KD_log_redact_card_data_tagged(std::span<const std::uint8_t> frame);
