// xpi_sim: the XPI terminal simulator as a program, for system tests and use by hand. Its options
// are the usage text below (xpi_sim --help prints it).
//
// Defaults: mx915, "08.24", "123-456-789", NOE, 3000 ms. Faults: withhold_ack, nak, bad_lrc,
// split, junk, silence, disconnect, reboot, eot, for COUNT frames (default: for good). The card
// file's keys are in README.md.
// --tcp 0 picks a free port. Once ready it prints "tcp <port>" and/or "pty <path>", one line
// each, and runs until SIGTERM (or SIGINT). The terminal is serial: hosts reach it through the
// pseudo-terminal; TCP serves manual use (through socat, say).

#include "xpi_sim.h"

#include <asio.hpp>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: xpi_sim [--tcp PORT] [--pty] [--pty-link PATH] [--model WORD] [--appver TEXT] [--serial TEXT]\n"
    "               [--encryption NOE|TRA] [--keyid TEXT] [--reboot-ms MS] [--loading N] [--packet-size N]\n"
    "               [--card FILE] [--swipe|--insert|--tap|--keyed] [--decline] [--cancel|--timeout|--pull]\n"
    "               [--pin DIGITS|cancel] [--remove-after-ms N|never] [--fault NAME[:COUNT]]... [--transcript FILE]\n"
    "       xpi_sim --help\n";

int usage(const std::string& why) {
  std::fprintf(stderr, "xpi_sim: %s\n%s", why.c_str(), kUsage);
  return 2;
}

std::optional<std::uint16_t> port_of(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  base::EventLoop loop;
  xpisim::XpiSim sim(loop);
  std::optional<std::uint16_t> tcp;
  bool pty = false;
  std::string pty_link;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!arg.starts_with("--")) return usage("unexpected \"" + arg + "\"");
    const std::string name = arg.substr(2);
    const bool transport_value = name == "tcp" || name == "pty-link";
    const auto takes_value = transport_value ? std::optional<bool>(true) : name == "pty" ? std::optional<bool>(false)
                                                                                           : xpisim::option_takes_value(name);
    if (!takes_value) return usage("unknown option " + arg);
    std::string value;
    if (*takes_value) {
      if (i + 1 >= argc) return usage(arg + " needs a value");
      value = argv[++i];
    }
    if (name == "tcp") {
      tcp = port_of(value);
      if (!tcp) return usage("bad port " + value);
    } else if (name == "pty") {
      pty = true;
    } else if (name == "pty-link") {
      pty = true;
      pty_link = value;
    } else if (!sim.apply(name, value, error)) {
      return usage(error);
    }
  }
  if (!tcp && !pty) return usage("one of --tcp, --pty or --pty-link is needed");
  if (tcp) {
    if (!sim.terminal().listen_tcp(*tcp, error)) {
      std::fprintf(stderr, "xpi_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("tcp %u\n", sim.terminal().tcp_port());
  }
  if (pty) {
    if (!sim.terminal().open_pty(pty_link, error)) {
      std::fprintf(stderr, "xpi_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", sim.terminal().pty_path().c_str());
  }
  std::fflush(stdout);

  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });
  loop.run();
  return 0;
}
