// The messenger, reply reading and classification against the simulated reader on the fake HID
// backend, with a manual clock for the resend timer; and the code tables.
#include "idtech_test_driver.h"

#include "base/codec.h"
#include "libnorvik/core/kd_flow.h"

namespace idtest {
namespace {

using idtechsim::Bytes;
using idtechsim::Fault;
using idtechsim::Model;
using idtechsim::Reply;

// The reader answers "764625" with ACK and a Spectrum Pro style header.
idtechsim::Command status_row() {
  // Replies to 764625 with an ACK carrying 67 46 25 00 00, the reply the tests compare against.
  return {"764625", "status", [](idtechsim::Sim&, auto, auto) { return Reply::ack({0x67, 0x46, 0x25, 0x00, 0x00}); }};
}

// With a silent reader, the command goes out at 0, 500, 1000 and 1500 ms, then no more. Each
// period checks that at 499 ms nothing new has gone and at 500 ms the next send has. Steps 4 and 5
// confirm the count stays at 4.
TEST_F(MessengerTest, SendsACommandAtMostFourTimes500MsApart) {
  start(Model::spectrum_pro);
  config().command = "7646FE0000";  // a command the reader has no row for: never a poll
  sim->set_fault({Fault::silence, -1, 0});
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return sent() == 1; }));
  const std::size_t expected_after[] = {1, 2, 3, 4, 4, 4};
  for (std::size_t step = 1; step < std::size(expected_after); ++step) {
    advance(499);
    EXPECT_EQ(sent(), expected_after[step - 1]) << "499 ms into period " << step;
    advance(1);
    run_until([&] { return sent() >= expected_after[step]; }, std::chrono::milliseconds(2000));
    EXPECT_EQ(sent(), expected_after[step]) << "after period " << step;
  }
  // Every resend carries the same frame and the reader takes it as one.
  for (const Bytes& b : sim->received()) EXPECT_EQ(idtechsim::to_hex(b), "7646FE0000");
  EXPECT_EQ(sim->transcript()[2].line(), "> 7646FE0000 (resend)");
  // The three resends each log once; the callback has not run within the time covered here.
  EXPECT_TRUE(wait_log("IDTECH messenger - RESEND!", 3));
  EXPECT_EQ(done.count, 0);
}

// A payload the reader sent unasked is left in read_buf before the command. The messenger discards
// it before sending, so the reply taken is the status row's, not the stray 06 01.
TEST_F(MessengerTest, AcceptsTheReplyAndDiscardsWhatCameBefore) {
  start(Model::spectrum_pro);
  sim->add_command(status_row());
  // Something the reader sent on its own, unread when the command goes.
  sim->send_payload(Bytes{0x06, 0x01});
  ASSERT_TRUE(run_until([&] { return !dev->read_buf.empty(); }));
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return done.count == 1; }));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.kvs.get_or("reply"), "6746250000");
  EXPECT_TRUE(wait_log("IDTECH message send - unexpected messages received, discarding before next send"));
  // Accepted: no resend follows.
  advance(2000);
  EXPECT_EQ(sent(), 1u);
}

// A notice frame arriving before the reply is passed over, and the reply that follows completes
// the step.
TEST_F(MessengerTest, NoticeAheadOfTheReplyIsSkipped) {
  start(Model::augusta);
  sim->add_command(status_row());
  sim->set_fault({Fault::notice, 1, 0});
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return done.count == 1; }));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.kvs.get_or("reply"), "6746250000");

  // A notice alone keeps the step waiting.
  const Bytes notice = {0x62, 0x46, 0xA3, 0x00};
  base::Cursor in(notice);
  // Handled directly, a lone notice yields kWait and leaves the result unset, so the step keeps
  // waiting for the real reply.
  EXPECT_EQ(KD_nga_handle_acknak_byte(&in, dev.get(), "x", nullptr), kWait);
  EXPECT_EQ(dev->result, KD_RESULT_NONE);
}

// Each case rebuilds the fixture with start and tears it down at the end of the loop. The NAK text
// depends on the model: 9042 reads differently on Spectrum Pro and Augusta. A bare 15 with no code
// maps to the generic failure.
TEST_F(MessengerTest, NakFailsAfterTheResendsWithItsResultAndText) {
  struct Case {
    Model model;
    std::optional<idtechsim::FaultSpec> fault;  // else the row answers a bare 15
    KD_result_t result;
    std::string error;
  };
  const Case cases[] = {
      {Model::spectrum_pro, idtechsim::FaultSpec{Fault::nak, -1, 0xF200}, KD_RESULT_DEVICENOTLOADED,
       "test command failed: [EMV-L2 Err] No AID or no application data"},
      {Model::spectrum_pro, std::nullopt, KD_RESULT_GENERICFAIL, "test command failed: unrecognized NAK error code"},
      {Model::spectrum_pro, idtechsim::FaultSpec{Fault::nak, -1, 0x9042}, KD_RESULT_GENERICFAIL,
       "test command failed: [State Err] Invalid master DUKPT key"},
      {Model::augusta, idtechsim::FaultSpec{Fault::nak, -1, 0x9042}, KD_RESULT_GENERICFAIL,
       "test command failed: [State Err] Invalid LCL-KEK"},
  };
  for (const Case& c : cases) {
    start(c.model);
    if (c.fault) {
      sim->set_fault(*c.fault);
    } else {
      sim->add_command({"764625", "bare NAK", [](idtechsim::Sim&, auto, auto) { return Reply::raw({0x15}); }});
    }
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return done.count == 1; }));
    EXPECT_EQ(done.result, c.result) << c.error;
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(sent(), 4u) << c.error;  // a NAK is resent at once, three times
    TearDown();
  }
}

// A NAK whose code is listed in accepted completes the step successfully on the first send and
// records the code in nak_code.
TEST_F(MessengerTest, AcceptedAndFinalNakCodes) {
  start(Model::spectrum_pro);
  config().accepted = {0x6900};
  config().final_codes = {0xF200};
  config().command = "7646FE0000";
  Done accepted;  // the simulator NAKs unknown commands 6900
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &accepted), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return accepted.count == 1; }));
  EXPECT_EQ(accepted.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(data(dev.get()).nak_code, 0x6900);
  EXPECT_EQ(sent(), 1u);

  // A code listed in final_codes fails at once: the count rises from 1 to 2, with no resend.
  sim->set_fault({Fault::nak, -1, 0xF200});
  config().command = "7246000000";
  Done final_nak;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &final_nak), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return final_nak.count == 1; }));
  EXPECT_EQ(final_nak.result, KD_RESULT_DEVICENOTLOADED);
  EXPECT_EQ(sent(), 2u);  // no resend
}

// Each fault spoils one reply frame, which the link drops with a log line. The step stays open
// until the 500 ms resend brings a good reply.
TEST_F(MessengerTest, BadFramesAreDroppedAndTheResendBringsTheReply) {
  for (const Fault fault : {Fault::bad_lrc, Fault::bad_sum, Fault::no_etx}) {
    start(Model::augusta);
    sim->add_command(status_row());
    sim->set_fault({fault, 1, 0});
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(wait_log("Message dropped, "));
    EXPECT_EQ(done.count, 0);
    advance(500);
    ASSERT_TRUE(run_until([&] { return done.count == 1; }));
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS);
    EXPECT_EQ(done.kvs.get_or("reply"), "6746250000");
    TearDown();
  }
}

// The 150-byte reply arrives in two parts; the second comes only after 20 ms of manual time. Until
// then the callback has not run, and the parts are joined into one reply.
TEST_F(MessengerTest, SplitRepliesAreJoined) {
  start(Model::spectrum_pro);
  Bytes long_reply(150, 0x33);
  sim->add_command({"764625", "long", [long_reply](idtechsim::Sim&, auto, auto) { return Reply::ack(long_reply); }});
  sim->set_fault({Fault::split, 1, 0});
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return sent() == 1; }));
  settle();
  EXPECT_EQ(done.count, 0);
  advance(20);  // the second half
  ASSERT_TRUE(run_until([&] { return done.count == 1; }));
  EXPECT_EQ(done.kvs.get_or("reply"), idtechsim::to_hex(long_reply));
}

// ---- Swipe polling ----

TEST_F(MessengerTest, SwipePollingWaitsForTheCardWithoutCounting) {
  start(Model::augusta);
  idtechsim::Card card;
  card.track2 = ";4111111111111111=25121010000000000000?";
  const Bytes record = idtechsim::msr_record(card, {});
  auto polls = std::make_shared<int>(0);
  sim->add_command({"7246", "poll",
                    [polls, record](idtechsim::Sim&, auto, auto) {
                      return ++*polls <= 6 ? Reply::nak(0x8500) : Reply::raw(record);
                    },
                    true});
  config().command = "72460100";
  Done done;
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  for (int i = 0; i < 6; ++i) {
    // The next poll goes once this one's "no card yet" was taken.
    ASSERT_TRUE(wait_log("test swipe wait: card not swiped yet", i + 1)) << i;
    advance(500);
  }
  ASSERT_TRUE(run_until([&] { return done.count == 1; }));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << done.error();
  EXPECT_EQ(done.kvs.get_or("record"), idtechsim::to_hex(record));
  EXPECT_EQ(*polls, 7);
}

// With no answer at all, the swipe gives up after 4 sends with KD_RESULT_DEVICE_ERROR and logs
// three repolls.
TEST_F(MessengerTest, SwipePollingGivesUpAfterFourSilentPolls) {
  start(Model::augusta);
  sim->set_fault({Fault::silence, -1, 0});
  config().command = "72460100";
  Done done;
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  for (int i = 0; i < 6 && done.count == 0; ++i) {
    ASSERT_TRUE(run_until([&] { return static_cast<int>(sent()) == i + 1; })) << i;
    advance(500);
  }
  ASSERT_TRUE(run_until([&] { return done.count == 1; }));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "test swipe failed: no response from device");
  EXPECT_EQ(sent(), 4u);
  EXPECT_TRUE(wait_log("test swipe repolling due to lack of response from device", 3));
}

// ---- Reply classification without a connection ----

struct Classified {
  std::string reply;
  int status;
  KD_result_t result;
  std::string error;
};

// max_resends is 0, so no retry can change the outcome, and each result is the classifier's alone.
// dev.result and dev.results are cleared before every case so nothing carries over. The same
// 158500 that fails a swipe here is passed as kNext by the cleanup classifier, and an empty reply
// gives kWait.
TEST(NgaClassify, SwipeRepliesAndCleanups) {
  base::EventLoop loop{base::ClockMode::manual};
  KD_dev_t dev(loop, KD_CONN_HID, KD_DEV_TYPE_IDTECH_AUGUSTA, "");
  auto m = KD_messaging_idtech_create(&dev);
  m->max_resends = 0;  // nothing can be resent: the last word is the classifier's
  const Classified swipe[] = {
      {"80", kNext, KD_RESULT_NONE, ""},
      {"06", kError, KD_RESULT_UNSUPPORTEDCARD, "s failed: card data type unsupported (0x06)"},
      {"158300", kError, KD_RESULT_BADREAD, "s failed: [Data Err] Decode MSR error"},
      {"158500", kError, KD_RESULT_BADREAD, "s failed: card removed prematurely"},
      {"156900", kError, KD_RESULT_GENERICFAIL,
       "s failed: [General] Invalid command - protocol is right, but task ID is invalid"},
      {"", kWait, KD_RESULT_NONE, ""},
  };
  for (const auto& c : swipe) {
    dev.result = KD_RESULT_NONE;
    dev.results.reset();
    const Bytes b = base::hex_decode(c.reply).value();
    base::Cursor in(b);
    EXPECT_EQ(KD_nga_handle_swipe_response(&in, &dev, "s", m.get()), c.status) << c.reply;
    EXPECT_EQ(dev.result, c.result) << c.reply;
    EXPECT_EQ(dev.results ? dev.results->get_or("error") : "", c.error) << c.reply;
  }
  const Classified cleanup[] = {
      {"06", kNext, KD_RESULT_NONE, ""},
      {"158500", kNext, KD_RESULT_NONE, ""},
      {"159048", kNext, KD_RESULT_NONE, ""},
      {"15F200", kError, KD_RESULT_DEVICENOTLOADED, "c failed: [EMV-L2 Err] No AID or no application data"},
  };
  for (const auto& c : cleanup) {
    dev.result = KD_RESULT_NONE;
    dev.results.reset();
    const Bytes b = base::hex_decode(c.reply).value();
    base::Cursor in(b);
    EXPECT_EQ(KD_nga_ignore_swipe_response(&in, &dev, "c", m.get()), c.status) << c.reply;
    EXPECT_EQ(dev.result, c.result) << c.reply;
    EXPECT_EQ(dev.results ? dev.results->get_or("error") : "", c.error) << c.reply;
  }
  // Fatal swipe NAKs end polling at once; others count.
  std::uint32_t polls = 0;
  const Bytes fatal = base::hex_decode("157300").value();
  base::Cursor in(fatal);
  EXPECT_EQ(KD_nga_handle_acknak_byte_swipe(&in, &dev, "p", nullptr, &polls, 3), kError);
  EXPECT_EQ(dev.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(dev.results->get_or("error"), "p failed: [General] DUKPT exhausted (21 bit is 1) (code 0x7300)");
  polls = 0;
  const Bytes other = base::hex_decode("156900").value();
  for (std::uint32_t i = 1; i <= 3; ++i) {
    base::Cursor again(other);
    EXPECT_EQ(KD_nga_handle_acknak_byte_swipe(&again, &dev, "p", nullptr, &polls, 3), kNext);
    EXPECT_EQ(polls, i);
  }
}

// Texts come from per-model tables, while the result mapping depends on the code alone. Code 0 is
// unrecognized. Other device types get a fixed message.
TEST(NgaCodes, NakTextsByReaderAndResults) {
  struct Case {
    std::uint16_t code;
    KD_dev_type_t type;
    std::string_view text;
    KD_result_t result;
  };
  const Case cases[] = {
      {0x9042, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "[State Err] Invalid master DUKPT key", KD_RESULT_GENERICFAIL},
      {0x9042, KD_DEV_TYPE_IDTECH_AUGUSTA, "[State Err] Invalid LCL-KEK", KD_RESULT_GENERICFAIL},
      {0xF212, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "[EMV-L2 Err] Transaction type error", KD_RESULT_GENERICFAIL},
      {0x0100, KD_DEV_TYPE_IDTECH_AUGUSTA, "[General] Pinpad logs full, need to clear removal records",
       KD_RESULT_GENERICFAIL},
      {0x1900, KD_DEV_TYPE_IDTECH_AUGUSTA, "[Data Err] Cancelled (button press)", KD_RESULT_CANCEL},
      {0xE313, KD_DEV_TYPE_IDTECH_AUGUSTA, "[ICC Err] IO line low - card error after session start",
       KD_RESULT_FAILURE_ICC},
      {0x8100, KD_DEV_TYPE_IDTECH_AUGUSTA, "[Data Err] Timeout", KD_RESULT_TIMEOUT},
      {0xF211, KD_DEV_TYPE_IDTECH_AUGUSTA, "[EMV-L2 Err] ICC L2 is not in idle state", KD_RESULT_CANNOTRUN},
      {0x904B, KD_DEV_TYPE_IDTECH_AUGUSTA, "[State Err] MSR data failed (no card data)", KD_RESULT_BADREAD},
      {0xF207, KD_DEV_TYPE_IDTECH_AUGUSTA, "[EMV-L2 Err] CA key list is full (max is 16)", KD_RESULT_DEVICE_ERROR},
      {0xF204, KD_DEV_TYPE_IDTECH_AUGUSTA, "[EMV-L2 Err] No CA keys", KD_RESULT_DEVICENOTLOADED},
      {0x0000, KD_DEV_TYPE_IDTECH_AUGUSTA, "unrecognized NAK error code", KD_RESULT_GENERICFAIL},
      {0x9042, KD_DEV_TYPE_INGENICO_RBA,
       "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta", KD_RESULT_GENERICFAIL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KD_nga_err_code_to_string(c.code, c.type), c.text) << std::hex << c.code;
    EXPECT_EQ(KD_nga_err_code_to_result(c.code), c.result) << std::hex << c.code;
  }
  const Bytes nak = base::hex_decode("15F204").value();
  // The error code is the two bytes after the 0x15 NAK byte; a bare 15 yields 0.
  EXPECT_EQ(KD_nga_nak_err_code(base::Cursor(nak)), 0xF204);
  EXPECT_EQ(KD_nga_nak_to_string(base::Cursor(nak), KD_DEV_TYPE_IDTECH_AUGUSTA), "[EMV-L2 Err] No CA keys");
  const Bytes bare = {0x15};
  EXPECT_EQ(KD_nga_nak_err_code(base::Cursor(bare)), 0);
}

// Without search, the first two bytes are read and the cursor moves 2; the 0x03 bits in 0310 set
// both flags and leave code 0x0010. With search, the code is found in the DFEE25 field further in,
// and the cursor stays at 0. A DFEE25 with no value, or a single byte, fails.
TEST(NgaCodes, ResponseCodes) {
  struct Case {
    std::string reply;
    bool search;
    std::optional<std::uint16_t> code;
    bool a, b;
  };
  const Case cases[] = {
      {"0010", false, 0x0010, false, false},
      {"0310", false, 0x0010, true, true},  // flag bits are not part of the code
      {"5025", false, 0x5025, false, false},
      {"9F0201005FDFEE250200049A01", true, 0x0004, false, false},
      {"DFEE2502", true, std::nullopt, false, false},
      {"00", false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    const Bytes b = base::hex_decode(c.reply).value();
    base::Cursor in(b);
    std::uint16_t code = 0;
    bool fa = false;
    bool fb = false;
    EXPECT_EQ(KD_nga_read_response_code(in, c.search, code, fa, fb), c.code.has_value()) << c.reply;
    if (!c.code) continue;
    EXPECT_EQ(code, *c.code) << c.reply;
    EXPECT_EQ(fa, c.a);
    EXPECT_EQ(fb, c.b);
    EXPECT_EQ(in.pos(), c.search ? 0u : 2u);
  }
  EXPECT_EQ(KD_nga_response_code_to_string(0x0010), "SUCCESSFUL EMV START (GO TO AUTH)");
  EXPECT_EQ(KD_nga_response_code_to_string(0x6008), "PIN BYPASSSED BEFORE");
  EXPECT_EQ(KD_nga_response_code_to_string(0x0009), "<UNKNOWN>");
}

}  // namespace
}  // namespace idtest
