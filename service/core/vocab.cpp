/*
 * Converts protocol and INI words to values and back through the tables in vocab_tables.h, using
 * the vocab helpers name_of, value_of, parse_words and name_of_any_bit; each function picks its
 * own answer for a miss (a default name, 0, none or an error).
 */
#include "service/core/vocab.h"

#include <iterator>

#include "base/text.h"
#include "service/core/vocab_tables.h"

namespace {

bool ends_with_caseless(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && base::iequals(text.substr(text.size() - tail.size()), tail);
}

// INI word lists skip the words they do not know.
template <typename V, std::size_t N>
V parse_ini_words(const vocab::Row<V> (&table)[N], std::string_view value) {
  V bits{};
  // The callback returns true for an unknown word, so parsing continues past it.
  vocab::parse_words(table, value, bits, [](std::string_view) { return true; });
  return bits;
}

}  // namespace

std::optional<std::string_view> v_errcode_from_enum(v_errcode_t code) {
  return vocab::name_of(vocab::errcodes, code);
}

std::string_view v_status_from_enum(v_status_t status) {
  return vocab::name_of(vocab::statuses, status).value_or("WORKING");
}

v_status_t v_status_card_from_interfaces(unsigned interfaces) {
  // Bounds check before indexing; values above the table give plain CARD.
  if (interfaces >= std::size(vocab::card_status_by_interfaces)) return v_status_t::CARD;
  return vocab::card_status_by_interfaces[interfaces];
}

std::string_view v_status_card_status_to_str(v_status_t status) {
  return vocab::name_of(vocab::card_status_texts, status).value_or(vocab::status_text_default);
}

v_action_t v_action_from_str(std::string_view word) {
  return vocab::value_of(vocab::actions, word).value_or(V_ACTION_NONE);
}

bool v_action_is_cancelable(v_action_t action) {
  for (v_action_t a : vocab::cancelable_actions) {
    if (a == action) return true;
  }
  return false;
}

v_flags_t v_flag_from_str(std::string_view word) {
  return vocab::value_of(vocab::flags, word).value_or(0);
}

v_flags_t v_parse_flags(std::string_view text, std::string& error) {
  v_flags_t bits = 0;
  // The callback records the first unknown word and returns false to stop parsing.
  const bool ok = vocab::parse_words(vocab::flags, text, bits, [&error](std::string_view word) {
    error.assign(vocab::unknown_flag_text);
    error.append(word);
    return false;
  });
  if (!ok) return V_FLAGS_ERROR;
  // An empty list gives V_FLAGS_NOT_GIVEN, kept apart from V_FLAGS_ERROR, which is 0.
  return bits == 0 ? V_FLAGS_NOT_GIVEN : bits;
}

v_gui_mode_t v_parse_gui_mode(std::string_view value) { return parse_ini_words(vocab::gui_modes, value); }

v_serial_flags_t v_parse_serial_flags(std::string_view value) {
  return parse_ini_words(vocab::serial_quirks, value);
}

unsigned v_unsupportedcard_req_type(std::string_view value) {
  // A true value gives both bits without reading any words.
  if (base::is_true(value)) return V_UNSUPPORTEDCARD_TXNREQ | V_UNSUPPORTEDCARD_CARDREQ;
  return parse_ini_words(vocab::unsupportedcard_requests, value);
}

v_cardclass_t v_cardclass_from_str(std::string_view word) {
  return vocab::value_of(vocab::cardclasses, word).value_or(0);
}

std::optional<std::string_view> v_cardclass_to_str(v_cardclass_t cardclass) {
  if (cardclass == 0) return vocab::cardclass_unknown;
  if (cardclass & 0x1) return std::nullopt;
  // OTHERDEBIT also sets DEBIT before the name look-up.
  if (cardclass & V_CARDCLASS_OTHERDEBIT) cardclass |= V_CARDCLASS_DEBIT;
  return vocab::name_of_any_bit(vocab::cardclasses, cardclass);
}

std::string v_cardtype_str(std::string_view cardtype, v_cardclass_t cardclass) {
  // A text already ending in "debit" (any case) is kept, so "DEBIT" is never added twice.
  if (ends_with_caseless(cardtype, "debit")) return std::string(cardtype);
  if (cardclass & V_CARDCLASS_DEBIT) {
    // The receipt card type stays within 127 characters; an overlong brand loses its tail,
    // never the "DEBIT".
    constexpr std::size_t limit = 127;
    constexpr std::string_view suffix = "DEBIT";
    // Example: a 130-character brand keeps its first 122 characters, plus "DEBIT" makes 127; an
    // empty brand gives just "DEBIT".
    std::string out(cardtype.substr(0, limit - suffix.size()));
    out.append(suffix);
    return out;
  }
  if (!cardtype.empty()) return std::string(cardtype);
  // With neither a card type nor a debit class, the class's name in receipt_cardtypes, else empty.
  return std::string(vocab::name_of_any_bit(vocab::receipt_cardtypes, cardclass).value_or(""));
}

std::optional<std::string_view> v_cardreject_reason_to_str(v_cardreject_reason_t reason) {
  return vocab::name_of(vocab::cardreject_reasons, reason);
}

std::string v_flowflags_to_str(v_flowflags_t flags) {
  std::string out;
  for (const auto& row : vocab::flowflags) {
    if ((flags & row.value) == 0) continue;
    // Separators go only between names, never first or last.
    if (!out.empty()) out += '|';
    out.append(row.name);
  }
  return out;
}

int v_get_display_language(const std::string* reply_language, const std::string* card_language,
                           const std::string* request_language) {
  for (const std::string* language : {reply_language, card_language, request_language}) {
    if (language != nullptr && !language->empty()) {
      // The first given language decides even when the table does not know it (0), without falling
      // through to the next.
      return vocab::value_of(vocab::display_languages, *language).value_or(0);
    }
  }
  return 0;
}

std::string_view v_logging_logid_type_to_str(int type) {
  // Any type outside the table gets the table's unknown text.
  return vocab::name_of(vocab::logid_types, type).value_or(vocab::logid_type_unknown);
}
