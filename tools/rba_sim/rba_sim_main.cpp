// rba_sim: the RBA terminal simulator as a program, for system tests and use by hand. Its
// options are the usage text below (rba_sim --help prints it); README.md says what it plays.
//
// --dial connects to the host itself (a dial-in terminal), over TLS with --tls, trusting only the
// PEM certificates in --ca FILE (any certificate without it). A failed attempt is said on standard
// error at once, then once a minute while they go on failing; it tries again every second.
// --tcp 0 picks a free port. Once ready it prints "tcp <port>" and/or "pty <path>" (and
// "dial <host>:<port>" each time a dial-in connection is made), one line each, and runs until
// SIGINT or SIGTERM. Every line on standard input is read as more options, applied from the
// next message on; each line is answered "ok" on standard output, or the error on standard
// error.

#include "rba_sim.h"

#include <asio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "base/line_throttle.h"

namespace {

constexpr const char* kUsage =
    "usage: rba_sim [--tcp PORT] [--pty] [--pty-link PATH] [--dial HOST:PORT [--tls] [--ca FILE]] [options]\n"
    "       rba_sim --help\n"
    "  terminal: --model NAME (iPP350) --serial TEXT (12345678) --version TEXT (2304)\n"
    "            --kernel TEXT (526) --encryption N (0) --fresh --reboot-ms MS (3000)\n"
    "            --status NN (00, the \"11.\" status) --loadid TEXT (empty)\n"
    "            --print-status TEXT (0, the final \"91.\" answer) --refuse-upload NAME (62.1)\n"
    "  card:     --card FILE | --swipe | --insert | --tap | --tap-msd | --keyed\n"
    "            --pan DIGITS --expiry YYMM --name TEXT --aid AID --card-status C\n"
    "            --card-delay MS (200) --remove-delay MS (200) --card-in (a card in the reader)\n"
    "            --back-to-back (the EMV status after the card's data in the same write)\n"
    "  customer: --decision online|approve|decline --pin DIGITS|bypass|cancel\n"
    "            --entry DIGITS|cancel --select C|esc|FORM=C|FORM=esc (1: the key pressed on every\n"
    "            choice form; FORM=C on one of them: VNCSEL card class, VNASEL amount, AMTV yes/no)\n"
    "            --signature FILE|builtin|none (the pen data \"20.\" captures: an Ingenico point\n"
    "            stream file, or builtin (the default) two strokes; none: the customer declines)\n"
    "            --signature-delay MS (300, from \"20.\" to the signature)\n"
    "  faults:   --fault NAME[:COUNT] (withhold_ack nak bad_lrc split merge junk silence\n"
    "            disconnect reboot) --script FILE (fake_terminal rules, tried first)\n"
    "  output:   --transcript FILE\n"
    "Once ready it prints \"tcp <port>\" and/or \"pty <path>\" (--tcp 0 picks a free port) and runs\n"
    "until SIGINT or SIGTERM; lines on standard input are more options, applied from the next message.\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "rba_sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Options that take no value.
bool is_flag(const std::string& name) {
  return name == "pty" || name == "tls" || name == "fresh" || name == "swipe" || name == "insert" ||
         name == "tap" || name == "tap-msd" || name == "keyed" || name == "card-in" || name == "back-to-back";
}

std::optional<std::uint16_t> port_of(std::string_view text, bool zero_ok) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  if (value == 0 && !zero_ok) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Standard input as option lines, when it is something that can be waited on.
class StdinLines {
public:
  StdinLines(base::EventLoop& loop, rbasim::RbaSim& sim) : in_(loop.context()), sim_(sim) {
    struct stat st {};
    if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode))) {
      return;
    }
    asio::error_code ec;
    in_.assign(::dup(STDIN_FILENO), ec);
    if (!ec) read();
  }

private:
  void read() {
    asio::async_read_until(in_, buf_, '\n', [this](const asio::error_code& ec, std::size_t n) {
      if (ec) return;  // end of input: the simulator goes on
      std::string line(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<long>(n));
      buf_.consume(n);
      std::string error;
      if (sim_.apply_line(line, error)) {
        std::printf("ok\n");
        std::fflush(stdout);
      } else {
        std::fprintf(stderr, "rba_sim: %s\n", error.c_str());
      }
      read();
    });
  }

  asio::posix::stream_descriptor in_;
  asio::streambuf buf_;
  rbasim::RbaSim& sim_;
};

}  // namespace

int main(int argc, char** argv) {
  base::EventLoop loop;
  rbasim::RbaSim sim(loop);
  std::optional<std::uint16_t> tcp;
  bool pty = false;
  std::string pty_link;
  std::string dial_host;
  std::uint16_t dial_port = 0;
  bool dial_tls = false;
  std::string dial_ca;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("--")) return usage("unexpected \"" + arg + "\"");
    const std::string name = arg.substr(2);
    std::string value;
    if (!is_flag(name)) {
      if (i + 1 >= argc) {
        // An option the simulator does not know at all is named as such, not as short of a value.
        const bool own = name == "tcp" || name == "pty-link" || name == "dial" || name == "ca";
        if (!own && !sim.apply(name, "", error)) return usage(error);
        return usage(arg + " needs a value");
      }
      value = argv[++i];
    }
    if (name == "tcp") {
      tcp = port_of(value, true);
      if (!tcp) return usage("bad port " + value);
    } else if (name == "pty") {
      pty = true;
    } else if (name == "pty-link") {
      pty = true;
      pty_link = value;
    } else if (name == "dial") {
      const auto colon = value.rfind(':');
      const auto port = colon == std::string::npos ? std::nullopt : port_of(value.substr(colon + 1), false);
      if (!port || colon == 0) return usage("--dial HOST:PORT");
      dial_host = value.substr(0, colon);
      dial_port = *port;
    } else if (name == "tls") {
      dial_tls = true;
    } else if (name == "ca") {
      dial_ca = value;
    } else if (!sim.apply(name, value, error)) {
      return usage(error);
    }
  }
  if (!tcp && !pty && dial_port == 0) return usage("one of --tcp, --pty, --pty-link or --dial is needed");
  if ((dial_tls || !dial_ca.empty()) && dial_port == 0) return usage("--tls and --ca go with --dial");
  if (tcp) {
    if (!sim.terminal().listen_tcp(*tcp, error)) {
      std::fprintf(stderr, "rba_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("tcp %u\n", sim.terminal().tcp_port());
  }
  if (pty) {
    if (!sim.terminal().open_pty(pty_link, error)) {
      std::fprintf(stderr, "rba_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", sim.terminal().pty_path().c_str());
  }
  std::fflush(stdout);
  bool up = false;  // a dial-in connection is up (and was announced)
  if (dial_port != 0) {
    auto previous = sim.terminal().on_change;
    sim.terminal().on_change = [&, previous] {
      if (previous) previous();
      const bool now = sim.terminal().connected();
      if (now && !up) {
        std::printf("dial %s:%u\n", dial_host.c_str(), dial_port);
        std::fflush(stdout);
      }
      up = now;
    };
    // A host that is not there is said at once, and then once a minute while it stays away.
    sim.on_dial_failed = [&, throttle = base::LineThrottle()](const std::string& why) mutable {
      const auto held_back = throttle.due(loop.now_ms());
      if (!held_back) return;
      std::fprintf(stderr, "rba_sim: dial %s:%u failed: %s", dial_host.c_str(), dial_port, why.c_str());
      if (*held_back != 0) std::fprintf(stderr, " (and %zu more attempts since the last line)", *held_back);
      std::fputs("; trying again every second\n", stderr);
      std::fflush(stderr);
    };
    sim.dial(dial_host, dial_port, dial_tls, dial_ca);
  }
  StdinLines stdin_lines(loop, sim);

  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });
  loop.run();
  return 0;
}
