// A scriptable fake payment terminal that speaks framed messaging (STX payload ETX LRC, with
// ACK 06 / NAK 15) over TCP, over a pseudo-terminal, or over a stream fd it is handed (a socket
// pair). It runs on a base::EventLoop, in-process for tests or as the program fake_terminal,
// and on a manual-clock loop its delays follow the test's clock.
//
// What it does with each frame it receives: records the payload, ACKs it, and answers with the
// replies of the first rule whose match is a prefix of the payload; a rule may also reboot the
// terminal (close the connection, turn connections away for a while, then accept again; over TCP
// it keeps its port all the while, see BootRefusal). A frame
// with a wrong LRC is NAKed; a NAK from the host gets the last frame again. Faults change this
// for a number of frames: withhold the ACK, NAK, send a bad LRC, split or merge frames, put junk
// before STX, or stay silent. Drivers' test rigs extend it with a handler that answers in their
// terminal's own protocol.
//
// The terminal writes nothing without bytes to answer and keeps one connection at a time: a new
// one replaces the old.
#pragma once

#include "base/event_loop.h"
#include "base/resolver.h"
#include "base/timer.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace faketerm {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kAck = 0x06;
inline constexpr char kNak = 0x15;

// STX, payload, ETX and the LRC (XOR of the payload and ETX); a bad LRC is flipped.
std::string frame(std::string_view payload, bool good_lrc = true);

// `bytes` for a simulator's transcript line: printable ASCII as it is, any other byte and the
// backslash itself as "\xHH" (upper-case hex), so a line holds one message and reads back exactly.
std::string transcript_text(std::string_view bytes);
// Opens (or reopens) a simulator's transcript at `path`, emptied; false with `error` set when it
// cannot be written.
bool open_transcript(std::ofstream& file, const std::string& path, std::string& error);

enum class Fault {
  withhold_ack,  // frames are recorded, but neither acknowledged nor answered
  nak,           // frames are answered with a NAK and nothing else
  bad_lrc,       // sent frames carry a wrong LRC (a NAK then gets the good frame)
  split,         // each sent frame goes out in two writes, split_delay_ms apart
  merge,         // the ACK and the replies to a frame go out in one write
  junk,          // junk bytes go ahead of each sent frame
  silence,       // nothing is sent at all
  disconnect,    // a frame received is not answered: the terminal drops the connection
  reboot,        // a frame received is not answered: the terminal reboots (fault_reboot_ms)
};
std::optional<Fault> fault_from_name(std::string_view name);

struct Rule {
  std::string match;                 // a prefix of the payload; empty matches every frame
  std::vector<std::string> replies;  // frames sent after the ACK, in order
  std::uint64_t delay_ms = 0;        // before the replies
  std::optional<std::uint64_t> reboot_ms;  // after the replies: reboot, refusing for this long
};

class FakeTerminal {
public:
  explicit FakeTerminal(base::EventLoop& loop);
  // Closes everything. Destroy it before its loop.
  ~FakeTerminal();
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  // ---- Where the host finds it ----

  // Listens on 127.0.0.1 (port 0: a free one). The port is its own until it is destroyed,
  // reboots included; a port another socket holds is refused ("Address already in use").
  bool listen_tcp(std::uint16_t port, std::string& error);
  std::uint16_t tcp_port() const { return port_; }
  // How the TCP way in turns a host away while the terminal reboots. Either way the port stays
  // bound to the terminal, so that no other program can take it (a port of the kernel's choosing
  // lies where other programs' own port-0 binds land) and none can answer in its place.
  enum class BootRefusal {
    refuse,  // nothing listens: a connect is refused at once
    reset,   // the connect is accepted and reset at once
  };
  BootRefusal boot_refusal = BootRefusal::refuse;
  // A pseudo-terminal whose slave the host opens as its serial port. With `link`, a symbolic
  // link at that path follows the terminal across reboots (a reboot makes a new pseudo-terminal;
  // while it refuses, the link is gone); without, a reboot only makes the terminal deaf.
  bool open_pty(const std::string& link, std::string& error);
  // The path the host opens: the link when there is one, else the slave.
  std::string pty_path() const;
  // Takes a connected stream fd (one end of a socket pair, or a TCP socket) as its connection.
  bool adopt(int fd, std::string& error);
  // Dial-in: the terminal connects to the host at host:port itself, over TLS when `tls` is set
  // (trusting only the PEM certificates in `ca_file`, or any certificate when it is empty). After
  // a reboot it dials again. False with `error` when the connection cannot even be started.
  bool dial(const std::string& host, std::uint16_t port, bool tls, const std::string& ca_file, std::string& error);

  // A connection of another kind, for rigs that carry the byte stream their own way (a USB
  // HID device, say): it reports bytes and its end through the callbacks start() gets.
  struct Link {
    virtual ~Link() = default;
    virtual void start(std::function<void(std::string_view)> on_data, std::function<void()> on_close) = 0;
    virtual void write(std::string bytes) = 0;
    // Closes without calling back.
    virtual void close() = 0;
    bool open = true;
    // False while a dial-in connection is still being made (TCP connect, TLS handshake).
    bool up = true;
    // Why a connection that was being made could not be made; empty otherwise.
    std::string failure;
    // Called when it comes up.
    std::function<void()> on_up;
  };
  // Takes the link as its connection (a new one replaces the old).
  void adopt_link(std::shared_ptr<Link> link) { take_link(std::move(link)); }

  // ---- Script ----

  void add_rule(Rule rule);
  void clear_rules();
  // Lines of the script language (see fake_terminal_main.cpp):
  //   on <match> [reply <payload>]... [delay <ms>] [reboot <ms>]
  //   fault <name> [<count>]
  // Payloads and matches take \xNN, \s (space) and \\; a match of * matches everything.
  bool load_script(std::string_view text, std::string& error);

  // The fault applies to the next `count` frames it concerns; -1 until cleared.
  void set_fault(Fault fault, int count = -1);
  void clear_fault(Fault fault);
  void clear_faults();
  std::uint64_t split_delay_ms = 20;
  std::uint64_t fault_reboot_ms = 3000;  // how long the reboot fault refuses connections
  std::uint64_t pty_hangup_delay_ms = 50;  // from a reboot to the pseudo-terminal's hang-up
  std::string junk = "junk";

  // Answers a received frame in place of the rules when it returns true (the ACK has gone
  // already). The extension point of the drivers' rigs.
  using Handler = std::function<bool(FakeTerminal& terminal, const std::string& payload)>;
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  // Whether a rule would answer the payload (a handler leaves such frames to the rules).
  bool has_rule_for(std::string_view payload) const;
  // Takes every received byte in place of the framing above (no ACKs, no rules, no faults): for
  // simulators whose terminal frames its messages in another way and only borrow the transports.
  using RawHandler = std::function<void(FakeTerminal& terminal, std::string_view bytes)>;
  void set_raw_handler(RawHandler handler) { raw_handler_ = std::move(handler); }
  // Whether a good frame gets its ACK (unset: every one does); for terminals whose line leaves
  // some frames unacknowledged. The frame is handled either way.
  std::function<bool(const std::string& payload)> ack_filter;

  // ---- Actions ----

  void send_frame(std::string_view payload);  // with the faults that concern sent frames
  // Several frames in one write, as a terminal that had them queued back to back.
  void send_frames_together(const std::vector<std::string>& payloads);
  void send_raw(std::string_view bytes);
  // Closes the connection, turns connections away for `refuse_ms`, then accepts again.
  void reboot(std::uint64_t refuse_ms);
  // Closes the connection (the host sees a disconnect); listening goes on.
  void hang_up();

  // ---- What it saw ----

  const std::vector<std::string>& frames() const { return frames_; }  // good payloads received
  const std::vector<std::string>& sent() const { return sent_; }      // payloads of frames sent
  const std::string& received() const { return received_; }           // every byte received
  std::size_t acks() const { return acks_; }
  std::size_t naks() const { return naks_; }
  std::size_t bad_frames() const { return bad_frames_; }
  std::size_t junk_bytes() const { return junk_bytes_; }
  std::size_t connections() const { return connections_; }  // accepted so far
  // The speed the host set on the pseudo-terminal (its termios, as the master sees them);
  // nothing without a pseudo-terminal connection.
  std::optional<std::uint32_t> pty_baud() const;
  std::size_t refused() const { return refused_; }            // reboot periods begun
  // A connection is there and up.
  bool connected() const;
  // A connection is there, up or still being made (a dial-in).
  bool linked() const { return link_ && link_->open; }
  bool rebooting() const { return rebooting_; }
  void clear_record();
  // Called after every change of what it saw (bytes in, connection up or down).
  std::function<void()> on_change;
  // Called when a dial-in connection could not be made (look-up, connect or TLS handshake), with
  // why; then on_change.
  std::function<void(const std::string& why)> on_dial_failed;
  // Called with every good frame received ('>') and every frame sent ('<'), payload only.
  std::function<void(char direction, std::string_view payload)> on_traffic;

private:
  bool open_listener(std::uint16_t port, std::string& error);
  void accept_next();
  void stop_listening();
  void listen_again();
  void take_link(std::shared_ptr<Link> link);
  void on_bytes(std::string_view bytes);
  void on_closed(Link* link);
  void on_frame(const std::string& payload);
  bool take(Fault fault);
  void write_now(std::string bytes);
  std::string compose(std::string_view payload, bool* split_rest, std::string* rest);
  void send_frames(std::vector<std::string> frames, std::string prefix);
  void after(std::uint64_t ms, std::function<void()> fn);
  bool make_pty(std::string& error);
  bool dial_now(std::string& error);
  void end_reboot();
  void changed();

  base::EventLoop& loop_;
  std::shared_ptr<bool> alive_;
  struct Acceptor;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Link> link_;
  // Pseudo-terminal.
  bool pty_mode_ = false;
  std::string pty_link_;
  std::string slave_path_;
  // Dial-in.
  struct DialTarget {
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
    std::string ca_file;
  };
  std::optional<DialTarget> dial_;
  std::unique_ptr<base::Resolver> resolver_;

  std::vector<Rule> rules_;
  std::map<Fault, int> faults_;
  Handler handler_;
  RawHandler raw_handler_;
  Link* pty_link_ptr_ = nullptr;  // the connection of the current pseudo-terminal
  int pty_master_ = -1;           // its master, owned by that connection
  std::string inbuf_;
  std::optional<std::string> last_frame_;
  bool rebooting_ = false;
  std::vector<std::unique_ptr<base::Timer>> timers_;

  std::vector<std::string> frames_;
  std::vector<std::string> sent_;
  std::string received_;
  std::size_t acks_ = 0, naks_ = 0, bad_frames_ = 0, junk_bytes_ = 0, connections_ = 0, refused_ = 0;
};

}  // namespace faketerm
