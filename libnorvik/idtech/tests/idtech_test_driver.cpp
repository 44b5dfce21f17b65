/*
 * Replaces the real ID TECH create with one that installs two small flows, and runs them against
 * the simulator. Each device's DriverData holds the messenger, a poll timer whose expiry reruns
 * that device's state machine, the poll count and the NAK code slot given to the reply classifier.
 * Every state reads the file-wide g_config, which MessengerTest::start resets, so settings made
 * before start are lost. start registers the HID backend and the test driver before KD_create.
 * TearDown drops the device before unregistering them and the simulator after.
 */
#include "idtech_test_driver.h"

#include "base/codec.h"
#include "base/state_machine_def.h"
#include "libnorvik/core/kd_flow.h"

namespace idtest {

namespace {

constexpr std::uint64_t kPollMs = 500;
constexpr std::uint32_t kMaxPolls = 3;
// Must equal the id of the "Polling" state in poll_def, since st_pause jumps back to it.
constexpr std::uint64_t kStatePoll = 1;

DriverConfig g_config;

int st_send(KD_dev_t* dev, NextId*) {
  KD_messaging_idtech_send_message_hex(data(dev).messenger.get(), g_config.command);
  // A 10 s operation timeout covers the wait in st_receive; st_receive stops it once the reply is
  // classified.
  KD_op_timeout_start(dev, 10000);
  return kNext;
}

// What follows the ACK, in hex, under `key`.
void keep_rest(KD_dev_t* dev, const char* key, base::Cursor& in) {
  KD_dev_results(dev).set(key, base::hex_encode(in.rest()));
}

int st_receive(KD_dev_t* dev, NextId*) {
  DriverData& d = data(dev);
  // A notice in front of the reply may have come in the same read: go through what is buffered.
  while (!dev->read_buf.empty()) {
    auto msg = KD_idtech_read_message(dev);
    // A message that cannot be read becomes an empty cursor, and the classifier receives nullptr
    // for it.
    base::Cursor in(msg ? msg->bytes() : std::span<const std::uint8_t>());
    const int st = KD_nga_handle_acknak_byte_ext(msg ? &in : nullptr, dev, "test command", d.messenger.get(),
                                                 g_config.accepted, g_config.final_codes, &d.nak_code);
    // kWait means this message did not settle the exchange, so the next buffered one is tried.
    if (st == kWait) continue;
    // Any settled outcome ends resending and the timeout, whether it is success or failure.
    KD_messaging_idtech_stop_resending(d.messenger.get());
    KD_op_timeout_stop(dev);
    // The classifier has moved the cursor past what it consumed, so only the remainder is kept.
    if (st == kNext) keep_rest(dev, "reply", in);
    return st;
  }
  // The buffer ran dry without a settled answer; the next read reruns this state.
  return kWait;
}

int st_poll(KD_dev_t* dev, NextId*) {
  DriverData& d = data(dev);
  // Each poll goes out once; the timer, not the messenger, paces repeats.
  KD_messaging_idtech_set_max_resends(d.messenger.get(), 0);
  KD_messaging_idtech_send_message_hex(d.messenger.get(), g_config.command);
  d.poll_timer.start(kPollMs);
  return kNext;
}

int st_poll_reply(KD_dev_t* dev, NextId*) {
  DriverData& d = data(dev);
  auto msg = KD_idtech_read_message(dev);
  base::Cursor in(msg ? msg->bytes() : std::span<const std::uint8_t>());
  // The classifier gets the timer and the poll counter so that failed polls count toward
  // kMaxPolls.
  const int st = KD_nga_handle_acknak_byte_swipe(msg ? &in : nullptr, dev, "test swipe", &d.poll_timer, &d.polls,
                                                 kMaxPolls);
  if (st == kDone) {
    // Stopped so that its expiry does not rerun the state machine after the flow has ended.
    d.poll_timer.stop();
    keep_rest(dev, "record", in);
  }
  return st;
}

// The next poll goes once the poll period is over.
int st_pause(KD_dev_t* dev, NextId* next) {
  // The timer's callback reruns the state machine on expiry, which brings control back here with
  // the timer stopped.
  if (data(dev).poll_timer.running()) return kWait;
  *next = kStatePoll;
  return kNext;
}

KD_flow_def_t exchange_def() {
  // Built once and shared by every device and call.
  static const auto def = Builder("Exchange")
                              .add_state(1, "Sending", st_send)
                              .add_state(2, "Waiting for the reply", st_receive)
                              .build();
  return def;
}

KD_flow_def_t poll_def() {
  static const auto def = Builder("Swipe poll")
                              .add_state(kStatePoll, "Polling", st_poll)
                              .add_state(2, "Waiting for a card", st_poll_reply)
                              .add_state(3, "Pausing", st_pause)
                              .build();
  return def;
}

bool create(KD_dev_t* dev) {
  dev->driver_data = std::make_unique<DriverData>(*dev);
  dev->ops.setup_io = [](KD_dev_t*, base::Io& io) {
    return KD_idtech_add_hid_composer(io) ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
  };
  dev->ops.heartbeat = [](KD_dev_t* d) {
    KD_dev_set_flow(d, exchange_def());
    return KD_RESULT_SUCCESS;
  };
  dev->ops.nonfinancial_swipe = [](KD_dev_t* d) {
    // Reset so that a previous swipe's failed polls do not count against this one.
    data(d).polls = 0;
    KD_dev_set_flow(d, poll_def());
    return KD_RESULT_SUCCESS;
  };
  return true;
}

}  // namespace

DriverData::DriverData(KD_dev_t& dev)
    : messenger(KD_messaging_idtech_create(&dev)), poll_timer(*dev.loop, [d = &dev] { KD_run_sm(d); }) {}

DriverConfig& config() { return g_config; }

// Valid only for devices made by create, whose driver_data is a DriverData.
DriverData& data(KD_dev_t* dev) { return *KD_driver_data<DriverData>(dev); }

void MessengerTest::start(idtechsim::Model model) {
  type = model == idtechsim::Model::augusta ? KD_DEV_TYPE_IDTECH_AUGUSTA : KD_DEV_TYPE_IDTECH_SPECTRUM_PRO;
  // Clears the previous test's command and code lists.
  g_config = DriverConfig{};
  KD_init();
  idtechsim::Options o;
  o.model = model;
  sim = std::make_unique<idtechsim::Sim>(loop, o);
  base::set_hid_backend(sim->hid_backend());
  // Copies the real driver so that only create differs. The copy must be installed before
  // KD_create for the device to use it.
  driver = *KD_driver_find(type);
  driver.create = create;
  KD_driver_set_for_test(type, &driver);
  std::string error;
  dev = KD_create(loop, KD_CONN_HID, type, "", nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  Done opened;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &opened, &error), KD_RESULT_SUCCESS) << error;
  // The open callback must have run exactly once, and the simulator must see the connection,
  // before tests send.
  ASSERT_TRUE(run_until([&] { return opened.count == 1; }));
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS);
  ASSERT_TRUE(run_until([&] { return sim->connected(); }));
}

void MessengerTest::TearDown() {
  seen_log.clear();
  // The device goes first, while its driver and backend are still registered.
  dev.reset();
  KD_driver_set_for_test(type, nullptr);
  base::set_hid_backend(nullptr);
  sim.reset();
  KD_deinit();
}

void MessengerTest::advance(std::uint64_t ms) {
  loop.advance(ms);
  settle();
}

std::string MessengerTest::log() {
  // Takes what the buffer holds and re-enables it; seen_log keeps the text across calls for
  // wait_log.
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  seen_log += text;
  return text;
}

bool MessengerTest::wait_log(const std::string& part, int times) {
  auto count = [&] {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (auto at = seen_log.find(part); at != std::string::npos; at = seen_log.find(part, at + 1)) ++n;
    return n;
  };
  return run_until([&] {
    // Each check pulls fresh log text before counting.
    log();
    return count() >= times;
  });
}

}  // namespace idtest
