// A simulated Ingenico TCPX terminal with its EMV kernel, VEGA, for in-process tests (on the
// test's loop, manual clock included) and the program tcpx_sim. It stands on the fake terminal
// (tools/fake_terminal), which keeps the line: frames, ACK/NAK, resends on NAK and the line
// faults; the real line has seven data bits, so every received byte above 0x7F is counted.
//
// Messages are decoded (tcpx_wire.h), recorded both ways and handed to the handler of their id:
// a table that the command handlers of the terminal extend ("F1" is VEGA's own). VEGA:
//   - synchronous messages go to the handler of their type (session open and close, auto-init);
//     a session open starts VEGA's own ids at 0 again;
//   - each EMV packet of the host is acknowledged with its id (type 5, or type 6 with a chosen
//     status); a repeat of the last one is acknowledged again but not handed on; the others go to
//     the EMV handler (the kernel's scenario);
//   - VEGA's own EMV packets carry its own ids.
// VEGA faults bend this for a number of packets (see VegaFault).
#pragma once

#include "fake_terminal.h"
#include "tcpx_wire.h"

#include "base/event_loop.h"
#include "base/timer.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tcpxsim {

inline constexpr std::size_t kRecordSize = 300;  // the data table's record, zero-filled

// What the terminal answers; the command line sets most of it (tcpx_sim --help, README.md). The
// handlers read it at each command, so a test may change it between commands (the serial number
// between two opens, say).
struct Config {
  std::string serial = "12345678";
  std::string model = "iPP320";
  std::string versions = "IPP320/TCPX/01/3065 0421/829635 0417";
  bool contactless = true;
  std::string loadid;  // the data table's record at start; empty: none
  char key = 'F';      // pressed at a key prompt
  int menu = 1;        // the menu entry picked, from 1
  char pin_status = '0';
  std::string pin_block = "1F2E3D4C5B6A7980";
  std::uint64_t input_ms = 0;  // how long the customer takes at a prompt (key, PIN, menu)
  std::optional<std::uint64_t> remove_after_ms = 0;  // the card stays in this long; none: for good
  std::set<unsigned> bitmaps{0};                     // stored on the terminal (0: the logo)
  std::map<std::string, char> status;                // reply status by command id (absent: "0")
  std::uint64_t reboot_ms = 3000;
  // VEGA: a session left open by an earlier host; forced answers to session open and close
  // (none: 7 / 3 when the session is already open / not open, else 0); the auto-init answer; the
  // answer code to each EMV_INIT chunk of an image in turn (past the list: 10 while more chunks
  // follow, 1 for the last).
  bool session_open = false;
  std::optional<std::uint8_t> vega_open_status;
  std::optional<std::uint8_t> vega_close_status;
  std::uint8_t vega_auto_init_status = 0;
  std::vector<std::uint8_t> init_codes;
  std::map<std::string, std::string> card;  // the card file's keys
  bool ack_async = true;  // the line ACKs the host's asynchronous VEGA frames
};

enum class VegaFault {
  withhold_ack,         // the host's EMV packet gets no acknowledgement
  ack_previous,         // it is acknowledged with the id before its own
  ack_future,           // it is acknowledged with the id after its own
  repeat_packet,        // an EMV packet VEGA sends goes out twice with the same id
  packet_before_reply,  // an EMV packet goes out ahead of the reply to a generic command
};
std::optional<VegaFault> vega_fault_from_name(std::string_view name);

// Keys a card file may hold (key=value lines).
bool is_card_key(std::string_view key);
// Reads a card file's text into `card`; false with the reason for a line that is not
// key=value or a key that is not known.
bool load_card(std::string_view text, std::map<std::string, std::string>& card, std::string& error);

class TcpxSim {
public:
  explicit TcpxSim(base::EventLoop& loop, Config config = {});
  TcpxSim(const TcpxSim&) = delete;
  TcpxSim& operator=(const TcpxSim&) = delete;

  faketerm::FakeTerminal& line() { return line_; }
  Config& config() { return config_; }

  // ---- Handlers ----

  // A message of id `id` from the host (replacing an earlier handler; none: recorded, never
  // answered).
  using Handler = std::function<void(TcpxSim& sim, const Message& message)>;
  void on(const std::string& id, Handler handler);
  // A VEGA synchronous message of `type`.
  using VegaHandler = std::function<void(TcpxSim& sim, const VegaPacket& packet)>;
  void on_sync(std::uint8_t type, VegaHandler handler);
  // A new EMV packet of the host, after its acknowledgement: to the handler of its service code
  // (EMV_INIT is the terminal's own), or to the catch-all handler when one is set.
  void on_emv(VegaHandler handler) { emv_handler_ = std::move(handler); }
  void on_scode(std::uint8_t scode, VegaHandler handler);
  // A card command ("F0") of `command` and `sub`.
  using CardHandler = std::function<void(TcpxSim& sim, const CardCommand& command)>;
  void on_card(std::uint8_t command, std::uint8_t sub, CardHandler handler);

  // ---- Sending ----

  // One message (payload packed for "F0" and "F1"), recorded.
  void send(std::string_view id, std::string_view bytes);
  // A generic reply: the status character, then the data.
  void send_reply(std::string_view id, char status, std::string_view data = {});
  void send_card_reply(std::uint8_t command, std::uint8_t status, std::string_view data = {});
  // VEGA's EMV packet with its next id.
  void vega_send(std::uint8_t scode, std::uint8_t code, std::string_view data = {}, std::uint8_t status = 0);
  // The last packet VEGA sent, again.
  void vega_repeat();
  void vega_sync_reply(std::uint8_t type, std::uint8_t status);

  // ---- VEGA state and faults ----

  bool session_open() const { return session_open_; }
  void set_session_open(bool open) { session_open_ = open; }
  std::uint8_t next_vega_seq() const { return vega_seq_; }
  // Acknowledge with type 6 and this status (nothing: type 5).
  std::optional<std::uint8_t> ack_status;
  // The packet packet_before_reply sends.
  struct Unsolicited {
    std::uint8_t scode = 18;  // EMV_CALL_BACK
    std::uint8_t code = 0;
    std::string data;
  } unsolicited;
  // For the next `count` packets it concerns; -1 until cleared.
  void set_vega_fault(VegaFault fault, int count = -1);
  void clear_vega_faults() { vega_faults_.clear(); }

  // ---- Terminal state ----

  // The data table's record (300 characters), kept across reboots; none after a delete.
  const std::optional<std::string>& record() const { return record_; }
  // What the screen shows, line by line without the filling (a prompt's too).
  const std::vector<std::string>& screen() const { return screen_; }
  // The last menu asked for.
  struct Menu {
    std::string title;
    std::vector<std::string> entries;
    std::vector<std::string> values;  // as sent, 4 hex digits each; empty without values
  };
  const Menu& menu() const { return menu_; }
  const std::string& clock() const { return clock_; }  // "YYYYMMDDhhmmss" last set
  std::size_t beeps() const { return beeps_; }
  bool auto_init() const { return auto_init_; }
  // The last initialisation image VEGA took whole (its EMV_INIT chunks put together).
  const std::string& init_image() const { return init_image_; }
  // The answer a prompt waits for (key, PIN or menu), until the customer gives it.
  bool input_pending() const { return input_timer_.running(); }
  // A card removal wait runs and the card is still in.
  bool removal_pending() const { return removal_timer_.running() || removal_wait_; }

  // ---- What it saw ----

  const std::vector<Message>& messages() const { return messages_; }
  // Writes every message to `path` as it passes, one line each: "> " from the host, "< " to it,
  // then the id, "." when the message has one, and its bytes (unpacked), with bytes outside
  // printable ASCII and the backslash written as a backslash, "x" and two hex digits.
  bool open_transcript(const std::string& path, std::string& error);
  // Messages from the host, of `id` when given.
  std::vector<Message> from_host(std::string_view id = {}) const;
  // VEGA packets from the host, in order, and the ids it acknowledged of ours.
  const std::vector<VegaPacket>& vega_packets() const { return vega_packets_; }
  const std::vector<std::uint8_t>& host_acks() const { return host_acks_; }
  // Packets that did not parse or broke the rules of the host's packets, with the reason.
  const std::vector<std::string>& vega_errors() const { return vega_errors_; }
  // Messages the terminal could not take (no full stop, a payload not packed as P1.6), as the
  // id and the reason; they get the line's ACK and nothing more.
  const std::vector<std::string>& host_errors() const { return host_errors_; }
  // Received bytes above 0x7F: the line would have lost their top bit.
  std::size_t high_bytes() const { return high_bytes_; }
  void clear_record();

  // ---- The card and the EMV kernel (tcpx_sim_card.cpp), played from the card keys ----

  // The EMV transaction runs on VEGA (started, not yet stopped by either side).
  bool emv_running() const { return emv_running_; }
  // A card was presented to an armed reader since the last card wait was armed.
  bool card_presented() const { return presented_; }

private:
  void install_commands();  // tcpx_sim_commands.cpp
  void install_card();      // tcpx_sim_card.cpp
  // At a key prompt: presents the card when the card keys say how and a wait for it is armed;
  // true when the customer deals with the card rather than a key.
  bool present_card();
  std::string card_key(const std::string& key) const;
  bool stop_at(std::string_view step);  // the injected stop, when it is due at `step`
  void next_pin_or_online();
  void reply(std::string_view id, std::string_view data = {});  // status from the config, then data
  void after_input(std::string id, std::string bytes);
  void end_waits();
  void on_init_chunk(const VegaPacket& packet);
  bool on_frame(const std::string& payload);
  void on_vega(const Message& message);
  void on_host_emv(const VegaPacket& packet);
  bool take(VegaFault fault);
  void record(Message m);
  void scan_line();

  base::EventLoop& loop_;
  Config config_;
  faketerm::FakeTerminal line_;
  std::map<std::string, Handler> handlers_;
  std::map<std::uint8_t, VegaHandler> sync_handlers_;
  VegaHandler emv_handler_;
  std::map<std::uint8_t, VegaHandler> scode_handlers_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, CardHandler> card_handlers_;
  std::map<VegaFault, int> vega_faults_;

  // Terminal state.
  std::optional<std::string> record_;
  std::vector<std::string> screen_;
  Menu menu_;
  std::string clock_;
  std::size_t beeps_ = 0;
  bool auto_init_ = false;
  std::string init_building_;
  std::size_t init_chunks_ = 0;
  std::string init_image_;
  std::optional<std::uint8_t> card_wait_;  // the reader whose wait runs (its command)
  bool removal_wait_ = false;
  std::pair<std::string, std::string> pending_input_;
  base::Timer input_timer_;
  base::Timer removal_timer_;

  // The card layer.
  std::set<std::uint8_t> armed_;  // readers whose card wait runs
  bool presented_ = false;
  bool emv_running_ = false;
  bool in_continue_ = false;      // the kernel is past its call back
  bool stop_injected_ = false;
  std::size_t pin_index_ = 0;

  bool session_open_ = false;
  std::uint8_t vega_seq_ = 0;                 // id of VEGA's next packet
  std::optional<std::uint8_t> last_host_seq_; // of the host's last EMV packet
  std::string last_vega_packet_;

  std::vector<Message> messages_;
  std::ofstream transcript_;
  std::vector<VegaPacket> vega_packets_;
  std::vector<std::uint8_t> host_acks_;
  std::vector<std::string> vega_errors_;
  std::vector<std::string> host_errors_;
  std::size_t scanned_ = 0;
  std::size_t high_bytes_ = 0;
};

}  // namespace tcpxsim
