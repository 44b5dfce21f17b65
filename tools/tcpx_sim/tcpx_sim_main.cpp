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

// Printed to stdout for --help, and to stderr after the reason for any command-line error.
constexpr const char* kUsage =
    "usage: tcpx_sim (--pty [LINK] | --tcp PORT) [--card FILE] [--serial TEXT] [--model TEXT]\n"
    "                [--versions TEXT] [--contactless yes|no] [--loadid TEXT] [--key CHAR] [--menu N]\n"
    "                [--pin-status CHAR] [--input-ms N] [--remove-after-ms N|never] [--status ID:CHAR]...\n"
    "                [--reboot-ms N] [--ack-async yes|no] [--fault NAME[:COUNT]]...\n"
    "                [--vega-fault NAME[:COUNT]]... [--transcript FILE]\n"
    "       tcpx_sim --help\n";

// Returns exit status 2 for every command-line error, apart from the 1 that main and take_card use
// when the card file, the transcript or the line fails; an empty reason prints the usage alone.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "tcpx_sim: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Digits only, at most 12 of them, so std::stoull can neither overflow nor throw: "007" gives 7,
// while "", "-1", "+5" and " 5" are refused and leave `out` as it was.
bool parse_uint(const std::string& text, std::uint64_t& out) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::stoull(text);
  return true;
}

// Only the exact words "yes" and "no" are taken; "Yes" or "1" fail and leave `out` unchanged.
bool parse_yes_no(const std::string& text, bool& out) {
  if (text != "yes" && text != "no") return false;
  out = text == "yes";
  return true;
}

// N, or "never".
bool parse_after(const std::string& text, std::optional<std::uint64_t>& out) {
  // "never" empties the optional; the removal-wait handler then leaves the wait running with no
  // timer, while 0 answers it at once.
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
  // With no colon the whole text is the name and the count stays -1; "x:3" gives "x" and 3, while
  // "x:" or a count above 1000000 fails, the cap keeping the cast to int in range.
  const auto colon = text.find(':');
  name = text.substr(0, colon);
  count = -1;
  if (colon == std::string::npos) return true;
  std::uint64_t n = 0;
  if (!parse_uint(text.substr(colon + 1), n) || n > 1000000) return false;
  count = static_cast<int>(n);
  return true;
}

// What the command line asks for.
struct Settings {
  // Config starts from its defaults and each option overwrites one field, so a repeated option
  // keeps its last value; --status, --fault and --vega-fault add instead.
  tcpxsim::Config config;
  // pty and tcp are kept apart so that main can refuse both or neither.
  bool pty = false;
  bool tcp = false;
  // Empty when --pty came without a link word.
  std::string link;
  // Held in 64 bits so that a value above 65535 is refused before the narrowing in main.
  std::uint64_t port = 0;
  // Pairs of fault and count in command-line order, applied to the simulator in that order before
  // the line opens.
  std::vector<std::pair<faketerm::Fault, int>> faults;
  std::vector<std::pair<tcpxsim::VegaFault, int>> vega_faults;
  std::string transcript;
};

// An option's value taken into the settings: nothing when taken, else the exit status, the
// reason said.
using Taken = std::optional<int>;
// The empty optional: parsing goes on, whereas any value ends main with that status.
constexpr Taken taken{};

Taken take_card(Settings& s, const std::string& value) {
  // The whole file is read before parsing; a file that fails to open leaves `in` failed and
  // reports the preset "cannot read", otherwise load_card supplies the reason.
  std::ifstream in(value);
  std::stringstream text;
  text << in.rdbuf();
  std::string error = "cannot read";
  if (!in || !tcpxsim::load_card(text.str(), s.config.card, error)) {
    std::fprintf(stderr, "tcpx_sim: %s: %s\n", value.c_str(), error.c_str());
    return 1;
  }
  // A remove_after_ms key in the card sets the same field as --remove-after-ms, so whichever of
  // the two comes later on the command line wins.
  if (const auto it = s.config.card.find("remove_after_ms");
      it != s.config.card.end() && !parse_after(it->second, s.config.remove_after_ms)) {
    std::fprintf(stderr, "tcpx_sim: %s: remove_after_ms takes a number or never\n", value.c_str());
    return 1;
  }
  return taken;
}

// A text taken as it is.
template <std::string tcpxsim::Config::*field>
Taken take_text(Settings& s, const std::string& value) {
  // The value is stored as given, empty included.
  s.config.*field = value;
  return taken;
}

Taken take_char(char& out, std::string_view option, const std::string& value) {
  // Exactly one character: an empty value or "ab" is a usage error.
  if (value.size() != 1) return usage(std::string(option) + " takes one character");
  out = value[0];
  return taken;
}

// NAME[:COUNT] of a fault `from_name` knows.
template <typename Fault, typename FromName>
Taken take_fault(std::vector<std::pair<Fault, int>>& faults, FromName from_name, std::string_view what,
                 const std::string& value) {
  std::string name;
  int count = 0;
  // A malformed count and an unknown name both end as nullopt, so both report e.g. "unknown fault
  // x:y"; `what` carries its own trailing space.
  const auto fault = split_fault(value, name, count) ? from_name(name) : std::nullopt;
  if (!fault) return usage("unknown " + std::string(what) + value);
  faults.emplace_back(*fault, count);
  return taken;
}

// The options after which a value comes (--pty's is optional and handled apart).
struct ValueOption {
  std::string_view name;
  // Captureless lambdas convert to this pointer type, which lets the table be constexpr.
  Taken (*take)(Settings&, const std::string& value);
};
// Searched in order by value_option; an argument missing here that is not --pty or --help is
// unknown.
constexpr ValueOption kValueOptions[] = {
    {"--tcp",
     [](Settings& s, const std::string& v) -> Taken {
       // Port 0 passes this check; main prints the port the line reports, not this value.
       if (!parse_uint(v, s.port) || s.port > 65535) return usage("bad port " + v);
       s.tcp = true;
       return taken;
     }},
    {"--card", take_card},
    {"--transcript",
     [](Settings& s, const std::string& v) {
       s.transcript = v;
       return taken;
     }},
    {"--serial", take_text<&tcpxsim::Config::serial>},
    {"--model", take_text<&tcpxsim::Config::model>},
    {"--versions", take_text<&tcpxsim::Config::versions>},
    {"--contactless",
     [](Settings& s, const std::string& v) {
       return parse_yes_no(v, s.config.contactless) ? taken : usage("--contactless takes yes or no");
     }},
    {"--loadid", take_text<&tcpxsim::Config::loadid>},
    {"--key", [](Settings& s, const std::string& v) { return take_char(s.config.key, "--key", v); }},
    {"--pin-status", [](Settings& s, const std::string& v) { return take_char(s.config.pin_status, "--pin-status", v); }},
    {"--menu",
     [](Settings& s, const std::string& v) -> Taken {
       std::uint64_t n = 0;
       // Capped at 65535 for the int cast; the menu command then clamps it to between 1 and the
       // entry count.
       if (!parse_uint(v, n) || n > 65535) return usage("bad menu choice " + v);
       s.config.menu = static_cast<int>(n);
       return taken;
     }},
    {"--input-ms",
     [](Settings& s, const std::string& v) {
       // 0 makes prompts answer at once, since after_input then sends without starting the timer.
       return parse_uint(v, s.config.input_ms) ? taken : usage("bad --input-ms " + v);
     }},
    {"--remove-after-ms",
     [](Settings& s, const std::string& v) {
       return parse_after(v, s.config.remove_after_ms) ? taken : usage("bad --remove-after-ms " + v);
     }},
    {"--status",
     [](Settings& s, const std::string& v) -> Taken {
       // ID:CHAR, the status of the replies to command ID.
       if (v.size() != 4 || v[2] != ':') return usage("--status takes ID:CHAR");
       // "58:3" makes every reply to 58 carry status 3; a later --status for the same id replaces
       // it.
       s.config.status[v.substr(0, 2)] = v[3];
       return taken;
     }},
    {"--reboot-ms",
     [](Settings& s, const std::string& v) -> Taken {
       std::uint64_t n = 0;
       if (!parse_uint(v, n)) return usage("bad --reboot-ms " + v);
       s.config.reboot_ms = n;
       return taken;
     }},
    {"--ack-async",
     [](Settings& s, const std::string& v) {
       return parse_yes_no(v, s.config.ack_async) ? taken : usage("--ack-async takes yes or no");
     }},
    {"--fault",
     [](Settings& s, const std::string& v) { return take_fault(s.faults, faketerm::fault_from_name, "fault ", v); }},
    {"--vega-fault",
     [](Settings& s, const std::string& v) {
       return take_fault(s.vega_faults, tcpxsim::vega_fault_from_name, "VEGA fault ", v);
     }},
};

const ValueOption* value_option(std::string_view arg) {
  const auto it = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                               [&](const ValueOption& o) { return o.name == arg; });
  // nullptr for any argument not in the table.
  return it == std::end(kValueOptions) ? nullptr : it;
}

}  // namespace

int main(int argc, char** argv) {
  base::EventLoop loop;
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --help takes effect when reached, so an error in an earlier argument ends the run first.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--pty") {
      settings.pty = true;
      // The link is optional: the next word is it unless it is an option.
      if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) settings.link = argv[++i];
      continue;
    }
    const ValueOption* option = value_option(arg);
    if (!option) return usage("unknown option " + arg);
    // The next word is taken as the value even when it starts with "--".
    if (i + 1 >= argc) return usage(arg + " needs a value");
    // argv[++i] consumes the value, so the loop resumes after it.
    if (const Taken status = option->take(settings, argv[++i])) return *status;
  }
  // True when both flags or neither were set.
  if (settings.pty == settings.tcp) return usage("give one of --pty and --tcp");

  // Signals are caught before the first line goes out: whoever reads it may stop us at once.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  // Any error code is ignored; finishing the loop makes main return 0.
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });

  tcpxsim::TcpxSim sim(loop, settings.config);
  // Faults are set before the line opens, so they apply from the first frame.
  for (const auto& [fault, count] : settings.faults) sim.line().set_fault(fault, count);
  for (const auto& [fault, count] : settings.vega_faults) sim.set_vega_fault(fault, count);
  std::string error;
  // The transcript opens before the line, so a failure exits with 1 before any ready line is
  // printed.
  if (!settings.transcript.empty() && !sim.open_transcript(settings.transcript, error)) {
    std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
    return 1;
  }
  if (settings.tcp) {
    if (!sim.line().listen_tcp(static_cast<std::uint16_t>(settings.port), error)) {
      std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
      return 1;
    }
    // The port is read back from the line rather than taken from the settings.
    std::printf("tcp %u\n", sim.line().tcp_port());
  } else {
    if (!sim.line().open_pty(settings.link, error)) {
      std::fprintf(stderr, "tcpx_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", sim.line().pty_path().c_str());
  }
  // Flushed because stdout going to a pipe is fully buffered, and the reader waits for this line.
  std::fflush(stdout);
  loop.run();
  return 0;
}
