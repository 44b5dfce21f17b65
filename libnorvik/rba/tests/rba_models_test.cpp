// Models and versions: names to model bits, version texts to integers, and the answers the
// driver takes from them.
#include "libnorvik/core/kd_load.h"
#include "libnorvik/core/kd_log.h"
#include "libnorvik/rba/rba.h"
#include "libnorvik/rba/rba_models.h"

#include <gtest/gtest.h>

namespace {

// Matching ignores case but not extra characters: "isc480 " with a trailing space, "ipp3500" and
// "ism" all give 0, as do unknown and empty names. Each model is one bit, and several names share
// a bit; for example, imp352, iSMP, iSMP3 and ismpc all give 128.
TEST(RbaModels, NamesToModelBits) {
  const struct {
    const char* name;
    std::uint32_t bit;
  } cases[] = {
      {"ipp320", 1},   {"iPP350", 2},   {"ISC250", 4},   {"isc350", 8},   {"ISC480A", 16}, {"isc480", 32},
      {"iMP350", 64},  {"imp352", 128}, {"iSMP", 128},   {"iSMP3", 128},  {"ismpc", 128},  {"iSMP4", 256},
      {"iMP657", 256}, {"iCM122", 512}, {"iUP250", 1024}, {"iWL250", 2048}, {"iUC285", 4096},
      {"foo", 0},      {"", 0},         {"isc480 ", 0},  {"ism", 0},      {"ipp3500", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_rba_model_from_str(c.name), c.bit) << c.name;
}

// As the rows show, the first two characters are read as decimal, the third as one hex digit and
// the rest as hex, and each part fills two decimal places. For example, "21B2" gives 21, 11, 02,
// so 211102, and "230010" gives 23, 0 and hex "010" = 16, so 230016. Texts shorter than four
// characters, as "180", give 0.
TEST(RbaModels, VersionTexts) {
  const struct {
    const char* text;
    std::uint32_t version;
  } cases[] = {
      {"1804", 180004}, {"21B2", 211102}, {"2304", 230004}, {"1400", 140000}, {"170A", 170010},
      {"1863", 180603}, {"18FF", 181515}, {"180", 0},       {"", 0},
      // A last part above 99 (a text longer than four characters) is held at 99.
      {"2304100", 230099}, {"2304abc", 230099}, {"230010", 230016},
  };
  for (const auto& c : cases) EXPECT_EQ(KD_rba_version_from_str(c.text), c.version) << c.text;
}

// The 24 characters give 23, then F = 15, then a hex tail far above 99 that is held at 99, so
// 231599, and a WARN line is logged.
TEST(RbaModels, ALongVersionIsHeldToSixDigitsWithAWarning) {
  KD_init_logging();
  KD_log_dev_t dev;
  KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0);
  EXPECT_EQ(KD_rba_version_from_str("23FFFFFFFFFFFFFFFFFFFFFF", &dev), 231599u);
  const std::string lines = KD_dev_logging_get_buffer(&dev).value_or("");
  EXPECT_NE(lines.find("WARN"), std::string::npos) << lines;
  // The buffer is enabled again before the second parse, whose check expects an empty buffer,
  // which shows that a plain four-character text logs nothing.
  KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0);
  EXPECT_EQ(KD_rba_version_from_str("2304", &dev), 230004u);
  EXPECT_EQ(KD_dev_logging_get_buffer(&dev).value_or(""), "");
  KD_deinit_logging();
}

// Support starts at 100000. Running transactions is refused below 140000 and also at 150102,
// 170002 and 190002, while 140000, 150103, 170003 and 230004 may run, so no single threshold
// decides it.
TEST(RbaModels, VersionRules) {
  const struct {
    std::uint32_t version;
    bool supported;
    bool trans;
  } cases[] = {
      {0, false, false},      {99999, false, false},  {100000, true, false}, {130000, true, false},
      {139999, true, false},  {140000, true, true},   {150102, true, false}, {150103, true, true},
      {170002, true, false},  {170003, true, true},   {190002, true, false}, {230004, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KD_dev_rba_version_is_supported(c.version), c.supported) << c.version;
    EXPECT_EQ(KD_dev_rba_version_can_run_trans(c.version), c.trans) << c.version;
  }
}

// Each model is checked just below and at 190000. Some models gain capability bits at 190000 and
// others keep the same value, and no row has KD_CAPS_MAC set at 190000. Model 0 gives no
// capabilities, no buttons and no pole.
TEST(RbaModels, CapabilitiesButtonsAndPoleByModel) {
  const struct {
    std::uint32_t model;
    std::uint32_t caps_189999;
    std::uint32_t caps_190000;
    std::uint32_t buttons;
    bool pole;
  } cases[] = {
      {0, 0, 0, 0, false},
      {KD_RBA_MODEL_IPP320, 0x6FEEB, 0x6FEEB, 4, false},
      {KD_RBA_MODEL_IPP350, 0x6FEEB, 0xEFEEB, 4, true},
      {KD_RBA_MODEL_ISC250, 0x6FEFB, 0xEFEFB, 5, true},
      {KD_RBA_MODEL_ISC350, 0x6FEFB, 0xEFEFB, 5, true},
      {KD_RBA_MODEL_ISC480A, 0x6FEFB, 0xEFEFB, 5, true},
      {KD_RBA_MODEL_ISC480, 0x6FEFB, 0xEFEFB, 5, true},
      {KD_RBA_MODEL_IMP350, 0x6FEEB, 0x6FEEB, 4, false},
      {KD_RBA_MODEL_IMP352, 0x6FEEB, 0x6FEEB, 4, false},
      {KD_RBA_MODEL_IMP657, 0x6FEEB, 0x6FEEB, 4, true},
      {KD_RBA_MODEL_ICM122, 0x6FEEB, 0x6FEEB, 4, false},
      {KD_RBA_MODEL_IUP250, 0x6F2EB, 0x6F2EB, 2, false},
      {KD_RBA_MODEL_IWL250, 0x7FEEB, 0x7FEEB, 4, true},
      {KD_RBA_MODEL_IUC285, 0x6D00B, 0x6D00B, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(KD_rba_caps(c.model, 189999), c.caps_189999);
    EXPECT_EQ(KD_rba_caps(c.model, 190000), c.caps_190000);
    EXPECT_EQ(KD_rba_caps(c.model, 190000) & KD_CAPS_MAC, 0u);
    EXPECT_EQ(KD_rba_num_buttons(c.model), c.buttons);
    EXPECT_EQ(KD_rba_can_pole(c.model), c.pole);
  }
}

// The model stays fixed, and each row makes a new load so data from an earlier row cannot carry
// over. Contactless needs both the TAC default field for the AID and a version of at least 170000:
// 169999 fails even with the data, and without the data every version fails.
TEST(RbaModels, ContactlessNeedsLoadDataAndVersion170000) {
  base::EventLoop loop;
  KD_init();
  auto dev = KD_create(loop, KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:1", nullptr, 0);
  ASSERT_NE(dev, nullptr);
  KD_dev_rba_t& rba = *KD_dev_rba(dev.get());
  rba.model = KD_RBA_MODEL_IPP350;
  const struct {
    bool cless_data;
    std::uint32_t version;
    bool can;
  } cases[] = {
      {true, 169999, false}, {true, 170000, true}, {true, 230004, true}, {false, 170000, false}, {false, 230004, false},
  };
  for (const auto& c : cases) {
    dev->load = KD_load_create();
    if (c.cless_data) KD_load_set_emvfield(dev->load.get(), "A000000003", KD_EMVFIELD_TAC_DEFAULT, "0000000000", true);
    rba.version = c.version;
    EXPECT_EQ(KD_dev_rba_can_emv_cless(dev.get()), c.can) << c.cless_data << " " << c.version;
  }
  // The device is released before KD_deinit tears the library down.
  dev.reset();
  KD_deinit();
}

}  // namespace
