// XPI models, capabilities, the version rule, and the identity replies read alone.
#include "libnorvik/xpi/xpi_info.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_models.h"

#include <gtest/gtest.h>

namespace {

// Checks the lookups and readers that need no terminal: model words to model numbers and
// capability masks, the version rule and its text form, and the identity, encryption and key-id
// replies parsed on their own. Each table row runs under SCOPED_TRACE so a failing row names
// itself.
TEST(XpiModels, ModelWordsCapabilitiesAndVersions) {
  struct Model {
    std::string_view word;
    std::uint32_t model;
    std::uint32_t caps;
  };
  // Case is ignored ("MX860", "mx915"), but the whole word must match: "vx8200" gives 0 even
  // though it starts like "vx820". Unknown words and the empty word also give model 0, whose
  // capability mask is 0.
  const Model models[] = {
      {"e210", 1, 0x27FEB},   {"E355", 0, 0},         {"MX860", 5, 0x27FFB}, {"mx915", 8, 0x27FFB},
      {"mx925", 9, 0x27FFB},  {"sc5000", 10, 0x27FEB}, {"vx820", 17, 0x27FEB}, {"vx8200", 0, 0},
      {"", 0, 0},
  };
  for (const Model& m : models) {
    SCOPED_TRACE(m.word);
    EXPECT_EQ(KD_xpi_model_from_str(m.word), m.model);
    EXPECT_EQ(KD_xpi_model_caps(m.model), m.caps);
  }
  // Only 823 and above are supported; 822, zero and negatives are refused.
  const std::pair<std::int32_t, bool> versions[] = {{822, false}, {823, true}, {824, true}, {1000, true},
                                                    {0, false},   {-824, false}};
  for (const auto& [version, supported] : versions) {
    EXPECT_EQ(KD_dev_xpi_version_is_supported(version), supported) << version;
  }
  // The number is split at the hundreds, with two digits after the point: 1005 gives "10" and
  // "05".
  EXPECT_EQ(KD_xpi_version_text(824), "8.24");
  EXPECT_EQ(KD_xpi_version_text(1005), "10.05");
}

// Builds an identity body: status "00", then the model, the version and the versions block, each
// closed by 0x1C, then pad trailing spaces.
std::string info_body(std::string_view model, std::string_view version, std::string_view versions,
                      std::size_t pad = 100) {
  std::string body = "00" + std::string(model) + "\x1c" + std::string(version) + "\x1c" + std::string(versions) + "\x1c";
  body.append(pad, ' ');
  return body;
}

TEST(XpiInfoReply, ReadsTheFieldsInOrderAndStopsAtTheFirstFailure) {
  // Read as a 9-character library version, a 9-character kernel version, then the serial with its
  // spaces trimmed.
  const std::string good_versions = "LIB000001KERN00001  SN-0042       ";
  struct Case {
    const char* name;
    std::string body;
    KD_result_t result;
    std::string error;
    std::size_t fields;  // dictionary entries read before it stopped
  };
  // A failure keeps the fields read so far. An empty model stops after 2. A bad version, a missing
  // library or a missing kernel stops after 4, and the rejected version stays. A missing serial
  // stops after 5 because the kernel was stored. A non-zero status fails before any field, and an
  // empty body has no status, so it reports -1.
  const Case cases[] = {
      {"good", info_body("MX915 P", "08.24", good_versions), KD_RESULT_SUCCESS, "", 5},
      {"status", "01" + std::string(100, ' '), KD_RESULT_DEVICE_ERROR, "Could not pull device info: 1", 0},
      {"no status", "", KD_RESULT_DEVICE_ERROR, "Could not pull device info: -1", 0},
      {"empty model", info_body("", "08.24", good_versions), KD_RESULT_DEVICE_ERROR, "Could not read model", 2},
      {"bad version", info_body("mx915", "8.x", good_versions), KD_RESULT_DEVICE_UNSUPPORTED,
       "Unsupported xpi version: 8.x", 4},
      {"no library", info_body("mx915", "08.24", ""), KD_RESULT_DEVICE_ERROR, "Could not read library version", 4},
      {"no kernel", info_body("mx915", "08.24", "LIB000001"), KD_RESULT_DEVICE_ERROR,
       "Could not read EMV Kernel version", 4},
      {"no serial", info_body("mx915", "08.24", "LIB000001KERN00001"), KD_RESULT_DEVICE_ERROR,
       "Could not read serial number", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KD_xpi_info_reply_t reply = KD_xpi_parse_info(c.body);
    EXPECT_EQ(reply.result, c.result);
    EXPECT_EQ(reply.error, c.error);
    EXPECT_EQ(reply.fields.size(), c.fields);
  }
  const KD_xpi_info_reply_t good = KD_xpi_parse_info(cases[0].body);
  EXPECT_EQ(good.fields[2].second, "MX915");  // the word before the first space
  // "08.24" loses its leading zero.
  EXPECT_EQ(good.fields[3].second, "8.24");
  EXPECT_EQ(good.fields[4].second, "KERN00001");
  EXPECT_EQ(good.serial, "SN-0042");
  // The same version as the number that the version rule checks.
  EXPECT_EQ(good.version, 824);
  EXPECT_EQ(good.model, 8u);
}

TEST(XpiInfoReply, EncryptionAndKeyId) {
  // Matching is on the leading letters, so "TRAXX" is type 2 like TRA. An unknown code gives type
  // 0 and is kept in code.
  EXPECT_EQ(KD_xpi_parse_encryption("NOE").type, 1u);
  EXPECT_EQ(KD_xpi_parse_encryption("TRAXX").type, 2u);
  const auto other = KD_xpi_parse_encryption("XY");
  EXPECT_EQ(other.type, 0u);
  EXPECT_EQ(other.code, "XY");

  // After a "00" status the key id is capped at 63 characters. A non-zero status is returned as it
  // stands, and a body too short for a status gives -1.
  const auto keyid = KD_xpi_parse_keyid("00" + std::string(70, 'K'));
  EXPECT_EQ(keyid.code, 0);
  EXPECT_EQ(keyid.keyid, std::string(63, 'K'));
  EXPECT_EQ(KD_xpi_parse_keyid("01").code, 1);
  EXPECT_EQ(KD_xpi_parse_keyid("x").code, -1);
}

}  // namespace
