// The VEGA initialisation image: the load data laid out as the terminal's EMV kernel takes them,
// in three sections (terminal, RIDs with their CAPKs, AIDs), each after its length, and a trailer.
//
// Lengths are u16 little-endian unless said otherwise. Fixed-width fields take their value as the
// library's justification modes fit it: numbers zero-filled in front (mode 2); AIDs, keys, names
// and prompt texts first, zero-filled after (mode 1). A value wider than its field is refused
// rather than cut, so a load never sends a value other than the one it was given.
#include "base/text.h"
#include "libnorvik/core/kd_msg.h"
#include "libnorvik/tcpx/tcpx_flows.h"
#include "libnorvik/tcpx/kd_vega.h"

#include <algorithm>
#include <array>

namespace {

using base::Buffer;
using base::Justify;

// The tags VEGA reports, in the RID blocks' tag lists.
constexpr std::array<std::uint16_t, 36> kTags = {
    0x4F,   0x50,   0x57,   0x82,   0x84,   0x8A,   0x95,   0x9A,   0x9B,   0x9C,   0x5F24, 0x5F2A,
    0x5F2D, 0x5F34, 0x99,   0x9F02, 0x9F03, 0x9F06, 0x9F09, 0x9F10, 0x9F12, 0x9F1A, 0x9F1E, 0x9F26,
    0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F39, 0x9F41, 0x9F53, 0x9F6E, 0xFF0B, 0xFF18,
};

// Each of the 36 tags goes out as a u16, so a tag list is 72 bytes; the RID block writes this
// count both as a u16 and as a single byte, and it fits the byte.
constexpr std::uint8_t kTagListSize = kTags.size() * 2;
constexpr std::uint16_t kInitBlockTag = 0xFF09;
constexpr std::size_t kRidSize = 5;
constexpr std::size_t kTerminalSize = 1400;  // sizes to reserve: a terminal section,
constexpr std::size_t kRidBlockSize = 2800;  // a RID with six keys,
constexpr std::size_t kAidSize = 80;         // an AID
constexpr std::size_t kAidField = 16;
constexpr std::size_t kModulusField = 248;
constexpr std::size_t kExponentField = 3;
constexpr std::size_t kPromptField = 250;
constexpr std::size_t kNameField = 8;
constexpr std::uint64_t kAmountTooBig = 0xFFFFFFFF;
constexpr unsigned kDefaultExponent = 2;
constexpr KD_lang_t kPromptLanguages[] = {KD_LANG_EN, KD_LANG_FR, KD_LANG_ES};

// Integers of the image are written least significant byte first; amounts are the one big-endian
// exception.
void add_u16(Buffer& b, std::uint64_t v) { b.add_uintbin(v, 2, base::Endian::little); }
void add_u32(Buffer& b, std::uint64_t v) { b.add_uintbin(v, 4, base::Endian::little); }

void add_tag_list(Buffer& b) {
  for (std::uint16_t tag : kTags) add_u16(b, tag);
}

// An FF09 TLV with no value, used as a placeholder block after a length, or after a size byte in
// AID entries.
Buffer empty_init_block() {
  Buffer b;
  KD_vega_write_tlv(b, kInitBlockTag, {}, 0);
  return b;
}

// Hex text to bytes; an odd number of digits has a zero digit in front.
std::optional<Buffer> decode_hex(std::string_view text) {
  Buffer b;
  const bool odd = text.size() % 2 != 0;
  if (!b.add_hex_decoded(odd ? "0" + std::string(text) : std::string(text))) return std::nullopt;
  return b;
}

// A decimal amount in the currency's minor unit: `exponent` decimals, more only when they are
// zeros; at least one digit. Saturates at kAmountTooBig.
std::optional<std::uint64_t> parse_amount(std::string_view text, unsigned exponent) {
  // An absent amount is 0, not an error.
  if (text.empty()) return 0;
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
  // Both sides must be digits only, and a bare "." is refused because it has no digit at all.
  if (whole.size() + fraction.size() == 0 || !digits(whole) || !digits(fraction)) return std::nullopt;
  // With exponent 2, "1.2300" passes because its extra decimals are zeros, and "1.234" is refused.
  if (fraction.size() > exponent && fraction.substr(exponent).find_first_not_of('0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // Digits stop being multiplied in once the value passes kAmountTooBig, which keeps the product
  // well inside 64 bits; the result is then clamped.
  const auto push = [&](char digit) {
    if (value <= kAmountTooBig) value = value * 10 + static_cast<std::uint64_t>(digit - '0');
  };
  for (char c : whole) push(c);
  // Missing decimals are padded with '0': "12.5" at exponent 2 gives 1250, "7" gives 700.
  for (unsigned i = 0; i < exponent; ++i) push(i < fraction.size() ? fraction[i] : '0');
  return value > kAmountTooBig ? kAmountTooBig : value;
}

// One image build: the load data, where it stands, and the first failure.
class Image {
public:
  Image(const KD_load_t* ld, std::vector<std::string>* log) : ld_(ld), log_(log) {}

  std::optional<Buffer> build(std::string* error);

private:
  // The level a field is looked up at: the terminal, or an AID (falling back to its RID).
  struct Level {
    std::string_view id;    // empty for the terminal
    bool contactless = false;
  };

  // The load value of field f at the given level; an absent or empty value gives `fallback`.
  std::string_view field(Level at, KD_emvfield_t f, std::string_view fallback) const;
  bool number(Buffer& b, Level at, KD_emvfield_t f, std::string_view fallback, std::size_t width);
  bool amount(Buffer& b, Level at, KD_emvfield_t f, std::string_view fallback);
  bool variable(Buffer& b, Level at, KD_emvfield_t f);
  bool bytes(Buffer& b, std::string_view what, std::string_view hex, std::size_t width, Justify mode);
  bool with_length(Buffer& b, const Buffer& block);
  // Records a failure and returns false so a caller can `return fail(...)`.
  bool fail(std::string_view what, std::string_view value);
  void note(std::string line) {
    if (log_ != nullptr) log_->push_back(std::move(line));
  }
  // Names the level in error texts.
  static std::string whose(Level at) { return at.id.empty() ? "the terminal" : std::string(at.id); }

  bool terminal(Buffer& t);
  bool rid(Buffer& r, const std::string& rid);
  // The AIDs of a RID by interface, looked up once per RID.
  struct RidAids {
    std::vector<std::string> contact, contactless, both;
  };
  RidAids aids_of(const std::string& rid) const;
  bool aid(Buffer& a, const std::string& rid, const RidAids& aids, const std::string& aid);

  const KD_load_t* ld_;
  std::vector<std::string>* log_;
  // Filled by build before the terminal section, whose application line lists these RIDs.
  std::vector<std::string> rids_;
  std::string error_;
};

std::string_view Image::field(Level at, KD_emvfield_t f, std::string_view fallback) const {
  const std::string_view value = KD_load_get_emvfield(ld_, at.id, f, at.contactless).value_or("");
  return value.empty() ? fallback : value;
}

bool Image::fail(std::string_view what, std::string_view value) {
  // Only the first failure is kept, so a later one cannot hide its cause.
  if (!error_.empty()) return false;
  error_ = "invalid load data: " + std::string(what);
  if (!value.empty()) error_ += " ('" + std::string(value) + "')";
  return false;
}

bool Image::bytes(Buffer& b, std::string_view what, std::string_view hex, std::size_t width, Justify mode) {
  const auto decoded = decode_hex(hex);
  if (!decoded) return fail(std::string(what) + " is not hex", hex);
  // Wider values are refused rather than cut; narrower ones are zero-filled to `width` as `mode`
  // places them.
  if (decoded->size() > width) return fail(std::string(what) + " is wider than " + std::to_string(width) + " bytes", hex);
  return b.add_bytes_just(decoded->bytes(), width, mode, 0);
}

bool Image::number(Buffer& b, Level at, KD_emvfield_t f, std::string_view fallback, std::size_t width) {
  const std::string what = "field " + std::to_string(f) + " of " + whose(at);
  // Right-justified, so "124" becomes 01 24 in a 2-byte field and 5 in a 1-byte field becomes 05.
  return bytes(b, what, field(at, f, fallback), width, Justify::right);
}

bool Image::amount(Buffer& b, Level at, KD_emvfield_t f, std::string_view fallback) {
  // The currency exponent: one hex byte, 2 when it is anything else or 0.
  unsigned exponent = kDefaultExponent;
  const std::string_view exp_text = field(at, KD_EMVFIELD_CURRENCYEXP, "");
  if (const auto e = decode_hex(exp_text); e && exp_text.size() == 2 && (*e)[0] != 0) exponent = (*e)[0];
  const std::string_view text = field(at, f, fallback);
  const auto value = parse_amount(text, exponent);
  if (!value) return fail("field " + std::to_string(f) + " of " + whose(at) + " is not an amount", text);
  return b.add_uintbin(*value, 4, base::Endian::big);
}

// A u16 length then the decoded bytes, with no fixed width; an absent field gives the fallback "".
bool Image::variable(Buffer& b, Level at, KD_emvfield_t f) {
  const std::string_view hex = field(at, f, "");
  const auto decoded = decode_hex(hex);
  if (!decoded) return fail("field " + std::to_string(f) + " of " + whose(at) + " is not hex", hex);
  // The length must fit the u16 written before it.
  if (decoded->size() > 0xFFFF) return fail("field " + std::to_string(f) + " of " + whose(at) + " is too long", {});
  add_u16(b, decoded->size());
  b.append(decoded->bytes());
  return true;
}

bool Image::with_length(Buffer& b, const Buffer& block) {
  // A block whose size does not fit two bytes is reported as too long instead of being written.
  if (!b.add_uintbin(block.size(), 2, base::Endian::little)) {
    return fail("a block of " + std::to_string(block.size()) + " bytes is too long", {});
  }
  b.append(block.bytes());
  return true;
}

bool Image::terminal(Buffer& t) {
  const Level term{};
  // The section opens with a single zero byte before the capability fields.
  t.push_back(0);
  bool ok = number(t, term, KD_EMVFIELD_TERMCAPS, "", 3) && number(t, term, KD_EMVFIELD_ADDLTERMCAPS, "", 5) &&
            number(t, term, KD_EMVFIELD_COUNTRYCODE, "0124", 2) && number(t, term, KD_EMVFIELD_TERMTYPE, "", 1);
  // The currency code and its exponent are written two times in a row; the loop stops as soon as
  // one write fails.
  for (int twice = 0; twice < 2 && ok; ++twice) {
    ok = number(t, term, KD_EMVFIELD_CURRENCYCODE, "0124", 2) && number(t, term, KD_EMVFIELD_CURRENCYEXP, "02", 1);
  }
  if (!ok) return false;
  // The constant runs below are written as they stand.
  t.append_fill(4 + 6 + 2, 0);
  t.append_fill(15, ' ');
  t.append_fill(8, '0');
  t.append("12345678");
  t.append_fill(8, '0');
  t.append("Y1Z1Y2Z2Y3Z300050104");
  t.append(std::string_view("\xA0\x04\x00", 3));
  with_length(t, empty_init_block());
  t.append_fill(20, 0);

  Buffer prompts;
  // After the flag byte come three 250-byte prompt fields, one per language in kPromptLanguages; a
  // language with no text gets a field of zeros.
  prompts.push_back(1);
  for (KD_lang_t lang : kPromptLanguages) {
    prompts.add_str_just(KD_msg_to_string(lang, KD_MSG_ENTER_PIN_AND_OK).value_or(""), kPromptField, Justify::left, '\0');
  }
  // A fourth prompt field, always empty.
  prompts.append_fill(kPromptField, 0);
  prompts.append_fill(36, 0);
  for (std::uint64_t v : {0, 0, 0, 2}) add_u32(prompts, v);
  prompts.append_fill(60, 0);
  prompts.append(std::string_view("\x04\x0C\x2A\x00\x01", 5));
  prompts.append_fill(4, 0);
  add_u32(prompts, 15000);
  add_u32(prompts, 2000);
  prompts.append_fill(8, 0);
  with_length(t, prompts);

  // "enfres" zero-filled to the 8-byte name field.
  t.add_str_just("enfres", kNameField, Justify::left, '\0');
  t.append_fill(4, 0);
  add_u16(t, 0);
  add_u16(t, 0);

  std::string apps = "CA0C00_ApVis";
  // For example RIDs "a000000003" and "a000000004" add " A000000003 A000000004" before the closing
  // newline.
  for (const std::string& r : rids_) apps += " " + base::to_upper(r);
  apps += '\n';
  return with_length(t, Buffer(apps));
}

bool Image::rid(Buffer& r, const std::string& rid) {
  note("Adding RID " + rid);
  // The RID comes first, as a 5-byte field.
  if (!bytes(r, "RID " + rid, rid, kRidSize, Justify::left)) return false;

  Buffer keys;
  // Each CAPK entry is its index byte, two bytes of 1, the modulus length and 248-byte field, the
  // exponent length and 3-byte field, then the checksum bytes.
  for (const std::string& index : KD_loaddata_capk_key_indexes(ld_, rid)) {
    note(" -- Adding CAPK " + index);
    const std::string what = "CAPK " + index + " of RID " + rid;
    const std::string_view modulus = KD_load_capk_modulus(ld_, rid, index).value_or("");
    const std::string_view exponent = KD_load_capk_exponent(ld_, rid, index).value_or("");
    const auto index_byte = decode_hex(index);
    const auto checksum = decode_hex(KD_load_capk_checksum(ld_, rid, index).value_or(""));
    // The index must decode to exactly one byte; "9" passes as 09.
    if (!index_byte || index_byte->size() != 1) return fail(what + ": the index is not one byte", index);
    if (!checksum) return fail(what + ": the checksum is not hex", {});
    keys.append(index_byte->bytes());
    keys.push_back(1);
    keys.push_back(1);
    // The length is counted in bytes from hex digits rounded up: 496 digits give 248, and exponent
    // "03" gives 1, written as 03 00 00.
    keys.push_back(static_cast<std::uint8_t>((modulus.size() + 1) / 2));
    if (!bytes(keys, what + " modulus", modulus, kModulusField, Justify::left)) return false;
    keys.push_back(static_cast<std::uint8_t>((exponent.size() + 1) / 2));
    if (!bytes(keys, what + " exponent", exponent, kExponentField, Justify::left)) return false;
    keys.append(checksum->bytes());
  }
  if (!with_length(r, keys)) return false;

  add_u16(r, kTagListSize);
  add_tag_list(r);

  Buffer lists;
  // Each of the two lists is a count byte, the 72 tag bytes and two zero bytes; one more zero
  // closes them.
  for (int twice = 0; twice < 2; ++twice) {
    lists.push_back(kTagListSize);
    add_tag_list(lists);
    lists.push_back(0);
    lists.push_back(0);
  }
  lists.push_back(0);
  with_length(r, lists);

  r.append_fill(7, 0x08);
  add_u16(r, 0);

  Buffer block;
  // Two sub-blocks differing only in trailing zeros: 14 + 2*(1+72) + 20 + 72 = 252 bytes, then
  // 288; total 540.
  for (std::size_t k : {0, 36}) {
    block.append_fill(14, 0);
    for (int twice = 0; twice < 2; ++twice) {
      block.push_back(kTagListSize);
      add_tag_list(block);
    }
    block.append_fill(20, 0);
    block.append_fill(72 + k, 0);
  }
  // This count is the block's size plus 2 (542 here), written before with_length writes the size
  // itself.
  add_u16(r, block.size() + 2);
  with_length(r, block);

  add_u16(r, 0);
  add_u16(r, 0);
  r.push_back(0);
  r.push_back(0);
  // A RID without contactless AIDs has nothing here, not even a length.
  if (!KD_load_get_aids(ld_, rid, KD_LOAD_AIDS_CONTACTLESS).empty()) with_length(r, empty_init_block());
  return true;
}

Image::RidAids Image::aids_of(const std::string& rid) const {
  // The third list, queried with both flags together, is the one build walks.
  return {KD_load_get_aids(ld_, rid, KD_LOAD_AIDS_CONTACT), KD_load_get_aids(ld_, rid, KD_LOAD_AIDS_CONTACTLESS),
          KD_load_get_aids(ld_, rid, KD_LOAD_AIDS_CONTACT | KD_LOAD_AIDS_CONTACTLESS)};
}

bool Image::aid(Buffer& a, const std::string& rid, const RidAids& aids, const std::string& aid) {
  note("Adding AID " + aid);
  const auto listed = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), aid) != list.end();
  };
  // An AID in the contactless list gets the placeholder block below; one that is not gets a single
  // zero byte.
  const bool contactless = listed(aids.contactless);
  // An AID held for both interfaces takes its contact parameters.
  const Level at{aid, !listed(aids.contact)};

  // Partial matching is on unless the load sets a value that base::is_true rejects.
  a.push_back(base::is_true(field(at, KD_EMVFIELD_PARTIAL_MATCHING, "true")) ? 1 : 0);
  if (contactless) {
    const Buffer marker = empty_init_block();
    a.push_back(static_cast<std::uint8_t>(marker.size()));
    a.append(marker.bytes());
  } else {
    a.push_back(0);
  }
  // For example "A0000000031010" has 14 digits, giving a length byte of 7 and 7 bytes in the
  // 16-byte field, zeros after.
  a.push_back(static_cast<std::uint8_t>((aid.size() + 1) / 2));
  if (!bytes(a, "AID " + aid, aid, kAidField, Justify::left)) return false;
  if (!bytes(a, "RID " + rid, rid, kRidSize, Justify::left)) return false;
  // The parameters follow in fixed order; the first failing write stops the chain and the AID.
  return number(a, at, KD_EMVFIELD_AID_VERSION, "0002", 2) && number(a, at, KD_EMVFIELD_TAC_DEFAULT, "", 5) &&
         number(a, at, KD_EMVFIELD_TAC_DENY, "", 5) && number(a, at, KD_EMVFIELD_TAC_ONLINE, "", 5) &&
         number(a, at, KD_EMVFIELD_MAX_PERCENT_BIASED, "", 1) &&
         number(a, at, KD_EMVFIELD_TARGET_PERCENT_RANDOM, "", 1) &&
         amount(a, at, KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "") &&
         amount(a, at, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00") && variable(a, at, KD_EMVFIELD_DEFAULT_TDOL) &&
         variable(a, at, KD_EMVFIELD_DEFAULT_DDOL);
}

std::optional<Buffer> Image::build(std::string* error) {
  // The RID list is needed before terminal(), whose application line names every RID.
  rids_ = KD_load_get_rids(ld_);
  // Room for what a typical load takes, so the sections rarely grow.
  Buffer t, r, a;
  t.reserve(kTerminalSize);
  r.reserve(rids_.size() * kRidBlockSize);
  a.reserve(rids_.size() * 4 * kAidSize);
  // Terminal, RIDs, then the AIDs of each RID in RID order; each stage runs only if all before it
  // succeeded.
  bool ok = terminal(t);
  if (ok) note("Generated terminal data (" + std::to_string(t.size()) + " bytes)");
  for (std::size_t i = 0; ok && i < rids_.size(); ++i) ok = rid(r, rids_[i]);
  if (ok) note("Generated RID data (" + std::to_string(r.size()) + " bytes)");
  for (std::size_t i = 0; ok && i < rids_.size(); ++i) {
    const RidAids aids = aids_of(rids_[i]);
    for (std::size_t k = 0; ok && k < aids.both.size(); ++k) ok = aid(a, rids_[i], aids, aids.both[k]);
  }
  if (ok) note("Generated AID data (" + std::to_string(a.size()) + " bytes)");
  Buffer image;
  image.reserve(t.size() + r.size() + a.size() + 16);
  // The three sections go out in that order, each after its u16 length, before the trailer.
  ok = ok && with_length(image, t) && with_length(image, r) && with_length(image, a);
  if (!ok) {
    // On failure `error` gets the first recorded failure text; on success it is left untouched.
    if (error != nullptr) *error = error_;
    return std::nullopt;
  }
  // The trailer is a constant run of bytes, written the same for every load.
  add_u16(image, 0);
  image.push_back(0);
  add_u16(image, 0);
  image.push_back(1);
  image.append_fill(4, 0);
  return image;
}

}  // namespace

std::optional<base::Buffer> KD_tcpx_init_image(const KD_load_t* ld, std::string* error,
                                               std::vector<std::string>* log) {
  // Each call builds with a fresh Image, so no error or RID list carries over between loads.
  return Image(ld, log).build(error);
}
