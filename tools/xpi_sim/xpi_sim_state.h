// What the simulated XPI terminal knows and shows: its identity, its screen, the card in its
// reader and the customer's choices. Tests read and change it directly; the command line sets
// it through XpiSim::apply.
#pragma once

#include <cstdint>
#include <map>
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

// What happens when the terminal asks for a card or an answer, besides the customer's data.
enum class Outcome {
  normal,
  cancel,   // the customer presses cancel: the command's cancel code, or EOT where it has none
  timeout,  // the customer does nothing in time: the command's timeout code
  pull,     // the chip card leaves the reader during the transaction: code 23
};

// The card and the customer: defaults for a Visa test card, changed by --card FILE (one
// key=value line each, README.md) and the flags.
struct Card {
  Presentation presentation = Presentation::none;
  std::string file;           // a card file given with --card
  bool in_reader = false;     // a chip card sits in the reader: a remove-card request waits
  // How long the customer takes to remove the card once asked; none: it stays in.
  std::optional<std::uint64_t> remove_after_ms;
  bool decline = false;       // the card declines offline (first generate-AC, code 91)
  Outcome outcome = Outcome::normal;
  std::optional<std::string> pin;  // digits, or "cancel"

  std::string track1 = "%B4111111111111111^TEST/CARD^25121010000000000000?";
  std::string track2 = ";4111111111111111=25121010000000000000?";
  std::string pan = "4111111111111111";
  std::string expiry = "1225";  // MMYY, as typed
  std::string cvv = "123";
  bool contactless = false;     // a tapped card (also --tap)
  // Hex TLV of the card entry (C31), of the first generate-AC (C33) and of the completion
  // (C34). The simulator adds 9F39 (05 chip, 07 contactless) and, with a language, C2.
  std::string icc =
      "4F07A0000000031010500B564953412043524544495457134111111111111111D25121010000000000000F"
      "5A0841111111111111115F24032512315F2009544553542F434152445F2A020840820220008407A0000000031010"
      "950500000000009F0607A00000000310109F1A0208409F360200019F3704A1B2C3D4";
  std::string online =
      "9F2608A1A2A3A4A5A6A7A89F2701809F100706010A03A000009F02060000000012349F3403420300"
      "9A032612129C01009F33036068C8";
  std::string complete = "9F2608B1B2B3B4B5B6B7B89F27014095050000000000";
  std::string language;          // "", "en", "es" or "fr": the card's preferred language (C2)
  std::string ksn = "FFFF9876543210E00001";
  std::vector<std::string> inputs = {"12345"};  // the numbers typed, in turn; the last repeats
  unsigned confirm = 0;          // the confirm answer code
  unsigned select = 10;          // the list answer code (10 to 13 choose 1 to 4)
  std::string encrypted;         // the encrypted-data block (base64); empty: made from the card
  std::string scheme = "RSA2048v1";  // the encryption scheme identifier of E07
  unsigned input_turn = 0;       // which of `inputs` comes next
};

// The EMV tables as loaded: the fields of each record by command ("D11", "D13", ...), NUL
// fill removed; D11 holds "010", RID, index, modulus, exponent and checksum.
struct EmvTables {
  std::map<std::string, std::vector<std::vector<std::string>>> records;
  unsigned cless_inits = 0;  // D18
};

// Download mode, from "*01P00" to the "S" (files applied, reboot) or "U" (abandoned) that ends it.
struct Download {
  bool active = false;
  std::string file;         // the file being written, from its "O" to its "C"
  std::uint64_t size = 0;   // its announced size
  std::string data;         // its bytes so far
  std::map<std::string, std::string> files;      // the files of this session, by name
  std::map<std::string, std::string> installed;  // the files applied by the last "S"
  std::vector<std::uint32_t> bauds;               // the line's speed at each ENQ (0: unknown)
  std::string framing;  // this session's frames taken, in order: its first byte, then '+' with ETX or '-' without
  std::optional<std::string> enq_answer;          // replaces the ENQ answer (tests)
  unsigned sessions = 0;                          // times download mode was entered
};

struct TerminalState {
  EmvTables emv;
  Download download;
  std::string termid;               // set by E16
  Identity identity;
  Card card;
  std::string idle_prompt;          // set by Z8
  std::vector<std::string> screen;  // the lines shown; the idle prompt alone while idle
  bool idle = true;                 // the idle screen is shown
  unsigned loading = 0;             // S95 requests still answered "99" (loading)
  std::uint32_t packet_size = 1028; // the download packet size the ENQ answer reports
  std::uint64_t reboot_ms = 3000;   // how long a reboot keeps the terminal deaf
  // The card transaction under way.
  std::string entry;                // how the last card was read: "swipe", "keyed" or "chip"
  std::string amount;               // the amount bytes of the last C30 or C32
  unsigned scripts = 0;             // issuer scripts run since the card entry
};

}  // namespace xpisim
