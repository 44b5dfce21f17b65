// VEGA packets byte for byte, the service-code names, and VEGA TLV both ways.
#include "tcpx_test.h"

namespace tcpxtest {
namespace {

std::string text(const base::Buffer& b) { return std::string(b.view()); }

TEST(VegaPackets, ByteForByte) {
  const std::string vantrel = unhex("56 41 4E 54 52 45 4C 00 00 00 00 00");
  const std::string vega = unhex("56 45 47 41 00 00 00 00 00 00 00 00");
  // The first two bytes are a big-endian count of the bytes after them: 0x22 is 34, which is the 4
  // header bytes, the two 12-byte fields and the 6 trailing bytes.
  EXPECT_EQ(hex(text(KD_vega_emv_packet(3, 2, 1, base::as_bytes(unhex("01 02"))))),
            hex(unhex("00 22 04 03 00 01") + vantrel + vega + unhex("02 01 02 00 01 02")));
  // The ack packet's count of 2 covers only the two bytes after it, the last of which carries the
  // argument 255 as FF.
  EXPECT_EQ(hex(text(KD_vega_ack_packet(255))), "000205FF");
  // 0x1B is 27: the 3 bytes before the two 12-byte fields plus their 24.
  EXPECT_EQ(hex(text(KD_vega_sync_packet(16))), hex(unhex("00 1B 10 00 01") + vantrel + vega));
  // The simulated kernel reads what we build.
  std::string error;
  // A 300-byte payload is more than one byte can count, so this checks that longer data
  // round-trips through the simulator's parser with sequence and service code intact.
  const auto p = tcpxsim::parse_vega(text(KD_vega_emv_packet(9, 25, 0, base::as_bytes(std::string(300, 'z')))), error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->seq, 9);
  EXPECT_EQ(p->scode, 25);
  EXPECT_EQ(p->data, std::string(300, 'z'));
}

TEST(VegaPackets, ServiceCodeNames) {
  // Codes with no name give "<unknown scode>": 4 falls between named codes and 35 sits just past
  // 34.
  const std::pair<int, const char*> cases[] = {
      {0, "EMV_INIT"},          {2, "EMV_START"},           {4, "<unknown scode>"}, {14, "EMV_GO_ONLINE"},
      {17, "EMV_STOP_TRANSACTION"}, {34, "EMV_INIT_PAYPASS3_PARAM"}, {35, "<unknown scode>"},
      {255, "EMV_SERVICE_NONE"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(KD_vega_scode_to_str(static_cast<std::uint8_t>(code)), name);
}

// A VEGA record is a two-byte tag, a two-byte big-endian length and the value. The reader appends
// it as standard TLV hex: the tag loses a leading zero byte (00 5A becomes 5A, while 01 00 stays
// 0100), and lengths under 128 take one byte, up to 255 take 81 xx, and above that take 82 xxxx.
// For example, 300 is 0x012C, which becomes 82012C.
TEST(VegaTlv, ReadsIntoStandardTlv) {
  const struct {
    const char* name;
    std::string vega;
    std::string standard;
  } cases[] = {
      {"one-byte tag", unhex("00 5A 00 02 12 34"), "5A021234"},
      {"two-byte tag", unhex("9F 02 00 01 00"), "9F020100"},
      {"tag FF", unhex("00 FF 00 00"), "FF00"},
      {"tag 0100", unhex("01 00 00 00"), "010000"},
      {"127 bytes", unhex("00 71 00 7F") + std::string(127, '\xAB'), "717F" + hex(std::string(127, '\xAB'))},
      {"128 bytes", unhex("00 71 00 80") + std::string(128, '\xAB'), "718180" + hex(std::string(128, '\xAB'))},
      {"200 bytes", unhex("00 71 00 C8") + std::string(200, '\x01'), "7181C8" + hex(std::string(200, '\x01'))},
      {"300 bytes", unhex("FF 09 01 2C") + std::string(300, '\x02'), "FF0982012C" + hex(std::string(300, '\x02'))},
  };
  for (const auto& c : cases) {
    base::Cursor parser(c.vega);
    // Starting out with text shows that the reader appends to it rather than replacing it.
    std::string out = "PREFIX";
    std::size_t header = 0, value = 0;
    ASSERT_TRUE(KD_vega_read_next_tlv_buf(parser, out, &header, &value)) << c.name;
    EXPECT_EQ(out, "PREFIX" + c.standard) << c.name;
    // The header size reported is always the four VEGA header bytes, whatever the standard header
    // grew to.
    EXPECT_EQ(header, 4u) << c.name;
    EXPECT_EQ(value, c.vega.size() - 4) << c.name;
    EXPECT_TRUE(parser.at_end()) << c.name;
  }

  // One after another; then a short value and a short header fail where they start.
  const std::string two = unhex("00 8A 00 02 30 30 00 95 00 05 00 00 00 80 00 9F 10 00 09 01 02");
  base::Cursor parser(two);
  EXPECT_EQ(KD_vega_read_next_tlv_strdup(parser), "8A023030");
  EXPECT_EQ(KD_vega_read_next_tlv_strdup(parser), "95050000008000");
  // The position is saved here to show that a failed read leaves the cursor where the record
  // starts.
  const std::size_t at = parser.pos();
  std::string out;
  // The two size outputs may be null when the caller doesn't want them.
  EXPECT_FALSE(KD_vega_read_next_tlv_buf(parser, out, nullptr, nullptr));
  EXPECT_EQ(parser.pos(), at);
  EXPECT_EQ(out, "");
  // Three bytes are one short of the four-byte header.
  const std::string short_header = unhex("00 5A 00");
  base::Cursor header_only(short_header);
  EXPECT_FALSE(KD_vega_read_next_tlv_strdup(header_only));
  EXPECT_EQ(header_only.pos(), 0u);
}

// The writer emits the tag as two big-endian bytes, then the data size as two big-endian bytes,
// then the data. A nonzero width zero-fills the value up to that width. It refuses data wider than
// the width, tag 0, tags above 0xFFFF and data above 65535 bytes, and a refusal writes nothing.
TEST(VegaTlv, WritesTagsInFieldsOfAWidth) {
  const struct {
    const char* name;
    std::uint32_t tag;
    std::string data;
    std::size_t width;
    std::optional<std::string> bytes;
  } cases[] = {
      {"as it is", 0x9F1A, unhex("01 24"), 0, unhex("9F 1A 00 02 01 24")},
      {"one-byte tag", 0x5F, "", 0, unhex("00 5F 00 00")},
      {"zero-filled after", 0xFF09, "AB", 4, unhex("FF 09 00 02") + "AB" + std::string(2, '\0')},
      {"exactly the width", 0xFF09, "ABCD", 4, unhex("FF 09 00 04") + "ABCD"},
      {"wider than the width", 0xFF09, "ABCDE", 4, std::nullopt},
      {"tag 0", 0, "A", 0, std::nullopt},
      {"tag above two bytes", 0x10000, "A", 0, std::nullopt},
      {"65535 bytes", 0x71, std::string(65535, 'x'), 0, unhex("00 71 FF FF") + std::string(65535, 'x')},
      {"65536 bytes", 0x71, std::string(65536, 'x'), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The buffer starts with "<" so that the check shows appending, and shows that a refused write
    // leaves only that byte.
    base::Buffer buf("<");
    EXPECT_EQ(KD_vega_write_tlv(buf, c.tag, base::as_bytes(c.data), c.width), c.bytes.has_value()) << c.name;
    EXPECT_EQ(hex(text(buf)), hex("<" + c.bytes.value_or(""))) << c.name;
  }
  base::Buffer buf;
  // The merge form takes its value as a Buffer. The text "00" is the bytes 30 30, giving tag 008A,
  // length 0002 and then 3030.
  ASSERT_TRUE(KD_vega_write_tlv_merge(buf, 0x8A, base::Buffer(std::string_view("00")), 0));
  EXPECT_EQ(hex(text(buf)), "008A00023030");
}

// Each test gets a serial TCPX device on /dev/null whose log goes to a buffer, so that conversions
// have a device to log through and the tests can read it.
class VegaConvert : public ::testing::Test {
protected:
  void SetUp() override {
    // KD_init comes before KD_create, and TearDown destroys the device before KD_deinit.
    KD_init();
    std::string error;
    dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_TCPX, "/dev/null", nullptr, 0, &error);
    ASSERT_NE(dev, nullptr) << error;
    KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  }
  void TearDown() override {
    dev.reset();
    KD_deinit();
  }
  // This gives an empty string when the device has no log buffer.
  std::string log() { return KD_dev_logging_get_buffer(dev.get()).value_or(""); }

  // With a manual clock no time passes unless a test advances it.
  base::EventLoop loop{base::ClockMode::manual};
  std::unique_ptr<KD_dev_t> dev;
};

TEST_F(VegaConvert, StandardTlvToVegaAndBack) {
  // The input holds 8A and 91 with short lengths, the three-byte tag DF8101, and 71 with the long
  // form 81C8, which is 200.
  const std::string host = "8A02303091081122334455667788DF8101020001" "7181C8" + hex(std::string(200, '\x07'));
  base::Buffer buf("<");
  // Each two-byte-or-shorter tag is written with a two-byte tag and a two-byte length, so 81C8
  // becomes 00 C8. The three-byte tag is skipped and logged.
  ASSERT_TRUE(KD_vega_convert_tlv_from_std(dev.get(), buf, host, ""));
  EXPECT_EQ(hex(text(buf)), hex("<" + unhex("00 8A 00 02 30 30 00 91 00 08 11 22 33 44 55 66 77 88") +
                                unhex("00 71 00 C8") + std::string(200, '\x07')));
  EXPECT_TRUE(contains(log(), "ignoring host tag, can't convert to VEGA format: DF8101020001"));

  // Back: every tag but the three-byte one.
  base::Cursor parser(buf.bytes());
  // This steps over the "<" written before the records.
  parser.skip(1);
  std::string back;
  // Reading stops at the first failure, which here is the end of the buffer, and each record is
  // appended to back.
  while (KD_vega_read_next_tlv_buf(parser, back, nullptr, nullptr)) {
  }
  EXPECT_EQ(back, "8A023030910811223344556677887181C8" + hex(std::string(200, '\x07')));

  const struct {
    const char* name;
    std::string tlv;
    bool ok;
  } edges[] = {{"empty", "", true}, {"odd hex", "8A0230", false}, {"not hex", "8A02ZZZZ", false}};
  for (const auto& e : edges) {
    base::Buffer untouched("<");
    EXPECT_EQ(KD_vega_convert_tlv_from_std(dev.get(), untouched, e.tlv, "host"), e.ok) << e.name;
    EXPECT_EQ(text(untouched), "<") << e.name;
  }
}

TEST_F(VegaConvert, LabelledTagsAreLoggedWithCardholderDataMasked) {
  base::Buffer buf;
  // The value of tag 5A is logged with one asterisk per hex digit (8 bytes give 16), while 9F1A is
  // logged in full. Each line carries the label passed in.
  ASSERT_TRUE(KD_vega_convert_tlv_from_std(dev.get(), buf, "5A0841111111111111119F1A020124", "host response"));
  const std::string lines = log();
  EXPECT_TRUE(contains(lines, "host response - tag: 5A08****************")) << lines;
  EXPECT_TRUE(contains(lines, "host response - tag: 9F1A020124")) << lines;
  EXPECT_FALSE(contains(lines, "4111111111111111"));
}

}  // namespace
}  // namespace tcpxtest
