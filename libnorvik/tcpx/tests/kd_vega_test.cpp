// The VEGA transport against the simulated kernel: commands, acknowledgements and answers with
// their sequence ids, resends, repeats, the async queue and synchronous messages. Every test runs
// with the terminal line-ACKing our asynchronous frames and without.
#include "tcpx_test.h"

namespace tcpxtest {
namespace {

using tcpxsim::VegaFault;

// Built once and reused by every test. It sends a command and waits only for VEGA's
// acknowledgement, not for an answer.
KD_flow_def_t send_flow() {
  static const auto def = Builder("VEGA send")
                              .add_state(1, "Sending to VEGA", st_send_emv)
                              .add_state(2, "Receiving ack to command sent to VEGA", st_receive_ack)
                              .build();
  return def;
}

// Like send_flow, then also waits for VEGA's EMV answer.
KD_flow_def_t command_flow() {
  static const auto def = Builder("VEGA command")
                              .add_state(1, "Sending to VEGA", st_send_emv)
                              .add_state(2, "Receiving ack to command sent to VEGA", st_receive_ack)
                              .add_state(3, "Receiving message from VEGA", st_receive_emv)
                              .build();
  return def;
}

// Two commands in one flow: the line ACKs of our acknowledgement and of the second command
// stand in a row in the read queue ahead of VEGA's acknowledgement.
KD_flow_def_t two_commands_flow() {
  // Runs the command-ack-answer sequence twice in one flow, so the second command goes out with
  // the next sequence id.
  static const auto def = Builder("Two VEGA commands")
                              .add_state(1, "Sending to VEGA", st_send_emv)
                              .add_state(2, "Receiving ack", st_receive_ack)
                              .add_state(3, "Receiving message", st_receive_emv)
                              .add_state(4, "Sending again", st_send_emv)
                              .add_state(5, "Receiving ack again", st_receive_ack)
                              .add_state(6, "Receiving message again", st_receive_emv)
                              .build();
  return def;
}

// Counts what else is delivered until the force-delay timer has run out (reads do not end it).
int st_drain(KD_dev_t* dev, NextId*) {
  // The first call finds no counter, sets it to zero and starts a 200 ms timer. Later calls only
  // add what arrives, and the state ends once the timer has stopped.
  KD_tcpx_data_t& tcpx = *KD_tcpx_data(dev);
  if (!dev->store.contains(kTestCount)) {
    dev->store.set_uint(kTestCount, 0);
    tcpx.force_delay_timer.start(200);
  }
  KD_tcpx_read_t read;
  // Reads until nothing is waiting, so `read` afterwards holds either none or the failure.
  while ((read = KD_tcpx_get_any_message(dev, "test drain", KD_tcpx_async_t::take)).has_message()) {
    dev->store.set_uint(kTestCount, dev->store.get_uint(kTestCount).value_or(0) + 1);
  }
  if (read.failed()) return kError;
  if (tcpx.force_delay_timer.running()) return kWait;
  KD_dev_results(dev).set("extra", std::to_string(dev->store.get_uint(kTestCount).value_or(0)));
  return kNext;
}

int st_sync_send(KD_dev_t* dev, NextId*) { return KD_vega_send_sync_message(dev, KD_VEGA_OPEN_SESSION); }

int st_sync_receive(KD_dev_t* dev, NextId*) {
  std::uint8_t status = 0;
  const int r = KD_vega_receive_sync_response(dev, KD_VEGA_OPEN_SESSION, "test session", &status);
  // The status is reported only when the reply was accepted.
  if (r == kNext) KD_dev_results(dev).set("status", std::to_string(status));
  return r;
}

class Vega : public TcpxTest, public ::testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    // Set before the base SetUp, so the simulator starts in the mode under test.
    sim.config().ack_async = GetParam();
    TcpxTest::SetUp();
  }
  void command(std::uint8_t scode, std::uint8_t code, std::string_view data, std::uint64_t resend_ms = 0,
               std::uint64_t timeout_ms = 5000) {
    // The command's fields go into the device store, where st_send_emv takes them. Resend 0 and
    // timeout 5000 ms are the defaults.
    dev->store.set_uint(kTestScode, scode);
    dev->store.set_uint(kTestCode, code);
    dev->store.set_bytes(kTestData, base::as_bytes(data));
    dev->store.set_uint(kTestResend, resend_ms);
    dev->store.set_uint(kTestTimeout, timeout_ms);
  }
  // VEGA answers every new command with EMV_GO_ONLINE, code 0x55, "ANSWER:" and the command's data.
  void answer_commands() {
    // 0x55 shows up in results as "85", because results print the code in decimal.
    sim.on_emv([](tcpxsim::TcpxSim& s, const tcpxsim::VegaPacket& p) { s.vega_send(14, 0x55, "ANSWER:" + p.data); });
  }
  // Sequence ids of our EMV packets only, in the order sent; acknowledgements are left out.
  std::vector<int> host_packet_ids() const {
    std::vector<int> ids;
    for (const auto& p : sim.vega_packets()) {
      if (p.type == tcpxsim::kVegaEmv) ids.push_back(p.seq);
    }
    return ids;
  }
  std::vector<int> host_acks() const { return {sim.host_acks().begin(), sim.host_acks().end()}; }
};

TEST_P(Vega, CommandAcknowledgementAndAnswer) {
  answer_commands();
  // No VEGA packet has been received yet, so out_seq_id holds no value.
  EXPECT_FALSE(tcpx().out_seq_id);
  command(2, 1, unhex("00 05"));
  const Done done = run(command_flow());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("scode"), "14");
  EXPECT_EQ(done.get("code"), "85");
  EXPECT_EQ(done.get("data"), hex("ANSWER:" + unhex("00 05")));

  // The command, then our acknowledgement of the answer.
  ASSERT_TRUE(run_until([&] { return sim.vega_packets().size() == 2; }));
  const tcpxsim::VegaPacket& p = sim.vega_packets()[0];
  EXPECT_EQ(p.type, tcpxsim::kVegaEmv);
  EXPECT_EQ(p.seq, 0);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.version, 1);
  EXPECT_EQ(p.sender, "VANTREL");
  EXPECT_EQ(p.receiver, "VEGA");
  EXPECT_EQ(p.scode, 2);
  EXPECT_EQ(p.code, 1);
  EXPECT_EQ(hex(p.data), "0005");
  // Our acknowledgement repeats the id of VEGA's packet, 0.
  EXPECT_EQ(host_acks(), (std::vector<int>{0}));
  // VEGA's acknowledgement of command 0 moved in_seq_id on to 1, and out_seq_id keeps 0, the id of
  // VEGA's packet.
  EXPECT_EQ(tcpx().in_seq_id, 1);
  EXPECT_EQ(tcpx().out_seq_id, 0);
  // The ACK markers of our asynchronous frames never stall a read: both answers come with the
  // clock standing still.
  const Done twice = run(two_commands_flow());
  ASSERT_EQ(twice.result, KD_RESULT_SUCCESS) << twice.error();
  ASSERT_TRUE(run_until([&] { return sim.host_acks().size() == 3; }));
  // The record was not cleared, so id 0 from the first run comes first, followed by the two
  // commands of this run.
  EXPECT_EQ(host_packet_ids(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(host_acks(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(tcpx().in_seq_id, 3);
}

TEST_P(Vega, AnEmvReadGivesThePacketOrFailsOnAnyOtherMessage) {
  using Answer = std::function<void(tcpxsim::TcpxSim&)>;
  const struct {
    const char* name;
    Answer answer;
    KD_result_t result;
    std::string packet_or_error;  // scode/code/data
  } cases[] = {
      {"a packet with data", [](auto& s) { s.vega_send(14, 0x55, "AB"); }, KD_RESULT_SUCCESS, "14/85/4142"},
      {"a packet without data", [](auto& s) { s.vega_send(18, 0); }, KD_RESULT_SUCCESS, "18/0/"},
      {"a generic reply", [](auto& s) { s.send_reply("50", '0'); }, KD_RESULT_DEVICE_ERROR,
       "test receive failed: invalid response message type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case installs its own answer, replacing the previous case's.
    sim.on_emv([answer = c.answer](tcpxsim::TcpxSim& s, const tcpxsim::VegaPacket&) { answer(s); });
    command(2, 0, "Q");
    const Done done = run(command_flow());
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(c.result == KD_RESULT_SUCCESS ? done.get("scode") + "/" + done.get("code") + "/" + done.get("data")
                                            : done.error(),
              c.packet_or_error);
  }
}

// These send EMV_SERVICE_NONE, which VEGA does not answer: only the acknowledgements matter here.
constexpr std::uint8_t kNoService = 255;

TEST_P(Vega, FourHundredNinetyEightBytesGoFourHundredNinetyNineFailBeforeAnything) {
  command(kNoService, 0, std::string(498, 'x'));
  Done done = run(send_flow());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  ASSERT_EQ(sim.vega_packets().size(), 1u);
  EXPECT_EQ(sim.vega_packets()[0].data.size(), 498u);

  // Cleared so that the check below sees only what the 499-byte attempt wrote.
  sim.clear_record();
  command(kNoService, 0, std::string(499, 'x'));
  done = run(send_flow());
  EXPECT_EQ(done.result, KD_RESULT_INVALIDUSE);
  EXPECT_EQ(done.error(), "too much data in send command (499 bytes), max is 498");
  loop.run_for(std::chrono::milliseconds(50));
  // The oversized command is refused before any write. in_seq_id stays at the 1 left by the first
  // send.
  EXPECT_TRUE(sim.from_host("F1").empty());
  EXPECT_EQ(tcpx().in_seq_id, 1);
}

TEST_P(Vega, AcknowledgementsMoveInSeqIdOnAndWrap) {
  // Starting at 254, three sends use 254, 255 and then wrap to 0, leaving in_seq_id at 1.
  tcpx().in_seq_id = 254;
  command(kNoService, 0, "");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run(send_flow()).result, KD_RESULT_SUCCESS) << i;
  EXPECT_EQ(host_packet_ids(), (std::vector<int>{254, 255, 0}));
  EXPECT_EQ(tcpx().in_seq_id, 1);

  // A session reset zeroes in_seq_id and clears out_seq_id.
  KD_vega_session_reset(dev.get());
  EXPECT_EQ(tcpx().in_seq_id, 0);
  EXPECT_FALSE(tcpx().out_seq_id);
}

TEST_P(Vega, FirstPacketOfASessionIsTakenWhateverItsId) {
  answer_commands();
  // Without the reset below, VEGA's packet 0 would look like a repeat of this stale id.
  tcpx().out_seq_id = 0;  // a stale id of an earlier session
  KD_vega_session_reset(dev.get());
  command(2, 0, "");
  const Done done = run(command_flow());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("scode"), "14");
}

TEST_P(Vega, RepeatedPacketIsAcknowledgedAgainAndDeliveredOnce) {
  answer_commands();
  // VEGA sends its answer twice with the same id; the fault applies once.
  sim.set_vega_fault(VegaFault::repeat_packet, 1);
  command(2, 0, "");
  dev->store.remove(kTestCount);
  Done done;
  start(Builder("Command and drain")
            .add_state(1, "Sending", st_send_emv)
            .add_state(2, "Receiving ack", st_receive_ack)
            .add_state(3, "Receiving message", st_receive_emv)
            .add_state(4, "Draining", st_drain)
            .build(),
        done);
  // Both copies are acknowledged. Advancing 200 ms then lets st_drain's timer run out, and its
  // count of 0 shows the copy was not delivered.
  ASSERT_TRUE(run_until([&] { return sim.host_acks().size() == 2; }));
  loop.advance(200);
  ASSERT_TRUE(wait(done));
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("extra"), "0");
  EXPECT_EQ(host_acks(), (std::vector<int>{0, 0}));
  EXPECT_TRUE(contains(log(), "Received DUPLICATE EMV (out_seq_id == 0), ACK'ing and ignoring"));
}

TEST_P(Vega, AcknowledgementOfThePreviousIdIsIgnored) {
  // VEGA acknowledges the previous id once; that acknowledgement is ignored and the command stays
  // unacknowledged.
  sim.set_vega_fault(VegaFault::ack_previous, 1);
  command(2, 0, "");
  Done done;
  start(send_flow(), done);
  ASSERT_TRUE(run_until([&] { return contains(log(), "Received DUPLICATE EMV ACK (in_seq_id == 0), ignoring"); }));
  EXPECT_EQ(done.count, 0);
  // The resend reuses id 0, so the packet ids read {0, 0}.
  loop.advance(300);  // resent, and acknowledged this time
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(host_packet_ids(), (std::vector<int>{0, 0}));
  EXPECT_EQ(tcpx().in_seq_id, 1);
}

TEST_P(Vega, AcknowledgementOfAFutureIdFails) {
  sim.set_vega_fault(VegaFault::ack_future, 1);
  command(2, 0, "");
  const Done done = run(send_flow());
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  // An acknowledgement of an id ahead of ours fails with class vega_ack and leaves in_seq_id where
  // it was.
  EXPECT_EQ(done.error(), "test send failed (vega_ack): received ACK out-of-order, expected 0 but got 1");
  EXPECT_EQ(tcpx().in_seq_id, 0);
}

TEST_P(Vega, UnacknowledgedCommandIsWrittenAgainUntilTheTimeout) {
  sim.set_vega_fault(VegaFault::withhold_ack);
  const struct {
    std::uint64_t resend_ms;
    std::uint64_t timeout_ms;
    std::size_t writes;  // the first and the resends, at most KD_VEGA_MAX_RESENDS of them
  } cases[] = {{0, 2500, 9}, {1000, 2500, 3}, {300, 60000, 1 + KD_VEGA_MAX_RESENDS}};
  for (const auto& c : cases) {
    sim.clear_record();
    command(2, 0, "AB", c.resend_ms, c.timeout_ms);
    Done done;
    start(send_flow(), done);
    ASSERT_TRUE(run_until([&] { return !sim.vega_packets().empty(); }));
    loop.advance(c.timeout_ms);
    ASSERT_TRUE(wait(done));
    EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
    EXPECT_EQ(done.error(), "timeout");
    // The extra 3000 ms and the short run afterwards show that nothing more is written once the
    // timeout has ended the flow.
    loop.advance(3000);
    ASSERT_TRUE(run_until([&] { return sim.vega_packets().size() >= c.writes; }));
    loop.run_for(std::chrono::milliseconds(30));
    EXPECT_EQ(sim.vega_packets().size(), c.writes) << c.resend_ms;
    // Every resend keeps the original id 0.
    EXPECT_EQ(host_packet_ids(), std::vector<int>(c.writes, 0)) << c.resend_ms;
  }
  EXPECT_TRUE(contains(log(), "No EMV ACK RECEIVED -- RESEND! (in_seq_id == 0)"));
}

TEST_P(Vega, StatusAcknowledgementsGiveTheirTexts) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, "communications with EMV app failed (0x01)"},
      {2, "EMV app not found (0x02)"},
      {3, "no open session found (session table failure) (0x03)"},
      {4, "unknown message version (0x04)"},
      {5, "ACK error, packet out of sequence or ACK packet received with wrong seq ID (0x05)"},
      {6, "incoming packet out of sequence (0x06)"},
      {9, "unknown error (0x09)"},
  };
  command(2, 0, "");
  for (const auto& [status, text] : cases) {
    // Each non-zero status fails the send with a device error and its text; the loop ends by going
    // back to status 0.
    sim.ack_status = status;
    const Done done = run(send_flow());
    EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR) << int(status);
    EXPECT_EQ(done.error(), std::string("test send ack failed (vega): ") + text);
  }
  sim.ack_status = 0;
  EXPECT_EQ(run(send_flow()).result, KD_RESULT_SUCCESS);
  // The single successful send leaves in_seq_id at 1, so none of the failed status
  // acknowledgements moved it.
  EXPECT_EQ(tcpx().in_seq_id, 1);
}

TEST_P(Vega, PacketDuringAQueueOnlyReadWaitsForTheNextPlainRead) {
  sim.on("50", [](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.send_reply("50", '0'); });
  sim.unsolicited = {18, 5, "AB"};
  // The unsolicited packet arrives ahead of the generic reply, so st_read_basic queues it and
  // st_read_any later takes it from the queue.
  sim.set_vega_fault(VegaFault::packet_before_reply, 1);
  dev->store.set_text(kTestId, "50");
  const Done done = run(Builder("Generic, then VEGA")
                            .add_state(1, "Asking", st_send_message)
                            .add_state(2, "Receiving the reply", st_read_basic)
                            .add_state(3, "Receiving from VEGA", st_read_any)
                            .build());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("reply"), "50/0/");
  // Kind 3 is KD_TCPX_MSG_VEGA_EMV; "a" is the service code and "b" the response code.
  EXPECT_EQ(done.get("kind"), "3");
  EXPECT_EQ(done.get("a"), "18");
  EXPECT_EQ(done.get("b"), "5");
  EXPECT_EQ(done.get("data"), "4142");
  EXPECT_EQ(done.get("from_queue"), "1");
  // Acknowledged once, when it arrived.
  ASSERT_TRUE(run_until([&] { return !sim.host_acks().empty(); }));
  loop.run_for(std::chrono::milliseconds(20));
  // Taking the packet from the queue did not acknowledge it a second time.
  EXPECT_EQ(host_acks(), (std::vector<int>{0}));
  EXPECT_TRUE(contains(log(), "Queueing EMV request (out_seq_id == 0)"));
}

TEST_P(Vega, AcknowledgementAndRequestOfTheSameIdBothWaitInTheQueue) {
  // VEGA acknowledges our command 0 and sends its own packet 0 while the flow waits for a
  // generic reply: the two ids count apart, so neither is taken for a repeat of the other.
  answer_commands();
  sim.on("50", [](tcpxsim::TcpxSim& s, const tcpxsim::Message&) { s.send_reply("50", '0'); });
  command(2, 0, "Q");
  dev->store.set_text(kTestId, "50");
  const Done done = run(Builder("Command, generic, then VEGA")
                            .add_state(1, "Sending to VEGA", st_send_emv)
                            .add_state(2, "Asking", st_send_message)
                            .add_state(3, "Receiving the reply", st_read_basic)
                            .add_state(4, "Receiving ack", st_receive_ack)
                            .add_state(5, "Receiving message", st_receive_emv)
                            .build());
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.get("reply"), "50/0/");
  EXPECT_EQ(done.get("data"), hex("ANSWER:Q"));
  const std::string lines = log();
  EXPECT_TRUE(contains(lines, "Queueing EMV ACK (in_seq_id == 0)"));
  EXPECT_TRUE(contains(lines, "Queueing EMV request (out_seq_id == 0)"));
}

TEST_P(Vega, SynchronousReplies) {
  using Reply = std::function<void(tcpxsim::TcpxSim&)>;
  const struct {
    const char* name;
    Reply reply;
    KD_result_t result;
    std::string status_or_error;
  } cases[] = {
      {"open", [](auto& s) { s.vega_sync_reply(2, 0); }, KD_RESULT_SUCCESS, "0"},
      {"already open", [](auto& s) { s.vega_sync_reply(2, 7); }, KD_RESULT_SUCCESS, "7"},
      {"an EMV packet first, then the reply", [](auto& s) { s.vega_send(18, 0); s.vega_sync_reply(2, 0); },
       KD_RESULT_SUCCESS, "0"},
      {"a reply of another type", [](auto& s) { s.vega_sync_reply(3, 0); }, KD_RESULT_DEVICE_ERROR,
       "test session failed: command ID mismatch"},
      {"a generic reply", [](auto& s) { s.send_reply("50", '0'); }, KD_RESULT_DEVICE_ERROR,
       "test session failed: invalid response message type"},
  };
  const auto flow = Builder("Session").add_state(1, "Open VEGA EMV session", st_sync_send)
                        .add_state(2, "Receiving VEGA EMV open session ack", st_sync_receive)
                        .build();
  for (const auto& c : cases) {
    sim.on_sync(2, [reply = c.reply](tcpxsim::TcpxSim& s, const tcpxsim::VegaPacket&) { reply(s); });
    log();
    const Done done = run(flow);
    EXPECT_EQ(done.result, c.result) << c.name;
    EXPECT_EQ(c.result == KD_RESULT_SUCCESS ? done.get("status") : done.error(), c.status_or_error) << c.name;
    // The reply stopped the 600000 ms timeout before the operation ended.
    EXPECT_FALSE(contains(log(), "Auto stopping timeout timer")) << c.name;
  }
  // The EMV packet that came first waits for the next reader of VEGA traffic.
  EXPECT_EQ(tcpx().async_queue.size(), 1u);
  const auto& p = sim.vega_packets();
  ASSERT_FALSE(p.empty());
  // The first packet we wrote is the open-session request, with status 0, version 1 and the sender
  // and receiver names.
  EXPECT_EQ(p[0].type, KD_VEGA_OPEN_SESSION);
  EXPECT_EQ(p[0].status, 0);
  EXPECT_EQ(p[0].version, 1);
  EXPECT_EQ(p[0].sender, "VANTREL");
  EXPECT_EQ(p[0].receiver, "VEGA");
}

// Names the two instantiations after whether the terminal line-ACKs our asynchronous frames.
INSTANTIATE_TEST_SUITE_P(LineAcks, Vega, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsyncFramesAcked" : "AsyncFramesNotAcked";
                         });

}  // namespace
}  // namespace tcpxtest
