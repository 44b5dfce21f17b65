// idtech_sim: the simulated ID TECH reader as a program (see README.md for every option and the
// card-file keys). Once ready it prints one line per way in ("tcp <port>", "pty <path>",
// "hid <socket path>") and runs until SIGTERM or SIGINT.

#include "idtech_sim.h"

#include <asio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: idtech_sim --model spectrum_pro|augusta [--tcp PORT] [--pty] [--pty-link PATH] [--hid-socket DIR]\n"
    "       [--serial TEXT] [--firmware TEXT] [--pinpad none|connected|paired] [--log-full] [--block-size N]\n"
    "       [--card FILE] [--swipe|--insert] [--decline] [--pull-card] [--keys LIST] [--input DIGITS]\n"
    "       [--firmware-out FILE] [--fault NAME[:COUNT]]...\n"
    "       [--transcript FILE]\n"
    "       idtech_sim --help\n";

// Prints the reason, if there is one, and then the usage text to stderr. It returns 2, the exit
// code of every bad command line; failures after parsing, such as a card file or a transport that
// cannot be set up, exit with 1 instead.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "idtech_sim: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Reads a base-10 number that must take up the whole text and lie in 0..max. The empty check is
// needed because strtol on "" leaves end on the terminator, which would pass the end test.
bool number(const std::string& text, long max, long& out) {
  char* end = nullptr;
  out = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && out >= 0 && out <= max;
}

// Splits at commas and drops empty items: "1,,2," gives "1" and "2". The loop runs while start <=
// size so that the part after the last comma is taken. A trailing comma leaves start at size+1,
// which ends the loop.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string::npos ? text.size() : comma;
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  idtechsim::Options o;
  bool have_model = false;
  std::optional<long> tcp;
  bool pty = false;
  std::string pty_link;
  std::string hid_dir;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the option's argument and moves i past it. It returns false when the option is the
    // last word, and every caller turns that into a usage error.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options may come in any order, and a later one replaces an earlier one (with --swipe and
    // --insert, the last one wins). Only --model has to be present, and that is checked after the
    // loop.
    if (arg == "--model") {
      const auto model = value(v) ? idtechsim::model_from_name(v) : std::nullopt;
      if (!model) return usage("--model is spectrum_pro or augusta");
      o.model = *model;
      have_model = true;
    } else if (arg == "--tcp") {
      // Port 0 is allowed. The "tcp" line printed later shows tcp_port(), the port that was
      // actually bound, not this number.
      if (!value(v) || !number(v, 65535, n)) return usage("--tcp takes a port (0: any free one)");
      tcp = n;
    } else if (arg == "--pty") {
      pty = true;
    } else if (arg == "--pty-link") {
      // A link implies a pseudo-terminal, so --pty-link works without --pty.
      if (!value(pty_link)) return usage("--pty-link takes a path");
      pty = true;
    } else if (arg == "--hid-socket") {
      if (!value(hid_dir)) return usage("--hid-socket takes a folder");
    } else if (arg == "--serial") {
      if (!value(o.serial)) return usage("--serial takes a text");
    } else if (arg == "--firmware") {
      if (!value(o.firmware)) return usage("--firmware takes a text");
    } else if (arg == "--pinpad") {
      if (!value(o.pinpad) || (o.pinpad != "none" && o.pinpad != "connected" && o.pinpad != "paired")) {
        return usage("--pinpad is none, connected or paired");
      }
    } else if (arg == "--log-full") {
      o.log_full = true;
    } else if (arg == "--block-size") {
      // Zero is refused because 0 in Options stands for the model's default block size.
      if (!value(v) || !number(v, 65535, n) || n == 0) return usage("--block-size takes a number of bytes");
      o.block_size = static_cast<std::uint32_t>(n);
    } else if (arg == "--card") {
      idtechsim::Card card;
      if (!value(v)) return usage("--card takes a file");
      if (!idtechsim::load_card(v, card, error)) {
        std::fprintf(stderr, "idtech_sim: %s: %s\n", v.c_str(), error.c_str());
        return 1;
      }
      o.card = card;
    } else if (arg == "--swipe") {
      o.action = idtechsim::Options::CardAction::swipe;
    } else if (arg == "--insert") {
      o.action = idtechsim::Options::CardAction::insert;
    } else if (arg == "--decline") {
      o.decline = true;
    } else if (arg == "--pull-card") {
      o.pull_card = true;
    } else if (arg == "--keys") {
      if (!value(v)) return usage("--keys takes a comma-separated list");
      // Key names are not checked here; the Spectrum Pro turns an unknown name into a key timeout.
      o.keys = split_list(v);
    } else if (arg == "--input") {
      // The limit of 255 follows from the Spectrum Pro's reply, which gives the digit count in a
      // single byte.
      if (!value(o.input_digits) || o.input_digits.empty() || o.input_digits.size() > 255 ||
          o.input_digits.find_first_not_of("0123456789") != std::string::npos) {
        return usage("--input takes the digits a card holder enters");
      }
    } else if (arg == "--firmware-out") {
      if (!value(o.firmware_out)) return usage("--firmware-out takes a file");
    } else if (arg == "--fault") {
      const auto fault = value(v) ? idtechsim::parse_fault(v) : std::nullopt;
      if (!fault) return usage("unknown fault \"" + v + "\"");
      o.faults.push_back(*fault);
    } else if (arg == "--transcript") {
      if (!value(o.transcript_path)) return usage("--transcript takes a file");
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (!have_model) return usage("--model is required");
  // A reader with no way in could never be reached, so at least one transport is required.
  if (!tcp && !pty && hid_dir.empty()) return usage("give at least one of --tcp, --pty, --pty-link, --hid-socket");

  base::EventLoop loop;
  // Caught from before the first line is printed, so a caller may stop us as soon as it read it.
  asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
  // Registered before the Sim is made and before any line is printed, so a signal that comes right
  // after a caller reads the first line still ends the loop.
  signals.async_wait([&loop](const asio::error_code&, int) { loop.finish(); });
  idtechsim::Sim sim(loop, o);
  if (tcp) {
    if (!sim.listen_tcp(static_cast<std::uint16_t>(*tcp), error)) {
      std::fprintf(stderr, "idtech_sim: %s\n", error.c_str());
      return 1;
    }
    // Each line is printed only once its transport is listening.
    std::printf("tcp %u\n", sim.tcp_port());
  }
  if (pty) {
    if (!sim.open_pty(pty_link, error)) {
      std::fprintf(stderr, "idtech_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("pty %s\n", sim.pty_path().c_str());
  }
  if (!hid_dir.empty()) {
    if (!sim.listen_hid_socket(hid_dir, error)) {
      std::fprintf(stderr, "idtech_sim: %s\n", error.c_str());
      return 1;
    }
    std::printf("hid %s\n", sim.hid_socket_path().c_str());
  }
  // Stdout to a pipe is fully buffered, so the lines are flushed before run() blocks; otherwise a
  // parent waiting for them would not see them.
  std::fflush(stdout);
  // Returns once a signal has called finish(); the Sim is then destroyed and the program exits
  // with 0.
  loop.run();
  return 0;
}
