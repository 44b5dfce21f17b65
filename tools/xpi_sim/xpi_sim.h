// The XPI terminal simulator: a Verifone XPI terminal as its protocol defines it, for
// in-process tests (on the test's loop, manual clock included) and as the program xpi_sim.
//
// It rides on faketerm::FakeTerminal's transports (TCP, pseudo-terminal, a handed-over fd, and
// their reboot behaviour) and frames the bytes itself:
//   - host frames are STX payload ETX LRC; the commands in kHostLenPrefixed carry a u16 length
//     after their 3-character id and are framed by it (their data may hold ETX): a length that
//     does not end at ETX makes a bad frame, NAKed as a bad LRC is;
//   - a good frame is ACKed at once, a bad LRC NAKed; a NAK from the host gets the last frame
//     again; ACKs from the host (also the one after an EOT) are counted and otherwise ignored;
//   - a lone EOT goes out only when an interactive command is cancelled; no frame is ever sent
//     unasked.
// Commands are answered by handlers, a table keyed by command prefix (xpi_sim_handlers.h); a
// command without a handler, or a command without parameters that carries some, is ACKed and
// otherwise ignored.
//
// Reply layouts the protocol leaves open:
//   S95   "S95" "00", then FS-separated fields: the model word; the application version; the
//         library (9), kernel (9) and serial number (16, space-filled) one after the other;
//         a filler field of spaces, so that 96 bytes follow the status. "S95" "99" while
//         loading.
//   E00   "E01" and the encryption code ("NOE", "TRA").
//   E14   "E14" "00" and the key id.
//   I02   "I02" "00", once no card is in the reader (at once when there is none).
//   D11 to D25 (EMV tables): "D" and the command's two digits, then "00".
//   E16   "E16" and a two-digit code: "00" stored, "02" for a value that is not "TID" FS and at
//         most 8 characters.
//   E10   (answered by "E11") the encryption mode now in force: "TRA" or "NOE".
//   *01P00  the ACK; then download mode (xpi_sim_download.cpp): frames of STX, data, optional
//         ETX and a CRC-16 (high byte first), ACK/NAK; ENQ answered with the eight fields
//         "<model>,XPI,<appver>,<serial>,<termid>,0,0,<packet size>"; "O", "W" (its size from
//         its length field) and "C" write a file, a W at another offset than the file's end is
//         NAKed (xpi_sim_download.cpp has what else is); a lone "S" between frames, followed by
//         nothing, reboots with the files applied (E14 then gives the text of XPIPubKeyID.DAT),
//         a lone "U" reboots without them.
//   S00200, S00211, S002, S01, Z8, S14: the ACK only. M421: the ACK, then deaf for the reboot
//         time (the pseudo-terminal keeps its path; a link follows a new one).
#pragma once

#include "fake_terminal.h"
#include "xpi_sim_state.h"

#include "base/event_loop.h"
#include "base/timer.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xpisim {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEot = 0x04;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;
inline constexpr char kFs = 0x1C;

// Download mode: how long the line stays quiet after a lone exit byte ("S" or "U") before the
// terminal takes it; a byte within that time makes it a stray one.
inline constexpr std::uint64_t kExitQuietMs = 50;

// Host commands whose data follow a u16 length.
inline constexpr std::string_view kHostLenPrefixed[] = {"C30", "C32", "C34", "C36", "D11", "D14",
                                                         "D15", "D17", "D19", "D21", "D23"};

// STX, payload, ETX and the LRC (XOR of the payload and ETX); a bad LRC is flipped.
using faketerm::frame;

// One step of reading the host's bytes.
struct HostScan {
  enum Kind { need_more, frame, bad_lrc, bad_length, ack, nak, junk } kind = need_more;
  std::size_t consumed = 0;
  std::string_view payload;  // frame, bad_lrc
};
HostScan scan_host(std::string_view input);

enum class Fault {
  withhold_ack,  // a frame is recorded, but neither acknowledged nor answered
  nak,           // a frame is answered with a NAK and nothing else
  bad_lrc,       // sent frames carry a wrong LRC (a NAK gets the good frame)
  split,         // each sent frame goes out in two writes, split_delay_ms apart
  junk,          // junk bytes go ahead of each sent frame
  silence,       // nothing is sent at all
  disconnect,    // a frame is not answered: the terminal drops the connection
  reboot,        // a frame is not answered: the terminal reboots
  eot,           // a frame is ACKed and answered with a lone EOT instead of its reply
  lose_exit,     // the exit byte of download mode is lost on the line: download mode goes on
};
std::optional<Fault> fault_from_name(std::string_view name);

// Whether the option (long name without dashes) takes a value; nothing for an unknown option.
std::optional<bool> option_takes_value(std::string_view name);

// One frame of the exchange; an EOT is recorded as a frame of its own.
struct Traffic {
  char direction;  // '>' from the host, '<' to the host
  std::string payload;
  bool eot = false;
  std::uint64_t at_ms = 0;  // the loop's clock
};

class XpiSim {
public:
  explicit XpiSim(base::EventLoop& loop);
  ~XpiSim();
  XpiSim(const XpiSim&) = delete;
  XpiSim& operator=(const XpiSim&) = delete;

  faketerm::FakeTerminal& terminal() { return terminal_; }
  TerminalState& state() { return state_; }
  base::EventLoop& loop() { return loop_; }

  // ---- Options (the program's command line; xpi_sim_options.cpp) ----

  // One option by its long name without dashes ("model", "fault") and its value (empty for a
  // flag). Transport options (tcp, pty, pty-link) are the program's and refused here.
  bool apply(std::string_view name, std::string_view value, std::string& error);
  // A line of options as typed ("--encryption TRA --fault nak:1").
  bool apply_line(std::string_view line, std::string& error);

  // The fault applies to the next `count` frames it concerns; -1 until cleared.
  void set_fault(Fault fault, int count = -1);
  void clear_faults() { faults_.clear(); }
  std::uint64_t split_delay_ms = 20;
  std::string junk = "junk";

  // ---- What only tests need ----

  // The replies of a command (by payload prefix) replaced, in order; tried before the handlers.
  void replace_replies(std::string match, std::vector<std::string> replies);
  void clear_replaced() { replaced_.clear(); }
  // The card leaves the reader: a waiting remove-card request is answered.
  void remove_card();
  // The terminal asks for the card to be removed: answered when it leaves the reader, which
  // the customer does after the card's `remove_after_ms`.
  void ask_card_removal();

  // ---- Record ----

  const std::vector<Traffic>& traffic() const { return traffic_; }
  // The payloads received from the host, in order.
  std::vector<std::string> received() const;
  // The payloads sent, EOTs as "\x04".
  std::vector<std::string> sent() const;
  std::size_t acks() const { return acks_; }
  std::size_t naks() const { return naks_; }
  std::size_t bad_frames() const { return bad_frames_; }
  std::size_t junk_bytes() const { return junk_bytes_; }
  std::optional<std::uint32_t> baud() const { return terminal_.pty_baud(); }
  bool rebooting() const { return terminal_.rebooting(); }
  void clear_record();
  // Writes one line per frame to `path`: "> " received, "< " sent, the payload with bytes
  // below 0x20, above 0x7E and the backslash as \xNN; an EOT as "< EOT".
  bool open_transcript(const std::string& path, std::string& error);
  static std::string transcript_line(const Traffic& t);

  // ---- For handlers ----

  void reply(std::string_view payload);  // a frame, with the faults that concern sent frames
  void send_eot();
  void reboot();
  // Download mode's frames: CRC-16, with ETX.
  void reply_download(std::string_view payload);
  // The interactive command waiting for the card or the customer ("I02"); a cancel ends it
  // with an EOT.
  std::optional<std::string> pending;
  void cancel_pending();

private:
  void on_bytes(std::string_view bytes);
  void on_frame(std::string_view payload);
  // Download mode (xpi_sim_download.cpp): takes what it can of inbuf_.
  void on_download_bytes();
  void on_download_frame(std::string_view payload, bool etx);
  void on_exit_byte(char byte);
  void end_download(bool apply);
  void on_change();
  bool take(Fault fault);
  bool silent() const;
  void write(std::string bytes);
  void record(char direction, std::string_view payload, bool eot);
  void after(std::uint64_t ms, std::function<void()> fn);

  base::EventLoop& loop_;
  faketerm::FakeTerminal terminal_;  // first in, last out: handlers never outlive it
  TerminalState state_;
  std::string inbuf_;
  std::optional<std::string> last_frame_;
  std::map<Fault, int> faults_;
  std::vector<std::pair<std::string, std::vector<std::string>>> replaced_;
  std::size_t connections_seen_ = 0;
  bool was_rebooting_ = false;
  std::uint64_t download_bytes_ = 0;  // bytes received in download mode, so far
  bool after_junk_ = false;           // download mode: the last bytes taken were stray ones
  std::vector<std::unique_ptr<base::Timer>> timers_;

  std::vector<Traffic> traffic_;
  std::size_t acks_ = 0, naks_ = 0, bad_frames_ = 0, junk_bytes_ = 0;
  std::ofstream transcript_;
};

}  // namespace xpisim
