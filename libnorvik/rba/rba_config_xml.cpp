/*
 * Builds the EMV configuration documents sent to an RBA terminal, as indented "tlvtree" XML text.
 * KD_rba_gen_contact_xml writes the contact AIDs of the load data, their CAPKs and the terminal's
 * fields; KD_rba_gen_cless_xml writes a fixed list of contactless AIDs through per-brand
 * functions, then CAPKs, terminal data, kernel entries and currencies. Every element is a "node"
 * element whose "tag" attribute names it; branches hold nodes and leaves carry text. Leaf values
 * come from the load data through KD_load_get_emvfield, fall back to row defaults, are converted
 * to cents when they are money and are padded or trimmed to width by KD_dev_rba_format_zero, and
 * the row tables fix their order.
 */
#include "libnorvik/rba/rba_config_xml.h"

#include "base/codec.h"
#include "base/money.h"
#include "base/text.h"
#include "libnorvik/core/kd_icc.h"

#include <cstdio>
#include <string>

namespace {

// A value needing more than this many leading zeros is refused, so a row's width may exceed its
// text by at most 30.
constexpr std::size_t kMaxPadding = 30;

// ---- Rows ----

// A leaf read from a load-data field.
struct FieldRow {
  KD_emvfield_t field;
  std::string_view fallback;
  // Passed to KD_dev_rba_format_zero: pad or trim to this many characters, 0 to keep the text
  // whole.
  std::size_t width;
  std::string_view tag;
  // Amounts in the load data are written as decimal cents.
  bool money = false;
  bool threshold = false;  // written as the hex cents of format_rs_threshold
};

// A leaf with a fixed value.
struct FixedRow {
  std::string_view tag;
  // Written as it stands, with no load-data lookup.
  std::string_view value;
};

// Per contact AID, after its description and AID.
constexpr FieldRow contact_aid_data[] = {
    {KD_EMVFIELD_TERMCAPS, "", 6, "0x9F33"},
    {KD_EMVFIELD_COUNTRYCODE, "0840", 4, "0x9F1A"},
    {KD_EMVFIELD_CURRENCYCODE, "0840", 4, "0x5F2A"},
    {KD_EMVFIELD_CURRENCYEXP, "02", 2, "0x5F36"},
    {KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "00000000", 8, "0x9F812B", false, true},
    {KD_EMVFIELD_DEFAULT_DDOL, "", 0, "0x9F8124"},
    {KD_EMVFIELD_DEFAULT_TDOL, "", 0, "0x9F8125"},
    {KD_EMVFIELD_MAX_PERCENT_BIASED, "", 2, "0x9F8126"},
    {KD_EMVFIELD_TARGET_PERCENT_RANDOM, "", 2, "0x9F8127"},
    {KD_EMVFIELD_TAC_DEFAULT, "", 10, "0x9F8128"},
    {KD_EMVFIELD_TAC_DENY, "", 10, "0x9F8129"},
    {KD_EMVFIELD_TAC_ONLINE, "", 10, "0x9F812A"},
    {KD_EMVFIELD_AID_VERSION, "", 4, "0x9F09"},
    {KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00", 8, "0x9F1B", true},
};

// The terminal's own fields in the contact document.
constexpr FieldRow contact_term_data[] = {
    {KD_EMVFIELD_TERMTYPE, "22", 2, "0x9F35"},
    {KD_EMVFIELD_TERMCAPS, "", 6, "0x9F33"},
    {KD_EMVFIELD_COUNTRYCODE, "0840", 4, "0x9F1A"},
    {KD_EMVFIELD_CURRENCYCODE, "0840", 4, "0x5F2A"},
    {KD_EMVFIELD_ADDLTERMCAPS, "", 10, "0x9F40"},
};

// The kernel settings of the contact document that do not come from the load data.
constexpr FixedRow contact_term_data_static[] = {
    {"0x9F8142", "01"}, {"0x9F8195", "00"}, {"0x9F844B", "01"}, {"0x9F8440", "01"}, {"0x9F8441", "01"},
    {"0x9F8442", "00"}, {"0x9F840A", "01"}, {"0x9F844D", "01"}, {"0x9F8443", "01"}, {"0x9F8444", "00"},
    {"0x9F844C", "00"}, {"0x9F840E", "00"}, {"0x9F840F", "00"}, {"0x9F840B", "00"}, {"0x9F8445", "01"},
    {"0x9F8446", "00"}, {"0x9F8447", "00"}, {"0x9F8448", "01"}, {"0x9F844E", "01"}, {"0x9F39", "00"},
    {"0x9F8449", "00"}, {"0x9F844A", "01"}, {"0x9F8452", "01"}, {"0x9F8453", "01"}, {"0x9F8454", "01"},
    {"0x9F8455", "01"}, {"0x9F8456", "01"}, {"0x9F841E", "01"}, {"0x9F845A", "00"}, {"0x9F845B", "00"},
    {"0x9F8458", "01"}, {"0x9F8459", "01"}, {"0x9F845C", "01"}, {"0x9F845D", "00"}, {"0x9F845E", "00"},
    {"0x9F8431", "656E66726573"}, {"0x9F8460", "01"},
};

// The contactless terminal data: fixed rows and the terminal's fields (read with the
// contactless flag), in this order.
struct IscRow {
  // Rows with a field read the load data with the contactless flag; fixed rows ignore `width` and
  // are written as they stand.
  std::optional<KD_emvfield_t> field;  // none: `value` is fixed
  std::string_view value;              // the fixed value, or the field's default
  std::size_t width;
  std::string_view tag;
};
constexpr IscRow cless_data_isc[] = {
    {std::nullopt, "03000000", 0, "0x9F928210"},
    {std::nullopt, "00001770", 0, "0x9F928212"},
    {std::nullopt, "01", 0, "0x9F928214"},
    {std::nullopt, "03A980", 0, "0x9F918804"},
    {KD_EMVFIELD_COUNTRYCODE, "0840", 4, "0x9F1A"},
    {KD_EMVFIELD_CURRENCYCODE, "0840", 4, "0x5F2A"},
    {KD_EMVFIELD_CURRENCYEXP, "02", 2, "0x5F36"},
    {KD_EMVFIELD_ADDLTERMCAPS, "", 0, "0x9F40"},
    {KD_EMVFIELD_TERMTYPE, "22", 0, "0x9F35"},
    {std::nullopt, "012345678901", 0, "0x9F01"},
    {std::nullopt, "0000", 0, "0x9F15"},
    {std::nullopt, "313132323333343435353636373738", 0, "0x9F16"},
    {std::nullopt, "3132333435363738", 0, "0x9F1C"},
};

// Currencies the contactless kernels know: code, numeric code, exponent, separators.
constexpr std::string_view kClessCurrencies[] = {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"",
                                                 "\"USD8402,.1\""};

constexpr std::string_view kDefaultParameters = "44656661756C7420506172616D6574657273";  // "Default Parameters"
constexpr std::string_view kContactTermName = "44454641554C54";                           // "DEFAULT"
constexpr std::string_view kLanguages = "656E66726573";                                   // "enfres"
// The description used when an AID has none; it is hex-encoded like any other.
constexpr std::string_view kUnknown = "UNKNOWN";

// ---- Writing ----

base::XmlNode branch(base::XmlNode parent, std::string_view tag) {
  // Every element is named "node"; only the "tag" attribute tells them apart.
  base::XmlNode node = parent.add_element("node");
  node.set_attribute("tag", tag);
  return node;
}

void leaf(base::XmlNode parent, std::string_view tag, std::string_view value) {
  // Width 0 and no fallback: the value is written whole, and an empty value writes no element at
  // all.
  KD_dev_rba_add_xml_node(parent, value, "", 0, tag, false);
}

std::string tag_text(unsigned number) {
  char text[16];
  // Uppercase hex with a "0x" prefix: 4097 gives "0x1001".
  std::snprintf(text, sizeof text, "0x%X", number);
  return text;
}

std::string hex2(unsigned byte) {
  char text[4];
  // Only the low byte is kept: 0x08 gives "08" and 0x1F7 gives "F7".
  std::snprintf(text, sizeof text, "%02X", byte & 0xFF);
  return text;
}

// Cents of an amount; nothing for empty text, and for text that is not an amount (with a WARN
// line, the caller then uses its default).
std::optional<std::int64_t> cents_of(const KD_log_dev_t* log, std::string_view value, std::string_view tag) {
  // Empty text falls to the default without a warning; only unreadable text is logged.
  if (value.empty()) return std::nullopt;
  if (const auto cents = base::money_to_cents(value)) return *cents;
  KD_dev_log(log, KD_LOG_WARN, "EMV configuration %.*s: \"%.*s\" is not an amount, the default applies",
             static_cast<int>(tag.size()), tag.data(), static_cast<int>(value.size()), value.data());
  return std::nullopt;
}

std::string document_text(const base::XmlDocument& doc) { return doc.to_text(base::XmlDocument::Style::indented); }

base::XmlNode start_document(base::XmlDocument& doc) {
  doc.set_declaration("", true);
  base::XmlNode root = doc.set_root("tlvtree");
  root.set_attribute("ver", "1.0");
  // The root holds a single "0x0" branch, which every section of the document goes under.
  return branch(root, "0x0");
}

// The CAPKs of every RID, one branch each, with the tags of the document.
struct CapkTags {
  std::string_view modulus, exponent, checksum;
};
template <class BranchTag>
void add_capks(const KD_load_t* ld, base::XmlNode list, const CapkTags& tags, BranchTag branch_tag) {
  // One branch per key index of each RID; `branch_tag` is called once per key, so the contact
  // document numbers keys on across RIDs while the contactless one repeats a single tag. A missing
  // modulus, exponent or checksum becomes "" and its leaf is not written.
  for (const std::string& rid : KD_load_capks_rids(ld)) {
    for (const std::string& index : KD_loaddata_capk_key_indexes(ld, rid)) {
      base::XmlNode key = branch(list, branch_tag());
      leaf(key, "0x9F06", rid);
      leaf(key, "0x9F22", index);
      leaf(key, tags.modulus, KD_load_capk_modulus(ld, rid, index).value_or(""));
      leaf(key, tags.exponent, KD_load_capk_exponent(ld, rid, index).value_or(""));
      leaf(key, tags.checksum, KD_load_capk_checksum(ld, rid, index).value_or(""));
    }
  }
}

// ---- Contact ----

void add_contact_aid(const KD_load_t* ld, const KD_log_dev_t* log, base::XmlNode aids, unsigned number,
                     std::string_view aid) {
  // The AID's branch is tagged with its running number.
  base::XmlNode node = branch(aids, tag_text(number));
  std::string_view description = KD_load_get_emvfield(ld, aid, KD_EMVFIELD_DESCRIPTION, false).value_or("");
  if (description.empty()) description = kUnknown;
  leaf(node, "0x9FFF00", base::hex_encode(base::as_bytes(description)));
  char length[24];
  // The AID is prefixed with its length in bytes: "A0000000031010" has 14 digits, giving
  // "07A0000000031010"; odd-length AIDs are filtered out before this.
  std::snprintf(length, sizeof length, "%02zX", aid.size() / 2);
  leaf(node, "0x9F06", length + std::string(aid));
  for (const FieldRow& row : contact_aid_data) {
    // Threshold rows go through format_rs_threshold: "12.34" is 1234 cents, written "000004D2";
    // the fallback applies only if that text were empty, which it never is.
    if (row.threshold) {
      const auto value = KD_load_get_emvfield(ld, aid, row.field, false).value_or("");
      KD_dev_rba_add_xml_node(node, format_rs_threshold(log, value, row.tag), row.fallback, row.width, row.tag, false, log);
    } else {
      KD_dev_rba_add_xml_node_field(ld, log, node, row.field, aid, row.fallback, row.width, row.tag, row.money,
                                    false);
    }
  }
  const auto partial = KD_load_get_emvfield(ld, aid, KD_EMVFIELD_PARTIAL_MATCHING, false).value_or("");
  // "01" when the load data's partial-matching value reads as true, otherwise "00", including when
  // the value is missing.
  leaf(node, "0x9F841D", base::is_true(partial) ? "01" : "00");
}

// ---- Contactless brands ----

struct ClessGen {
  const KD_load_t* ld;
  const KD_log_dev_t* log;
  bool pan_retrieval;

  // Contactless reads: the flag passed to KD_load_get_emvfield is always true here.
  std::string_view field(std::string_view aid, KD_emvfield_t id) const {
    return KD_load_get_emvfield(ld, aid, id, true).value_or("");
  }
  void add(base::XmlNode node, std::string_view tag, std::string_view aid, KD_emvfield_t id,
           std::string_view fallback, std::size_t width = 0) const {
    KD_dev_rba_add_xml_node_field(ld, log, node, id, aid, fallback, width, tag, false, true);
  }
  void money12(base::XmlNode node, std::string_view tag, std::string_view aid, KD_emvfield_t id,
               std::string_view fallback) const {
    KD_dev_rba_add_xml_node_field(ld, log, node, id, aid, fallback, 12, tag, true, true);
  }
  // The contactless, floor and no-CVM limits, in cents.
  void limits(base::XmlNode node, std::string_view aid, std::string_view cless_default,
              std::string_view nocvm_default) const {
    money12(node, "0x9F92810D", aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, cless_default);
    money12(node, "0x9F92810F", aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00");
    money12(node, "0x9F92810E", aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, nocvm_default);
  }
};

void gen_aid_data_visa(const ClessGen& g, base::XmlNode node, std::string_view aid) {
  leaf(node, "0x9F06", aid);
  leaf(node, "0x9F928101", "0003");
  leaf(node, "0x9F928100", "05010000");
  // The contactless floor limit defaults to 9999.99 and the no-CVM limit to 50.00 when the load
  // data have none.
  g.limits(node, aid, "9999.99", "50.00");
  base::Bytes ttq;
  // The TTQ bytes are generated from the load data and written as hex.
  KD_icc_gen_9F66(g.ld, aid, ttq);
  leaf(node, "0x9F66", base::hex_encode(ttq));
  g.add(node, "0x9F918709", aid, KD_EMVFIELD_TAC_DEFAULT, "FC500C8800");
  g.add(node, "0x9F91870A", aid, KD_EMVFIELD_TAC_DENY, "0000000000");
  g.add(node, "0x9F91870B", aid, KD_EMVFIELD_TAC_ONLINE, "FC500C8800");
  leaf(node, "0x9F91841D", kLanguages);
  leaf(node, "0x9FA15D", "56495341");  // "VISA"
  leaf(node, "0x9F91831E", "01");
}

void gen_aid_data_mc(const ClessGen& g, base::XmlNode node, std::string_view aid) {
  // The AID's terminal capabilities, byte by byte; the CVM byte (b1) differs between the
  // capabilities offered when a CVM is required and when none is.
  unsigned b0 = 0, b1 = 0, b2 = 0;
  // When the capabilities are shorter than six digits or not hex, all three bytes stay 0 and both
  // strings stay empty, so the 0x9F918504 and 0x9F918505 leaves write nothing while the per-byte
  // leaves below write "00".
  std::string cvm_required, no_cvm;
  const std::string_view caps = g.field(aid, KD_EMVFIELD_TERMCAPS);
  if (caps.size() >= 6) {
    if (const auto bytes = base::hex_decode(caps.substr(0, 6))) {
      b0 = (*bytes)[0];
      b1 = (*bytes)[1];
      b2 = (*bytes)[2];
      // Masking with 0xF7 clears the 0x08 bit of b1 and masking with 0x08 keeps only that bit: b1
      // = 0x68 gives "60" for the CVM-required byte and "08" for the no-CVM byte.
      cvm_required = hex2(b0) + hex2(b1 & 0xF7) + hex2(b2);
      no_cvm = hex2(b0) + hex2(b1 & 0x08) + hex2(b2);
    }
  }
  const bool maestro = KD_icc_mc_is_maestro(aid);
  leaf(node, "0x9F06", aid);
  leaf(node, "0x9F928101", "0002");
  leaf(node, "0x9F928100", "05010000");
  g.money12(node, "0x9F92810F", aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00");
  g.money12(node, "0x9F92810E", aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "0.00");
  g.add(node, "0x9F918502", aid, KD_EMVFIELD_CTLS_DEFAULT_UDOL, "9F6A04");
  g.add(node, "0x9F918709", aid, KD_EMVFIELD_TAC_DEFAULT, "FC500C8800");
  g.add(node, "0x9F91870A", aid, KD_EMVFIELD_TAC_DENY, "0000000000");
  g.add(node, "0x9F91870B", aid, KD_EMVFIELD_TAC_ONLINE, "FC500C8800");
  g.add(node, "0x9F918706", aid, KD_EMVFIELD_DEFAULT_TDOL, "9F0802");
  leaf(node, "0x9F91841D", kLanguages);
  leaf(node, "0x9FA15D", "4D43");  // "MC"
  leaf(node, "0x9F918504", cvm_required);
  leaf(node, "0x9F918505", no_cvm);
  g.money12(node, "0x9F92810D", aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99");
  leaf(node, "0x9F918503", "01");
  g.add(node, "0x9F91850D", aid, KD_EMVFIELD_CTLS_MSR_AID_VERSION, "010602010206");
  leaf(node, "0x9F918511", "010502000205");
  // "00" when the load data have contactless data for this AID, "01" otherwise.
  leaf(node, "0x9F91851B", KD_load_has_cless(g.ld, aid) ? "00" : "01");
  leaf(node, "0x9F918523", hex2(b0));
  // PAN retrieval asks for no CVM at all.
  leaf(node, "0x9F918524", g.pan_retrieval ? "00" : hex2(b2));
  leaf(node, "0x9F918525", g.pan_retrieval ? "00" : hex2(b1 & 0xF7));
  leaf(node, "0x9F918526", g.pan_retrieval ? "08" : hex2(b1 & 0x08));
  leaf(node, "0x9F918527", "10");
  leaf(node, "0x9F918528", "00");
  g.money12(node, "0x9F91851C", aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99");
  g.money12(node, "0x9F91851D", aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT, "9999.99");
  // The value depends only on whether the AID is a Maestro one.
  leaf(node, "0x9F918522", maestro ? "A0" : "20");
  leaf(node, "0x9F6D", "0001");
  leaf(node, "0x9F09", "0002");
  leaf(node, "0x9F918565", "012C");
  leaf(node, "0x9F918561", "00");
  leaf(node, "0x9F91852B", "000013");
  leaf(node, "0x9F918568", "0D");
  leaf(node, "0x9F91854C", "2EE0");
  leaf(node, "0x9F1D", KD_icc_gen_mc_9F1D(g.ld, aid));
  std::string category;
  // The category code is filled in through the pointer by KD_icc_gen_9F53.
  KD_icc_gen_9F53(g.ld, &category);
  leaf(node, "0x9F53", category);
}

void gen_aid_data_disc(const ClessGen& g, base::XmlNode node, std::string_view aid) {
  leaf(node, "0x9F06", aid);
  leaf(node, "0x9F928101", "0102");
  leaf(node, "0x9F928100", "05030000");
  g.limits(node, aid, "9999.99", "50.00");
  leaf(node, "0x9FA15D", "444953");  // "DIS"
  g.add(node, "0x9F1A", aid, KD_EMVFIELD_COUNTRYCODE, "0840", 4);
  leaf(node, "0x9F66", "B6604000");
  g.add(node, "0x9F33", aid, KD_EMVFIELD_TERMCAPS, "E02888");
}

void gen_aid_data_disc_dpas(const ClessGen& g, base::XmlNode node, std::string_view aid) {
  leaf(node, "0x9F06", aid);
  leaf(node, "0x9F928101", "0006");
  leaf(node, "0x9F928100", "05010000");
  g.limits(node, aid, "9999.99", "50.00");
  leaf(node, "0x9F66", "B6604000");
  leaf(node, "0x9F09", "0001");
  g.add(node, "0x9F33", aid, KD_EMVFIELD_TERMCAPS, "E02888");
}

void gen_aid_data_amex(const ClessGen& g, base::XmlNode node, std::string_view aid) {
  const bool cless = KD_load_has_cless(g.ld, aid);
  leaf(node, "0x9F06", aid);
  leaf(node, "0x9F928101", "0004");
  leaf(node, "0x9F928100", "05030000");
  // The contactless limit is exclusive here: one cent above the load data's; the default
  // stands as it is.
  const auto limit = cents_of(g.log, g.field(aid, KD_EMVFIELD_CTLS_FLOOR_LIMIT), "0x9F92810D");
  // "100.00" is 10000 cents and is written as 10001; a missing or unreadable limit writes 1000000
  // as it is.
  const std::int64_t cents = limit ? *limit + 1 : 1000000;  // 10000.00
  // Already cents, so money is false; width 12 pads 10001 to "000000010001".
  KD_dev_rba_add_xml_node(node, std::to_string(cents), "", 12, "0x9F92810D", false, g.log);
  g.money12(node, "0x9F92810F", aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00");
  g.money12(node, "0x9F92810E", aid, KD_EMVFIELD_CTLS_NOCVM_LIMIT, "50.00");
  // The offline floor limit is written a second time, as 8 hex digits of cents.
  leaf(node, "0x9F1B", format_rs_threshold(g.log, g.field(aid, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT), "0x9F1B"));
  leaf(node, "0x9F918200", "003C");
  leaf(node, "0x9F91820A", "0001");
  g.add(node, "0x9F918709", aid, KD_EMVFIELD_TAC_DEFAULT, "DC50840000");
  g.add(node, "0x9F91870A", aid, KD_EMVFIELD_TAC_DENY, "0000000000");
  g.add(node, "0x9F91870B", aid, KD_EMVFIELD_TAC_ONLINE, "C400000000");
  g.add(node, "0x9F918706", aid, KD_EMVFIELD_DEFAULT_TDOL, "9F0802");
  leaf(node, "0x9F91841D", kLanguages);
  g.add(node, "0x9F33", aid, KD_EMVFIELD_TERMCAPS, "E02888");
  base::Bytes capabilities;
  KD_icc_gen_amex_9F6D(g.ld, aid, capabilities);
  leaf(node, "0x9F6D", base::hex_encode(capabilities));
  leaf(node, "0x9F91820F", "00002710");
  // The value depends on whether the load data have contactless data for the AID.
  leaf(node, "0x9F6E", cless ? "D8B00000" : "C8B00000");
}

using BrandFn = void (*)(const ClessGen& g, base::XmlNode node, std::string_view aid);

// Every contactless AID the terminals are given, whether or not the load data know it.
struct ClessAidRow {
  std::string_view aid;
  BrandFn brand;
};
// Each row gets a branch whether or not the load data list the AID; missing fields fall back to
// the brand function's defaults.
constexpr ClessAidRow cless_data_aids[] = {
    {"A0000000031010", gen_aid_data_visa},      {"A0000000032010", gen_aid_data_visa},
    {"A0000000033010", gen_aid_data_visa},      {"A0000000980840", gen_aid_data_visa},
    {"A0000000041010", gen_aid_data_mc},        {"A0000000043060", gen_aid_data_mc},
    {"A0000000042203", gen_aid_data_mc},        {"A0000003241010", gen_aid_data_disc},
    {"A0000001523010", gen_aid_data_disc_dpas}, {"A0000001524010", gen_aid_data_disc},
    {"A00000002501", gen_aid_data_amex},
};

// Kernel entries of the contactless document ("0x9F928101" each); kernel 3 also carries the
// terminal's capabilities.
constexpr std::string_view kKernels[] = {"0001", "0002", "0003", "0004", "0101", "0102"};

}  // namespace

std::optional<std::string> KD_dev_rba_format_zero(std::string_view value, std::string_view fallback,
                                                  std::size_t width) {
  // An empty value takes the fallback, and both empty give nothing. With width 4, "840" becomes
  // "0840" and "12345" becomes "2345", as the rightmost characters are kept.
  const std::string_view text = value.empty() ? fallback : value;
  if (text.empty()) return std::nullopt;
  if (width > text.size()) {
    const std::size_t padding = width - text.size();
    // Asking for more than 30 zeros gives nothing, so no element is written.
    if (padding > kMaxPadding) return std::nullopt;
    return std::string(padding, '0').append(text);
  }
  // Width 0 keeps the whole text: DOLs and version lists may be long.
  if (width == 0) return std::string(text);
  return std::string(text.substr(text.size() - width));
}

bool KD_dev_rba_add_xml_node(base::XmlNode parent, std::string_view value, std::string_view fallback,
                             std::size_t width, std::string_view tag, bool money, const KD_log_dev_t* log) {
  // `cents` holds the converted text for as long as `value` views it.
  std::string cents;
  if (money) {
    // An unreadable value falls back to the row's default amount, "0.00" when that is empty, and
    // then to 0; the fallback is cleared so the formatter uses the cents alone. "12.50" with width
    // 12 gives "000000001250".
    std::optional<std::int64_t> amount = cents_of(log, value, tag);
    if (!amount) amount = base::money_to_cents(fallback.empty() ? "0.00" : fallback);
    cents = std::to_string(amount.value_or(0));
    value = cents;
    fallback = {};
  }
  const std::optional<std::string> text = KD_dev_rba_format_zero(value, fallback, width);
  if (!text) return false;
  // The element is written only when the formatter gave text; false reports that nothing was
  // added.
  branch(parent, tag).set_text(*text);
  return true;
}

bool KD_dev_rba_add_xml_node_field(const KD_load_t* ld, const KD_log_dev_t* log, base::XmlNode parent,
                                   KD_emvfield_t field, std::string_view aid, std::string_view fallback,
                                   std::size_t width, std::string_view tag, bool money, bool contactless) {
  // A field the load data lack reads as "", so the row's fallback applies.
  const std::string_view value = KD_load_get_emvfield(ld, aid, field, contactless).value_or("");
  return KD_dev_rba_add_xml_node(parent, value, fallback, width, tag, money, log);
}

std::string format_rs_threshold(const KD_log_dev_t* log, std::string_view value, std::string_view tag) {
  char text[24];
  // Eight uppercase hex digits of cents; empty or unreadable text gives "00000000".
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(cents_of(log, value, tag).value_or(0)));
  return text;
}

std::string KD_rba_gen_contact_xml(const KD_load_t* ld, const KD_log_dev_t* log) {
  base::XmlDocument doc;
  const base::XmlNode top = start_document(doc);

  const base::XmlNode aids = branch(top, "0x1000");
  unsigned number = 0x1001;  // counts on across RIDs
  for (const std::string& rid : KD_load_get_rids(ld)) {
    for (const std::string& aid : KD_load_get_aids(ld, rid, KD_LOAD_AIDS_CONTACT)) {
      // An odd number of hex digits has no whole byte count for the length prefix, so the AID is
      // skipped with a warning.
      if (aid.size() % 2 != 0) {
        KD_dev_log(log, KD_LOG_WARN, "AID %s has an odd number of digits: left out of the contact configuration",
                   aid.c_str());
        continue;
      }
      add_contact_aid(ld, log, aids, number++, aid);
    }
  }

  unsigned key = 0x1101;
  // The lambda advances `key` on each call, so CAPKs are tagged 0x1101, 0x1102 and onwards across
  // all RIDs.
  add_capks(ld, branch(top, "0x1100"), {"0x9F8123", "0x9F8122", "0x9F8121"}, [&] { return tag_text(key++); });

  // Terminal fields are read with an empty AID; the fixed kernel settings follow them.
  const base::XmlNode terminal = branch(branch(top, "0x1300"), "0x1301");
  leaf(terminal, "0x9F8450", kContactTermName);
  for (const FieldRow& row : contact_term_data) {
    KD_dev_rba_add_xml_node_field(ld, log, terminal, row.field, "", row.fallback, row.width, row.tag, row.money,
                                  false);
  }
  for (const FixedRow& row : contact_term_data_static) leaf(terminal, row.tag, row.value);
  return document_text(doc);
}

std::string KD_rba_gen_cless_xml(const KD_load_t* ld, bool pan_retrieval, const KD_log_dev_t* log) {
  const ClessGen g{ld, log, pan_retrieval};
  base::XmlDocument doc;
  const base::XmlNode top = start_document(doc);
  leaf(top, "0x9F918801", kDefaultParameters);

  const base::XmlNode aids = branch(top, "0xBF918800");
  // Each row gets a new "0x1000" branch filled by its brand's function.
  for (const ClessAidRow& row : cless_data_aids) row.brand(g, branch(aids, "0x1000"), row.aid);

  add_capks(ld, branch(top, "0xBF918801"), {"0x9F918704", "0x9F918703", "0x9F918702"}, [] { return "0x1000"; });
  // This branch is written with no children.
  branch(top, "0xBF918802");

  const base::XmlNode terminal = branch(branch(top, "0xBF918803"), "0x1000");
  for (const IscRow& row : cless_data_isc) {
    if (row.field) {
      KD_dev_rba_add_xml_node_field(ld, log, terminal, *row.field, "", row.value, row.width, row.tag, false, true);
    } else {
      leaf(terminal, row.tag, row.value);
    }
  }

  const base::XmlNode kernels = branch(top, "0xBF918804");
  for (const std::string_view kernel : kKernels) {
    const base::XmlNode node = branch(kernels, "0x1000");
    leaf(node, "0x9F928101", kernel);
    // Only kernel "0003" carries the extra leaf and the terminal capabilities, read with a default
    // of "E0F8C8".
    if (kernel == "0003") {
      leaf(node, "0x9F918307", "0001");
      KD_dev_rba_add_xml_node_field(ld, log, node, KD_EMVFIELD_TERMCAPS, "", "E0F8C8", 0, "0x9F33", false, true);
    }
  }
  // The currencies follow the kernel entries in the same branch, each an ASCII-format node whose
  // text includes its quotes.
  for (const std::string_view currency : kClessCurrencies) {
    base::XmlNode node = branch(kernels, "0x9F918802");
    node.set_attribute("format", "ascii");
    node.set_text(currency);
  }
  return document_text(doc);
}
