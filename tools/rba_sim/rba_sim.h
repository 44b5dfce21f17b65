// The RBA terminal simulator: an Ingenico RBA terminal as the protocol text describes it, for
// in-process tests (on the test's loop, manual clock included) and as the program rba_sim.
//
// It is a faketerm::FakeTerminal (framing, ACK/NAK, resends, faults, TCP, pseudo-terminal,
// reboot, script rules) whose handler answers RBA messages from the terminal's state
// (rba_sim_state.h). Handlers are a table keyed by message id (rba_sim_handlers.h); a message
// without a handler is ACKed and otherwise ignored. Script rules are tried before the handlers.
//
//   base::EventLoop loop(base::ClockMode::manual);
//   rbasim::RbaSim sim(loop);
//   sim.terminal().listen_tcp(0, error);      // or open_pty, serve_hid, dial
//   sim.apply_line("--model iSC250", error);  // any command-line option, as the program takes it
//
// Reply layouts the protocol text leaves open:
//   "07."  23 FS-separated fields: 0 empty, 1 model, 2 serial, 8 version, 14 kernel, the rest
//          empty;
//   "61."  "2" and the entries group GS index GS value joined by FS (group and index as asked);
//          "9" when an item is unknown or malformed;
//   "60."  ACK, then "2" ("9" and nothing written when an entry is malformed);
//   "29."  "2", the request's second character, the 6-digit id and the value; "6" when the
//          variable does not exist;
//   "62."  each chunk ACKed; the last undone from the 8-bit encoding and stored, then "0";
//          "1" refuses (a bad header or escape, a sequence out of order, no first chunk, a
//          name in refused_uploads); after the "0" of an ".ogz" package the terminal reboots;
//   "63."  (find file "/HOST/<name>" [FS "1"]) "0" when the file is there, with FS and its
//          CRC-32 as 8 upper-case hex digits when "1" was asked; "1" when it is not;
//   "91."  each chunk ACKed; after the last, the print status ("0", printed, unless set);
//          "9" for a chunk out of order;
//   "00."  (reset) ACK, then "00.0000"; "11." "11." and the 2-digit status;
//   "33.01" (card status) "33.01.0000" FS, "00", the card flag ("I" while a card is in the
//          reader, else "R"), 26 "0", the EMV step letter ("I": no EMV transaction). The first
//          query that finds a card starts its removal: it is gone remove_delay_ms later. Other
//          "33." sub-types are ACKed only;
//   "97."  ACK, close, refuse connections for the reboot time, then accept again.
// and the card transaction (rba_sim_card.cpp):
//   "23."/"87." (card request) after the card delay, the same id with the status character,
//          the entry mode ("M" swipe, "S" chip, "E" contactless EMV, "C" contactless
//          magnetic stripe) and the card data: the tracks joined by FS, with an encryption
//          scheme the masked tracks and the encrypted block as a third field (On-Guard: its
//          own layout, no FS); only a card whose letter the request carries is presented.
//          Interface letters "H" (keyed) get "0H" and the typed account at once (On-Guard:
//          masked data and encrypted block without a name, so "B" is its 23rd character);
//   "09."  (card status, unasked) six "0" and "R" when the card has left the reader, or when
//          the reader asks for the card request again;
//   "33."  every EMV message the terminal sends is "33." sub-type ".0000" FS and the tag text
//          fields joined by FS (no FS after the last); a status (01) has the card-status
//          layout with the step letter last. Each "33.09" the host sends gets "33.09.0000" FS,
//          the EMV initialisation "33.00.0000" FS, the contactless file choice "33.08.0000" FS;
//   "04."  (payment type) "04.0".
// and signature capture "20." (rba_sim_signature.cpp).
#pragma once

#include "fake_terminal.h"
#include "rba_sim_state.h"

#include "base/event_loop.h"
#include "base/hid.h"
#include "base/timer.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rbasim {

class RbaSim {
public:
  explicit RbaSim(base::EventLoop& loop);
  ~RbaSim();
  RbaSim(const RbaSim&) = delete;
  RbaSim& operator=(const RbaSim&) = delete;

  faketerm::FakeTerminal& terminal() { return terminal_; }
  TerminalState& state() { return state_; }
  base::EventLoop& loop() { return loop_; }

  // ---- Options (the program's command line; rba_sim_options.cpp) ----

  // One option by its long name without dashes ("model", "tap", "fault") and its value (empty
  // for a flag). Transport options (tcp, pty, pty-link, dial) are the program's and refused here.
  bool apply(std::string_view name, std::string_view value, std::string& error);
  // A line of options as typed ("--tap", "--fault nak:1", "--model iSC250 --serial 42").
  bool apply_line(std::string_view line, std::string& error);
  // Lines "name value" or "name" (the card file).
  bool apply_file(const std::string& path, std::string& error);
  std::uint64_t reboot_ms = 3000;  // how long a reboot refuses connections

  // ---- Transports besides the terminal's own ----

  // Serves a fake USB HID device of the backend (numbered reports, report id 2): it starts
  // whenever the host opens the device, and a reboot unplugs it for the reboot time.
  void serve_hid(std::shared_ptr<base::FakeHidBackend> backend, base::HidDeviceInfo info);
  std::shared_ptr<base::FakeHidDevice> hid_device() const { return hid_device_; }
  // Every report the host wrote, as it came.
  const std::vector<std::string>& hid_reports() const { return hid_reports_; }
  // Connects out to an IP server as a dial-in terminal, over TLS when `tls` is set (trusting
  // only the PEM certificates in `ca_file`, or any certificate when it is empty); connects again
  // after a reboot or a lost connection (every second while it fails).
  void dial(std::string host, std::uint16_t port, bool tls = false, std::string ca_file = {});
  // Called with why each time a dial-in attempt fails (before it is tried again).
  std::function<void(const std::string& why)> on_dial_failed;

  // ---- What only driver tests need ----

  // Sent before the reply of the next reset ("00.0000"), as if the terminal still had them
  // queued; sent once, then the list is empty.
  std::vector<std::string> stale_before_reset;
  // Resets get their ACK and no "00." reply.
  bool reset_ack_only = false;
  // The replies of a message (by payload prefix) replaced; tried before the handlers.
  void replace_replies(std::string match, std::vector<std::string> replies);

  // ---- Record ----

  // Writes one line per frame to `path`: "> " received, "< " sent, the payload with bytes
  // below 0x20, above 0x7E and the backslash as \xNN.
  bool open_transcript(const std::string& path, std::string& error);
  static std::string transcript_line(char direction, std::string_view payload);

  // Card requests that the reader answers by asking for the card again ("09." ... "R") before
  // the card comes, one each.
  int card_requests_refused = 0;

  // For handlers.
  void reply(std::string_view payload) { terminal_.send_frame(payload); }
  void reply_together(const std::vector<std::string>& payloads) { terminal_.send_frames_together(payloads); }
  // Runs `fn` `ms` later on the loop (0: now), unless cancel_later() comes first.
  void later(std::uint64_t ms, std::function<void()> fn);
  void cancel_later();
  void reboot() { terminal_.reboot(reboot_ms); }

private:
  bool on_frame(const std::string& payload);
  void on_change();
  void plug_hid();
  void start_dial();

  base::EventLoop& loop_;
  faketerm::FakeTerminal terminal_;  // first in, last out: handlers never outlive it
  TerminalState state_;
  unsigned encryption_ = 0;
  bool was_rebooting_ = false;

  std::shared_ptr<base::FakeHidBackend> hid_backend_;
  base::HidDeviceInfo hid_info_;
  std::shared_ptr<base::FakeHidDevice> hid_device_;
  std::vector<std::string> hid_reports_;

  std::string dial_host_;
  std::uint16_t dial_port_ = 0;
  bool dial_tls_ = false;
  std::string dial_ca_;
  std::unique_ptr<base::Timer> redial_;

  std::ofstream transcript_;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<base::Timer>>> later_;  // by number
  std::uint64_t later_count_ = 0;
  std::uint64_t firing_ = 0;  // the number of the timer whose callback runs
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The pen data of the customer's signature when no file is given: two strokes, a wavy name and
// a line under it, as an Ingenico point stream of 635 bytes (three blocks).
std::string builtin_signature();

}  // namespace rbasim
