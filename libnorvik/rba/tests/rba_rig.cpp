/*
 * Support for the RBA tests. Each test gets a fresh library with the fixture's HID backend,
 * creates a device over IP, serial or HID against the simulated terminal, and opens it. Any flow
 * can be run by swapping the heartbeat flow for one that first calls a preparation callback and
 * then runs the chosen flow as a sub machine; the two are held in globals between start_flow and
 * the start of the flow. advance_until moves the test loop forward in steps, and log reads the
 * device's log buffer.
 */
#include "rba_rig.h"

#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_flow.h"

namespace rbatest {

namespace {

// Requests unit data and bounds the wait at 5000 ms.
int st_send_unit_data(KD_dev_t* dev, NextId*) {
  KD_dev_rba_send(dev, "07.");
  KD_op_timeout_start(dev, 5000);
  return kNext;
}

// Returns kWait until reply 7 arrives. The model is the second FS field: x FS iPP350 FS gives
// iPP350. With no FS, npos + 1 wraps to 0, so the whole body is taken.
int st_unit_data(KD_dev_t* dev, NextId*) {
  const auto reply = KD_dev_rba_get_response(dev, 7).message;
  if (!reply) return kWait;
  KD_op_timeout_stop(dev);
  std::string_view body = reply->body();
  body.remove_prefix(std::min(body.size(), body.find(rba::kFs) + 1));
  KD_dev_results(dev).set("model", body.substr(0, body.find(rba::kFs)));
  return kNext;
}

// run_flow's flow and preparation.
KD_flow_def_t (*g_flow)() = nullptr;
// Globals because prepared_flow must be a plain function pointer for KD_rba_set_flow_for_test and
// cannot capture. TearDown clears g_prepare so a callback cannot reach the next test.
std::function<void(KD_dev_t*)> g_prepare;

int st_prepare(KD_dev_t* dev, NextId*) {
  if (g_prepare) g_prepare(dev);
  return kNext;
}

// Reads g_flow when the flow is built, so start_flow must set it first.
KD_flow_def_t prepared_flow() {
  return Builder("Test")
      .add_state(1, "Preparing", st_prepare)
      .add_sub_machine(2, "Running", g_flow())
      .build();
}

}  // namespace

// Built once and shared by every call.
KD_flow_def_t unit_data_flow() {
  static const auto def = Builder("Unit data")
                              .add_state(1, "Requesting unit data", st_send_unit_data)
                              .add_state(2, "Reading unit data", st_unit_data)
                              .build();
  return def;
}

void RbaTest::SetUp() {
  KD_init();
  base::set_hid_backend(hid);
  KD_rba_flows_reset_for_test();
}

// The device goes before KD_deinit, and the flow override and HID backend are undone as SetUp set
// them.
void RbaTest::TearDown() {
  dev.reset();
  g_prepare = nullptr;
  KD_rba_flows_reset_for_test();
  base::set_hid_backend(nullptr);
  KD_deinit();
}

void RbaTest::create(std::uint32_t conn) {
  std::string error;
  std::string text;
  switch (conn) {
    case KD_CONN_IP:
      // Port 0 lets the system pick a free port, read back with tcp_port.
      ASSERT_TRUE(sim.terminal().listen_tcp(0, error)) << error;
      text = "127.0.0.1:" + std::to_string(sim.terminal().tcp_port());
      break;
    case KD_CONN_SERIAL:
      ASSERT_TRUE(sim.terminal().open_pty("", error)) << error;
      text = sim.terminal().pty_path();
      break;
    case KD_CONN_HID:
      sim.serve_hid(hid, {"/fake/rba", 0x0B00, 0x73, "12345678", "Ingenico", "iPP350"});
      text = "12345678";  // the USB serial number
      break;
    default:
      // FAIL and the ASSERTs return from this void function, leaving dev null.
      FAIL() << "connection " << conn;
  }
  dev = KD_create(loop, conn, KD_DEV_TYPE_INGENICO_RBA, text, nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

void RbaTest::recreate() {
  // Copied out first, because reset destroys the device they belong to.
  const std::uint32_t conn = dev->conn_type;
  const std::string text = dev->conn_text;
  dev.reset();
  std::string error;
  dev = KD_create(loop, conn, KD_DEV_TYPE_INGENICO_RBA, text, nullptr, 0, &error);
  ASSERT_NE(dev, nullptr) << error;
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
}

void RbaTest::open() {
  Done done;
  std::string error;
  ASSERT_EQ(KD_open(dev.get(), Done::cb, &done, &error), KD_RESULT_SUCCESS) << error;
  ASSERT_TRUE(wait(done));
  ASSERT_EQ(done.result, KD_RESULT_SUCCESS) << done.get("error");
  // The ACK of the last reply went out before the completion: let the terminal take it, so
  // that a test's record starts after the open.
  settle();
}

// Checks pred after each settle, then advances step_ms. With step 100 and limit 250, checks fall
// at 0, 100, 200 and 300 ms, so the last one may land up to one step past the limit.
bool RbaTest::advance_until(const std::function<bool()>& pred, std::uint64_t step_ms, std::uint64_t limit_ms) {
  for (std::uint64_t passed = 0;; passed += step_ms) {
    settle(5);
    if (pred()) return true;
    if (passed >= limit_ms) return false;
    loop.advance(step_ms);
  }
}

void RbaTest::start_flow(Done& done, KD_flow_def_t (*flow)(), std::function<void(KD_dev_t*)> prepare) {
  g_flow = flow;
  g_prepare = std::move(prepare);
  // With the heartbeat flow replaced, KD_dev_heartbeat runs the prepared flow and completes
  // through done.
  KD_rba_set_flow_for_test(KD_rba_flow_t::heartbeat, prepared_flow);
  ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
}

Done RbaTest::run_flow(KD_flow_def_t (*flow)(), std::function<void(KD_dev_t*)> prepare) {
  Done done;
  start_flow(done, flow, std::move(prepare));
  EXPECT_TRUE(wait(done));
  return done;
}

std::string RbaTest::log() {
  // Yields an empty string when no buffer exists, then re-enables buffering for later reads.
  auto text = KD_dev_logging_get_buffer(dev.get()).value_or("");
  KD_dev_logging_enable_buffer(dev.get(), KD_LOG_ALL, 0);
  return text;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The separator goes only between parts, so one part gets none and an empty list gives an empty
// string.
std::string join(std::initializer_list<std::string_view> parts, char sep) {
  std::string out;
  bool first = true;
  for (const std::string_view part : parts) {
    if (!first) out += sep;
    out += part;
    first = false;
  }
  return out;
}

}  // namespace rbatest
