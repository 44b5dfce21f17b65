// The steps every flow shares: device-step results, the pending target, the dialog clean-up.
#include "service/flows/sm_convention.h"

#include <gtest/gtest.h>

#include <array>

#include "service/core/tests/txn_fixture.h"

namespace {

using txn_test::TxnTest;

// Each case gives v_sm_device_result one device result and its dict. It checks the returned
// status, the record's result code and verbiage, and which step keys reach the reply.
TEST_F(TxnTest, DeviceStepResults) {
  constexpr std::array<std::string_view, 2> keys = {"confirmed", "input"};
  struct Case {
    KD_result_t result;
    base::Dict result_dict;
    int status;
    v_errcode_t code;
    std::string verbiage;
    base::Dict reply_keys;  // keys of the step expected in the reply
  };
  // The timeout case expects the dict's "error" text as verbiage, with its %s kept as is. The
  // device-error case has an empty "error" and expects the fallback text given as the last
  // argument instead.
  const Case cases[] = {
      {KD_RESULT_SUCCESS, base::Dict({{"confirmed", "yes"}, {"other", "x"}}), V_SM_NEXT, v_errcode_t::SUCCESS,
       "Response received", base::Dict({{"confirmed", "yes"}})},
      {KD_RESULT_CANCEL, base::Dict({{"confirmed", "yes"}}), V_SM_ERROR, v_errcode_t::CANCELED, "Canceled", base::Dict()},
      {KD_RESULT_TIMEOUT, base::Dict({{"error", "No answer from the terminal %s"}}), V_SM_ERROR,
       v_errcode_t::FAILURE_CLOSE, "No answer from the terminal %s", base::Dict()},
      {KD_RESULT_DEVICE_ERROR, base::Dict({{"error", ""}}), V_SM_ERROR, v_errcode_t::FAILURE_CLOSE,
       "Failed to get confirmation", base::Dict()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(KD_result_to_str(c.result)));
    // Each case gets a fresh record, so no verbiage or reply key carries over from the case
    // before.
    v_txn_t& txn = records().make({});
    EXPECT_EQ(v_sm_device_result(txn, c.result, c.result_dict, keys, "Failed to get confirmation"), c.status);
    EXPECT_EQ(txn.result, c.code);
    EXPECT_EQ(txn.reply.get_or("verbiage"), c.verbiage);
    EXPECT_FALSE(txn.reply.contains("other"));
    EXPECT_EQ(txn.reply.contains("confirmed"), c.reply_keys.contains("confirmed"));
    for (const auto& entry : c.reply_keys) EXPECT_EQ(txn.reply.get_or(entry.key), entry.value);
  }
}

TEST_F(TxnTest, DeviceStepStart) {
  v_txn_t& txn = records().make({});
  EXPECT_EQ(v_sm_device_started(txn, KD_RESULT_SUCCESS, "confirmation"), V_SM_NEXT);
  EXPECT_FALSE(txn.reply.contains("verbiage"));

  // A refused start ends with DEVICE_ERROR. The verbiage joins the step name passed in with the
  // result's text.
  EXPECT_EQ(v_sm_device_started(txn, KD_RESULT_OPRUNNING, "confirmation"), V_SM_ERROR);
  EXPECT_EQ(txn.result, v_errcode_t::DEVICE_ERROR);
  EXPECT_EQ(txn.reply.get_or("verbiage"), "Failed to request confirmation, " + std::string(KD_result_to_str(KD_RESULT_OPRUNNING)));

  v_txn_t& other = records().make({});
  // Not being capable returns V_SM_DONE rather than V_SM_ERROR, yet the record's result is still
  // DEVICE_ERROR. The passed word goes into "Device is not ... capable".
  EXPECT_EQ(v_sm_device_not_capable(other, "confirm"), V_SM_DONE);
  EXPECT_EQ(other.result, v_errcode_t::DEVICE_ERROR);
  EXPECT_EQ(other.reply.get_or("verbiage"), "Device is not confirm capable");
}

// A machine whose state 1 shows a wait message (state 3) before going on to state 4.
int jump_via_message(v_txn_t* txn, base::NextId* next) { return v_sm_goto_via(*txn, next, 3, 4); }
// This state runs only if state 1's jump fell through to its numeric successor. Its error would
// then stop run() from returning V_SM_DONE.
int wrong_state(v_txn_t* txn, base::NextId*) {
  v_txn_set_result(*txn, v_errcode_t::INTERNAL_ERROR, "state 2 ran");
  return V_SM_ERROR;
}
// This state goes on to the target that v_sm_goto_via kept in state 1, which is 4 here.
int show_message(v_txn_t* txn, base::NextId* next) {
  txn->reply.set("shown", "yes");
  return v_sm_goto_pending(*txn, next);
}
int last_state(v_txn_t* txn, base::NextId*) {
  txn->reply.set("last", "yes");
  return V_SM_DONE;
}

// Trace: state 1 jumps to 3 and keeps 4 as the pending target. State 3 sets "shown" and goes to 4.
// State 4 sets "last" and ends, so state 2 never runs.
TEST_F(TxnTest, PendingTargetGoesThroughTheWaitMessage) {
  const v_sm_def_t def = v_sm_builder("Pending", v_status_t::CONFIRM)
                             .add_state(1, "Start", jump_via_message)
                             .add_state(2, "Skipped", wrong_state)
                             .add_state(3, "Please wait", show_message)
                             .add_state(4, "Go on", last_state)
                             .build();
  EXPECT_EQ(def->description(), "Pending");
  EXPECT_EQ(def->category(), v_cat(v_status_t::CONFIRM));
  EXPECT_EQ(def->flags(), 128u);

  v_txn_t& txn = records().make({});
  v_txn_machine_t machine(def);
  EXPECT_EQ(machine.run(&txn), V_SM_DONE);
  EXPECT_EQ(txn.reply.get_or("shown"), "yes");
  EXPECT_EQ(txn.reply.get_or("last"), "yes");
  // The kept target is cleared once it is used, so pending_next is 0 after the run.
  EXPECT_EQ(txn.pending_next, 0u);

  // Without a kept target the wait message goes on to its successor.
  v_txn_t& plain = records().make({});
  // This record keeps no target. v_sm_goto_pending then returns V_SM_NEXT and leaves next empty,
  // so the machine moves to the successor state.
  base::NextId next;
  EXPECT_EQ(v_sm_goto_pending(plain, &next), V_SM_NEXT);
  EXPECT_FALSE(next.has_value());
}

// The clean-up machine has a single state. With the headless dialog it runs straight to V_SM_DONE.
TEST_F(TxnTest, GuiCleanUpMachine) {
  const v_sm_def_t def = v_create_state_machine_cleanup_gui();
  EXPECT_EQ(def->description(), "Clean up GUI");
  EXPECT_EQ(def->size(), 1u);
  v_txn_t& txn = records().make({});
  v_txn_machine_t machine(def);
  EXPECT_EQ(machine.run(&txn), V_SM_DONE);  // the headless dialog shows nothing
}

}  // namespace
