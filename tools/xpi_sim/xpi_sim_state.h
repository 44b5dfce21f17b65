// What the simulated XPI terminal knows and shows: its identity, its screen, the card in its
// reader and the customer's choices. Tests read and change it directly; the command line sets
// it through XpiSim::apply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xpisim {

// How the customer presents the card when the terminal asks for one.
enum class Presentation { none, swipe, insert, tap, keyed };

struct Identity {
  std::string model = "mx915";      // the model word of S95
  std::string appver = "08.24";     // the XPI application version
  std::string library = "LIB1.0.20";  // 9 characters
  std::string kernel = "EMV7.0.3a";   // 9 characters
  std::string serial = "123-456-789";  // at most 16 characters
  std::string encryption = "NOE";   // E00's answer
  std::string keyid = "XPIKEY01";   // E14's answer
};

struct Card {
  Presentation presentation = Presentation::none;
  std::string file;           // a card file given with --card
  bool in_reader = false;     // a chip card sits in the reader: a remove-card request waits
  bool decline = false;       // the card declines offline
  std::optional<std::string> pin;  // digits, or "cancel"
};

struct TerminalState {
  Identity identity;
  Card card;
  std::string idle_prompt;          // set by Z8
  std::vector<std::string> screen;  // the lines shown; the idle prompt alone while idle
  bool idle = true;                 // the idle screen is shown
  unsigned loading = 0;             // S95 requests still answered "99" (loading)
  std::uint32_t packet_size = 0;    // download packet size (0: the terminal's default)
  std::uint64_t reboot_ms = 3000;   // how long a reboot keeps the terminal deaf
};

}  // namespace xpisim
