// The simulator's options: the program's command line and tests go through XpiSim::apply, one
// table of options.
#include "xpi_sim.h"

#include "base/codec.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace xpisim {

namespace {

// Plain ASCII from space to '~'; an empty text passes.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Unlike `printable`, an empty text fails here.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The whole text must be an unsigned decimal: "", "-1", "12x" and values past 64 bits all give
// nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Stores the message and returns false, so a caller can reject an input with a single `return
// fail(...)`.
bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

using Apply = bool (*)(XpiSim& sim, std::string_view value, std::string& error);

// `takes_value` decides whether the parser takes the next word as the value; options without one
// are applied with an empty value.
struct Option {
  std::string_view name;
  bool takes_value;
  Apply apply;
};

// Always returns true, so it fits directly into an option's lambda.
bool present(XpiSim& sim, Presentation p) {
  sim.state().card.presentation = p;
  return true;
}

bool outcome(XpiSim& sim, Outcome o) {
  sim.state().card.outcome = o;
  return true;
}

// Answer codes for confirm and select, from 0 to 99, so the two-digit replies always fit.
std::optional<unsigned> code(std::string_view text) {
  const auto n = number(text);
  if (!n || *n > 99) return std::nullopt;
  return static_cast<unsigned>(*n);
}

// How long the customer takes to remove the card: milliseconds, or "never".
bool removal(Card& c, std::string_view value, std::string& error) {
  // "never" clears the delay, so the card stays in the reader.
  if (value == "never") {
    c.remove_after_ms.reset();
    return true;
  }
  const auto n = number(value);
  // The limit is 86400000 ms, which is 24 hours.
  if (!n || *n > 86400000) return fail(error, "remove_after_ms is a number of milliseconds or never");
  c.remove_after_ms = *n;
  return true;
}

// One key of a card file.
bool card_key(Card& c, std::string_view key, std::string_view value, std::string& error) {
  // A table of pointers to members lets one loop set every plain text key. Keys marked `hex` must
  // also pass `base::is_hex`.
  struct Text {
    std::string_view key;
    std::string Card::*field;
    bool hex;
  };
  static constexpr Text kTexts[] = {
      {"track1", &Card::track1, false}, {"track2", &Card::track2, false}, {"pan", &Card::pan, false},
      {"expiry", &Card::expiry, false}, {"cvv", &Card::cvv, false},       {"icc", &Card::icc, true},
      {"online", &Card::online, true},  {"complete", &Card::complete, true}, {"ksn", &Card::ksn, false},
      {"encrypted", &Card::encrypted, false}, {"scheme", &Card::scheme, false},
  };
  for (const Text& t : kTexts) {
    if (t.key != key) continue;
    if (!printable(value) || (t.hex && !base::is_hex(value))) return fail(error, "bad " + std::string(key));
    c.*t.field = value;
    return true;
  }
  if (key == "entry") {
    static constexpr std::pair<std::string_view, Presentation> kEntries[] = {
        {"none", Presentation::none}, {"swipe", Presentation::swipe}, {"insert", Presentation::insert},
        {"tap", Presentation::tap},   {"keyed", Presentation::keyed}};
    for (const auto& [name, p] : kEntries) {
      if (name == value) {
        c.presentation = p;
        return true;
      }
    }
    return fail(error, "entry is none, swipe, insert, tap or keyed");
  }
  if (key == "contactless") {
    // Only "yes", "1" and "true" turn it on. Any other value turns it off without an error.
    c.contactless = value == "yes" || value == "1" || value == "true";
    return true;
  }
  if (key == "language") {
    // An empty value is allowed and clears the preferred language.
    if (value != "" && value != "en" && value != "es" && value != "fr") return fail(error, "language is en, es or fr");
    c.language = value;
    return true;
  }
  if (key == "pin") {
    // The same rule as the --pin option: 4 to 12 digits, or the word "cancel".
    if (value != "cancel" && (!all_digits(value) || value.size() < 4 || value.size() > 12)) {
      return fail(error, "pin is 4 to 12 digits or cancel");
    }
    c.pin = std::string(value);
    return true;
  }
  if (key == "input") {
    // Splits on '|': "12|34|" gives "12", "34" and an empty input, and an empty value gives one
    // empty input. Typing restarts from the first input.
    c.inputs.clear();
    for (;;) {
      const std::size_t bar = value.find('|');
      c.inputs.emplace_back(value.substr(0, bar));
      if (bar == std::string_view::npos) break;
      value.remove_prefix(bar + 1);
    }
    c.input_turn = 0;
    return true;
  }
  if (key == "remove_after_ms") return removal(c, value, error);
  if (key == "confirm" || key == "select") {
    const auto n = code(value);
    if (!n) return fail(error, "bad " + std::string(key) + " code");
    (key == "confirm" ? c.confirm : c.select) = *n;
    return true;
  }
  return fail(error, "unknown card key " + std::string(key));
}

// key=value lines; empty lines and lines starting with '#' are skipped.
bool load_card(Card& card, std::string_view path, std::string& error) {
  // Keys are applied to a copy, so a bad line leaves the card as it was. Each error is prefixed
  // with path:line, where line numbers count the skipped lines too.
  std::ifstream in{std::string(path)};
  if (!in) return fail(error, "cannot read card file " + std::string(path));
  Card loaded = card;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    // Drops the CR of CRLF line ends, so that values do not end in '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so a value may itself contain '='.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return fail(error, std::string(path) + ":" + std::to_string(n) + ": no '='");
    if (!card_key(loaded, std::string_view(line).substr(0, eq), std::string_view(line).substr(eq + 1), error)) {
      error = std::string(path) + ":" + std::to_string(n) + ": " + error;
      return false;
    }
  }
  // The file name is recorded only once every line has been accepted.
  loaded.file = path;
  card = std::move(loaded);
  return true;
}

// A text field of the terminal's identity: printable, at most `max` characters (0: any).
bool set_text(std::string& field, std::string_view value, std::size_t max, bool may_be_empty, std::string_view what,
              std::string& error) {
  // A `max` of 0 means no length limit; `may_be_empty` decides whether "" is accepted.
  if ((!may_be_empty && value.empty()) || !printable(value) || (max != 0 && value.size() > max)) {
    return fail(error, "bad " + std::string(what));
  }
  field = value;
  return true;
}

// Names are written without the leading "--", and the first entry with a matching name is used.
constexpr Option kOptions[] = {
    // Terminal.
    {"model", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return set_text(s.state().identity.model, v, 127, false, "model", e);
     }},
    {"appver", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return set_text(s.state().identity.appver, v, 0, false, "application version", e);
     }},
    {"serial", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return set_text(s.state().identity.serial, v, 16, true, "serial number (at most 16 characters)", e);
     }},
    {"encryption", true, [](XpiSim& s, std::string_view v, std::string& e) {
       if (v != "NOE" && v != "TRA") return fail(e, "--encryption is NOE or TRA");
       s.state().identity.encryption = v;
       return true;
     }},
    {"keyid", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return set_text(s.state().identity.keyid, v, 0, true, "key id", e);
     }},
    {"reboot-ms", true, [](XpiSim& s, std::string_view v, std::string& e) {
       // Accepts any 64-bit count of milliseconds, zero included.
       const auto n = number(v);
       if (!n) return fail(e, "bad reboot time");
       s.state().reboot_ms = *n;
       return true;
     }},
    {"loading", true, [](XpiSim& s, std::string_view v, std::string& e) {
       const auto n = number(v);
       // How many S95 requests are answered "99" before the full information is sent.
       if (!n || *n > 1000000) return fail(e, "bad loading count");
       s.state().loading = static_cast<unsigned>(*n);
       return true;
     }},
    {"packet-size", true, [](XpiSim& s, std::string_view v, std::string& e) {
       const auto n = number(v);
       // From 1 to 65535; zero is rejected.
       if (!n || *n == 0 || *n > 65535) return fail(e, "bad packet size");
       s.state().packet_size = static_cast<std::uint32_t>(*n);
       return true;
     }},
    // Card and customer.
    {"card", true, [](XpiSim& s, std::string_view v, std::string& e) { return load_card(s.state().card, v, e); }},
    {"swipe", false, [](XpiSim& s, std::string_view, std::string&) { return present(s, Presentation::swipe); }},
    {"insert", false, [](XpiSim& s, std::string_view, std::string&) { return present(s, Presentation::insert); }},
    {"tap", false, [](XpiSim& s, std::string_view, std::string&) { return present(s, Presentation::tap); }},
    {"keyed", false, [](XpiSim& s, std::string_view, std::string&) { return present(s, Presentation::keyed); }},
    {"decline", false, [](XpiSim& s, std::string_view, std::string&) {
       s.state().card.decline = true;
       return true;
     }},
    {"cancel", false, [](XpiSim& s, std::string_view, std::string&) { return outcome(s, Outcome::cancel); }},
    {"timeout", false, [](XpiSim& s, std::string_view, std::string&) { return outcome(s, Outcome::timeout); }},
    {"pull", false, [](XpiSim& s, std::string_view, std::string&) { return outcome(s, Outcome::pull); }},
    {"remove-after-ms", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return removal(s.state().card, v, e);
     }},
    {"pin", true, [](XpiSim& s, std::string_view v, std::string& e) {
       if (v != "cancel" && (!all_digits(v) || v.size() < 4 || v.size() > 12)) {
         return fail(e, "--pin is 4 to 12 digits or cancel");
       }
       s.state().card.pin = std::string(v);
       return true;
     }},
    // Faults and output.
    {"fault", true, [](XpiSim& s, std::string_view v, std::string& e) {
       // Takes NAME or NAME:COUNT. Without a colon, -1 is passed as the count; "NAME:" with an
       // empty count fails.
       const std::size_t colon = v.find(':');
       const auto fault = fault_from_name(v.substr(0, colon));
       if (!fault) return fail(e, "unknown fault " + std::string(v.substr(0, colon)));
       int count = -1;
       if (colon != std::string_view::npos) {
         const auto n = number(v.substr(colon + 1));
         if (!n || *n > 1000000) return fail(e, "bad fault count in " + std::string(v));
         count = static_cast<int>(*n);
       }
       s.set_fault(*fault, count);
       return true;
     }},
    {"transcript", true, [](XpiSim& s, std::string_view v, std::string& e) {
       return s.open_transcript(std::string(v), e);
     }},
};

}  // namespace

// Options without a value reject any non-empty value. An empty value for an option that takes one
// still reaches its own check.
bool XpiSim::apply(std::string_view name, std::string_view value, std::string& error) {
  for (const Option& option : kOptions) {
    if (option.name != name) continue;
    if (!option.takes_value && !value.empty()) return fail(error, "--" + std::string(name) + " takes no value");
    return option.apply(*this, value, error);
  }
  return fail(error, "unknown option --" + std::string(name));
}

// Splits on whitespace, so no value can contain a space, such as a card path. It stops at the
// first error, leaving any earlier options already applied.
bool XpiSim::apply_line(std::string_view line, std::string& error) {
  std::istringstream words{std::string(line)};
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!w[i].starts_with("--")) return fail(error, "unexpected \"" + w[i] + "\"");
    const std::string name = w[i].substr(2);
    const auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                     [&](const Option& o) { return o.name == name; });
    if (option == std::end(kOptions)) return fail(error, "unknown option --" + name);
    std::string value;
    if (option->takes_value) {
      if (i + 1 >= w.size()) return fail(error, "--" + name + " needs a value");
      value = w[++i];
    }
    if (!apply(name, value, error)) return false;
  }
  return true;
}

// Lets a caller know, before applying an option, whether to consume the next argument; gives
// nullopt for names not in the table.
std::optional<bool> option_takes_value(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return option.takes_value;
  }
  return std::nullopt;
}

}  // namespace xpisim
