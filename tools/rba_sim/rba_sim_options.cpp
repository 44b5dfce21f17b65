// The simulator's options: the program's command line, its standard input, the card file and
// tests all go through RbaSim::apply, one table of options.
#include "rba_sim.h"

#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace rbasim {

namespace {

// Empty text is not all digits, so options that rely on this reject an empty value too.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Any byte from 0x20 up passes, so DEL and bytes of 0x80 and above are accepted. Empty text
// passes, so options that must not be empty test that separately.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// Decimal only, and the whole text must be consumed: "12x", " 12", "+5" and "-1" give nullopt, as
// does a value past the uint64_t range (std::from_chars then reports result_out_of_range).
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Returns false so a caller can set the message and fail in one statement: return fail(e, "...").
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

// Strips spaces, tabs, CR and LF from both ends; text of only those characters gives an empty
// string.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Finds the option by exact, case-sensitive name with a linear search of kOptions. It checks that
// a value is present exactly when the option takes one, then runs the option's function. A failing
// function's message is prefixed with "--name: ". The table's lambdas capture nothing, so each
// converts to the plain Apply pointer a constexpr table can hold.
bool RbaSim::apply(std::string_view name, std::string_view value, std::string& error) {
  using Apply = bool (*)(RbaSim& sim, std::string_view value, std::string& error);
  struct Option {
    std::string_view name;
    bool takes_value;
    Apply apply;
  };
  // A change of the unit data moves the settings derived from it along.
  static constexpr auto set_unit = [](RbaSim& sim, std::string Unit::*field, std::string_view value) {
    // The copy must be taken before the assignment, or follow_unit would see the new values as the
    // old ones.
    const Unit before = sim.state_.unit;
    sim.state_.unit.*field = value;
    follow_unit(sim.state_, before);
  };
  static constexpr auto present = [](RbaSim& sim, Presentation p) {
    sim.state_.card.presentation = p;
    return true;
  };
  static constexpr Option kOptions[] = {
      // Terminal.
      {"model", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.empty() || !printable(v)) return fail(e, "bad model");
         set_unit(s, &Unit::model, v);
         return true;
       }},
      {"serial", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.empty() || !printable(v)) return fail(e, "bad serial");
         set_unit(s, &Unit::serial, v);
         return true;
       }},
      {"version", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.empty() || !printable(v)) return fail(e, "bad version");
         set_unit(s, &Unit::version, v);
         return true;
       }},
      {"kernel", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.empty() || !printable(v)) return fail(e, "bad kernel");
         set_unit(s, &Unit::kernel, v);
         return true;
       }},
      {"encryption", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto n = number(v);
         if (!n || *n > 99) return fail(e, "bad encryption");
         // The number is kept both in encryption_, which --fresh reuses, and in the config, where
         // the terminal reports it.
         s.encryption_ = static_cast<unsigned>(*n);
         s.state_.config[kEncryption] = std::to_string(*n);
         return true;
       }},
      {"fresh", false, [](RbaSim& s, std::string_view, std::string&) {
         // Only the card, the customer and back_to_back survive. Everything else comes from
         // make_fresh_state: factory settings, no files, and whatever a new TerminalState holds.
         // Options given earlier on the same line, such as --status or --loadid, are wiped, so
         // --fresh belongs before them.
         TerminalState fresh = make_fresh_state(s.state_.unit, s.encryption_);
         fresh.card = s.state_.card;
         fresh.customer = s.state_.customer;
         fresh.back_to_back = s.state_.back_to_back;
         s.state_ = std::move(fresh);
         return true;
       }},
      {"status", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.size() != 2 || !all_digits(v)) return fail(e, "a status is two digits");
         s.state_.status = v;
         return true;
       }},
      {"loadid", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (!printable(v)) return fail(e, "bad load identifier");
         // Setting 14.3. An empty value cannot reach here, because apply rejects an empty value
         // for an option that takes one.
         s.state_.config[{14, 3}] = v;
         return true;
       }},
      {"print-status", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (!printable(v)) return fail(e, "bad print status");
         s.state_.print_status = v;
         return true;
       }},
      {"refuse-upload", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (!printable(v)) return fail(e, "bad file name");
         // Names are stored in upper case, so "vnad.k3z" and "VNAD.K3Z" refuse the same upload.
         s.state_.refused_uploads.insert(base::to_upper(v));
         return true;
       }},
      {"reboot-ms", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto n = number(v);
         if (!n) return fail(e, "bad reboot time");
         // The same delay goes to the simulator and to the terminal's fault reboots.
         s.reboot_ms = *n;
         s.terminal_.fault_reboot_ms = *n;
         return true;
       }},
      // Card.
      {"card", true, [](RbaSim& s, std::string_view v, std::string& e) { return s.apply_file(std::string(v), e); }},
      {"swipe", false, [](RbaSim& s, std::string_view, std::string&) { return present(s, Presentation::swipe); }},
      {"insert", false, [](RbaSim& s, std::string_view, std::string&) { return present(s, Presentation::insert); }},
      {"tap", false, [](RbaSim& s, std::string_view, std::string&) { return present(s, Presentation::tap); }},
      {"tap-msd", false, [](RbaSim& s, std::string_view, std::string&) { return present(s, Presentation::tap_msd); }},
      {"keyed", false, [](RbaSim& s, std::string_view, std::string&) { return present(s, Presentation::keyed); }},
      {"pan", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // Length is checked after the digits, so "12345" fails on length and "4111-1111" on the
         // digit test, both with the same message.
         if (!all_digits(v) || v.size() < 12 || v.size() > 19) return fail(e, "a PAN is 12 to 19 digits");
         s.state_.card.pan = v;
         return true;
       }},
      {"expiry", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // Only the month, the last two digits, is range-checked: "2612" passes, while "2613" and
         // "2600" fail. Any two-digit year is accepted.
         const auto month = v.size() == 4 && all_digits(v) ? number(v.substr(2)) : std::nullopt;
         if (!month || *month < 1 || *month > 12) return fail(e, "an expiry is YYMM");
         s.state_.card.expiry = v;
         return true;
       }},
      {"name", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.empty() || v.size() > 26 || !printable(v)) return fail(e, "a card holder name is 1 to 26 characters");
         s.state_.card.name = v;
         return true;
       }},
      {"aid", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // The hex digits must come in whole bytes: "A0000000031010" (14 digits) passes, and an
         // odd count of 11 fails.
         const bool hex = std::all_of(v.begin(), v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
         if (!hex || v.size() < 10 || v.size() > 32 || v.size() % 2 != 0) return fail(e, "an AID is 10 to 32 hex digits");
         s.state_.card.aid = v;
         return true;
       }},
      {"card-status", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (v.size() != 1 || !printable(v)) return fail(e, "a card status is one character");
         s.state_.card.status = v;
         return true;
       }},
      {"card-in", false, [](RbaSim& s, std::string_view, std::string&) {
         // Clearing leaves_at_ms cancels any pending removal, so the card stays in the reader.
         s.state_.card.in_reader = true;
         s.state_.card.leaves_at_ms.reset();
         return true;
       }},
      {"card-delay", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto n = number(v);
         if (!n) return fail(e, "bad card delay");
         s.state_.card.delay_ms = *n;
         return true;
       }},
      {"remove-delay", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto n = number(v);
         if (!n) return fail(e, "bad removal delay");
         s.state_.card.remove_delay_ms = *n;
         return true;
       }},
      {"back-to-back", false, [](RbaSim& s, std::string_view, std::string&) {
         s.state_.back_to_back = true;
         return true;
       }},
      // Customer.
      {"decision", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (!one_of(v, {"online", "approve", "decline"})) return fail(e, "decision: online, approve or decline");
         s.state_.customer.decision = v;
         return true;
       }},
      {"pin", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // "123" and a 13-digit PIN fail; "bypass" and "cancel" are the only words accepted.
         const bool digits = all_digits(v) && v.size() >= 4 && v.size() <= 12;
         if (!digits && !one_of(v, {"bypass", "cancel"})) return fail(e, "pin: 4 to 12 digits, bypass or cancel");
         s.state_.customer.pin = v;
         return true;
       }},
      {"entry", true, [](RbaSim& s, std::string_view v, std::string& e) {
         if (!all_digits(v) && v != "cancel") return fail(e, "entry: digits or cancel");
         s.state_.customer.entry = v;
         return true;
       }},
      // "C" or "esc" answers every choice form; "FORM=C" one of them (VNCSEL, VNASEL, AMTV).
      {"select", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // "C" alone sets the answer for every choice form and drops all per-form answers.
         // "vnasel=esc" sets only select_on["VNASEL"] = "esc": the form name is upper-cased, the
         // key is kept as given.
         const auto equals = v.find('=');
         const std::string form = equals == std::string_view::npos ? std::string() : base::to_upper(v.substr(0, equals));
         const std::string_view key = equals == std::string_view::npos ? v : v.substr(equals + 1);
         // The key is checked before the form, so "=x" passes here and then fails as an unknown
         // form "", and "A=bc" fails here.
         if ((key.size() != 1 || !printable(key)) && key != "esc") {
           return fail(e, "select: one character or esc, on every choice form or as FORM=C");
         }
         if (equals == std::string_view::npos) {
           s.state_.customer.select = key;
           s.state_.customer.select_on.clear();
           return true;
         }
         if (std::find(std::begin(kChoiceForms), std::end(kChoiceForms), form) == std::end(kChoiceForms)) {
           return fail(e, "select: the choice forms are VNCSEL, VNASEL and AMTV");
         }
         s.state_.customer.select_on[form] = key;
         return true;
       }},
      {"signature", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // An empty signature stands for the built-in pen data.
         if (v == "builtin") {
           s.state_.customer.signature.clear();
           return true;
         }
         // The file is only checked for readability now; its content is read when a signature is
         // captured.
         if (v != "none" && !std::ifstream(std::string(v))) return fail(e, "signature: a readable file, builtin or none");
         s.state_.customer.signature = v;
         return true;
       }},
      {"signature-delay", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto n = number(v);
         if (!n) return fail(e, "bad signature delay");
         s.state_.customer.signature_delay_ms = *n;
         return true;
       }},
      // Faults, script, output.
      {"fault", true, [](RbaSim& s, std::string_view v, std::string& e) {
         const auto colon = v.find(':');
         const auto fault = faketerm::fault_from_name(v.substr(0, colon));
         // "NAME" passes -1 as the count, "NAME:3" passes 3. "NAME:" fails because number rejects
         // the empty count. The limit of 1000000 keeps the cast to int in range.
         const auto count = colon == std::string_view::npos ? std::optional<std::uint64_t>(0) : number(v.substr(colon + 1));
         if (!fault || !count || *count > 1000000) return fail(e, "fault: NAME[:COUNT]");
         s.terminal_.set_fault(*fault, colon == std::string_view::npos ? -1 : static_cast<int>(*count));
         return true;
       }},
      {"script", true, [](RbaSim& s, std::string_view v, std::string& e) {
         // The whole file is read at once; a file that cannot be opened leaves in failed, and the
         // load is refused.
         std::ifstream in{std::string(v)};
         std::stringstream text;
         text << in.rdbuf();
         if (!in) return fail(e, "cannot read " + std::string(v));
         return s.terminal_.load_script(text.str(), e);
       }},
      {"transcript", true, [](RbaSim& s, std::string_view v, std::string& e) { return s.open_transcript(std::string(v), e); }},
  };
  for (const Option& option : kOptions) {
    if (option.name != name) continue;
    if (option.takes_value && value.empty()) return fail(error, "--" + std::string(name) + " needs a value");
    if (!option.takes_value && !value.empty()) return fail(error, "--" + std::string(name) + " takes no value");
    if (option.apply(*this, value, error)) return true;
    error = "--" + std::string(name) + ": " + error;
    return false;
  }
  return fail(error, "unknown option --" + std::string(name));
}

// Splits on whitespace. Each "--name" word starts an option, and the words up to the next one are
// joined with single spaces. For example, "--name JOHN   SMITH --swipe" applies name = "JOHN
// SMITH" and then swipe with no value. Options are applied in order, and those applied before a
// failure stay in effect.
bool RbaSim::apply_line(std::string_view line, std::string& error) {
  std::istringstream words{std::string(line)};
  std::string word, name, value;
  bool have = false;
  // True while no option is pending, so text with no words succeeds without calling apply.
  auto flush = [&] { return !have || apply(name, value, error); };
  while (words >> word) {
    if (word.starts_with("--")) {
      if (!flush()) return false;
      // A bare "--" gives an empty name, which apply reports as an unknown option.
      name = word.substr(2);
      value.clear();
      have = true;
    } else if (!have) {
      return fail(error, "expected an option, got \"" + word + "\"");
    } else {
      // A value may hold spaces ("--name JOHN SMITH"): words up to the next option.
      if (!value.empty()) value += ' ';
      value += word;
    }
  }
  return flush();
}

// Each non-blank line that does not start with '#' is one option: its first word without "--",
// then the rest of the line, trimmed, with inner spaces kept. Errors are prefixed with the path,
// so a failure in a nested file reads "outer: --card: inner: ...".
bool RbaSim::apply_file(const std::string& path, std::string& error) {
  // A card file may name another; a loop of them ends here.
  static thread_local int depth = 0;
  // The check comes before Nest increments depth, so at most four files can be open in one chain.
  // The fifth fails, which also ends a file that names itself.
  if (depth >= 4) return fail(error, path + ": card files nested too deeply");
  // The destructor lowers depth on every return, including the early failures below.
  struct Nest {
    Nest() { ++depth; }
    ~Nest() { --depth; }
  } nest;
  std::ifstream in(path);
  if (!in) return fail(error, "cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') continue;
    const auto space = text.find_first_of(" \t");
    const std::string name = text.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : trim(text.substr(space));
    if (!apply(name, value, error)) {
      error = path + ": " + error;
      return false;
    }
  }
  return true;
}

}  // namespace rbasim
