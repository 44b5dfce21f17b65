/*
 * Implements the TCPX test fixture and the flow states its tests share. SetUp creates a serial
 * device on the simulator's pseudo-terminal and, by default, opens it. Once the host has
 * acknowledged the last reply, it clears the simulator's record and the log. The helpers drive the
 * manual-clock loop, real time for the pseudo-terminal's bytes and simulated time for timers,
 * until a Done recorder or a predicate is satisfied. The states take their inputs from the device
 * store under the TestKey keys and put their outputs in the operation's results.
 */
#include "tcpx_test.h"

#include "base/codec.h"

#include <cctype>

namespace tcpxtest {

void TcpxTest::SetUp() {
  KD_init();
  std::string error;
  // A failed open aborts SetUp and reports the simulator's error text.
  ASSERT_TRUE(sim.line().open_pty(link_, error)) << error;
  dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_TCPX, sim.line().pty_path(), nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  // With open_in_setup_ cleared, the device exists but is not opened, and neither the record nor
  // the log is cleared.
  if (!open_in_setup_) return;
  const Done opened = open();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  // Tests start from an opened terminal with nothing recorded: the host's ACK of the last reply
  // has come in first.
  ASSERT_TRUE(run_until([&] { return sim.line().acks() >= sim.line().sent().size(); }));
  sim.clear_record();
  // The returned text is dropped: this only empties the log buffer so a test sees just its own
  // entries.
  log();
}

Done TcpxTest::open() {
  Done opened;
  std::string error;
  EXPECT_EQ(KD_open(dev.get(), Done::cb, &opened, &error), KD_RESULT_SUCCESS) << error;
  EXPECT_TRUE(wait(opened));
  return opened;
}

Done TcpxTest::close() {
  Done closed;
  EXPECT_EQ(KD_close(dev.get(), Done::cb, &closed), 1);
  EXPECT_TRUE(wait(closed));
  return closed;
}

void TcpxTest::TearDown() {
  // The line has seven data bits: nothing the driver sends may need the eighth.
  EXPECT_EQ(sim.high_bytes(), 0u);
  // gtest evaluates the streamed message only on failure, so front() runs only when the list is
  // non-empty.
  EXPECT_TRUE(sim.vega_errors().empty()) << sim.vega_errors().front();
  EXPECT_TRUE(sim.host_errors().empty()) << sim.host_errors().front();
  // The device is destroyed before KD_deinit so that it is released while the library is still
  // initialised.
  dev.reset();
  KD_deinit();
}

void TcpxTest::start(KD_flow_def_t def, Done& done) {
  // The operation must be started before its flow is set and run; `done` receives the completion.
  ASSERT_EQ(KD_op_start(dev.get(), true, "test", nullptr), KD_RESULT_SUCCESS);
  KD_dev_set_flow(dev.get(), std::move(def));
  KD_op_run(dev.get(), Done::cb, &done);
}

Done TcpxTest::run(KD_flow_def_t def) {
  Done done;
  start(std::move(def), done);
  EXPECT_TRUE(wait(done));
  return done;
}

bool TcpxTest::line_quiet() {
  return run_until([&] { return dev->fan->write_queue.empty() && !dev->fan->resend_timer.running(); });
}

bool TcpxTest::step_until(const Done& done, std::uint64_t step_ms, int steps) {
  // The loop stops as soon as `done` completes. For example, steps of 1000 ms with 5 steps advance
  // the clock by at most 5 s, and the final wait still allows 10 s of real time.
  for (int i = 0; i < steps && done.count == 0; ++i) {
    settle();
    loop.advance(step_ms);
    settle();
  }
  return wait(done);
}

std::vector<tcpxsim::Message> TcpxTest::await_host(std::string_view id, std::size_t count) {
  // The messages are returned even if the 10 s timeout expired first, so there may be fewer than
  // `count`.
  run_until([&] { return sim.from_host(id).size() >= count; });
  return sim.from_host(id);
}

std::string TcpxTest::log() {
  // A missing buffer yields an empty string; re-enabling the buffer afterwards starts a fresh one.
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }
std::string hex(std::string_view bytes) { return base::hex_encode(base::as_bytes(bytes)); }

std::string unhex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // The unsigned char cast keeps isspace defined for bytes above 127.
    if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
  }
  const auto bytes = base::hex_decode(digits);
  // Hex that fails to decode yields an empty string.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// ---- Shared states ----

namespace {

std::span<const std::uint8_t> test_data(const KD_dev_t* dev) {
  return dev->store.get_bytes(kTestData).value_or(std::span<const std::uint8_t>());
}

std::uint64_t test_timeout(const KD_dev_t* dev) { return dev->store.get_uint(kTestTimeout).value_or(5000); }

}  // namespace

int st_send_message(KD_dev_t* dev, NextId*) {
  KD_tcpx_add_message(dev, dev->store.get_text(kTestId).value_or(""), test_data(dev));
  KD_op_timeout_start(dev, test_timeout(dev));
  return kNext;
}

int st_send_emv(KD_dev_t* dev, NextId*) {
  // Absent keys give 0, and the casts keep only the low 8 bits of scode and code.
  const int r = KD_vega_send_emv(dev, static_cast<std::uint8_t>(dev->store.get_uint(kTestScode).value_or(0)),
                                 static_cast<std::uint8_t>(dev->store.get_uint(kTestCode).value_or(0)), test_data(dev),
                                 dev->store.get_uint(kTestResend).value_or(0));
  // The timeout starts only when the send is accepted with kNext; any other answer is returned
  // unchanged.
  if (r == kNext) KD_op_timeout_start(dev, test_timeout(dev));
  return r;
}

int st_receive_ack(KD_dev_t* dev, NextId*) { return KD_vega_receive_ack(dev, "test send"); }

int st_receive_emv(KD_dev_t* dev, NextId*) {
  const KD_vega_emv_read_t emv = KD_vega_receive_emv(dev, "test receive");
  // Without a packet, the read's own answer (for example, wait or error) is returned unchanged.
  if (!emv.has_packet()) return emv.answer();
  base::Dict& kvs = KD_dev_results(dev);
  kvs.set("scode", std::to_string(emv.scode));
  kvs.set("code", std::to_string(emv.code));
  kvs.set("data", emv.data ? hex(emv.data->bytes()) : "");
  return kNext;
}

int st_read_any(KD_dev_t* dev, NextId*) {
  const KD_tcpx_read_t read = KD_tcpx_get_any_message(dev, "test read", KD_tcpx_async_t::take);
  if (read.failed()) return kError;
  // kError means the read failed; kWait means no message has arrived yet.
  if (!read.has_message()) return kWait;
  const KD_tcpx_msg_t& rec = read.rec;
  base::Dict& kvs = KD_dev_results(dev);
  kvs.set("kind", std::to_string(rec.kind));
  kvs.set("a", std::to_string(rec.byte_a));
  kvs.set("b", std::to_string(rec.byte_b));
  kvs.set("seq", std::to_string(rec.seq_id));
  kvs.set("data", hex(read.data.bytes()));
  kvs.set("from_queue", std::to_string(rec.from_queue));
  return kNext;
}

int st_read_basic(KD_dev_t* dev, NextId*) {
  const KD_tcpx_read_t read = KD_tcpx_get_basic_message(dev, "test basic");
  if (read.failed()) return kError;
  if (!read.has_message()) return kWait;
  // byte_b is written as a single character, so a status byte of 'A' with data "OK" gives
  // "<id>/A/OK".
  KD_dev_results(dev).set("reply", std::string(read.id()) + "/" + static_cast<char>(read.rec.byte_b) + "/" +
                                       std::string(read.data.view()));
  return kNext;
}

}  // namespace tcpxtest
