// Firmware update: the file checks, the switch into the bootloader and back, the blocks, and
// the failures on the way.

#include "augusta_rig.h"

namespace augtest {
namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;
// Sent to the running reader to begin an update, before it restarts as its bootloader.
constexpr std::string_view kStartUpdate = "78467A495246570000000000000000";

// A firmware file of `size` bytes: file header with the first block address 0x00012000, header
// block 1 with the version and device name fields, filler elsewhere.
Bytes firmware(std::size_t size, std::string_view version = "Version 1.02.003", std::string_view name = "Augusta") {
  Bytes file(size);
  // Filler that varies with the position, so each block's hex differs.
  for (std::size_t i = 0; i < size; ++i) file[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Files shorter than 320 bytes stay filler only, as in the empty case.
  if (size < 64 + 256) return file;
  // Bytes 18 to 21 hold 00 01 20 00, the first block address 0x00012000 read big-endian.
  file[18] = 0x00;
  file[19] = 0x01;
  file[20] = 0x20;
  file[21] = 0x00;
  std::size_t at = 64;
  // Field 1 is the version: id, length byte, text; field 2, the device name, follows it directly.
  file[at++] = 0x01;
  file[at++] = static_cast<std::uint8_t>(version.size());
  for (const char c : version) file[at++] = static_cast<std::uint8_t>(c);
  file[at++] = 0x02;
  file[at++] = static_cast<std::uint8_t>(name.size());
  for (const char c : name) file[at++] = static_cast<std::uint8_t>(c);
  return file;
}

std::string hex(std::span<const std::uint8_t> bytes) { return idtechsim::to_hex(bytes); }

TEST(AugustaFirmwareFile, Checks) {
  struct Case {
    const char* name;
    Bytes file;
    std::string error;
  };
  // 1856 bytes is 832 plus one 1024-byte data block: a 64-byte file header, two 256-byte header
  // blocks, the data, then a 256-byte footer.
  Bytes no_version = firmware(1856);
  // The version field's id byte is replaced.
  no_version[64] = 0x03;
  Bytes version_too_long = firmware(1856);
  // A length of 255 runs past the header block.
  version_too_long[65] = 255;
  Bytes no_name_field = firmware(1856);
  // 16 is the length of "Version 1.02.003", so this is the name field's id.
  no_name_field[64 + 2 + 16] = 0x05;
  // A 253-character version puts the name id at 64 + 2 + 253 = 319, the last byte of header block
  // 1, with no byte left for its length.
  Bytes no_name_length = firmware(1856, "Version" + std::string(246, 'x'));  // the name field's id is the last byte
  Bytes name_too_long = firmware(1856);
  // A name length of 250 runs past the header block.
  name_too_long[64 + 2 + 16 + 1] = 250;
  // Files of 1024, 832 and 1857 bytes fail the size check, like the empty one; "V1.02" fails the
  // version text check.
  const Case cases[] = {
      {"good", firmware(1856), ""},
      {"any case", firmware(1856, "version 9", "AUGUSTA"), ""},
      {"3 KB of data", firmware(832 + 3072), ""},
      {"1024 bytes", firmware(1024), "invalid firmware file, file is truncated or wrong format"},
      {"832 bytes", firmware(832), "invalid firmware file, file is truncated or wrong format"},
      {"one byte more", firmware(1857), "invalid firmware file, file is truncated or wrong format"},
      {"empty", Bytes{}, "invalid firmware file, file is truncated or wrong format"},
      {"version field", no_version, "invalid firmware file, wrong format for firmware version field"},
      {"version length", version_too_long, "invalid firmware file, couldn't read firmware version"},
      {"version text", firmware(1856, "V1.02"), "invalid firmware file, couldn't read firmware version"},
      {"name field", no_name_field, "invalid firmware file, wrong format for device name field"},
      {"name length", no_name_length, "invalid firmware file, couldn't read length of device name string"},
      {"name text", name_too_long, "invalid firmware file, couldn't read device name"},
      {"other device", firmware(1856, "Version 1", "Augustb"),
       "invalid firmware file, device name was 'Augustb', expected 'Augusta'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::string version;
    EXPECT_EQ(KD_augusta_check_firmware_file(c.file, error, &version),
              c.error.empty() ? KD_RESULT_SUCCESS : KD_RESULT_INVALIDUSE);
    EXPECT_EQ(error, c.error);
  }
}

class AugustaFirmwareTest : public AugustaTest {
public:
  // Returns the finished Done; fails the test if the upload is refused or not done within max_ms.
  Done upload(const Bytes& file, std::uint64_t max_ms = 30000) {
    Done done;
    EXPECT_EQ(KD_dev_upload_file_data(dev.get(), file, "augusta.fw", Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finished(done, max_ms));
    return done;
  }
};

TEST_F(AugustaFirmwareTest, BadFileSendsNothing) {
  make_open();
  const std::size_t from = mark();
  // The file fails its checks before any command is sent.
  const Done done = upload(firmware(1856, "Version 1", "Augustb"));
  EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(done.error(), "invalid firmware file, device name was 'Augustb', expected 'Augusta'");
  EXPECT_TRUE(commands(from).empty());
}

TEST_F(AugustaFirmwareTest, UpdateThroughTheBootloader) {
  make_open();
  const Bytes file = firmware(1856);
  const std::size_t from = mark();
  const Done done = upload(file);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  const std::span<const std::uint8_t> f(file);
  // Each block command is 42 and a 4-byte address field, then the data: the header blocks carry 00
  // and 01 with 000000, the data block its address, the footer FFFFFFFF.
  const Strings expected = {
      std::string(kStartUpdate),
      "784601",
      "42" "00" "000000" + hex(f.subspan(64, 256)),
      "42" "01" "000000" + hex(f.subspan(320, 256)),
      "42" "00200100" + hex(f.subspan(576, 1024)),  // the first block address, little-endian
      "42" "FFFFFFFF" + hex(f.subspan(1600, 256)),
      // The reader is back under its own identity and opened again.
      "7831", "72460802", "72460201",
  };
  EXPECT_EQ(commands(from), expected);
  // Two header blocks, one data block and the footer.
  EXPECT_EQ(reader().blocks.size(), 4u);
  EXPECT_FALSE(reader().bootloader);
  EXPECT_EQ(dev->conn_text, kSerial);
  EXPECT_FALSE(driver().bootloader_pending);
  EXPECT_TRUE(driver().fw_data.empty());
  EXPECT_TRUE(logged("Loading Augusta firmware: Version 1.02.003"));
  EXPECT_TRUE(logged("Loading with Augusta bootloader version V1.00.2"));
  EXPECT_TRUE(logged("Sending firmware data block 1 of 1"));
  EXPECT_TRUE(logged("Sending firmware footer block and verifying firmware integrity"));
}

TEST_F(AugustaFirmwareTest, LargerBlocksAddressEachBlock) {
  idtechsim::Options o;
  o.block_size = 2048;
  make_open(o);
  const Bytes file = firmware(832 + 4096);
  const Done done = upload(file);
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  // 4096 bytes in 2048-byte blocks: two header blocks, two data blocks and the footer.
  ASSERT_EQ(reader().blocks.size(), 5u);
  EXPECT_EQ(hex(std::span(reader().blocks[2]).first(4)), "00200100");
  // The second data block is 2048 bytes on: 0x00012000 + 0x800 = 0x00012800, sent little-endian.
  EXPECT_EQ(hex(std::span(reader().blocks[3]).first(4)), "00280100");
}

// A refusal in the bootloader check is an open failure of the reconnect: the core tries again
// until its attempts run out, then the reader's own connection text is back.
TEST_F(AugustaFirmwareTest, BootloaderCheckRefusals) {
  struct Case {
    const char* name;
    std::uint32_t block_size;
    std::size_t file_size;
    std::string error;
  };
  const Case cases[] = {
      {"block size", 1536, 1856, "Invalid block size in bootloader status response"},
      // 3 KB of data in 2 KB blocks: the last block would read past the data.
      {"partial block", 2048, 832 + 3072, "Firmware size is not a multiple of bootloader block size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idtechsim::Options o;
    o.block_size = c.block_size;
    make_open(o);
    const std::size_t from = mark();
    const Done done = upload(firmware(c.file_size), 120000);
    // The refusals end in a timeout once the reconnect attempts run out.
    EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
    EXPECT_TRUE(done.error().ends_with(c.error)) << done.error();
    // No block is sent after a refusal.
    EXPECT_EQ(count_of("42", from), 0u);
    EXPECT_EQ(dev->conn_text, kSerial);
    EXPECT_FALSE(driver().bootloader_pending);
    TearDown();
  }
}

TEST_F(AugustaFirmwareTest, NakToABlockEndsWithItsText) {
  make_open();
  // The footer block is answered with NAK 0x5036.
  sim->add_command({"42FFFFFFFF", "checksum", [](idtechsim::Sim&, auto, auto) {
                      return idtechsim::Reply::nak(0x5036);
                    }});
  const Done done = upload(firmware(1856));
  EXPECT_EQ(done.error(), "receive send block ack failed: [Bootloader] Firmware checksum mismatch");
  EXPECT_NE(done.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(reader().bootloader);  // it stays there
  EXPECT_EQ(dev->conn_text, kSerial);
}

TEST_F(AugustaFirmwareTest, ReconnectTimeoutRestoresTheConnectionText) {
  make_open();
  // The reader acknowledges but never comes back as its bootloader.
  sim->add_command({std::string(kStartUpdate), "no restart", [](idtechsim::Sim&, auto, auto) {
                      return idtechsim::Reply::ack();
                    }});
  const Done done = upload(firmware(1856), 120000);
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  EXPECT_TRUE(done.error().starts_with("Reconnect timeout")) << done.error();
  EXPECT_EQ(dev->conn_text, kSerial);
  EXPECT_FALSE(driver().bootloader_pending);
  EXPECT_TRUE(driver().fw_data.empty());
}

}  // namespace
}  // namespace augtest
