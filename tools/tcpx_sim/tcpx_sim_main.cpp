// tcpx_sim: the simulated TCPX terminal as a program, for system tests, demos and use by hand.
// The options are listed in README.md; it prints "pty <path>" or "tcp <port>" once ready and runs
// until SIGINT or SIGTERM.

#include "tcpx_sim.h"

#include <asio.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: tcpx_sim (--pty [LINK] | --tcp PORT) [--card FILE] [--serial TEXT] [--model TEXT]\n"
    "                [--versions TEXT] [--contactless yes|no] [--loadid TEXT] [--key CHAR] [--menu N]\n"
    "                [--pin-status CHAR] [--input-ms N] [--remove-after-ms N|never] [--status ID:CHAR]...\n"
    "                [--reboot-ms N] [--ack-async yes|no] [--fault NAME[:COUNT]]...\n"
    "                [--vega-fault NAME[:COUNT]]... [--transcript FILE]\n"
    "       tcpx_sim --help\n";

// The options after which a value comes (--pty's is optional and handled apart).
constexpr std::string_view kValueOptions[] = {
    "--tcp",         "--card",      "--transcript", "--serial",          "--model", "--versions",
    "--contactless", "--loadid",    "--key",        "--pin-status",      "--menu",  "--input-ms",
    "--reboot-ms",   "--ack-async", "--status",     "--remove-after-ms", "--fault", "--vega-fault",
};

bool takes_a_value(std::string_view arg) {
  return std::find(std::begin(kValueOptions), std::end(kValueOptions), arg) != std::end(kValueOptions);
}

int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "tcpx_sim: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

bool parse_uint(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return true;
}

bool parse_yes_no(const std::string& text, bool& out) {
  if (text != "yes" && text != "no") return false;
  out = text == "yes";
  return true;
}

// N, or "never".
bool parse_after(const std::string& text, std::optional<std::uint64_t>& out) {
  if (text == "never") {
    out.reset();
    return true;
  }
  std::uint64_t n = 0;
  if (!parse_uint(text, n)) return false;
  out = n;
  return true;
}

// NAME or NAME:COUNT.
bool split_fault(const std::string& text, std::string& name, int& count) {
  const auto colon = text.find(':');
  name = text.substr(0, colon);
  count = -1;
  if (colon == std::string::npos) return true;
  std::uint64_t n = 0;
  if (!parse_uint(text.substr(colon + 1), n) || n > 1000000) return false;
  count = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  base::EventLoop loop;
  tcpxsim::Config config;
  bool pty = false;
  bool tcp = false;
  std::string link;
  std::uint64_t port = 0;
  std::vector<std::pair<faketerm::Fault, int>> faults;
  std::vector<std::pair<tcpxsim::VegaFault, int>> vega_faults;
  std::string transcript;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--pty") {
      pty = true;
      // The link is optional: the next word is it unless it is an option.
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) link = argv[++i];
      continue;
    }
    if (!takes_a_value(arg)) return usage("unknown option " + arg);
    if (i + 1 >= argc) return usage(arg + " needs a value");
    const std::string value = argv[++i];
    std::uint64_t n = 0;
    std::string name;
    int count = 0;
    if (arg == "--tcp") {
      if (!parse_uint(value, port) || port > 65535) return usage("bad port " + value);
      tcp = true;
    } else if (arg == "--card") {
      std::ifstream in(value);
      std::stringstream text;
      text << in.rdbuf();
      std::string error = "cannot read";
      if (!in || !tcpxsim::load_card(text.str(), config.card, error)) {
        std::fprintf(stderr, "tcpx_sim: %s: %s\n", value.c_str(), error.c_str());
        return 1;
      }
      if (const auto it = config.card.find("remove_after_ms");
          it != config.card.end() && !parse_after(it->second, config.remove_after_ms)) {
        std::fprintf(stderr, "tcpx_sim: %s: remove_after_ms takes a number or never\n", value.c_str());
        return 1;
      }
    } else if (arg == "--transcript") {
      transcript = value;
    } else if (arg == "--serial") {
      config.serial = value;
    } else if (arg == "--model") {
      config.model = value;
    } else if (arg == "--versions") {
      config.versions = value;
    } else if (arg == "--contactless") {
      if (!parse_yes_no(value, config.contactless)) return usage("--contactless takes yes or no");
    } else if (arg == "--loadid") {
      config.loadid = value;
    } else if (arg == "--key" || arg == "--pin-status") {
      if (value.size() != 1) return usage(arg + " takes one character");
      (arg == "--key" ? config.key : config.pin_status) = value[0];
    } else if (arg == "--menu") {
      if (!parse_uint(value, n) || n > 65535) return usage("bad menu choice " + value);
      config.menu = static_cast<int>(n);
    } else if (arg == "--input-ms") {
      if (!parse_uint(value, config.input_ms)) return usage("bad --input-ms " + value);
    } else if (arg == "--remove-after-ms") {
      if (!parse_after(value, config.remove_after_ms)) return usage("bad --remove-after-ms " + value);
    } else if (arg == "--status") {
      // ID:CHAR, the status of the replies to command ID.
      if (value.size() != 4 || value[2] != ':') return usage("--status takes ID:CHAR");
      config.status[value.substr(0, 2)] = value[3];
    } else if (arg == "--reboot-ms") {
      if (!parse_uint(value, n)) return usage("bad --reboot-ms " + value);
      config.reboot_ms = n;
    } else if (arg == "--ack-async") {
      if (!parse_yes_no(value, config.ack_async)) return usage("--ack-async takes yes or no");
    } else if (arg == "--fault") {
      const auto fault = split_fault(value, name, count) ? faketerm::fault_from_name(name) : std::nullopt;
      if (!fault) return usage("unknown fault " + value);
      faults.emplace_back(*fault, count);
    } else if (arg == "--vega-fault") {
      const auto fault = split_fault(value, name, count) ? tcpxsim::vega_fault_from_name(name) : std::nullopt;
      if (!fault) return usage("unknown VEGA fault " + value);
      vega_faults.emplace_back(*fault, count);
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (pty == tcp) return usage("give one of --pty and --tcp");

  // Signals are caught before the first line goes out: whoever reads it may stop us at once.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });

  tcpxsim::TcpxSim sim(loop, config);
  for (const auto& [fault, count] : faults) sim.line().set_fault(fault, count);
  for (const auto& [fault, count] : vega_faults) sim.set_vega_fault(fault, count);
  std::string error;
  if (!transcript.empty() && !sim.open_transcript(transcript, error)) {
    std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
    return 1;
  }
  if (tcp) {
    if (!sim.line().listen_tcp(static_cast<std::uint16_t>(port), error)) {
      std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("tcp %u\n", sim.line().tcp_port());
  } else {
    if (!sim.line().open_pty(link, error)) {
      std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", sim.line().pty_path().c_str());
  }
  std::fflush(stdout);
  loop.run();
  return 0;
}
