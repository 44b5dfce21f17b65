// The EMV parameter load: the initialisation image read back field by field, its chunks as VEGA
// gets them, VEGA's answer codes, the load identifier in the terminal's data table and
// auto-initialisation.
#include "tcpx_test.h"

#include "libnorvik/tcpx/tcpx_flows.h"

#include <unistd.h>

namespace tcpxtest {
namespace {

// All three AIDs begin with the RID's digits. `kCless` is set only with the contactless flag.
constexpr const char* kRid = "A000000003";
constexpr const char* kAid1 = "A0000000031010";
constexpr const char* kAid2 = "A0000000032010";
constexpr const char* kCless = "A0000000033010";

// 128 bytes of 0xC5, written as 256 hex digits.
std::string modulus_hex() {
  std::string hex;
  for (int i = 0; i < 128; ++i) hex += "C5";
  return hex;
}
// 20 bytes as 40 hex digits.
const std::string kChecksum = "00112233445566778899AABBCCDDEEFF01234567";

// One RID with one CAPK of a 128-byte modulus, two contact AIDs and one contactless AID.
std::unique_ptr<KD_load_t> small_load() {
  auto ld = KD_load_create();
  KD_load_t* l = ld.get();
  for (const auto& [field, value] : std::initializer_list<std::pair<KD_emvfield_t, const char*>>{
           {KD_EMVFIELD_COUNTRYCODE, "0840"},
           {KD_EMVFIELD_CURRENCYCODE, "0840"},
           {KD_EMVFIELD_CURRENCYEXP, "2"},
           {KD_EMVFIELD_TERMCAPS, "E0F8C8"},
           {KD_EMVFIELD_ADDLTERMCAPS, "F000F0A001"},
           {KD_EMVFIELD_TERMTYPE, "22"},
           {KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "0.00"},
           {KD_EMVFIELD_LOAD_ID, "LOAD-1"},
       }) {
    // The empty id and false flag put these in the terminal's contact fields.
    KD_load_set_emvfield(l, "", field, value, false);
  }
  // CAPK index "92", exponent "03".
  KD_load_add_capk(l, kRid, "92", modulus_hex(), "03", kChecksum);
  // The RID's contact TACs, which the second AID takes.
  KD_load_set_emvfield(l, kRid, KD_EMVFIELD_TAC_DEFAULT, "D84000A800", false);
  KD_load_set_emvfield(l, kRid, KD_EMVFIELD_TAC_DENY, "0010000000", false);
  KD_load_set_emvfield(l, kRid, KD_EMVFIELD_TAC_ONLINE, "D84004F800", false);
  for (const auto& [field, value] : std::initializer_list<std::pair<KD_emvfield_t, const char*>>{
           {KD_EMVFIELD_AID_VERSION, "008C"},
           {KD_EMVFIELD_TAC_DEFAULT, "DC4000A800"},
           {KD_EMVFIELD_TAC_DENY, "0010000001"},
           {KD_EMVFIELD_TAC_ONLINE, "DC4004F800"},
           {KD_EMVFIELD_MAX_PERCENT_BIASED, "20"},
           {KD_EMVFIELD_TARGET_PERCENT_RANDOM, "5"},
           {KD_EMVFIELD_THRESHOLD_VALUE_BIASED, "5"},
           {KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "10.00"},
           {KD_EMVFIELD_DEFAULT_TDOL, "9F0802"},
           {KD_EMVFIELD_DEFAULT_DDOL, "9F3704"},
           {KD_EMVFIELD_PARTIAL_MATCHING, "yes"},
       }) {
    KD_load_set_emvfield(l, kAid1, field, value, false);
  }
  // Apart from partial matching, the second AID keeps the defaults and the RID's TACs (version
  // "0002", zero percents, threshold and floor).
  KD_load_set_emvfield(l, kAid2, KD_EMVFIELD_PARTIAL_MATCHING, "false", false);
  KD_load_set_emvfield(l, kCless, KD_EMVFIELD_CURRENCYEXP, "03", true);
  // With currency exponent 3, "20.5" becomes 20500 in the image. The first AID's "10.00" at
  // exponent 2 becomes 1000.
  KD_load_set_emvfield(l, kCless, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "20.5", true);
  return ld;
}

// Reads the image in order; every read checks there are enough bytes.
class Reader {
public:
  explicit Reader(std::string bytes) : b_(std::move(bytes)) {}
  // An overrun is reported and yields an empty string, but `at_` still advances. Every later read
  // then fails too, and `done()` stays false.
  std::string take(std::size_t n) {
    EXPECT_LE(at_ + n, b_.size()) << "reading past the end at " << at_;
    const std::string out = at_ + n <= b_.size() ? b_.substr(at_, n) : std::string();
    at_ += n;
    return out;
  }
  std::string hex_of(std::size_t n) { return hex(take(n)); }
  unsigned u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  // Little-endian: bytes 1C 02 give 540.
  unsigned u16() {
    const std::string s = take(2);
    return static_cast<std::uint8_t>(s[0]) | static_cast<std::uint8_t>(s[1]) << 8;
  }
  // The low half comes first.
  std::uint64_t u32le() { return u16() | static_cast<std::uint64_t>(u16()) << 16; }
  // Big-endian, as the AID threshold and floor are stored; 1000 is 00 00 03 E8.
  std::uint64_t u32be() {
    std::uint64_t v = 0;
    for (char c : take(4)) v = v << 8 | static_cast<std::uint8_t>(c);
    return v;
  }
  // A length-prefixed block as a reader of its own.
  Reader block() { return Reader(take(u16())); }
  // True only when every byte has been read, neither fewer nor past the end.
  bool done() const { return at_ == b_.size(); }

private:
  std::string b_;
  // Can pass `b_.size()` after an overrun.
  std::size_t at_ = 0;
};

std::string zeros(std::size_t n) { return std::string(n, '\0'); }
// `text` must be no longer than `n`.
std::string padded(std::string_view text, std::size_t n) { return std::string(text) + zeros(n - text.size()); }

// The 36 tags of the tag list, each as u16 little-endian.
std::string tag_list() {
  // 36 tags times 2 bytes is the 72 bytes the lists are checked against. One-byte tags get a zero
  // high byte, so 0x4F is written as 4F 00.
  std::string out;
  for (unsigned tag : {0x4F, 0x50, 0x57, 0x82, 0x84, 0x8A, 0x95, 0x9A, 0x9B, 0x9C, 0x5F24, 0x5F2A,
                       0x5F2D, 0x5F34, 0x99, 0x9F02, 0x9F03, 0x9F06, 0x9F09, 0x9F10, 0x9F12, 0x9F1A,
                       0x9F1E, 0x9F26, 0x9F27, 0x9F33, 0x9F34, 0x9F35, 0x9F36, 0x9F37, 0x9F39, 0x9F41,
                       0x9F53, 0x9F6E, 0xFF0B, 0xFF18}) {
    out += static_cast<char>(tag & 0xFF);
    out += static_cast<char>(tag >> 8);
  }
  return out;
}

// The same four bytes appear in the terminal section, at the end of a RID with a contactless AID,
// and in front of each contactless AID.
const std::string kInitBlock = unhex("FF09 0000");

TEST(InitImage, FieldByField) {
  const auto ld = small_load();
  std::string error;
  std::vector<std::string> lines;
  // `lines` collects the progress lines checked at the end.
  const auto image = KD_tcpx_init_image(ld.get(), &error, &lines);
  ASSERT_TRUE(image) << error;
  Reader r(std::string(image->view()));

  // Three length-prefixed sections follow: terminal, RIDs and AIDs, then 10 trailing bytes.
  Reader t = r.block();
  EXPECT_EQ(t.u8(), 0u);
  EXPECT_EQ(t.hex_of(3), "E0F8C8");
  EXPECT_EQ(t.hex_of(5), "F000F0A001");
  EXPECT_EQ(t.hex_of(2), "0840");
  EXPECT_EQ(t.hex_of(1), "22");
  // The same code and exponent pair appears twice.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(t.hex_of(2), "0840");
    EXPECT_EQ(t.hex_of(1), "02");  // "2": the odd digit gets a zero in front
  }
  EXPECT_EQ(t.take(12), zeros(12));
  EXPECT_EQ(t.take(15), std::string(15, ' '));
  // Three 8-character fields.
  EXPECT_EQ(t.take(8 + 8 + 8), "00000000123456780000000" "0");
  EXPECT_EQ(t.take(20), "Y1Z1Y2Z2Y3Z300050104");
  EXPECT_EQ(t.hex_of(3), "A00400");
  EXPECT_EQ(t.block().take(4), kInitBlock);
  EXPECT_EQ(t.take(20), zeros(20));
  {
    // A nested block: a count of 1, three 250-byte prompts padded with zeros, then an empty fourth
    // prompt plus 36 zero bytes, 1138 bytes in all.
    Reader p = t.block();
    EXPECT_EQ(p.u8(), 1u);
    EXPECT_EQ(p.take(250), padded("ENTER PIN AND OK", 250));
    EXPECT_EQ(p.take(250), padded("ENTREZ NIP ET OK", 250));
    EXPECT_EQ(p.take(250), padded("INGRESE PIN Y OK", 250));
    EXPECT_EQ(p.take(250 + 36), zeros(286));
    for (std::uint64_t v : {0, 0, 0, 2}) EXPECT_EQ(p.u32le(), v);
    EXPECT_EQ(p.take(60), zeros(60));
    EXPECT_EQ(p.hex_of(5), "040C2A0001");
    EXPECT_EQ(p.take(4), zeros(4));
    EXPECT_EQ(p.u32le(), 15000u);
    EXPECT_EQ(p.u32le(), 2000u);
    EXPECT_EQ(p.take(8), zeros(8));
    EXPECT_TRUE(p.done());
  }
  EXPECT_EQ(t.take(8), padded("enfres", 8));
  EXPECT_EQ(t.take(4), zeros(4));
  EXPECT_EQ(t.u16(), 0u);
  EXPECT_EQ(t.u16(), 0u);
  EXPECT_EQ(t.block().take(24), "CA0C00_ApVis A000000003\n");
  EXPECT_TRUE(t.done());

  Reader rid = r.block();
  EXPECT_EQ(rid.hex_of(5), kRid);
  {
    // The 128-byte modulus sits in a 248-byte slot (128 plus 120 zeros). The 1-byte exponent
    // length is followed by a left-aligned 3-byte exponent. Total: 1 + 2 + 1 + 248 + 1 + 3 + 20 =
    // 276, plus the prefix, gives 278.
    Reader keys = rid.block();
    EXPECT_EQ(keys.hex_of(1), "92");
    EXPECT_EQ(keys.hex_of(2), "0101");
    EXPECT_EQ(keys.u8(), 128u);
    EXPECT_EQ(keys.hex_of(128), modulus_hex());
    EXPECT_EQ(keys.take(120), zeros(120));
    EXPECT_EQ(keys.u8(), 1u);
    EXPECT_EQ(keys.hex_of(3), "030000");
    EXPECT_EQ(keys.hex_of(20), kChecksum);
    EXPECT_TRUE(keys.done());
  }
  // 72 bytes plus the prefix gives the 74 of the size comment.
  EXPECT_EQ(rid.block().take(72), tag_list());
  {
    // Two entries of 1 + 72 + 2 bytes, then a zero count: 151 bytes, 153 with the prefix.
    Reader lists = rid.block();
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(lists.u8(), 72u);
      EXPECT_EQ(lists.take(72), tag_list());
      EXPECT_EQ(lists.take(2), zeros(2));
    }
    EXPECT_EQ(lists.u8(), 0u);
    EXPECT_TRUE(lists.done());
  }
  EXPECT_EQ(rid.take(7), std::string(7, '\x08'));
  EXPECT_EQ(rid.u16(), 0u);
  // The size of the next block including its own prefix. Each of the two passes below takes 14 + 2
  // × 73 + 92 + k bytes, so 252 + 288 = 540, and 540 + 2 = 542.
  EXPECT_EQ(rid.u16(), 540u + 2);
  {
    Reader block = rid.block();
    for (std::size_t k : {0, 36}) {
      EXPECT_EQ(block.take(14), zeros(14));
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(block.u8(), 72u);
        EXPECT_EQ(block.take(72), tag_list());
      }
      EXPECT_EQ(block.take(20 + 72 + k), zeros(20 + 72 + k));
    }
    EXPECT_TRUE(block.done());
  }
  // Six zero bytes, then the marker block (4 + 2). The RID section adds up to 1075.
  EXPECT_EQ(rid.take(6), zeros(6));
  EXPECT_EQ(rid.block().take(4), kInitBlock);  // the RID has a contactless AID
  EXPECT_TRUE(rid.done());

  // One record per AID, in load order.
  Reader aids = r.block();
  const struct {
    const char* aid;
    unsigned partial;
    bool contactless;
    const char* version;
    const char* tacs;  // default, deny, online
    const char* percents;
    // Big-endian cents at the AID's exponent: threshold "5" is 500, floor "10.00" is 1000.
    std::uint64_t threshold, floor;
    const char* tdol;
    const char* ddol;
  } expected[] = {
      {kAid1, 1, false, "008C", "DC4000A800" "0010000001" "DC4004F800", "2005", 500, 1000, "9F0802", "9F3704"},
      {kAid2, 0, false, "0002", "D84000A800" "0010000000" "D84004F800", "0000", 0, 0, "", ""},
      // Contactless only: its own fields first, then the RID's.
      {kCless, 1, true, "0002", "D84000A800" "0010000000" "D84004F800", "0000", 0, 20500, "", ""},
  };
  for (const auto& a : expected) {
    SCOPED_TRACE(a.aid);
    // A contactless AID carries a 4 and the marker, so it is 4 bytes longer: 59 against the second
    // AID's 55.
    EXPECT_EQ(aids.u8(), a.partial);
    EXPECT_EQ(aids.u8(), a.contactless ? 4u : 0u);
    if (a.contactless) {
      EXPECT_EQ(aids.take(4), kInitBlock);
    }
    // The AID's length in bytes; 14 hex digits are 7 bytes, left-aligned in a 16-byte field.
    EXPECT_EQ(aids.u8(), 7u);
    EXPECT_EQ(aids.hex_of(16), std::string(a.aid) + std::string(18, '0'));
    EXPECT_EQ(aids.hex_of(5), kRid);
    EXPECT_EQ(aids.hex_of(2), a.version);
    EXPECT_EQ(aids.hex_of(15), a.tacs);
    EXPECT_EQ(aids.hex_of(2), a.percents);
    EXPECT_EQ(aids.u32be(), a.threshold);
    EXPECT_EQ(aids.u32be(), a.floor);
    // TDOL and DDOL each have a u16 length in front, so an empty list is just two zero bytes.
    EXPECT_EQ(aids.hex_of(aids.u16()), a.tdol);
    EXPECT_EQ(aids.hex_of(aids.u16()), a.ddol);
  }
  EXPECT_TRUE(aids.done());

  EXPECT_EQ(r.hex_of(10), "00000000000100000000");
  EXPECT_TRUE(r.done());

  // Section sizes: the terminal's 18 + 74 + 6 + 20 + 1140 + 16 + 26 bytes; the RID's 5 + 278 + 74 +
  // 153 + 9 + 544 + 6 + 6; the AIDs' 61 + 55 + 59.
  EXPECT_EQ(lines, (std::vector<std::string>{"Generated terminal data (1300 bytes)", "Adding RID A000000003",
                                             " -- Adding CAPK 92", "Generated RID data (1075 bytes)",
                                             "Adding AID A0000000031010", "Adding AID A0000000032010",
                                             "Adding AID A0000000033010", "Generated AID data (175 bytes)"}));
}

TEST(InitImage, ValuesThatCannotBeWritten) {
  const struct {
    const char* id;
    KD_emvfield_t field;
    const char* value;
    const char* error;
  } cases[] = {
      {"", KD_EMVFIELD_TERMCAPS, "E0F8CZ", "invalid load data: field 9 of the terminal is not hex ('E0F8CZ')"},
      {"", KD_EMVFIELD_TERMCAPS, "E0F8C8C8", "invalid load data: field 9 of the terminal is wider than 3 bytes ('E0F8C8C8')"},
      {kAid1, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "1,00", "invalid load data: field 5 of A0000000031010 is not an amount ('1,00')"},
      {kAid1, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, "1.005", "invalid load data: field 5 of A0000000031010 is not an amount ('1.005')"},
      {kAid1, KD_EMVFIELD_DEFAULT_TDOL, "9F08G2", "invalid load data: field 11 of A0000000031010 is not hex ('9F08G2')"},
  };
  for (const auto& c : cases) {
    auto ld = small_load();
    // One field of a fresh load is overwritten per case, so each error comes from that field
    // alone.
    KD_load_set_emvfield(ld.get(), c.id, c.field, c.value, false);
    std::string error;
    // No image, and the message names the field, its owner and the value.
    EXPECT_FALSE(KD_tcpx_init_image(ld.get(), &error)) << c.value;
    EXPECT_EQ(error, c.error);
  }
  // Amounts that do fit, and one that does not.
  const std::pair<const char*, std::uint64_t> amounts[] = {
      {"1.00", 100}, {"1.000", 100}, {"1", 100}, {".5", 50}, {"42949672.95", 0xFFFFFFFF}, {"99999999999", 0xFFFFFFFF},
  };
  for (const auto& [text, value] : amounts) {
    auto ld = small_load();
    KD_load_set_emvfield(ld.get(), kAid2, KD_EMVFIELD_OFFLINE_FLOOR_LIMIT, text, false);
    const auto image = KD_tcpx_init_image(ld.get(), nullptr);
    ASSERT_TRUE(image) << text;
    // The second AID's floor limit: 4 bytes before its two empty lists and the third AID.
    const std::string bytes(image->view());
    // Steps from the AID field past AID 16, RID 5, version 2, TACs 15, percents 2 and threshold 4
    // to the floor limit.
    const std::size_t at = bytes.find(unhex("A0000000032010")) + 16 + 5 + 2 + 15 + 2 + 4;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    EXPECT_EQ(v, value) << text;
  }
  // No load data: the terminal section and empty RID and AID sections.
  const auto bare = KD_tcpx_init_image(nullptr, nullptr);
  ASSERT_TRUE(bare);
  Reader r(std::string(bare->view()));
  EXPECT_EQ(r.block().take(1), zeros(1));
  EXPECT_EQ(r.u16(), 0u);
  EXPECT_EQ(r.u16(), 0u);
}

// ---- The load on the line ----

class Load : public TcpxTest {
protected:
  void SetUp() override {
    TcpxTest::SetUp();
    use(small_load());
  }
  // Gives the device the load and keeps the image the simulator is expected to receive. The image
  // result is dereferenced, so `ld` must produce one.
  void use(std::unique_ptr<KD_load_t> ld) {
    KD_dev_set_ld(dev.get(), ld.get(), false);
    image = std::string(KD_tcpx_init_image(ld.get(), nullptr)->view());
  }
  // Uses EXPECT rather than ASSERT because it returns a value; a failure shows in the returned
  // result.
  Done load() {
    Done done;
    EXPECT_EQ(KD_dev_load(dev.get(), true, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(wait(done));
    return done;
  }
  // The EMV_INIT chunks VEGA got: flag byte and size of each.
  // What VEGA should get for the image: 497 bytes a chunk flagged 1 while 498 or more remain,
  // then the rest flagged 0.
  std::vector<std::pair<int, std::size_t>> expected_chunks() const {
    std::vector<std::pair<int, std::size_t>> want;
    std::size_t left = image.size();
    // For the 2566-byte small image: five chunks of 497 flagged 1, then 81 flagged 0. Exactly 497
    // remaining stays one last chunk, since 497 < 498.
    for (; left >= 498; left -= 497) want.emplace_back(1, 497);
    want.emplace_back(0, left);
    return want;
  }
  std::vector<std::pair<int, std::size_t>> chunks() const {
    std::vector<std::pair<int, std::size_t>> out;
    std::optional<std::uint8_t> last_seq;
    for (const auto& p : sim.vega_packets()) {
      // Only EMV packets with scode 0 count, and a repeat of the same sequence number is skipped,
      // so a packet sent twice counts once.
      if (p.type != tcpxsim::kVegaEmv || p.scode != 0 || p.seq == last_seq) continue;
      last_seq = p.seq;
      // The flag is the first data byte, or -1 when the data is empty; the size excludes the flag.
      out.emplace_back(p.data.empty() ? -1 : static_cast<std::uint8_t>(p.data[0]), p.data.size() - 1);
    }
    return out;
  }
  // The small load data, its TDOL padded so that the image is `size` bytes.
  void load_of_size(std::size_t size) {
    auto ld = small_load();
    const std::size_t base = KD_tcpx_init_image(ld.get(), nullptr)->size() - 3;  // without the TDOL
    std::string tdol;
    // Each "9F" adds one byte. For 2982 bytes, `base` is 2563 and 419 pairs are added. A size
    // below `base` adds nothing, and the size check fails.
    for (std::size_t i = base; i < size; ++i) tdol += "9F";
    KD_load_set_emvfield(ld.get(), kAid1, KD_EMVFIELD_DEFAULT_TDOL, tdol, false);
    use(std::move(ld));
    ASSERT_EQ(image.size(), size);
  }

  // Set by `use()`.
  std::string image;
};

TEST_F(Load, LoadsSavesTheLoadIdAndEnablesAutoInit) {
  const Done done = load();
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // LOADING..., the image, the load identifier, auto-initialisation.
  std::vector<std::string> sent;
  // "F1" messages carry the VEGA packet type in their third byte. EMV chunks collapse into one
  // entry, and acknowledgements are dropped.
  for (const auto& m : sim.from_host()) {
    if (m.id == "F1") {
      const auto type = static_cast<std::uint8_t>(m.bytes[2]);
      if (type == tcpxsim::kVegaEmv) {
        if (sent.empty() || sent.back() != "EMV_INIT") sent.push_back("EMV_INIT");
      } else if (type != tcpxsim::kVegaAck) {
        sent.push_back("F1:" + std::to_string(type));
      }
    } else {
      sent.push_back(m.id + ":" + m.bytes.substr(0, 1));
    }
  }
  // Display, image, delete and then save in the data table, then VEGA type 16.
  EXPECT_EQ(sent, (std::vector<std::string>{"58:0", "EMV_INIT", "60:2", "60:1", "F1:16"}));
  EXPECT_TRUE(contains(sim.from_host("58")[0].bytes, "LOADING..."));
  EXPECT_EQ(sim.init_image(), image);
  EXPECT_EQ(chunks(), expected_chunks());
  // The table record is the identifier zero-padded to 300 bytes.
  EXPECT_EQ(sim.record(), padded("LOAD-1", 300));
  EXPECT_TRUE(sim.auto_init());
  Done loadid;
  ASSERT_EQ(KD_dev_get_loadidentifier(dev.get(), Done::cb, &loadid), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(loadid));
  EXPECT_EQ(loadid.get("loadid"), "LOAD-1");
}

// 2982 bytes gives six chunks, the last 497 flagged 0. 2983 bytes gives a seventh chunk of one
// byte.
TEST_F(Load, ChunksAtTheEdge) {
  // A last chunk of 497 bytes is flagged last; one byte more makes two chunks of it, the second of
  // one byte.
  for (const std::size_t size : {497 * 6, 497 * 6 + 1}) {
    load_of_size(size);
    // Cleared so that `chunks()` sees only this load's packets.
    sim.clear_record();
    ASSERT_EQ(load().result, KD_RESULT_SUCCESS) << size;
    std::vector<std::pair<int, std::size_t>> want(5, {1, 497});
    if (size % 497 == 0) {
      want.emplace_back(0, 497);
    } else {
      want.emplace_back(1, 497);
      want.emplace_back(0, 1);
    }
    EXPECT_EQ(chunks(), want) << size;
    EXPECT_EQ(sim.init_image(), image) << size;
  }
}

TEST_F(Load, VegaAnswerCodes) {
  const std::string mac =
      "send EMV init data failed (vega): this device expects EMV load data to be MAC'd: need to remove MAC session "
      "key from slot #4 in NAR to disable init MAC'ing";
  // Six for the 2566-byte image.
  const std::size_t n = expected_chunks().size();
  ASSERT_GE(n, 3u);
  // Codes for every chunk: `first` for the first ones, `last` for the last.
  const auto codes = [n](std::uint8_t first, std::uint8_t last) {
    std::vector<std::uint8_t> v(n, first);
    v.back() = last;
    return v;
  };
  // With contactless off, 0x12 and 0x11 are accepted; 0x11 fails the load only when contactless is
  // on.
  std::vector<std::uint8_t> contactless_refused = codes(1, 1);
  contactless_refused[0] = 0x12;
  contactless_refused[1] = 0x11;
  const struct {
    std::vector<std::uint8_t> codes;
    bool contactless;
    KD_result_t result;
    std::string error;
  } cases[] = {
      {codes(1, 1), true, KD_RESULT_SUCCESS, ""},
      {codes(9, 9), true, KD_RESULT_SUCCESS, ""},
      {codes(10, 1), true, KD_RESULT_SUCCESS, ""},
      {codes(10, 10), true, KD_RESULT_INVALIDUSE, "send init data called without any init data"},
      {{0x11}, true, KD_RESULT_FUNCNOTSUPPORTED,
       "send EMV init data failed (vega): contactless enabled, but contactless EMV parameters weren't accepted "
       "during initialization"},
      {contactless_refused, false, KD_RESULT_SUCCESS, ""},
      {{0xA1}, true, KD_RESULT_INVALIDUSE, "send EMV init data failed (vega): init data bad, validation failed"},
      {{1, 0xAE}, true, KD_RESULT_DEVICE_UNSUPPORTED, mac},
      {{0xB1}, true, KD_RESULT_DEVICE_UNSUPPORTED, mac},
      {{0xB2}, true, KD_RESULT_DEVICE_UNSUPPORTED, mac},
      {codes(1, 0xB0), true, KD_RESULT_GENERICFAIL,
       "send EMV init data failed (vega): comms error, size mismatch in last chunk of init data"},
      {{0x42}, true, KD_RESULT_GENERICFAIL, "send EMV init data failed (vega): unexpected reason code 0x42 in response"},
  };
  for (const auto& c : cases) {
    sim.config().init_codes = c.codes;
    tcpx().contactless = c.contactless;
    sim.clear_record();
    const Done done = load();
    EXPECT_EQ(done.result, c.result) << hex(std::string(c.codes.begin(), c.codes.end()));
    EXPECT_EQ(done.error(), c.error);
    // On failure the load stops at the chunk whose code failed: for example, {1, 0xAE} sends two
    // chunks.
    EXPECT_EQ(chunks().size(), c.result == KD_RESULT_SUCCESS ? n : c.codes.size());
    // The load identifier is saved only after a whole image.
    EXPECT_EQ(sim.from_host("60").size(), c.result == KD_RESULT_SUCCESS ? 2u : 0u);
  }
  sim.config().init_codes.clear();
  // Every scode-0 packet is answered with scode 2.
  sim.on_scode(0, [](tcpxsim::TcpxSim& s, const tcpxsim::VegaPacket&) { s.vega_send(2, 1); });
  const Done wrong = load();
  EXPECT_EQ(wrong.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(wrong.error(), "send EMV init data failed (vega): wrong scode 0x02 in response");
}

// The image is built before anything goes to VEGA, so bad data fails without a packet.
TEST_F(Load, BadLoadDataSendsNothingToVega) {
  auto ld = small_load();
  KD_load_set_emvfield(ld.get(), "", KD_EMVFIELD_COUNTRYCODE, "CANADA", false);
  KD_dev_set_ld(dev.get(), ld.get(), false);
  const Done done = load();
  EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(done.error(), "invalid load data: field 2 of the terminal is not hex ('CANADA')");
  EXPECT_TRUE(sim.vega_packets().empty());
}

TEST_F(Load, AutoInitRefused) {
  sim.config().vega_auto_init_status = 1;
  const Done done = load();
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "autoinit enable failed");
  // Auto-initialisation stays off in the simulator.
  EXPECT_FALSE(sim.auto_init());
}

// ---- The load identifier ----

TEST_F(Load, SavedLoadIdentifier) {
  const struct {
    std::string loadid;
    KD_result_t result;
    std::string record_or_error;
  } cases[] = {
      {std::string(299, 'L'), KD_RESULT_SUCCESS, std::string(299, 'L') + '\0'},
      {"", KD_RESULT_SUCCESS, zeros(300)},
      {std::string(300, 'L'), KD_RESULT_INVALIDUSE, "loadid too long (must be < 300 chars, was 300)"},
  };
  for (const auto& c : cases) {
    // Changes the identifier inside the device's own load.
    KD_load_set_emvfield(dev->load.get(), "", KD_EMVFIELD_LOAD_ID, c.loadid, false);
    sim.clear_record();
    const Done done = run(KD_tcpx_flow_save_loadid());
    EXPECT_EQ(done.result, c.result) << c.loadid.size();
    const auto saves = sim.from_host("60");
    if (c.result == KD_RESULT_SUCCESS) {
      ASSERT_EQ(saves.size(), 2u);
      // Delete all records first, then save '1' followed by the 300-byte record.
      EXPECT_EQ(saves[0].bytes, "2FF");
      EXPECT_EQ(saves[1].bytes, "1" + c.record_or_error);
      // 299 characters get one NUL to reach 300; an empty identifier is 300 zeros.
      EXPECT_EQ(sim.record(), c.record_or_error);
      EXPECT_EQ(tcpx().info.get_or("loadid", "?"), c.loadid);
    } else {
      EXPECT_EQ(done.error(), c.record_or_error);
      ASSERT_EQ(saves.size(), 1u);  // the delete only
    }
  }
}

// The device information follows what the table ends up holding: a failed save after a delete
// clears it, while a failed delete leaves it untouched.
TEST_F(Load, LoadIdentifierFollowsWhatTheTerminalHolds) {
  tcpx().info.set("loadid", "OLD");
  // The delete goes through, the save does not: the terminal holds no identifier, and nor does
  // the device information.
  sim.on("60", [](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) { s.send_reply("60", m.bytes == "2FF" ? '0' : '1'); });
  Done done = run(KD_tcpx_flow_save_loadid());
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "loadid save to table failed");
  EXPECT_EQ(tcpx().info.get_or("loadid", "?"), "");

  sim.on("60", [](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.send_reply("60", '1'); });
  tcpx().info.set("loadid", "OLD");
  done = run(KD_tcpx_flow_save_loadid());
  EXPECT_EQ(done.error(), "loadid delete all old records failed");
  EXPECT_EQ(tcpx().info.get_or("loadid", "?"), "OLD");
}

TEST(LoadIdReply, FirstSixtyFourCharactersUpToAZero) {
  const std::string id70(70, 'Z');
  const struct {
    char status;
    std::string data;
    std::optional<std::string> loadid;
  } cases[] = {
      {'0', padded("LOAD-1", 300), "LOAD-1"},
      {'2', padded("LOAD-2", 320), "LOAD-2"},
      {'0', id70 + zeros(230), std::string(64, 'Z')},
      {'0', zeros(300), ""},
      {'0', padded("SHORT", 299), {}},
      {'2', "", {}},
      {'1', "", ""},
      {'3', padded("IGNORED", 300), ""},
  };
  // '0' or '2' with at least 300 bytes gives the text up to the first zero, capped at 64
  // characters. 299 bytes, or '2' with no data, gives no value. '1' with no data, or '3' with any
  // data, gives an empty identifier.
  for (const auto& c : cases) EXPECT_EQ(KD_tcpx_parse_loadid(c.status, c.data), c.loadid) << c.status << c.data.size();
}

TEST_F(Load, LoadIdentifierReadFailures) {
  const std::pair<std::string, const char*> replies[] = {
      {std::string(1, '\0'), "loadid check response was invalid"},
      {"0" + padded("X", 120), "loadid check response didn't have correct amount of data in it"},
  };
  for (const auto& [reply, error] : replies) {
    // Sends the raw bytes as the reply, with no status character added.
    sim.on("60", [r = reply](tcpxsim::TcpxSim& s, const tcpxsim::Message& m) { s.send(m.id, r); });
    const Done done = run(KD_tcpx_flow_get_loadid());
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(done.error(), error);
  }
}

class LoadAndReboot : public Load {
protected:
  void SetUp() override {
    // Gives `link_` a path under the test temp directory, named with the process id, before the
    // base set-up runs.
    link_ = ::testing::TempDir() + "tcpx_load_" + std::to_string(::getpid());
    Load::SetUp();
  }
};

TEST_F(LoadAndReboot, ANeverLoadedTerminalHasNoIdentifierALoadedOneKeepsItsAcrossAReboot) {
  EXPECT_EQ(tcpx().info.get_or("loadid", "?"), "");
  ASSERT_EQ(load().result, KD_RESULT_SUCCESS);
  sim.config().reboot_ms = 2000;
  Done rebooted;
  ASSERT_EQ(KD_dev_reboot(dev.get(), Done::cb, &rebooted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(step_until(rebooted, 1000, 10));
  ASSERT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.error();
  // Read back from the terminal, not remembered.
  ASSERT_EQ(close().result, KD_RESULT_SUCCESS);
  // Clearing the information means the reopened device can only know the identifier by reading it
  // from the terminal.
  tcpx().info.clear();
  ASSERT_EQ(open().result, KD_RESULT_SUCCESS);
  EXPECT_EQ(tcpx().info.get_or("loadid", "?"), "LOAD-1");
}

}  // namespace
}  // namespace tcpxtest
