// The device flows with the headless dialog stubs of VantrelHeadless: no dialog takes part, so
// nothing may wait for one.
#include <gtest/gtest.h>

#include "service/flows/stand_alone.h"
#include "service/flows/tests/device_flow_fixture.h"

namespace {

using namespace device_flow_test;

class HeadlessFlowsTest : public DeviceFlowTest {};

TEST_F(HeadlessFlowsTest, RequestsThatNeedADialogOrADevice) {
  const struct {
    const char* name;
    Items request;
    const char* expected;
  } rows[] = {
      {"guionly", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"v_flags", "guionly"}},
       "INVALID_USE: GUI only requested but GUI not supported"},
      {"txnstart without a device", {{"v_action", "txnstart"}, {"v_id", "hs1"}, {"action", "sale"}},
       "MISSING_PARAM: Missing parameter: v_device and v_devicetype must be specified for this v_action"},
      {"reqinput without a device", {{"v_action", "reqinput"}, {"v_inputtype", "phonenum"}},
       "INVALID_USE: Device must be specified for requested action"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer(row.request), row.expected);
  }
  EXPECT_EQ(registry.running_cnt(), 0u);
}

// The phone page of the input flow, reached without a terminal, ends at once instead of waiting
// for a dialog that will never call back.
TEST_F(HeadlessFlowsTest, ThePhonePageNeverWaits) {
  v_txn_t& txn = records().make_registered("phone", {{"v_inputtype", "phonenum"}}, V_ACTION_REQINPUT);
  txn.machine = std::make_unique<v_txn_machine_t>(v_create_state_machine_reqinput());
  EXPECT_EQ(txn.machine->run(&txn), V_SM_ERROR);
  EXPECT_EQ(txn.reply.get_or("v_errorcode"), "DEVICE_ERROR");
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Input type not supported by GUI");
  v_txn_destroy(&txn);

  // A terminal serves the same request.
  kd_script::Terminal& term = terminals().add_terminal();
  term.script(Op::input, Answer::done(KD_RESULT_SUCCESS, {{"input", "5550000"}}));
  const Sent s = submit_to(term, {{"v_action", "reqinput"}, {"v_inputtype", "phonenum"}});
  ASSERT_TRUE(wait_gone(s));
  EXPECT_EQ(request_path().outcome(s), "SUCCESS: Response received");
  EXPECT_EQ(reply(s).get_or("v_input"), "5550000");
}

}  // namespace
