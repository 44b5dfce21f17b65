// The EMV configuration documents parsed back node by node, the node rule, the embedded files,
// and the readers of the file, print and configuration replies.
#include "base/codec.h"
#include "base/xml.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba_config_xml.h"
#include "libnorvik/rba/rba_message.h"
#include "libnorvik/rba/rba_models.h"
#include "libnorvik/rba/rba_replies_load.h"
#include "libnorvik/rba/rba_resources.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One-character strings of the RBA field and group separators, so that reply bodies can be built
// by concatenation as in the reply tests below.
const std::string kFs(1, rba::kFs);
const std::string kGs(1, rba::kGs);

// A generated document, parsed back.
class Doc {
public:
  explicit Doc(const std::string& text) {
    std::string error;
    // A parse failure records a test failure with the parser's text but still builds the object,
    // so every later lookup on it fails as well.
    EXPECT_TRUE(doc_.parse(text, &error)) << error;
  }
  // The text of the node reached by a path of tags from node 0x0 ("0x1000/0x1001/0x9F06").
  std::string at(std::string_view tags) const { return doc_.select_text(xpath(tags)); }
  std::size_t count(std::string_view tags) const { return doc_.select(xpath(tags)).size(); }
  std::vector<base::XmlNode> nodes(std::string_view tags) const { return doc_.select(xpath(tags)); }

private:
  static std::string xpath(std::string_view tags) {
    std::string path = "/tlvtree/node[@tag='0x0']";
    while (!tags.empty()) {
      const std::size_t slash = tags.find('/');
      const std::string_view tag = tags.substr(0, slash);
      path += tag == "*" ? std::string("/node") : "/node[@tag='" + std::string(tag) + "']";
      // When no slash is left, substr(0, npos) has already taken the whole remainder as the last
      // tag, so the rest is set empty and the loop ends.
      tags = slash == std::string_view::npos ? std::string_view() : tags.substr(slash + 1);
    }
    return path;
  }
  base::XmlDocument doc_;
};

// Two RIDs of two contact AIDs each, keys of two RIDs.
std::unique_ptr<KD_load_t> contact_data() {
  // The helper owns the load data and returns it; tests keep the pointer alive while they generate
  // documents from it.
  auto ld = KD_load_create();
  KD_load_t* l = ld.get();
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_DESCRIPTION, "VISA", false);
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "25.00", false);
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "12.34", false);
  // Twelve hex characters, so the generated node has to cut the value down to its width.
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_TAC_DEFAULT, "00FC500C8800", false);  // longer than 10
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_PARTIAL_MATCHING, "true", false);
  KD_load_set_emvfield(l, "A0000000032010", KD_EMVFIELD_COUNTRYCODE, "124", false);
  // Not an amount, so the generator has to fall back to its default for this field.
  KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "lots", false);
  // Exactly 46 characters, longer than any fixed width; the node for this field keeps the value
  // whole.
  KD_load_set_emvfield(l, "A0000000043060", KD_EMVFIELD_DEFAULT_DDOL, "9F3704" + std::string(40, 'A'), false);
  // An empty AID puts the field in the terminal-wide data rather than in an AID branch.
  KD_load_set_emvfield(l, "", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  KD_load_add_capk(l, "A000000003", "92", "ABCDEF", "03", "0102");
  KD_load_add_capk(l, "A000000004", "05", "123456", "03", "0304");
  KD_load_add_capk(l, "A000000004", "06", "654321", "03", "0506");
  return ld;
}

TEST(RbaContactXml, NodesFromTheLoadData) {
  const auto ld = contact_data();
  // The load data are only read, so a later generation from the same data should give the same
  // document.
  const std::string text = KD_rba_gen_contact_xml(ld.get());
  EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" standalone=\"yes\"?>")) << text.substr(0, 60);
  const Doc doc(text);
  const struct {
    const char* path;
    std::string text;
  } cases[] = {
      {"0x1000/0x1001/0x9FFF00", "56495341"},
      {"0x1000/0x1001/0x9F06", "07A0000000031010"},
      {"0x1000/0x1001/0x9F1B", "00002500"},
      {"0x1000/0x1001/0x9F812B", "000004D2"},
      {"0x1000/0x1001/0x9F8128", "FC500C8800"},  // the rightmost 10 characters
      {"0x1000/0x1001/0x9F841D", "01"},
      {"0x1000/0x1001/0x9F1A", "0840"},
      {"0x1000/0x1002/0x9FFF00", "554E4B4E4F574E"},  // "UNKNOWN"
      {"0x1000/0x1002/0x9F1A", "0124"},
      {"0x1000/0x1002/0x9F1B", "00000000"},
      {"0x1000/0x1002/0x9F841D", "00"},
      {"0x1000/0x1003/0x9F06", "07A0000000041010"},
      {"0x1000/0x1003/0x9F1B", "00000000"},  // not an amount: the default
      {"0x1000/0x1004/0x9F8124", "9F3704" + std::string(40, 'A')},  // width 0 keeps it whole
      {"0x1100/0x1101/0x9F06", "A000000003"},
      {"0x1100/0x1103/0x9F22", "06"},
      {"0x1100/0x1103/0x9F8123", "654321"},
      {"0x1300/0x1301/0x9F8450", "44454641554C54"},
      {"0x1300/0x1301/0x9F35", "22"},
      {"0x1300/0x1301/0x9F33", "E0F8C8"},
      {"0x1300/0x1301/0x9F8460", "01"},
  };
  // The table gives one expected node text per path. Floor limits are decimal cents padded to 8
  // digits ("25.00" gives 00002500), the threshold is hex cents (12.34 is 1234, 0x4D2), the
  // contact 9F06 starts with the AID's byte count (07 for 14 hex digits), the key branch's 9F06
  // has no count, and country code "124" is padded to "0124".
  for (const auto& c : cases) EXPECT_EQ(doc.at(c.path), c.text) << c.path;
  // Four AID branches across two RIDs, three keys; no value and no default gives no node.
  EXPECT_EQ(doc.count("0x1000/0x1005"), 0u);
  EXPECT_EQ(doc.count("0x1100/0x1104"), 0u);
  EXPECT_EQ(doc.count("0x1000/0x1001/0x9F8129"), 0u);
  EXPECT_EQ(doc.count("0x1300/0x1301/0x9F40"), 0u);
  // The expression evaluates to 10 child nodes in the first AID branch.
  EXPECT_EQ(doc.count("0x1000/0x1001/*"), 2u + 14u + 1u - 7u);  // seven rows without value or default
  // That is 42 child nodes in the terminal branch.
  EXPECT_EQ(doc.count("0x1300/0x1301/*"), 1u + 4u + 37u);
}

TEST(RbaContactXml, AnAidOfOddLengthIsLeftOut) {
  auto ld = KD_load_create();
  // Fifteen hex digits do not make whole bytes, so the generator skips this AID, and the even one
  // takes the first branch.
  KD_load_set_emvfield(ld.get(), "A00000000310101", KD_EMVFIELD_DESCRIPTION, "ODD", false);
  KD_load_set_emvfield(ld.get(), "A0000000032010", KD_EMVFIELD_DESCRIPTION, "EVEN", false);
  const Doc doc(KD_rba_gen_contact_xml(ld.get()));
  EXPECT_EQ(doc.at("0x1000/0x1001/0x9F06"), "07A0000000032010");
  EXPECT_EQ(doc.count("0x1000/0x1002"), 0u);
}

TEST(RbaXmlNode, TheFieldRule) {
  const struct {
    const char* value;
    const char* fallback;
    std::size_t width;
    std::optional<std::string> text;
  } cases[] = {
      {"12", "", 4, "0012"},
      {"", "0840", 4, "0840"},
      {"", "", 4, std::nullopt},
      {"ABCDEF", "", 4, "CDEF"},
      {"1", "", 32, std::nullopt},  // 30 characters of padding at most
      {"1", "", 31, std::string(30, '0') + "1"},
      {"9F02069F03069F1A0295055F2A029A039C019F3704", "", 0, "9F02069F03069F1A0295055F2A029A039C019F3704"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Cases: a short value is left-padded with zeros to the width ("12" gives "0012"). A long one
    // keeps its rightmost characters ("ABCDEF" at width 4 gives "CDEF"). An empty value takes the
    // fallback, and with no fallback there is no text. Width 0 returns the value as it is. A "1"
    // at width 31 needs 30 zeros and is accepted; at width 32 it would need 31 and gives nothing.
    EXPECT_EQ(KD_dev_rba_format_zero(c.value, c.fallback, c.width), c.text);
  }
  // 12.34 is 1234 cents, hex 4D2, padded to 8 digits; an empty or non-numeric value gives all
  // zeros.
  EXPECT_EQ(format_rs_threshold(nullptr, "12.34", "0x9F812B"), "000004D2");
  EXPECT_EQ(format_rs_threshold(nullptr, "", "0x9F812B"), "00000000");
  EXPECT_EQ(format_rs_threshold(nullptr, "x", "0x9F812B"), "00000000");
}

// Contactless data for the Mastercard AID, the terminal's capabilities.
std::unique_ptr<KD_load_t> cless_data() {
  auto ld = KD_load_create();
  KD_load_t* l = ld.get();
  KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
  KD_load_set_emvfield(l, "A0000000041010", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "50.00", true);
  KD_load_set_emvfield(l, "A0000000042203", KD_EMVFIELD_TERMCAPS, "E0F8C8", true);
  KD_load_set_emvfield(l, "A0000000042203", KD_EMVFIELD_CTLS_NOCVM_LIMIT, "0.00", true);
  KD_load_set_emvfield(l, "A0000000031010", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "150.00", true);
  KD_load_set_emvfield(l, "", KD_EMVFIELD_TERMCAPS, "E0F8C8", false);
  KD_load_add_capk(l, "A000000004", "05", "123456", "03", "0304");
  return ld;
}

// The AID branch of `aid` in a contactless document.
std::string aid_node(const Doc& doc, std::size_t index, std::string_view tag) {
  const auto aids = doc.nodes("0xBF918800/0x1000");
  // An index past the end returns a marker text instead of indexing past the vector, so the
  // EXPECT_EQ that uses it fails with a readable value.
  if (index >= aids.size()) return "(no AID " + std::to_string(index) + ")";
  // The path is relative to the AID branch, so only that branch's direct children are searched.
  return aids[index].select_text("node[@tag='" + std::string(tag) + "']");
}

TEST(RbaClessXml, BrandNodes) {
  const auto ld = cless_data();
  const Doc doc(KD_rba_gen_cless_xml(ld.get(), false));
  EXPECT_EQ(doc.at("0x9F918801"), "44656661756C7420506172616D6574657273");
  // Every table AID, whether or not the load data know it.
  const char* aids[] = {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840",
                        "A0000000041010", "A0000000043060", "A0000000042203", "A0000003241010",
                        "A0000001523010", "A0000001524010", "A00000002501"};
  // The AID branches follow a fixed table in this order, whatever AIDs the load data hold, so
  // table positions index them below.
  ASSERT_EQ(doc.count("0xBF918800/0x1000"), std::size(aids));
  for (std::size_t i = 0; i < std::size(aids); ++i) EXPECT_EQ(aid_node(doc, i, "0x9F06"), aids[i]);
  const struct {
    std::size_t aid;
    const char* tag;
    const char* text;
  } cases[] = {
      {0, "0x9F92810D", "000000015000"},  // Visa: the load data's contactless limit
      {1, "0x9F92810D", "000000999999"},  // Visa without: 9999.99
      {4, "0x9F918504", "E0F0C8"},        // CVM required
      {4, "0x9F918505", "E008C8"},        // no CVM
      {4, "0x9F918524", "C8"},
      {4, "0x9F918525", "F0"},
      {4, "0x9F918526", "08"},
      {4, "0x9F91851B", "00"},  // contactless data for the AID
      {5, "0x9F91851B", "01"},
      {4, "0x9F918522", "20"},
      {6, "0x9F918522", "A0"},  // Maestro
      {6, "0x9F1D", "60F8800000000000"},
      {10, "0x9F92810D", "000001000000"},  // Amex without a limit: 10000.00
      {10, "0x9F1B", "00000000"},
      {10, "0x9F6D", "40"},
      {10, "0x9F6E", "C8B00000"},
      {7, "0x9F66", "B6604000"},
      {8, "0x9F928101", "0006"},
  };
  // Limits are decimal cents in 12 digits: 150.00 gives 000000015000, and a missing limit takes a
  // per-brand default (9999.99 for Visa, 10000.00 for Amex).
  for (const auto& c : cases) EXPECT_EQ(aid_node(doc, c.aid, c.tag), c.text) << aids[c.aid] << " " << c.tag;

  EXPECT_EQ(doc.at("0xBF918801/0x1000/0x9F918704"), "123456");
  EXPECT_EQ(doc.count("0xBF918802"), 1u);
  EXPECT_EQ(doc.at("0xBF918803/0x1000/0x9F1A"), "0840");
  EXPECT_EQ(doc.at("0xBF918803/0x1000/0x9F16"), "313132323333343435353636373738");
  const auto kernels = doc.nodes("0xBF918804/0x1000");
  // ASSERT before indexing [2], since an absent kernel list would make the index run past the end.
  ASSERT_EQ(kernels.size(), 6u);
  EXPECT_EQ(kernels[2].select_text("node[@tag='0x9F33']"), "E0F8C8");
  const auto currencies = doc.nodes("0xBF918804/0x9F918802");
  ASSERT_EQ(currencies.size(), 4u);
  const char* texts[] = {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"", "\"USD8402,.1\""};
  for (std::size_t i = 0; i < 4; ++i) {
    // Currency entries are ASCII text nodes, in the order EUR, MYR, CAD, USD.
    EXPECT_EQ(currencies[i].attribute("format"), "ascii");
    EXPECT_EQ(currencies[i].text(), texts[i]);
  }
}

TEST(RbaClessXml, AmexLimitIsOneCentAbove) {
  auto ld = KD_load_create();
  KD_load_set_emvfield(ld.get(), "A00000002501", KD_EMVFIELD_CTLS_FLOOR_LIMIT, "150.00", true);
  KD_load_set_emvfield(ld.get(), "A00000002501", KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "12.34", true);
  const Doc doc(KD_rba_gen_cless_xml(ld.get(), false));
  // The 150.00 limit comes out as 15001 cents, one cent above; the floor limit is hex cents as for
  // contact.
  EXPECT_EQ(aid_node(doc, 10, "0x9F92810D"), "000000015001");
  EXPECT_EQ(aid_node(doc, 10, "0x9F1B"), "000004D2");
  // Setting a floor limit for Amex changes 9F6D and 9F6E from the defaults checked in BrandNodes.
  EXPECT_EQ(aid_node(doc, 10, "0x9F6D"), "C0");
  EXPECT_EQ(aid_node(doc, 10, "0x9F6E"), "D8B00000");
}

TEST(RbaClessXml, PanRetrievalDiffersOnlyInThreeMastercardNodes) {
  const auto ld = cless_data();
  const std::string regular = KD_rba_gen_cless_xml(ld.get(), false);
  const std::string pan = KD_rba_gen_cless_xml(ld.get(), true);
  const Doc doc(pan);
  EXPECT_EQ(aid_node(doc, 4, "0x9F918524"), "00");
  EXPECT_EQ(aid_node(doc, 4, "0x9F918525"), "00");
  // With PAN retrieval, 9F918524 and 9F918525 drop to 00 while 9F918526 keeps 08.
  EXPECT_EQ(aid_node(doc, 4, "0x9F918526"), "08");
  // Line by line, only those nodes of the three Mastercard AIDs differ.
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only lines ended by '\n' are collected; any text after the last newline is dropped from both
    // lists alike.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text.substr(start, end - start));
    }
    return out;
  };
  const auto a = lines(regular), b = lines(pan);
  // Equal line counts let the two documents be compared position by position.
  ASSERT_EQ(a.size(), b.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++differing;
    EXPECT_TRUE(a[i].find("0x9F918524") != std::string::npos || a[i].find("0x9F918525") != std::string::npos ||
                a[i].find("0x9F918526") != std::string::npos)
        << a[i];
  }
  EXPECT_GT(differing, 0u);
  // Three nodes in each of three Mastercard AIDs allow nine differing lines at most.
  EXPECT_LE(differing, 9u);
}

// ---- Embedded files ----

TEST(RbaResources, TheMsdFileMatchesItsStoredCrc) {
  const auto msd = KD_rba_res_vnmsdcless();
  // The CRC is taken over the raw bytes, before any line-end check.
  EXPECT_EQ(base::crc32(msd), rba_res_vnmsdcless_crc32);
  const std::string text(msd.begin(), msd.end());
  // CR LF line ends throughout.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    // Checked first so that a newline at position 0 does not read text[-1].
    ASSERT_GT(i, 0u);
    ASSERT_EQ(text[i - 1], '\r') << "line end at " << i;
  }
  const Doc doc(text);
  EXPECT_EQ(doc.at("0x9F918801"), "44656661756C7420506172616D6574657273");
  EXPECT_TRUE(text.find("standalone=\"yes\"") != std::string::npos);
}

TEST(RbaResources, FormsPerModel) {
  // Unlike the MSD file, the hardware configuration ends its lines with a bare LF.
  EXPECT_EQ(rba_res_hwcnf_len, 227u);
  const std::string hwcnf(reinterpret_cast<const char*>(rba_res_hwcnf), rba_res_hwcnf_len);
  EXPECT_TRUE(hwcnf.starts_with("BLUETOOTH_WAKE_UP_MODE=1\n"));
  EXPECT_TRUE(hwcnf.ends_with("STANDBY_DELAY=11\n"));
  // The amount-selection forms hold the controls the amount prompts address.
  for (const std::uint32_t model : {KD_RBA_MODEL_IPP320, KD_RBA_MODEL_ISC250, KD_RBA_MODEL_IMP657}) {
    const auto form = KD_rba_get_form_data(KD_RBA_FORM_AMOUNT_SELECT, model);
    ASSERT_TRUE(form);
    const std::string text(form->begin(), form->end());
    for (const char* control : {"PROMPTLINE1", "btna", "btnb", "btnc", "btno"}) {
      EXPECT_NE(text.find(control), std::string::npos) << model << " " << control;
    }
  }
  // Models without a form for the kind give nothing rather than another model's form.
  EXPECT_FALSE(KD_rba_get_form_data(KD_RBA_FORM_AMOUNT_SELECT, KD_RBA_MODEL_IUP250));
  EXPECT_FALSE(KD_rba_get_form_data(KD_RBA_FORM_CARD_SELECT, KD_RBA_MODEL_IUC285));
  EXPECT_FALSE(KD_rba_get_form_data(KD_RBA_FORM_HWCNF, KD_RBA_MODEL_IPP350));
  EXPECT_TRUE(KD_rba_get_form_data(KD_RBA_FORM_HWCNF, KD_RBA_MODEL_IWL250));
  const auto bmp = KD_rba_get_form_data(KD_RBA_FORM_LOGO, KD_RBA_MODEL_IUC285);
  ASSERT_TRUE(bmp);
  // A bitmap file starts with the two bytes "BM".
  EXPECT_EQ(std::string(bmp->begin(), bmp->begin() + 2), "BM");
}

// ---- Replies ----

TEST(RbaLoadReplies, FindFile) {
  // A found-file reply is status "0", FS, then the CRC in hex; upper and lower case parse to the
  // same value.
  EXPECT_EQ(KD_rba_find_file("0" + kFs + "698BA27C").crc, 0x698BA27Cu);
  EXPECT_EQ(KD_rba_find_file("0" + kFs + "698ba27c").crc, 0x698BA27Cu);
  EXPECT_EQ(KD_rba_find_file("1").status, 1u);
  // Nine hex digits overflow 32 bits, so no CRC is returned; an FS with nothing after it gives
  // none either.
  EXPECT_FALSE(KD_rba_find_file("0" + kFs + "1FFFFFFFF").crc);
  EXPECT_FALSE(KD_rba_find_file("0" + kFs).crc);
  // An empty reply has no status at all, while "1" parses as status 1.
  EXPECT_FALSE(KD_rba_find_file("").status);
  // Uploads are accepted on "0", prints on "1"; anything else, empty text included, is not.
  EXPECT_TRUE(KD_rba_upload_accepted("0"));
  EXPECT_FALSE(KD_rba_upload_accepted("1"));
  EXPECT_FALSE(KD_rba_upload_accepted(""));
  EXPECT_TRUE(KD_rba_print_accepted("1"));
  EXPECT_FALSE(KD_rba_print_accepted("2"));
}

TEST(RbaLoadReplies, ConfigHolds) {
  const struct {
    std::string body;
    const char* value;
    bool held;
  } cases[] = {
      {"20091" + kGs + "0015" + kGs + "KEY0001", "KEY0001", true},
      {"291" + kGs + "15" + kGs + "key0001  ", "KEY0001", true},
      {"291" + kGs + "15" + kGs + "KEY00011", "KEY0001", false},  // the package's id is only a prefix
      {"291" + kGs + "15" + kGs + "KEY000", "KEY0001", false},
      {"991" + kGs + "15" + kGs + "KEY0001", "KEY0001", false},
      {"292" + kGs + "15" + kGs + "KEY0001", "KEY0001", false},
      {"291" + kGs + "2" + kGs + "KEY0001", "KEY0001", false},
      {"291" + kGs + "15", "KEY0001", false},
      {"291" + kGs + "15" + kGs, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body is the reply code 2, the group number, GS, the index number, GS, and the value.
    // Leading zeros in the numbers are ignored ("0091" is 91). The value is compared after
    // trailing spaces are trimmed and without regard to case. A prefix in either direction,
    // another reply code, group or index, a missing value, or an empty expected value does not
    // hold.
    EXPECT_EQ(KD_rba_config_holds(c.body, 91, 15, c.value), c.held);
  }
}

}  // namespace
