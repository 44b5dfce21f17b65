// Signature capture against the simulator: the prompt, the block reads, the image, and the
// ways the exchange ends early.
#include "rba_rig.h"

#include "base/codec.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace rbatest {
namespace {

const std::string kCountRead = "29.10000712";
const std::string kBlockRead = "29.1000070";

class Signature : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
    sim.terminal().clear_record();
  }
  void start(Done& done) { ASSERT_EQ(KD_dev_signature(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS); }
  // Runs the operation through the customer's signing time.
  Done sign() {
    Done done;
    start(done);
    EXPECT_TRUE(advance_until([&] { return done.count > 0; }, 100, 5000));
    return finish(done);
  }
  std::vector<std::string> sent_matching(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& f : frames()) {
      if (f.starts_with(prefix)) out.push_back(f);
    }
    return out;
  }
  bool reset_sent() { return !sent_matching("00.").empty(); }
};

// The image decodes to a bitmap with ink; its Base64 text is broken into lines of at most 72.
void expect_inked_image(const std::string& text) {
  ASSERT_FALSE(text.empty());
  std::size_t longest = 0;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  EXPECT_EQ(longest, 72u);
  std::string joined = text;
  std::erase(joined, '\n');
  const auto tiff = base::base64_decode(joined);
  ASSERT_TRUE(tiff);
  std::uint32_t width = 0, height = 0;
  const auto bits = KD_helper_tiffimage_to_bitstring(*tiff, width, height);
  ASSERT_TRUE(bits);
  EXPECT_EQ(width % 8, 0u);
  EXPECT_GT(height, 0u);
  EXPECT_TRUE(std::any_of(bits->begin(), bits->end(), [](std::uint8_t b) { return b != 0; }));
}

TEST_F(Signature, BuiltInSignatureInThreeBlocksBecomesAnImage) {
  const Done done = sign();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sent_matching("20."), std::vector<std::string>{"20.PLEASE SIGN"});
  EXPECT_EQ(sent_matching("29."),
            (std::vector<std::string>{kCountRead, kBlockRead + "0", kBlockRead + "1", kBlockRead + "2"}));
  expect_inked_image(done.get("image"));
  EXPECT_FALSE(reset_sent());  // a normal end leaves the terminal as it is
}

TEST_F(Signature, NineBlocksAreAllRead) {
  const std::string path = ::testing::TempDir() + "rba_signature_" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 4; ++i) out << rbasim::builtin_signature();
  }
  set("--signature " + path);
  const Done done = sign();
  std::remove(path.c_str());
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sent_matching(kBlockRead).size(), 9u);
  EXPECT_EQ(sent_matching(kBlockRead).back(), kBlockRead + "8");
  expect_inked_image(done.get("image"));
}

TEST_F(Signature, SignatureStatusReplies) {
  const struct {
    std::string reply;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {"20.1", KD_RESULT_CANCEL, "Canceled"},
      {"20.9", KD_RESULT_DEVICE_ERROR, "Device error"},
      {"20.", KD_RESULT_DEVICE_ERROR, "Status not returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer("20.", {c.reply});
    sim.terminal().clear_record();
    const Done done = sign();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    EXPECT_TRUE(sent_matching("29.").empty());
  }
  sim.terminal().clear_rules();
  set("--signature none");
  EXPECT_EQ(sign().result, KD_RESULT_CANCEL);
}

TEST_F(Signature, CountAndBlockReplies) {
  const struct {
    std::string read;  // the request answered
    std::string reply;
    KD_result_t result;
    const char* error;
    std::size_t block_reads;
  } cases[] = {
      // Nothing signed: a success without an image.
      {kCountRead, "29.200007120", KD_RESULT_SUCCESS, "", 0},
      {kCountRead, "29.2000071210", KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", 0},
      {kCountRead, "29.20000712" + std::string(30, '9'), KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", 0},
      // Unreadable counts fail rather than pass for "nothing signed".
      {kCountRead, "29.20000712", KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", 0},
      {kCountRead, "29.20000713", KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", 0},
      {kCountRead, "29.6", KD_RESULT_DEVICE_ERROR, "Invalid number of blocks returned", 0},
      // The terminal has no data after all: a success without an image.
      {kBlockRead + "0", "29.6", KD_RESULT_SUCCESS, "", 1},
      {kBlockRead + "0", "29.9", KD_RESULT_DEVICE_ERROR, "Error getting signature data", 1},
      {kBlockRead + "0", "29.", KD_RESULT_DEVICE_ERROR, "Error reading response", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    answer(c.read, {c.reply});
    sim.terminal().clear_record();
    const Done done = sign();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.get("error"), c.error);
    EXPECT_FALSE(done.kvs.contains("image"));
    EXPECT_EQ(sent_matching(kBlockRead).size(), c.block_reads);
  }

  // Data that are no point stream: no image, but no failure either.
  answer(kCountRead, {"29.200007121"});
  sim.replace_replies(kBlockRead + "0", {"29.20000700\x7F\x7F\x7F"});
  const Done done = sign();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  EXPECT_FALSE(done.kvs.contains("image"));
}

TEST_F(Signature, StrayBlockReplyIsDroppedAndTheWaitStartsAgain) {
  const std::string points = rbasim::builtin_signature();
  // A late reply for block 0 before the real block 1.
  answer(kBlockRead + "1", {"29.20000700" + points.substr(0, 256), "29.20000701" + points.substr(256, 256)});
  const Done done = sign();
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
  expect_inked_image(done.get("image"));

  // Only the stray one: the wait for block 1 runs its full time again, then ends.
  answer(kBlockRead + "1", {"29.20000700" + points.substr(0, 256)});
  sim.terminal().clear_record();
  Done waiting;
  start(waiting);
  ASSERT_TRUE(advance_until([&] { return !sent_matching(kBlockRead + "1").empty(); }, 100, 5000));
  expect_timeout_after(waiting, 5000);
}

TEST_F(Signature, CancelDuringTheTransferResetsTheTerminal) {
  answer(kBlockRead + "1", {});
  Done done;
  start(done);
  ASSERT_TRUE(advance_until([&] { return !sent_matching(kBlockRead + "1").empty(); }, 100, 5000));
  settle();
  EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
  EXPECT_EQ(finish(done).result, KD_RESULT_CANCEL);
  EXPECT_TRUE(run_until([&] { return reset_sent(); }));
}

TEST_F(Signature, UnsignedWithinItsTimerTimesOut) {
  set("--signature-delay 200000");
  Done done;
  start(done);
  expect_timeout_after(done, 150000);
  EXPECT_TRUE(run_until([&] { return reset_sent(); }));
}

}  // namespace
}  // namespace rbatest
