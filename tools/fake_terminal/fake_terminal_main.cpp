// fake_terminal: the fake framed-messaging terminal as a program, for system tests and by hand.
//
//   fake_terminal [--tcp <port>] [--pty <link>] [--dial <host>:<port> [--tls] [--ca <file>]]
//                 [--script <file>] [--fault <name>[:<count>]]... [--help]
//
// --tcp listens on 127.0.0.1 (0: a free port); --pty makes a pseudo-terminal and a symbolic link
// to it at <link>; --dial connects to the host itself (a dial-in terminal), over TLS with --tls
// (trusting the PEM certificates of --ca, or any certificate without it), and dials again after
// a reboot. At least one of them is needed. Once ready it prints "tcp <port>", "pty <path>"
// and/or "dial <host>:<port>" on standard output, one line each, and runs until SIGINT or SIGTERM.
//
// Script lines (blank lines and lines starting with # are skipped):
//   on <match> [reply <payload>]... [delay <ms>] [reboot <ms>]
//       a received frame whose payload starts with <match> (* matches all) is ACKed and
//       answered with the replies, after the delay; then the terminal reboots (closes the
//       connection and refuses connections for <ms>) when asked to
//   fault <name> [<count>]
//       withhold_ack, nak, bad_lrc, split, merge, junk, silence, disconnect or reboot (for
//       3000 ms), for <count> frames (default: for good)
// Payloads take \xNN for any byte, \s for a space and \\ for a backslash: "reply 00.\x1c0000".

#include "fake_terminal.h"

#include <asio.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* usage_text =
    "usage: fake_terminal [--tcp <port>] [--pty <link>] [--dial <host>:<port> [--tls] [--ca <file>]]\n"
    "                     [--script <file>] [--fault <name>[:<count>]]... [--help]\n";

// A command line that cannot run: what is wrong with it, then the usage, on standard error;
// exit 2.
int usage(const std::string& why) {
  std::fprintf(stderr, "fake_terminal: %s\n%s", why.c_str(), usage_text);
  return 2;
}

constexpr const char* options_with_a_value[] = {"--tcp", "--dial", "--ca", "--pty", "--script", "--fault"};

bool takes_a_value(const std::string& arg) {
  for (const char* option : options_with_a_value) {
    if (arg == option) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  base::EventLoop loop;
  faketerm::FakeTerminal terminal(loop);
  std::string error;
  bool tcp = false;
  bool pty = false;
  long port = 0;
  std::string link;
  std::string dial_host;
  long dial_port = -1;
  bool dial_tls = false;
  std::string dial_ca;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage_text, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls") {
      dial_tls = true;
      continue;
    }
    if (!takes_a_value(arg)) return usage("unknown option " + arg);
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--tcp") {
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage("bad port " + value);
      tcp = true;
    } else if (arg == "--dial") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) return usage("--dial takes <host>:<port>, not " + value);
      char* end = nullptr;
      dial_port = std::strtol(value.c_str() + colon + 1, &end, 10);
      if (*end != '\0' || dial_port < 1 || dial_port > 65535) return usage("bad port in --dial " + value);
      dial_host = value.substr(0, colon);
    } else if (arg == "--ca") {
      dial_ca = value;
    } else if (arg == "--pty") {
      link = value;
      pty = true;
    } else if (arg == "--script") {
      std::ifstream in(value);
      std::stringstream text;
      text << in.rdbuf();
      if (!in || !terminal.load_script(text.str(), error)) {
        std::fprintf(stderr, "fake_terminal: %s: %s\n", value.c_str(), in ? error.c_str() : "cannot read");
        return 1;
      }
    } else if (arg == "--fault") {
      const auto colon = value.find(':');
      const auto fault = faketerm::fault_from_name(value.substr(0, colon));
      if (!fault) return usage("unknown fault " + value);
      terminal.set_fault(*fault, colon == std::string::npos ? -1 : std::atoi(value.c_str() + colon + 1));
    }
  }
  const bool dial = dial_port > 0;
  if (!tcp && !pty && !dial) return usage("one of --tcp, --pty or --dial is needed");
  if ((dial_tls || !dial_ca.empty()) && !dial) return usage("--tls and --ca go with --dial");
  if (tcp) {
    if (!terminal.listen_tcp(static_cast<std::uint16_t>(port), error)) {
      std::fprintf(stderr, "fake_terminal: %s\n", error.c_str());
      return 1;
    }
    std::printf("tcp %u\n", terminal.tcp_port());
  }
  if (pty) {
    if (!terminal.open_pty(link, error)) {
      std::fprintf(stderr, "fake_terminal: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", terminal.pty_path().c_str());
  }
  if (dial) {
    if (!terminal.dial(dial_host, static_cast<std::uint16_t>(dial_port), dial_tls, dial_ca, error)) {
      std::fprintf(stderr, "fake_terminal: %s\n", error.c_str());
      return 1;
    }
    std::printf("dial %s:%ld\n", dial_host.c_str(), dial_port);
  }
  std::fflush(stdout);

  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });
  loop.run();
  return 0;
}
