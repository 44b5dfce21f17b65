// The TCPX protocol as the simulated terminal reads and writes it, written from the protocol's
// description on its own (it shares no code with the driver, so that each checks the other).
//
//   message   two characters of id, "." and a payload ("50."); the PIN cancel "72" comes bare
//   P1.6      the payloads of "F0" and "F1" as six-bit characters plus 0x40: a bit stream cut
//             into sixes, the last one zero-padded; a payload of whole three-byte groups ends
//             with one more 0x40
//   card      "F0" command: u16 length (data + 4), command, u16 0, sub-command, data;
//             reply: u16 length (bytes after it), command, status, data
//   VEGA      "F1" packets: u16 length, type, sequence id (a status for synchronous replies), ...
//             (see VegaPacket)
// Bytes are held in std::string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tcpxsim {

std::string p16_pack(std::string_view bytes);
std::string p16_unpack(std::string_view chars);
// Whether `chars` are what packing their bytes gives: characters 0x40-0x7F only, zero bits
// after the last byte's, and the extra 0x40 after whole groups.
bool p16_canonical(std::string_view chars);

// What the terminal cannot take from the host in a message's frame payload: no full stop
// (other than the bare "72"), or a packed payload that is not P1.6. Empty when it is good.
std::string message_error(std::string_view frame_payload);

// One message on the line, decoded.
struct Message {
  enum class Dir { from_host, to_host };
  Dir dir = Dir::from_host;
  std::string id;
  bool full_stop = false;  // the bare "72" has none
  std::string payload;     // after the full stop, as on the line
  std::string bytes;       // the payload unpacked ("F0", "F1") or as it is
  std::uint64_t at_ms = 0; // the loop's clock when it passed
};

// The frame payload of a message; `dir` and `at_ms` are left for the caller.
Message decode(std::string_view frame_payload);
// id, ".", the bytes (packed for "F0" and "F1").
std::string encode(std::string_view id, std::string_view bytes);
bool is_packed_id(std::string_view id);

// ---- Card messages ----

// Card readers (the command byte) and what they are told (the sub-command).
inline constexpr std::uint8_t kCardMsr = 4;
inline constexpr std::uint8_t kCardHybrid = 5;
inline constexpr std::uint8_t kCardChip = 7;
inline constexpr std::uint8_t kSubWaitRemoval = 12;
inline constexpr std::uint8_t kSubStopWaiting = 18;

struct CardCommand {
  std::uint8_t command = 0;
  std::uint8_t sub = 0;
  std::string data;
};
// nullopt when the length field does not count the bytes after it, the header is short or its
// u16 between command and sub-command is not 0.
std::optional<CardCommand> parse_card_command(std::string_view bytes);
std::string card_reply(std::uint8_t command, std::uint8_t status, std::string_view data);

// ---- VEGA packets ----

enum VegaType : std::uint8_t {
  kVegaOpen = 2,
  kVegaClose = 3,
  kVegaEmv = 4,
  kVegaAck = 5,
  kVegaAckStatus = 6,
  kVegaAutoInit = 16,
};

inline constexpr std::uint8_t kEmvInit = 0;  // service code of the initialisation chunks

inline constexpr std::string_view kVegaName = "VEGA";
inline constexpr std::string_view kHostName = "VANTREL";

struct VegaPacket {
  std::uint8_t type = 0;
  std::uint8_t seq = 0;      // the byte after the type: the status of a synchronous message
  std::uint8_t status = 0;   // types 4, 6 and synchronous
  std::uint8_t version = 0;  // types 4, 6 and synchronous
  std::string sender, receiver;  // without their zero filling
  std::uint8_t scode = 0, code = 0;  // type 4
  std::string data;                  // type 4
};
// The packet in `bytes`, or nullopt with the reason.
std::optional<VegaPacket> parse_vega(std::string_view bytes, std::string& error);
// What is wrong with a VEGA packet the host sent (status 0, version 1, sender "VANTREL",
// receiver "VEGA", a synchronous message of 27 bytes, EMV data of at most 498 bytes). Empty when
// it is good.
std::string host_packet_error(const VegaPacket& packet, std::size_t size);

std::string vega_emv(std::uint8_t seq, std::uint8_t scode, std::uint8_t code, std::string_view data,
                     std::uint8_t status = 0);
std::string vega_ack(std::uint8_t seq);
std::string vega_ack_status(std::uint8_t seq, std::uint8_t status);
std::string vega_sync_reply(std::uint8_t type, std::uint8_t status);

}  // namespace tcpxsim
