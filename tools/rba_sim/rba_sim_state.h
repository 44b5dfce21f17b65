// What the simulated RBA terminal knows: its unit data, configuration table, variables and
// files, the transfers under way, and the card and customer that the flows will meet. The
// message handlers read and change it; tests look at it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rbasim {

// Unit data, as the "07." reply reports it.
struct Unit {
  std::string model = "iPP350";
  std::string serial = "12345678";
  std::string version = "2304";  // RBA version text
  std::string kernel = "526";    // EMV kernel version
};

// A configuration parameter's place: group and index.
using ConfigKey = std::pair<int, int>;

struct File {
  std::string data;
  std::uint32_t crc = 0;  // CRC-32 of the data, as the terminal reports it
};

// A file upload under way ("62." chunks).
struct Upload {
  std::string name;
  std::string data;           // decoded so far
  bool escape = false;        // the last chunk ended inside an escape (0xFF)
  unsigned next_sequence = 0;
  bool ogz = false;
};

// How the next card is presented.
enum class Presentation { swipe, insert, tap, tap_msd, keyed };

struct Card {
  Presentation presentation = Presentation::insert;
  std::string pan = "4111111111111111";
  std::string expiry = "3012";  // YYMM
  std::string name = "TEST/CARD";
  std::string aid = "A0000000031010";
  std::string status;           // card status character; empty: from the presentation
  std::uint64_t delay_ms = 200;         // from the card prompt to the card
  std::uint64_t remove_delay_ms = 200;  // from the first card-status query to the card gone
  bool in_reader = false;                // a card sits in the reader
  std::optional<std::uint64_t> leaves_at_ms;  // loop time at which it is gone, once asked
};

// The forms on which the customer picks one key ("24." with "VNCSEL.K3Z" and so on): card
// class, amount selection, yes/no confirmation.
inline constexpr std::string_view kChoiceForms[] = {"VNCSEL", "VNASEL", "AMTV"};

// What the customer answers.
struct Customer {
  std::string decision = "online";   // online, approve, decline
  std::string pin = "1234";          // digits, "bypass" or "cancel"
  std::string entry = "1234567890";  // digits or "cancel"
  std::string select = "1";          // a choice character or "esc", on every choice form
  // The answer on one choice form (by its name, kChoiceForms), over `select`.
  std::map<std::string, std::string, std::less<>> select_on;
  std::string signature;             // a file of pen data; empty: a built-in one; "none": none
  std::uint64_t signature_delay_ms = 300;  // from the signature prompt to the signature
};

// The card transaction under way: where the EMV script stands (rba_sim_card.cpp).
struct Transaction {
  enum class Step {
    none,        // no card request, or it ended
    card_wait,   // the card request waits for the card
    emv_init,    // a chip card is in: the host starts the EMV transaction
    amount,      // the terminal asked for the amount (step F)
    card_read,   // the card's data went to the host; the host continues
    payment,     // the payment type came; the amount decides what the card says
    online,      // the card asked to go online; the host's answer is due
    unable,      // the host could not go online; the terminal waits at step U
    decided,     // the final decision went out
  };
  Step step = Step::none;
  int reply_id = 23;        // the card request's id, which its reply takes
  std::string interfaces;   // letters of the card request ("MCS")
  std::string steps;        // the EMV steps the host asked to hear of ("FHNOPU")
  bool contactless = false;
  std::uint64_t amount = 0;  // cents, as the host last gave it
};

struct TerminalState {
  Unit unit;
  std::map<ConfigKey, std::string> config;
  std::map<std::string, std::string> variables;  // 6-digit id -> value
  std::map<std::string, File> files;             // upper-case name -> file
  std::optional<Upload> upload;
  std::optional<std::string> print_job;          // "91." chunks gathered so far
  std::vector<std::string> printed;              // finished print jobs
  std::string status = "00";                     // the "11." status
  std::string print_status = "0";                // the final "91." answer of a print
  std::set<std::string> refused_uploads;         // upper-case names whose upload ends "62.1"
  std::string transaction_type;                  // the last "14." value
  std::vector<std::string> form_fields;          // the fields of the last choice form shown
  Card card;
  Customer customer;
  Transaction transaction;
  bool back_to_back = false;  // the EMV status after the card's data goes out in the same write
};

// The configuration entry that holds the stored serial number.
inline constexpr ConfigKey kStoredSerial{4, 10};
inline constexpr ConfigKey kEncryption{91, 1};

// A terminal set up as the driver leaves it: the stored serial number equal to the unit's,
// every setting as the driver wants it for a terminal without contactless load data, the forms
// and the contactless MSD file present. The version decides setting 7.22.
TerminalState make_state(const Unit& unit, unsigned encryption);
// A factory-new terminal: no stored serial number, factory settings, no files.
TerminalState make_fresh_state(const Unit& unit, unsigned encryption);

// The stored form of a serial number: right-justified in 8 characters, "0" fill.
std::string stored_serial(const std::string& serial);

// After the unit data changed from `before`: the settings derived from them (the stored serial
// number, 7.22 by version) follow, where they still hold what the driver derived from `before`.
void follow_unit(TerminalState& state, const Unit& before);

}  // namespace rbasim
