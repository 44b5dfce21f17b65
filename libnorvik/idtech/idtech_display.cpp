/*
 * Turns ID TECH display commands and output messages into message tags and texts. A mode byte
 * picks a display action from kModes. An output message is parsed line by line: each line is
 * either literal text or a one-byte code that KD_idtech_code_to_msgtag turns into a tag. That
 * tag's text comes from kTagTexts in the device's current language. Parse errors are logged with
 * result DEVICE_ERROR and make the parser return false.
 */
#include "libnorvik/idtech/idtech_display.h"

#include "libnorvik/core/kd_dev.h"
#include "libnorvik/idtech/idtech_messenger.h"

#include <iterator>

namespace {

struct ModeRow {
  std::uint8_t mode;
  int tag;
  const char* log;
};

// Modes not listed map to KD_IDTECH_DISPLAY_UNKNOWN and are not logged.
constexpr ModeRow kModes[] = {
    {1, KD_IDTECH_DISPLAY_MENU, "[LCD command]: display menu, then get line entry selected by user"},
    {2, KD_IDTECH_DISPLAY_PROMPT, "[LCD command]: display prompt, then get user function key press"},
    {3, KD_IDTECH_DISPLAY_MESSAGE, "[LCD command]: display message, no user input"},
    {8, KD_IDTECH_DISPLAY_LANGUAGE, "[LCD command]: display language menu, get language selected by user"},
    {16, KD_IDTECH_DISPLAY_CLEAR, "[LCD command]: clear screen"},
};

struct TagTexts {
  std::string_view en, fr, es;
};

// By message tag.
constexpr TagTexts kTagTexts[] = {
    {"<NULL>", "<NULL>", "<NULL>"},  // 0
    {"AMOUNT", "MONTANT", "CANTIDAD"},  // 1
    {"AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"},  // 2
    {"APPROVED", "APPROUVE", "APROVADO"},  // 3
    {"CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"},  // 4
    {"CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"},  // 5
    {"CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"},  // 6
    {"DECLINED", "REFUSE", "DECLINADO"},  // 7
    {"ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"},  // 8
    {"ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"},  // 9
    {"INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"},  // 10
    {"SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"},  // 11
    {"CARD", "CARTE", "TARJETA"},  // 12
    {"INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"},  // 13
    {"USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"},  // 14
    {"NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"},  // 15
    {"PIN OK?", "PIN OK", "PIN CORRECTO?"},  // 16
    {"PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"},  // 17
    {"PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"},  // 18
    {"USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"},  // 19
    {"TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"},  // 20
    {"GO ONLINE", "GO LIGNE", "GO LINEA"},  // 21
    {"TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"},  // 22
    {"TERMINATE", "RESILIER", "TERMINAR"},  // 23
    {"ADVICE", "CONSEILS", "CONSEJOS"},  // 24
    {"TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"},  // 25
    {"PROCESSING...", "PROCESSUS...", "PROCESANDO..."},  // 26
    {"PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"},  // 27
    {"ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"},  // 28
    {"CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"},  // 29
    {"GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"},  // 30
    {"GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"},  // 31
    {"NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"},  // 32
    {"CANCELLED", "ANNULE", "CANCELADO"},  // 33
    {"LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},  // 34
    {"WELCOME", "BIENVENUE", "BIENVENIDOS"},  // 35
    {"AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"},  // 36
    {"ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"},  // 37
    {"CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"},  // 38
    {"REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"},  // 39
    {"TRY SWIPE AGAIN", "<NULL>", "<NULL>"},  // 40
    {"LAST SWIPE TRY", "<NULL>", "<NULL>"},  // 41
    {"<CUSTOM>", "<CUSTOM>", "<CUSTOM>"},  // 42
};
// Ties the table to the tag numbering: a tag is its row index, so the custom tag must be the last
// row, and row 0 "<NULL>" is the fallback.
static_assert(std::size(kTagTexts) == KD_IDTECH_MSGTAG_CUSTOM + 1);

constexpr std::uint8_t kFieldSeparator = 0x1C;

// Returns false so each parse error can be logged and returned in one statement.
bool fail(KD_dev_t* dev, const char* name, const char* what) {
  KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: %s", name, what);
  return false;
}

}  // namespace

int KD_idtech_display_mode_to_tag(KD_dev_t* dev, std::uint8_t mode) {
  for (const ModeRow& row : kModes) {
    if (row.mode != mode) continue;
    KD_dev_log(dev, KD_LOG_INFO, "%s", row.log);
    return row.tag;
  }
  return KD_IDTECH_DISPLAY_UNKNOWN;
}

// Codes 1 to 39 keep their value; 64 and 65 become rows 40 and 41; all else gives 0. Example: code
// 64 gives "TRY SWIPE AGAIN", whose French and Spanish entries are "<NULL>".
std::uint32_t KD_idtech_code_to_msgtag(std::uint8_t code) {
  if (code >= 1 && code <= 39) return code;
  if (code == 64) return 40;
  if (code == 65) return 41;
  return 0;
}

std::string_view KD_idtech_msgtag_to_str(std::uint32_t tag, KD_lang_t lang) {
  // An out-of-range tag reads row 0, and any language other than French or Spanish reads English.
  const TagTexts& t = kTagTexts[tag < std::size(kTagTexts) ? tag : 0];
  switch (lang) {
    case KD_LANG_FR:
      return t.fr;
    case KD_LANG_ES:
      return t.es;
    default:
      return t.en;
  }
}

// Layout: a two-byte little-endian language length and that many skipped bytes, then a two-byte
// little-endian field length; left counts field bytes not yet accounted for. The outputs are
// cleared first, so on failure they hold the lines parsed so far.
bool KD_nga_parse_output_message(base::Cursor& in, KD_dev_t* dev, const char* name, std::vector<std::uint32_t>& codes,
                                 std::vector<std::string>& texts) {
  codes.clear();
  texts.clear();
  const auto lang_len = in.read_uint(2, base::UintKind::little_endian);
  if (!lang_len) return fail(dev, name, "couldn't read length of language field from output message");
  if (!in.skip(*lang_len)) return fail(dev, name, "language field missing from output message");
  const auto field_len = in.read_uint(2, base::UintKind::little_endian);
  if (!field_len) return fail(dev, name, "couldn't read length of display message field from output message");
  std::uint64_t left = *field_len;
  // A line needs at least three bytes (line byte, code, separator); fewer leftover bytes end the
  // loop and fail the check after it.
  while (left >= 3) {
    const auto line = in.read_byte();
    if (!line) return fail(dev, name, "output message ended before end of line");
    --left;
    // High bit clear: literal text ending at 0x1C, with the whole byte logged as the line number.
    // Text plus separator must fit in left. Example: field length 5 holding 01 'A' 'B' 'C' 1C
    // gives 5 - 1 - 4 = 0 and one custom line.
    if ((*line & 0x80) == 0) {
      const auto text = in.read_text_until(static_cast<char>(kFieldSeparator));
      if (!text) return fail(dev, name, "display message string not terminated");
      if (left < text->size() + 1) return fail(dev, name, "display message string length invalid");
      left -= text->size() + 1;
      codes.push_back(KD_IDTECH_MSGTAG_CUSTOM);
      texts.emplace_back(*text);
      KD_dev_log(dev, KD_LOG_INFO, "[LCD line %d]: %s", *line, texts.back().c_str());
      continue;
    }
    const auto code = in.read_bytes(2);
    if (!code) return fail(dev, name, "output message ended before end of line");
    if ((*code)[1] != kFieldSeparator) return fail(dev, name, "display message code not terminated");
    left -= 2;
    const std::uint32_t tag = KD_idtech_code_to_msgtag((*code)[0]);
    // Without a device the text is English.
    const KD_lang_t lang = dev != nullptr ? dev->current_lang : KD_LANG_EN;
    codes.push_back(tag);
    texts.emplace_back(KD_idtech_msgtag_to_str(tag, lang));
    KD_dev_log(dev, KD_LOG_INFO, "[LCD line %d]: %s", *line & 0x7F, texts.back().c_str());
  }
  if (left != 0) return fail(dev, name, "length inconsistency detected in LCD output message");
  return true;
}
