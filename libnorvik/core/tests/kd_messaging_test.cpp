// Framed ("fan") messaging byte for byte: first on a device without a connection, where what it
// writes stays in its write buffer and what it reads is fed by the test; then against the fake
// terminal over TCP.
#include "kd_test_driver.h"

namespace kdtest {
namespace {

using faketerm::frame;
const std::string kAck = "\x06";
const std::string kNak = "\x15";

class Fan : public DeviceTest {
protected:
  void SetUp() override {
    DeviceTest::SetUp();
    create_ip();  // never opened
    fan = dev->fan.get();
    ASSERT_NE(fan, nullptr);
  }
  void send(std::string_view payload) { KD_messaging_add_message(dev.get(), base::as_bytes(payload)); }
  void feed(const std::string& bytes) {
    dev->read_buf.append(bytes);
    KD_messaging_record_message(dev.get());
  }
  // What the device wrote since the last call.
  std::string written() {
    std::string out(dev->write_buf.view());
    dev->write_buf.clear();
    return out;
  }
  // The next message's text ("<none>" for none); `ack` gets whether a marker came before it.
  std::string next_message(bool* ack = nullptr) {
    const KD_fan_read_t read = KD_messaging_fan_get_message(dev.get());
    if (ack != nullptr) *ack = read.ack;
    return read.message ? std::string(read.message->view()) : "<none>";
  }

  KD_messaging_fan_t* fan = nullptr;
};

TEST_F(Fan, FramesAPayloadWithStxEtxAndLrc) {
  send("ABC");
  EXPECT_EQ(written(), std::string("\x02\x41\x42\x43\x03\x43"));
  EXPECT_FALSE(fan->can_write);
  EXPECT_TRUE(fan->resend_timer.running());
  send("");
  EXPECT_EQ(written(), "");
}

TEST_F(Fan, ResendsThreeTimesAtTheIntervalThenStops) {
  send("ABC");
  const std::string f = written();
  for (int i = 0; i < 3; ++i) {
    loop.advance(999);
    EXPECT_EQ(written(), "") << i;
    loop.advance(1);
    EXPECT_EQ(written(), f) << i;
  }
  loop.advance(10000);
  EXPECT_EQ(written(), "");
  EXPECT_EQ(fan->resend_count, 3u);
  const std::string lines = log();
  std::size_t resends = 0;
  for (auto at = lines.find("NO RESPONSE: RESEND!"); at != std::string::npos; at = lines.find("NO RESPONSE", at + 1)) {
    ++resends;
  }
  EXPECT_EQ(resends, 3u);
}

TEST_F(Fan, ResendModeTwoSendsNaks) {
  fan->resend_mode = 2;
  send("ABC");
  written();
  for (int i = 0; i < 3; ++i) {
    loop.advance(1000);
    EXPECT_EQ(written(), kNak) << i;
  }
  loop.advance(5000);
  EXPECT_EQ(written(), "");
}

TEST_F(Fan, AResendCanRestartTheOperationTimeout) {
  KD_op_timeout_start(dev.get(), 5000);
  send("ABC");
  written();
  loop.advance(1000);
  EXPECT_EQ(written(), frame("ABC"));
  EXPECT_EQ(dev->timeout_timer.remaining_ms(), 4000u);
  fan->restart_op_timers = true;
  loop.advance(1000);
  EXPECT_EQ(written(), frame("ABC"));
  EXPECT_EQ(dev->timeout_timer.remaining_ms(), 5000u);
  KD_op_timeout_stop(dev.get());
}

TEST_F(Fan, AnAnswerStopsTheResends) {
  send("ABC");
  written();
  loop.advance(1000);
  written();
  feed(kAck);
  EXPECT_EQ(fan->resend_count, 0u);
  EXPECT_FALSE(fan->resend_timer.running());
  EXPECT_TRUE(fan->can_write);
  loop.advance(5000);
  EXPECT_EQ(written(), "");
}

TEST_F(Fan, ReceivedFramesAreAckedBadLrcIsNakedJunkIsDropped) {
  struct Case {
    std::string in;
    std::string out;
    std::vector<std::string> messages;
    std::string logged;
  };
  const Case cases[] = {
      {frame("HELLO"), kAck, {"HELLO"}, ""},
      {frame("HELLO", false), kNak, {}, "Message LRC verification failed."},
      {"xyz" + frame("HI"), kAck, {"HI"}, "Unexpected data was dropped (3 bytes)."},
      {frame("A") + frame("B"), kAck + kAck, {"A", "B"}, ""},
      {frame("BAD", false) + frame("GOOD"), kNak + kAck, {"GOOD"}, "Message LRC verification failed."},
      {"\x04" + frame("EOT"), kAck, {"EOT"}, "Unexpected data was dropped (1 bytes)."},
  };
  for (const Case& c : cases) {
    feed(c.in);
    EXPECT_EQ(written(), c.out) << c.in;
    std::vector<std::string> got;
    while (KD_messaging_has_read_messages(dev.get())) got.push_back(next_message());
    EXPECT_EQ(got, c.messages) << c.in;
    EXPECT_TRUE(contains(log(), c.logged)) << c.in;
    EXPECT_TRUE(dev->read_buf.empty()) << c.in;
  }
}

TEST_F(Fan, AFrameSplitOverTwoReadsIsTakenAfterTheSecond) {
  const std::string f = frame("SPLIT");
  feed(f.substr(0, 4));
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
  feed(f.substr(4));
  EXPECT_EQ(written(), kAck);
  EXPECT_EQ(next_message(), "SPLIT");
}

TEST_F(Fan, AckAndFrameInOneRead) {
  send("ONE");
  send("TWO");  // waits for the first one's ACK
  EXPECT_EQ(written(), frame("ONE"));
  EXPECT_TRUE(KD_messaging_has_write_messages(dev.get()));
  feed(kAck + frame("REPLY"));
  EXPECT_EQ(written(), frame("TWO") + kAck);
  bool ack = false;
  EXPECT_EQ(next_message(&ack), "REPLY");
  EXPECT_TRUE(ack);
  EXPECT_FALSE(KD_messaging_has_write_messages(dev.get()));
}

TEST_F(Fan, NakTogetherWithAFrame) {
  send("ASK");
  written();
  feed(kNak + frame("OTHER"));
  // The last frame again, then the frame is taken and ACKed; the resend still awaits its ACK.
  EXPECT_EQ(written(), frame("ASK") + kAck);
  EXPECT_EQ(next_message(), "OTHER");
  EXPECT_TRUE(fan->resend_timer.running());
}

TEST_F(Fan, AFrameRefusedThreeTimesIsGivenUpWithWhatWaitsBehindIt) {
  send("ONE");
  send("TWO");  // queued behind ONE
  EXPECT_EQ(written(), frame("ONE"));
  // A run of NAKs in one read is one refusal: one resend.
  feed(kNak + kNak + kNak);
  EXPECT_EQ(written(), frame("ONE"));
  feed(kNak);
  EXPECT_EQ(written(), frame("ONE"));
  EXPECT_EQ(fan->refusals, 2u);
  feed(kNak);  // the third: written three times, refused three times
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(fan->last_frame);
  EXPECT_FALSE(KD_messaging_has_write_messages(dev.get()));
  EXPECT_FALSE(fan->resend_timer.running());
  EXPECT_TRUE(fan->can_write);
  EXPECT_TRUE(contains(log(), "Message refused 3 times by the device (6 bytes), giving it up"));
  // A NAK of nothing sends nothing; the next frame goes at once and has a count of its own.
  feed(kNak);
  EXPECT_EQ(written(), "");
  send("THREE");
  EXPECT_EQ(written(), frame("THREE"));
  EXPECT_EQ(fan->refusals, 0u);
}

TEST_F(Fan, AnAckEndsTheCountOfRefusals) {
  send("ONE");
  send("TWO");
  written();
  feed(kNak);
  feed(kNak);
  EXPECT_EQ(written(), frame("ONE") + frame("ONE"));
  feed(kAck);  // ONE taken at last: TWO goes, with no refusal counted
  EXPECT_EQ(written(), frame("TWO"));
  EXPECT_EQ(fan->refusals, 0u);
  feed(kNak);
  feed(kNak);
  EXPECT_EQ(written(), frame("TWO") + frame("TWO"));
}

// The timer's resends have their own bound: NAKs that answer one start their count afresh (in
// mode 2 a terminal may answer our NAK with its own), so at most (max_resends + 1) times
// KD_FAN_MAX_REFUSALS writes of a frame go out.
TEST_F(Fan, TheTimersResendStartsTheCountOfRefusalsAfresh) {
  send("ONE");
  written();
  feed(kNak);
  feed(kNak);
  EXPECT_EQ(fan->refusals, 2u);
  written();
  loop.advance(1000);
  EXPECT_EQ(written(), frame("ONE"));
  EXPECT_EQ(fan->refusals, 0u);
  feed(kNak);
  EXPECT_EQ(written(), frame("ONE"));
  EXPECT_TRUE(fan->last_frame);
}

TEST_F(Fan, FrameStartEotKeepsTheEotForTheUnwrapper) {
  fan->frame_start_eot = true;
  fan->unwrapper = [](KD_dev_t*, base::Buffer& in, base::Buffer& message, int) -> int {
    // EOT alone is a message of its own here.
    if (in[0] != 0x04) return KD_messaging_fan_unwrap(nullptr, in, message, 2);
    message.push_back(0x04);
    in.consume(1);
    return KD_UNWRAP_MESSAGE;
  };
  feed("zz\x04");
  EXPECT_TRUE(contains(log(), "Unexpected data was dropped (2 bytes)."));
  EXPECT_EQ(next_message(), "\x04");
}

TEST_F(Fan, GetMessageAndGetAckWithMarkers) {
  feed(kAck + kAck);
  bool ack = false;
  EXPECT_EQ(next_message(&ack), "<none>");
  EXPECT_TRUE(ack);
  EXPECT_EQ(fan->read_queue.size(), 1u);  // the second marker stays
  EXPECT_TRUE(KD_messaging_fan_get_ack(dev.get()));
  EXPECT_TRUE(fan->read_queue.empty());

  feed(frame("STRAY") + kAck);
  written();
  EXPECT_TRUE(KD_messaging_fan_get_ack(dev.get()));
  EXPECT_TRUE(contains(log(), "Received unexpected message (5 bytes)"));
  feed(kAck + frame("LAST"));
  EXPECT_FALSE(KD_messaging_fan_get_ack(dev.get()));
  // A message of the single byte 06 is a message, not a marker.
  feed(frame("\x06"));
  ack = true;
  EXPECT_EQ(next_message(&ack), "\x06");
  EXPECT_FALSE(ack);
}

// A run of ACKs is one entry that counts them: what the calls answer is as if each ACK were its
// own marker, and a peer that sends nothing but ACKs costs one entry however many it sends.
TEST_F(Fan, AcksInARowAreOneCountedEntry) {
  feed(kAck + kAck + kAck + frame("M"));
  written();
  EXPECT_EQ(fan->read_queue.size(), 2u);
  bool ack = false;
  EXPECT_EQ(next_message(&ack), "<none>");
  EXPECT_TRUE(ack);
  EXPECT_EQ(next_message(&ack), "<none>");
  EXPECT_TRUE(ack);
  EXPECT_EQ(next_message(&ack), "M");
  EXPECT_TRUE(ack);
  EXPECT_TRUE(fan->read_queue.empty());

  // A run goes on across reads; a message ends it.
  const std::string chunk(16 * 1024, '\x06');
  for (int i = 0; i < 64; ++i) feed(chunk);
  ASSERT_EQ(fan->read_queue.size(), 1u);
  EXPECT_EQ(fan->read_queue.front().acks, 64u * chunk.size());
  EXPECT_EQ(KD_messaging_fan_held(dev.get()), sizeof(KD_messaging_fan_t::Entry));
  feed(frame("N") + kAck);
  written();
  EXPECT_EQ(fan->read_queue.size(), 3u);
  // get_ack takes one marker of the run (the rest stays) and nothing after it.
  EXPECT_TRUE(KD_messaging_fan_get_ack(dev.get()));
  EXPECT_EQ(fan->read_queue.front().acks, 64u * chunk.size() - 1);
  KD_messaging_clear_after_operation(dev.get());
  EXPECT_EQ(next_message(&ack), "N");
  EXPECT_FALSE(ack);
  EXPECT_TRUE(fan->read_queue.empty());
}

// With a read limit, a peer that makes the layer hold more is cut off: nothing of what it sent
// stays, the log gives sizes only, and the device's owner hears of it. ACKs alone never are.
TEST_F(Fan, AReadLimitCutsOffAPeerThatSendsMore) {
  constexpr std::size_t kLimit = 512;
  std::string frames;
  while (frames.size() < kLimit) frames += frame("SECRET-0123456789");
  struct Case {
    const char* name;
    std::string in;
    bool cut;
  };
  const Case cases[] = {
      {"a megabyte of ACKs", std::string(1 << 20, '\x06'), false},
      {"one message", frame("SECRET-0123456789"), false},
      {"messages beyond the limit", frames, true},
      {"a frame that never ends", "\x02" + std::string(kLimit, 'S'), true},
      {"a frame just within the limit", "\x02" + std::string(kLimit - 1, 'S'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KD_messaging_clear_pending_messages(dev.get());
    written();
    log();
    fan->read_limit = kLimit;
    int cut = 0;
    fan->on_cut_off = [&](KD_dev_t* d) {
      EXPECT_EQ(d, dev.get());
      ++cut;
    };
    for (std::size_t at = 0; at < c.in.size(); at += 16 * 1024) feed(c.in.substr(at, 16 * 1024));
    EXPECT_EQ(cut, c.cut ? 1 : 0);
    const std::string lines = log();
    EXPECT_EQ(contains(lines, "Received data over the limit of 512 bytes held"), c.cut) << lines;
    EXPECT_FALSE(contains(lines, "SECRET")) << lines;
    if (c.cut) {
      EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
      EXPECT_TRUE(dev->read_buf.empty());
      EXPECT_EQ(KD_messaging_fan_held(dev.get()), 0u);
    } else {
      EXPECT_LE(KD_messaging_fan_held(dev.get()), kLimit);
    }
  }
}

TEST_F(Fan, ClearingDropsEverythingPending) {
  send("ONE");
  send("TWO");
  feed(frame("IN") + "\x02partial");
  KD_messaging_clear_pending_messages(dev.get());
  EXPECT_TRUE(dev->read_buf.empty());
  EXPECT_TRUE(dev->write_buf.empty());
  EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
  EXPECT_FALSE(KD_messaging_has_write_messages(dev.get()));
  EXPECT_FALSE(fan->last_frame);
  EXPECT_FALSE(fan->resend_timer.running());
  EXPECT_TRUE(fan->can_write);
}

TEST_F(Fan, AnOperationsEndKeepsWhatWasReceived) {
  send("ONE");
  send("TWO");
  feed(kAck + frame("FIRST") + kAck + frame("SECOND") + "\x02par");
  KD_messaging_clear_after_operation(dev.get());
  // The write side is gone, the ACKs with it (they answered frames sent before) ...
  EXPECT_TRUE(dev->write_buf.empty());
  EXPECT_FALSE(KD_messaging_has_write_messages(dev.get()));
  EXPECT_FALSE(fan->last_frame);
  EXPECT_FALSE(fan->resend_timer.running());
  EXPECT_TRUE(fan->can_write);
  // ... the messages stay, in order, and a frame still arriving completes.
  feed("tial\x03" + std::string(1, static_cast<char>('p' ^ 'a' ^ 'r' ^ 't' ^ 'i' ^ 'a' ^ 'l' ^ 0x03)));
  written();
  bool ack = true;
  EXPECT_EQ(next_message(&ack), "FIRST");
  EXPECT_FALSE(ack);
  EXPECT_EQ(next_message(), "SECOND");
  EXPECT_EQ(next_message(), "partial");
  // Any other messaging type clears everything.
  dev->messaging_type = KD_MESSAGING_PASSTHROUGH;
  dev->read_buf.append(std::string_view("abc"));
  KD_messaging_record_message(dev.get());
  KD_messaging_clear_after_operation(dev.get());
  EXPECT_FALSE(KD_messaging_has_read_messages(dev.get()));
}

TEST_F(Fan, PassthroughAndNone) {
  dev->messaging_type = KD_MESSAGING_PASSTHROUGH;
  send("RAW");
  EXPECT_EQ(written(), "RAW");
  dev->read_buf.append(std::string_view("abc"));
  KD_messaging_record_message(dev.get());
  EXPECT_TRUE(KD_messaging_has_read_messages(dev.get()));
  EXPECT_EQ(std::string(KD_messaging_get_message(dev.get())->view()), "abc");
  EXPECT_FALSE(KD_messaging_get_message(dev.get()));
  dev->messaging_type = KD_MESSAGING_NONE;
  send("NOTHING");
  EXPECT_EQ(written(), "");
  EXPECT_FALSE(KD_messaging_get_message(dev.get()));
}

// ---- Over TCP against the fake terminal ----

class FanOverTcp : public DeviceTest {
protected:
  void SetUp() override {
    DeviceTest::SetUp();
    create_ip();
    ASSERT_EQ(open(), KD_RESULT_SUCCESS);
    ASSERT_TRUE(run_until([&] { return term.acks() == 1; }));  // the ACK of the open's reply
    term.clear_record();
    log();
  }
  Done ping() {
    Done done;
    EXPECT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    EXPECT_TRUE(wait(done));
    return done;
  }
};

TEST_F(FanOverTcp, ExchangeByteForByte) {
  const Done done = ping();
  EXPECT_EQ(done.kvs.get_or("reply"), "PONG");
  ASSERT_TRUE(run_until([&] { return term.acks() == 1; }));
  // The host sent the frame and ACKed the reply.
  EXPECT_EQ(term.received(), frame("PING") + kAck);
}

TEST_F(FanOverTcp, TerminalFaults) {
  using faketerm::Fault;
  struct Case {
    Fault fault;
    std::string received;  // by the terminal
    std::string logged;
  };
  const Case cases[] = {
      {Fault::bad_lrc, frame("PING") + kNak + kAck, "Message LRC verification failed."},
      {Fault::junk, frame("PING") + kAck, "Unexpected data was dropped (4 bytes)."},
      {Fault::merge, frame("PING") + kAck, ""},
      {Fault::split, frame("PING") + kAck, ""},
      {Fault::nak, frame("PING") + frame("PING") + kAck, ""},
  };
  for (const Case& c : cases) {
    term.clear_record();
    term.set_fault(c.fault, 1);
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    // A split frame's second half comes after the terminal's split delay, which starts when
    // the terminal takes the frame.
    ASSERT_TRUE(run_until([&] { return done.count > 0 || !term.frames().empty(); }));
    loop.advance(term.split_delay_ms);
    ASSERT_TRUE(wait(done)) << static_cast<int>(c.fault);
    EXPECT_EQ(done.kvs.get_or("reply"), "PONG") << static_cast<int>(c.fault);
    ASSERT_TRUE(run_until([&] { return term.acks() == 1; }));
    EXPECT_EQ(term.received(), c.received) << static_cast<int>(c.fault);
    EXPECT_TRUE(contains(log(), c.logged)) << c.logged;
  }
}

TEST_F(FanOverTcp, ATerminalThatNaksEverythingFailsTheOperationNotTheDevice) {
  term.set_fault(faketerm::Fault::nak);
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(done.error(), "The device refused the same message 3 times");
  settle(20);  // nothing more goes out
  EXPECT_EQ(term.received(), frame("PING") + frame("PING") + frame("PING"));
  // The next operation finds the device as usual.
  term.clear_faults();
  term.clear_record();
  EXPECT_EQ(ping().kvs.get_or("reply"), "PONG");
  ASSERT_TRUE(run_until([&] { return term.acks() == 1; }));
  EXPECT_EQ(term.received(), frame("PING") + kAck);
}

TEST_F(FanOverTcp, WithheldAckGetsThreeResendsThenTheTimeout) {
  term.set_fault(faketerm::Fault::withhold_ack);
  Done done;
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
  // Each second starts once the terminal has the frames sent so far (their timers armed).
  for (std::size_t second = 1; second <= 5 && done.count == 0; ++second) {
    ASSERT_TRUE(run_until([&] { return term.frames().size() >= std::min<std::size_t>(second, 4); })) << second;
    loop.advance(1000);
  }
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_TIMEOUT);
  ASSERT_TRUE(run_until([&] { return term.frames().size() >= 4; }));
  settle(20);  // nothing more comes
  EXPECT_EQ(term.frames(), (std::vector<std::string>(4, "PING")));
  EXPECT_EQ(term.received(), frame("PING") + frame("PING") + frame("PING") + frame("PING"));
}

}  // namespace
}  // namespace kdtest
