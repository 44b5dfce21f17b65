// A simulated ID TECH card reader (Spectrum Pro or Augusta) speaking the NGA protocol:
//
//   frame    STX 02 | length, u16 little-endian | payload | LRC (XOR) | sum (mod 256) | ETX 03
//   HID      65-byte reports: report id, header (bit 7 more reports follow, bits 0-6 data
//            bytes), 63 data bytes
//   replies  06 + data (ACK), or 15 + the NAK code big-endian
//
// It runs on a base::EventLoop: in-process on a test's loop (manual clock included) or as the
// program idtech_sim. The host reaches it through a fake HID device (hid_backend()), a unix
// packet socket carrying one HID report per packet (the program's --hid-socket), a
// pseudo-terminal or TCP (the serial byte stream).
//
// Every received frame is checked (STX, LRC, sum, ETX; bad frames are recorded and ignored, so
// the host's resend timer has to bring the command again). A good command is looked up in the
// command table by its leading bytes: rows added with add_command() first, then the model's own
// table (spectrum_pro.cpp, augusta.cpp), and a command found nowhere is NAKed 6900. A command that comes
// again unchanged within the duplicate window is a resend and gets the reply the first one got,
// without running its row again (rows marked repeatable, such as polls, always run).
// Faults change what is sent for the next commands; the transcript records every frame both
// ways.
#pragma once

#include "base/event_loop.h"
#include "base/hid.h"
#include "base/timer.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace faketerm {
class FakeTerminal;
}

namespace idtechsim {

using Bytes = std::vector<std::uint8_t>;

enum class Model { spectrum_pro, augusta };
std::optional<Model> model_from_name(std::string_view name);  // "spectrum_pro", "augusta"
std::string_view model_name(Model model);
inline constexpr std::uint16_t kVendorId = 0x0ACD;
std::uint16_t product_id(Model model);  // 0x4010, 0x3820

// ---- Protocol bytes ----

// `value` as u16 little-endian, the reader's length and count form.
void put_u16(Bytes& out, std::size_t value);
void append(Bytes& out, const Bytes& more);

// The whole frame of a payload.
Bytes frame(std::span<const std::uint8_t> payload);
// Hex text to bytes; nothing for text that is not hex.
std::optional<Bytes> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
// A TLV with the reader's length form: short up to 127 bytes, else 81 xx / 82 xx xx; `flags`
// (0x40 encrypted, 0x20 masked) force the long form and sit in its first byte.
Bytes tlv(std::string_view tag_hex, std::span<const std::uint8_t> value, std::uint8_t flags = 0);

// ---- Cards ----

// A test card, from a card file of "key=value" lines ('#' starts a comment).
struct Card {
  std::string track1, track2, track3;  // clear tracks as swiped (sentinels included)
  std::string pan, expiry, name;        // chip data: digits, YYMM, cardholder name
  std::string aid = "A0000000031010";
  int scheme = 1;                       // encryption scheme 1-6
  std::string ksn = "FFFF9876543210E00001";  // hex; 10 bytes (11 for scheme 3)
  std::string tlvs;                     // further chip TLVs (hex) returned with the card data
  std::string language;                 // the card's language preference ("en", "fr", "es")
  bool fallback = false;                // the chip cannot be read: a swipe follows as fallback
};
bool parse_card(std::string_view text, Card& card, std::string& error);
bool load_card(const std::string& path, Card& card, std::string& error);

// How msr_record() builds a swipe record.
struct RecordOptions {
  std::uint8_t type = 0x80;  // record type byte
  std::string serial;        // device serial number (10 characters), none when empty
  bool fallback = false;     // bit 5 of the clear/masked status
  bool hashes = true;
  bool hash32 = false;       // 32-byte hashes (extended status)
  bool mac = false;
};
// The encrypted swipe record of a card, type byte first: masked tracks (PAN digits past the first
// six and before the last four, and everything after the separator, shown as '*'), "encrypted"
// tracks (deterministic filler of the scheme's length: nothing here is real cryptography),
// hashes, serial, KSN or key id, and an optional MAC.
Bytes msr_record(const Card& card, const RecordOptions& options);
// Masked text of a clear track.
std::string mask_track(std::string_view track);
// The chip data of a started EMV transaction: the card's AID, 82, DFEF4D (encrypted, filler), 57
// (masked track 2), DFEE12 (the KSN) and the card's further TLVs. Nothing here is real
// cryptography.
Bytes chip_tlvs(const Card& card);

// ---- Behaviour ----

// What a command row answers.
struct Reply {
  enum class Kind { ack, nak, raw, none };
  Kind kind = Kind::ack;
  Bytes data;              // ack: after the 06; raw: the whole payload
  std::uint16_t code = 0;  // nak

  static Reply ack(Bytes data = {}) { return {Kind::ack, std::move(data), 0}; }
  static Reply nak(std::uint16_t code) { return {Kind::nak, {}, code}; }
  static Reply raw(Bytes payload) { return {Kind::raw, std::move(payload), 0}; }
  static Reply none() { return {Kind::none, {}, 0}; }
  // The reply payload (nothing for none).
  Bytes payload() const;
};

class Sim;
// `command` is the whole payload, `body` what follows the row's prefix.
using Handler = std::function<Reply(Sim& sim, std::span<const std::uint8_t> command, std::span<const std::uint8_t> body)>;

struct Command {
  std::string prefix;  // hex of the leading bytes ("764625")
  std::string name;
  Handler handler;
  bool repeatable = false;  // a repeat is a new command (polls), never a resend
};

// The personalities' tables (spectrum_pro.cpp, augusta.cpp); the drivers' rigs grow them.
std::vector<Command> spectrum_pro_commands();
std::vector<Command> augusta_commands();

enum class Fault {
  nak,      // the reply is a NAK with the fault's code
  bad_lrc,  // sent frames carry a wrong LRC
  bad_sum,  // ... a wrong sum
  no_etx,   // ... a wrong end byte
  silence,  // nothing is sent
  split,    // each frame reaches the host in two reads, split_delay_ms apart
  notice,   // a 62 46 A3 notice frame goes ahead of the reply
  unplug,   // the reader goes away instead of answering
};
struct FaultSpec {
  Fault fault = Fault::silence;
  int count = -1;          // commands it applies to; -1: until cleared
  std::uint16_t code = 0;  // nak
};
// "nak:<hex code>[:COUNT]" or "<name>[:COUNT]".
std::optional<FaultSpec> parse_fault(std::string_view text);

// The reader's configuration and the options the drivers' rigs act on.
struct Options {
  Model model = Model::spectrum_pro;
  std::string serial = "SIM0000001";
  std::string firmware;                 // firmware version text; empty: the model's default
  std::string pinpad = "none";          // Spectrum Pro PIN pad: none, connected, paired
  bool log_full = false;                // the PIN pad's removal log is full
  std::uint32_t block_size = 0;         // firmware update block size; 0: the model's default
  std::optional<Card> card;
  enum class CardAction { none, swipe, insert } action = CardAction::none;
  bool decline = false;                 // the card declines
  bool pull_card = false;               // the card is pulled during the transaction
  std::vector<std::string> keys;        // PIN pad keys to press, in order
  std::string input_digits;             // Spectrum Pro numeric entry; empty: the model's default
  std::string firmware_out;             // each finished firmware image is written to this file
  std::vector<FaultSpec> faults;
  std::string transcript_path;          // every frame, one line each
};

struct TranscriptEntry {
  char dir;             // '>' host to reader, '<' reader to host, '!' a note
  Bytes payload;
  std::string note;     // "resend", "bad frame: LRC", ...
  std::string line() const;  // "> 7646250000", "< 06 (resend)", "! bad frame: LRC"
};

class Sim {
public:
  Sim(base::EventLoop& loop, Options options);
  ~Sim();
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  // ---- Where the host finds it ----

  // A fake HID backend holding this reader (vendor 0x0ACD, the model's product id, the serial
  // number); install it with base::set_hid_backend().
  std::shared_ptr<base::HidBackend> hid_backend();
  std::shared_ptr<base::FakeHidDevice> hid_device();
  // A unix packet socket in `dir` for a host in another process: one report per packet. Named
  // as base::hid_socket_name() says, so that the socket-folder HID backend finds it; renamed when
  // the reader re-enumerates under another serial number.
  bool listen_hid_socket(const std::string& dir, std::string& error);
  const std::string& hid_socket_path() const { return socket_path_; }
  bool listen_tcp(std::uint16_t port, std::string& error);
  std::uint16_t tcp_port() const;
  // A pseudo-terminal; with `link`, a symbolic link to its slave.
  bool open_pty(const std::string& link, std::string& error);
  std::string pty_path() const;

  // ---- Behaviour ----

  void add_command(Command command);
  void set_fault(FaultSpec fault);
  void clear_faults();
  std::uint64_t split_delay_ms = 20;
  std::uint64_t duplicate_window_ms = 2000;
  // Sends a payload of its own (a notice, a card record) now.
  void send_payload(std::span<const std::uint8_t> payload);
  // Drops the connection as an unplugged reader would.
  void unplug();
  // Restarts: the connection drops and the reader cannot be reached for `refuse_ms` (the HID
  // device is gone, the pseudo-terminal link or TCP port is closed), then it is back.
  void reboot(std::uint64_t refuse_ms);
  // The same, the HID device coming back with another serial number (a bootloader).
  void reboot_as(const std::string& hid_serial, std::uint64_t refuse_ms);

  Options& options() { return options_; }
  base::EventLoop& loop() { return loop_; }

  // What a model keeps between commands (its card slot, a PIN pad ...): made by its personality
  // on first use, freed with the reader.
  struct ModelState {
    virtual ~ModelState() = default;
  };
  std::unique_ptr<ModelState> model_state;

  // ---- What it saw ----

  const std::vector<TranscriptEntry>& transcript() const { return transcript_; }
  std::vector<Bytes> received() const;  // good command payloads, resends included
  // Bad frames, bad HID reports and runs of bytes outside a frame.
  std::size_t bad_frames() const { return bad_frames_; }
  bool connected() const;
  void clear_transcript() { transcript_.clear(); }
  // Called after everything it saw (a frame, a connection change).
  std::function<void()> on_change;

  struct ReportLink;
  class Backend;

private:
  void on_stream(std::string_view bytes);
  void on_report(std::span<const std::uint8_t> report);
  void on_frame(std::span<const std::uint8_t> frame_bytes);
  void bad_input(const std::string& what);  // counted with the bad frames, recorded
  void on_command(const Bytes& payload);
  bool take(Fault fault, FaultSpec* spec = nullptr);
  void send_frame(const Bytes& payload);
  void write_frame(const Bytes& bytes);
  // `more_follows`: the frame goes on in a later write (HID: the last report keeps the more bit).
  void write_bytes(std::span<const std::uint8_t> bytes, bool more_follows);
  void accept_next();
  void record(char dir, std::span<const std::uint8_t> payload, std::string note);
  void after(std::uint64_t ms, std::function<void()> fn);
  // `device`: the fake HID device the host opened, released again when the host closes it.
  void host_opened(int fd, std::shared_ptr<base::FakeHidDevice> device = nullptr);
  void changed();

  base::EventLoop& loop_;
  Options options_;
  std::vector<Command> commands_;
  std::vector<FaultSpec> faults_;
  std::shared_ptr<bool> alive_;

  // Transports: at most one of them carries the host at a time.
  std::unique_ptr<faketerm::FakeTerminal> stream_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<base::FakeHidDevice> device_;
  std::shared_ptr<ReportLink> reports_;
  int listen_fd_ = -1;
  std::string socket_path_;
  std::string hid_dir_;
  std::string hid_serial_;  // of the socket's name; changes when the reader re-enumerates
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;

  bool via_reports_ = false;  // the last command came in HID reports: answers go back that way
  Bytes stream_in_;   // serial bytes not yet a frame
  Bytes assembling_;  // HID data of the frame under way
  bool discarding_ = false;  // a bad report came: the rest of its frame is skipped
  bool in_junk_ = false;     // the serial stream is in a run of bytes outside a frame

  // The last command and its reply, for resends.
  Bytes last_command_;
  std::optional<Bytes> last_reply_;
  std::uint64_t last_command_ms_ = 0;

  std::vector<TranscriptEntry> transcript_;
  std::FILE* transcript_file_ = nullptr;
  std::size_t bad_frames_ = 0;
  std::vector<std::unique_ptr<base::Timer>> timers_;
};

}  // namespace idtechsim
