// The message layer on an open device: taking replies out of the queue, and print and upload
// chunks as the simulator receives them.
#include "rba_rig.h"

#include "libnorvik/core/kd_messaging.h"

namespace rbatest {
namespace {

class Messages : public RbaTest {
protected:
  void SetUp() override {
    RbaTest::SetUp();
    create(KD_CONN_IP);
    open();
    log();
  }
  // The simulator sends these (a payload, or "\x06" for a bare ACK); the device queues them.
  void arrive(const std::vector<std::string>& items) {
    const std::size_t frames = static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const std::string& i) { return i != "\x06"; }));
    const std::size_t queued = dev->fan->read_queue.size() + items.size();
    const std::size_t acks = sim.terminal().acks() + frames;
    for (const auto& item : items) {
      if (item == "\x06") {
        sim.terminal().send_raw(item);
      } else {
        sim.terminal().send_frame(item);
      }
    }
    // Every item is queued (a bare ACK as its marker), and every frame the device took is ACKed
    // back. A bare ACK gets no answer, so only the queue shows that it has been read.
    ASSERT_TRUE(run_until([&] { return dev->fan->read_queue.size() >= queued; }));
    ASSERT_TRUE(run_until([&] { return sim.terminal().acks() >= acks; }));
  }
  // Sends chunks until the message layer says nothing remains; the frames the terminal got.
  std::vector<std::string> send_all(bool (*add)(KD_dev_t*)) {
    sim.terminal().clear_record();
    std::size_t sent = 0;
    for (bool last = false; !last;) {
      last = add(dev.get());
      ++sent;
      EXPECT_TRUE(run_until([&] { return sim.terminal().frames().size() >= sent; }));
    }
    return sim.terminal().frames();
  }
};

TEST_F(Messages, ResponsesSkipAndLogWhatIsNotWanted) {
  arrive({"11.00", "7.", "07.iPP350"});
  const KD_rba_read_t read = KD_dev_rba_get_response(dev.get(), 7);
  const auto& reply = read.message;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 7);
  EXPECT_EQ(reply->body(), "iPP350");
  EXPECT_FALSE(read.ack);
  const std::string lines = log();
  EXPECT_TRUE(contains(lines, "Received unexpected response type '11' (5 bytes)")) << lines;
  // "7." is no message: dropped without a line.
  EXPECT_FALSE(contains(lines, "type '7'")) << lines;
  EXPECT_FALSE(contains(lines, "'-1'")) << lines;
  EXPECT_FALSE(KD_dev_rba_get_response(dev.get(), 7).message);
}

TEST_F(Messages, AckWaitsTakeTheAckAndDropTheRest) {
  const struct {
    std::vector<std::string> queued;
    bool ack;
    int dropped;
  } cases[] = {
      {{"\x06"}, true, 0},
      {{"\x06", "60.2"}, true, 1},
      {{"60.2", "\x06"}, true, 1},
      {{"11.00"}, false, 1},
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued.size());
    arrive(c.queued);
    EXPECT_EQ(KD_dev_rba_get_ack(dev.get()), c.ack);
    const std::string lines = log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = lines.find("Received unexpected response", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, static_cast<std::size_t>(c.dropped)) << lines;
    EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
  }
}

TEST_F(Messages, SetResultRecordsTheResultAndItsText) {
  KD_dev_rba_set_result(dev.get(), KD_RESULT_DEVICE_ERROR, "Could not read %s", "model");
  EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), "Could not read model");
  EXPECT_TRUE(rba().result_recorded);
  EXPECT_TRUE(contains(log(), "RBA error message: Could not read model"));
  KD_dev_rba_set_result(dev.get(), KD_RESULT_SUCCESS, nullptr);
  EXPECT_EQ(dev->result, KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), "Could not read model");  // no text: left as it was
  dev->result = KD_RESULT_NONE;
}

TEST_F(Messages, PrintChunksOf1015Bytes) {
  const struct {
    std::size_t size;
    std::vector<std::pair<char, std::size_t>> chunks;  // flag, data bytes
  } cases[] = {
      {1, {{'0', 1}}},
      {1015, {{'0', 1015}}},
      {1016, {{'1', 1015}, {'3', 1}}},
      {3000, {{'1', 1015}, {'2', 1015}, {'3', 970}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, 'p');
    KD_dev_rba_prepare_print_data(dev.get(), base::as_bytes(data));
    const auto frames = send_all(KD_dev_rba_add_print_message);
    ASSERT_EQ(frames.size(), c.chunks.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].substr(0, 4), std::string("91.") + c.chunks[i].first);
      EXPECT_EQ(frames[i].size() - 4, c.chunks[i].second);
    }
    EXPECT_FALSE(dev->store.contains(KD_RBA_KEY_SEND_DATA));
    ASSERT_TRUE(run_until([&] { return !sim.state().printed.empty(); }));
    EXPECT_EQ(sim.state().printed.back(), data);
    dev->store.remove(KD_RBA_KEY_CHUNK_COUNTER);
  }
  // Nothing to print: nothing sent.
  EXPECT_TRUE(KD_dev_rba_add_print_message(dev.get()));
}

TEST_F(Messages, UploadChunksAndTheTerminalsVerdict) {
  // A small file: one chunk with the name.
  const std::string small = "<xml/>";
  KD_dev_rba_prepare_file_upload_data(dev.get(), base::as_bytes(small), "emvcontact.xml");
  auto frames = send_all(KD_dev_rba_add_file_upload_message);
  EXPECT_EQ(frames, std::vector<std::string>{"62.0801000011EMVCONTACT.XML\x1c<xml/>"});
  ASSERT_TRUE(run_until([&] { return sim.terminal().sent().size() >= 1; }));
  EXPECT_EQ(sim.terminal().sent().back(), "62.0");

  // 3960 bytes fit beside the 14-character name: one chunk flagged "0", and the terminal
  // stores the file.
  const std::string fits(3960, 'f');
  KD_dev_rba_prepare_file_upload_data(dev.get(), base::as_bytes(fits), "EMVCONTACT.XML");
  frames = send_all(KD_dev_rba_add_file_upload_message);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].substr(0, 13), "62.0801000011");
  ASSERT_TRUE(run_until([&] { return !sim.terminal().sent().empty(); }));
  EXPECT_EQ(sim.terminal().sent().back(), "62.0");
  EXPECT_EQ(sim.state().files["EMVCONTACT.XML"].data, fits);

  // One byte more than fits: two chunks.
  KD_dev_rba_prepare_file_upload_data(dev.get(), base::as_bytes(std::string(3987, 'g')), "EMVCONTACT.XML");
  frames = send_all(KD_dev_rba_add_file_upload_message);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].substr(0, 4), "62.1");
  EXPECT_EQ(frames[1], "62.3802000011g");
}

TEST_F(Messages, UploadSequenceNumbersWrapTo01AndTheBytesSurvive) {
  // 100 chunks: the first holds 4000 less the name, the others 4000 each. Every byte value
  // is there, so the encoding is undone at the terminal, escapes cut between chunks included.
  std::string data;
  while (data.size() < 99 * 4000) data += static_cast<char>(data.size() % 256);
  KD_dev_rba_prepare_file_upload_data(dev.get(), base::as_bytes(data), "big.ogz");
  const auto frames = send_all(KD_dev_rba_add_file_upload_message);
  ASSERT_GE(frames.size(), 100u);
  std::vector<std::string> sequences;
  for (const auto& f : frames) sequences.push_back(f.substr(5, 2));
  EXPECT_EQ(sequences[0], "01");
  EXPECT_EQ(sequences[98], "99");
  EXPECT_EQ(sequences[99], "01");
  EXPECT_EQ(std::count(sequences.begin(), sequences.end(), "00"), 0);
  EXPECT_EQ(frames[0].substr(0, 13), "62.1801000001");  // ".ogz": "0" before the final "1"
  EXPECT_EQ(frames.back()[3], '3');
  ASSERT_TRUE(run_until([&] { return sim.state().files.contains("BIG.OGZ"); }));
  EXPECT_EQ(sim.state().files["BIG.OGZ"].data, data);
  EXPECT_EQ(sim.terminal().sent().back(), "62.0");
}

}  // namespace
}  // namespace rbatest
