// Firmware updates against the simulated reader: how the image is cut into blocks, which
// processor the name picks, the names and sizes refused before anything is sent, and the finish's
// long wait.
#include "spectrum_pro_rig.h"

#include "base/codec.h"

namespace sptest {
namespace {

using idtechsim::Bytes;

// Each byte is i * 7 + i / 251, truncated to eight bits. The i * 7 part alone repeats every 256
// bytes, and the i / 251 term makes it drift. Bytes 256 apart therefore differ, so a block sent at
// the wrong offset fails the comparison with what the reader received.
Bytes image_of(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return out;
}

class SpectrumProFirmwareTest : public SpectrumProTest {
protected:
  void make_reader() {
    make("none");
    ASSERT_EQ(open_device().result, KD_RESULT_SUCCESS);
  }

  // Uses EXPECT rather than ASSERT because the helper returns a value. A refused or unfinished
  // upload still hands back its Done, and the caller checks that Done's result and error.
  Done upload(const Bytes& image, std::string_view name, std::uint64_t max_ms = 60000) {
    Done done;
    EXPECT_EQ(KD_dev_upload_file_data(dev.get(), image, name, Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(finished(done, max_ms));
    return done;
  }
};

TEST_F(SpectrumProFirmwareTest, ImagesAreCutIntoAFirstBlockOf256AndBlocksOf4096) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
  };
  // A 257-byte image gives blocks of 256 and 1; 4352 bytes gives 256 and 4096; 4362 bytes gives
  // 256, 4096 and a last block of 10.
  const Case cases[] = {
      {257, {256, 1}},
      {256 + 4096, {256, 4096}},
      {256 + 4096 + 10, {256, 4096, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    make_reader();
    const Bytes image = image_of(c.size);
    const std::size_t from = mark();
    const Done done = upload(image, "SP K21 APP V1.01.004.bin");
    ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
    ASSERT_EQ(reader().updates.size(), 1u);
    const auto& fw = reader().updates[0];
    // 0x72 is the first byte of every command sent in this test, and a K21 name selects it.
    EXPECT_EQ(fw.type, 0x72);
    EXPECT_EQ(fw.version, "SP K21 APP V1.01.004");
    EXPECT_EQ(fw.size, c.size);
    EXPECT_EQ(fw.block_sizes, c.blocks);
    EXPECT_EQ(fw.received, image);
    const auto sent = commands(from);
    ASSERT_FALSE(sent.empty());
    // Start: version, the fixed bytes, the size (u32 little-endian).
    std::string start = "724680";
    const std::string version = base::hex_encode(base::as_bytes(std::string_view("SP K21 APP V1.01.004")));
    // 0x0014 = 20 is the length of the version string, little-endian. 0x0021 = 33 is those two
    // bytes, the 20 version bytes, the seven fixed bytes and the four size bytes; the size bytes
    // lie past the checked prefix because they differ per case.
    start += "2100" "1400" + version + "01000000000400";
    EXPECT_TRUE(sent.front().starts_with(start)) << sent.front();
    // The second command carries the first block. Every case here is over 256 bytes, so this block
    // is always 256 bytes and its header is the same in every case.
    EXPECT_TRUE(sent.at(1).starts_with("7246810401" "0000" "0001")) << sent.at(1).substr(0, 20);
    EXPECT_EQ(sent.back(), "7246820000");
  }
}

TEST_F(SpectrumProFirmwareTest, LowerCaseMaxqNameGoesToTheSecondProcessor) {
  make_reader();
  const Bytes image = image_of(300);
  const std::size_t from = mark();
  // The lower-case name is upper-cased into the version, and "MAX" picks type 0x76. Every command
  // then starts with 7646 instead of 7246.
  const Done done = upload(image, "sp max app v2.00.001.bin");
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  ASSERT_EQ(reader().updates.size(), 1u);
  EXPECT_EQ(reader().updates[0].type, 0x76);
  EXPECT_EQ(reader().updates[0].version, "SP MAX APP V2.00.001");
  for (const auto& c : commands(from)) EXPECT_TRUE(c.starts_with("7646")) << c;
  EXPECT_TRUE(logged("Updating firmware for Maxq1050 processor (Spectrum Pro)"));
}

TEST_F(SpectrumProFirmwareTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    std::size_t size;
    const char* name;
    const char* error;
  };
  // A 256-byte image is refused while 257 bytes is accepted above, so an image must be longer than
  // one first block. A name without the leading "SP " is refused too.
  const Case cases[] = {
      {256, "SP K21 APP V1.bin", "invalid firmware file, file is partial or empty"},
      {0, "SP K21 APP V1.bin", "invalid firmware file, file is partial or empty"},
      {1000, "K21 APP V1.bin",
       "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] is K21 or MAX"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_reader();
    const std::size_t from = mark();
    const Done done = upload(image_of(c.size), c.name);
    EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_TRUE(commands(from).empty());
  }
}

TEST_F(SpectrumProFirmwareTest, FinishAllowsAMinuteBetweenResendsAndFourInAll) {
  make_reader();
  // The reader takes the blocks but says nothing to the finish.
  sim->add_command({"724682", "silent finish", [](idtechsim::Sim&, auto, auto) { return idtechsim::Reply::none(); }});
  Done done;
  ASSERT_EQ(KD_dev_upload_file_data(dev.get(), image_of(300), "SP K21 APP V1.bin", Done::cb, &done),
            KD_RESULT_SUCCESS);
  ASSERT_TRUE(advance_until([&] { return !times_of("724682").empty(); }));
  ASSERT_TRUE(finished(done, 300000));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  const auto finishes = times_of("724682");
  // Four finishes at least a minute apart, with the last wait also running a minute: 4 × 60000 =
  // 240000 ms before the time-out is reported.
  ASSERT_EQ(finishes.size(), 4u);
  EXPECT_GE(finishes[1] - finishes[0], 60000u);
  EXPECT_LT(finishes[1] - finishes[0], 61000u);
  EXPECT_GE(loop.now_ms() - finishes[0], 240000u);
}

TEST_F(SpectrumProFirmwareTest, RefusedWhileATransactionRuns) {
  make_reader();
  // With the EMV-started flag set, the upload is refused at once with CANNOTRUN.
  store().set_bool(KD_SP_KEY_EMV_STARTED, true);
  Done done;
  EXPECT_EQ(KD_dev_upload_file_data(dev.get(), image_of(300), "SP K21 APP V1.bin", Done::cb, &done),
            KD_RESULT_CANNOTRUN);
}

}  // namespace
}  // namespace sptest
