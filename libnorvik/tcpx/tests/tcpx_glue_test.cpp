// The driver's frame: its row and device settings, the slots it fills and leaves empty, the
// synchronous operations, the entry table's checks and clears, and the driver timers.
#include "tcpx_test.h"

#include <array>

namespace tcpxtest {
namespace {

// This uses the shared fixture's device, simulator, clock and call helpers unchanged.
class Glue : public TcpxTest {};

TEST_F(Glue, DriverRowAndDeviceSettings) {
  EXPECT_EQ(KD_dev_model_tcpx(), "Ingenico TCPX");
  EXPECT_EQ(KD_dev_manuf_tcpx(), "Ingenico");
  EXPECT_EQ(KD_dev_conns_tcpx(), static_cast<std::uint32_t>(KD_CONN_SERIAL));
  EXPECT_TRUE(KD_dev_hid_ids_tcpx().empty());
  EXPECT_EQ(KD_dev_messaging_type_tcpx(), KD_MESSAGING_FAN);
  // The device's own capabilities, 0x65201, differ from this row by the bit 0x40.
  EXPECT_EQ(KD_dev_generic_capabilities_tcpx(), 0x65241u);

  const struct {
    const char* what;
    std::uint64_t value;
    std::uint64_t expected;
  } settings[] = {
      {"capabilities", KD_dev_capabilities(dev.get()), 0x65201},
      {"messaging", dev->messaging_type, KD_MESSAGING_FAN},
      {"reconnect interval", dev->reconnect_interval_ms, 1000},
      {"reconnect attempts", dev->max_reconnect_attempts, 120},
      {"retry on open failure", dev->retry_on_open_failure, 1},
      {"baud", dev->serial_baud, 115200},
      {"flow control", dev->serial_flow, 0},
      {"serial mode (7E1)", dev->serial_mode, 17},
      {"fan resend timeout", dev->fan->resend_timeout_ms, 3000},
      {"io kind", static_cast<std::uint64_t>(dev->io->kind()), static_cast<std::uint64_t>(base::IoKind::serial)},
  };
  for (const auto& s : settings) EXPECT_EQ(s.value, s.expected) << s.what;
}

// Each operation is wrapped to one shape, with its extra arguments fixed in a lambda. Every one
// must be refused at once.
TEST_F(Glue, SlotsWithoutAFlowAnswerFuncNotSupported) {
  using Op = std::function<KD_result_t(KD_dev_t*, KD_done_cb_t, void*)>;
  const std::pair<const char*, Op> empty[] = {
      // Left empty by the driver.
      {"heartbeat", KD_dev_heartbeat},
      {"nonfinancial swipe", KD_dev_nonfinancial_swipe},
      {"keyed", [](auto d, auto cb, auto a) { return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 100, 0, cb, a); }},
      {"signature", KD_dev_signature},
      {"input", [](auto d, auto cb, auto a) { return KD_dev_input(d, KD_INPUT_TYPE_ZIP, cb, a); }},
      {"e2e", [](auto d, auto cb, auto a) { return KD_dev_load_e2e_keys(d, "p", false, cb, a); }},
      {"ms keys", [](auto d, auto cb, auto a) { return KD_dev_load_ms_keys(d, "1", "2", "3", cb, a); }},
      {"macgen", [](auto d, auto cb, auto a) { return KD_dev_macgen(d, "x", cb, a); }},
      {"macverify", [](auto d, auto cb, auto a) { return KD_dev_macverify(d, "x", "y", cb, a); }},
      {"upload", [](auto d, auto cb, auto a) { return KD_dev_upload_file_data(d, {}, "f", cb, a); }},
      {"print", [](auto d, auto cb, auto a) { return KD_dev_print(d, {}, cb, a); }},
      {"set language", [](auto d, auto cb, auto a) { return KD_dev_set_language(d, KD_LANG_FR, false, cb, a); }},
  };
  for (const auto& [name, op] : empty) {
    Done done;
    EXPECT_EQ(op(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED) << name;
  }
  // The pole update has no callback but is refused the same way.
  EXPECT_EQ(KD_dev_update_pole(dev.get(), "x"), KD_RESULT_FUNCNOTSUPPORTED);
  // None of the refused operations sends anything to the device.
  EXPECT_TRUE(sim.messages().empty());
}

TEST_F(Glue, SynchronousOperations) {
  // Clearing info reproduces the state before the open flow fills it.
  tcpx().info.clear();  // as before any open
  Done loas = call(KD_dev_loas);
  EXPECT_EQ(loas.result, KD_RESULT_SUCCESS);
  // The LOA table is fixed text, returned even with no device info.
  EXPECT_EQ(loas.get("loa"),
            "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n8C,22,E028C8,F000F0A001,no\n"
            "14C,25,60D8C8,6000F05001,no\n13C,25,6008C8,6000F05001,no\n");

  Done info = call(KD_dev_info);
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(info.kvs.empty());
  Done loadid = call(KD_dev_get_loadidentifier);
  EXPECT_EQ(loadid.result, KD_RESULT_SUCCESS);
  ASSERT_TRUE(loadid.kvs.contains("loadid"));
  // The load identifier key is always present, as an empty string until it is learnt.
  EXPECT_EQ(loadid.get("loadid"), "");

  // What the open flow will have learnt comes back as a copy.
  tcpx().info.set("serialnum", "12345678");
  tcpx().info.set("loadid", "LOAD-7");
  info = call(KD_dev_info);
  EXPECT_EQ(info.kvs, (base::Dict{{"serialnum", "12345678"}, {"loadid", "LOAD-7"}}));
  // Changing the stored info afterwards must not reach the result already returned.
  tcpx().info.set("serialnum", "changed");
  EXPECT_EQ(info.get("serialnum"), "12345678");
  EXPECT_EQ(call(KD_dev_get_loadidentifier).get("loadid"), "LOAD-7");
  EXPECT_TRUE(sim.messages().empty());
}

// A flow that reports which driver keys the store holds, as "keys" ("1,3,4").
int st_report_keys(KD_dev_t* dev, NextId*) {
  std::string keys;
  for (std::uint64_t k = KD_TCPX_FIRST_KEY; k <= KD_TCPX_LAST_KEY; ++k) {
    if (dev->store.contains(k)) keys += (keys.empty() ? "" : ",") + std::to_string(k);
  }
  KD_dev_results(dev).set("keys", keys);
  return kNext;
}

KD_flow_def_t report_keys_flow() {
  // The static definition is built once and copied out on each call.
  static const auto def = Builder("Report keys").add_state(1, "Reporting", st_report_keys).build();
  return def;
}

class EntryTable : public Glue {
protected:
  // Each slot named here is swapped for the key-reporting flow, so a test sees the store exactly
  // as the slot's checks and clears left it.
  static constexpr const char* kSlots[] = {
      "open", "open_reboot", "close", "reboot", "payment_begin", "payment_start", "payment_start_cancel",
      "payment_continue", "payment_complete", "pin", "cardclass", "confirm", "display_string", "set_datetime",
      "load", "remove_card",
  };
  void SetUp() override {
    // The flows are swapped in before the base setup runs, and they are put back (nullptr) only
    // after the base teardown.
    for (const char* slot : kSlots) ASSERT_TRUE(KD_tcpx_set_flow_for_test(slot, report_keys_flow)) << slot;
    Glue::SetUp();
  }
  void TearDown() override {
    Glue::TearDown();
    for (const char* slot : kSlots) KD_tcpx_set_flow_for_test(slot, nullptr);
  }
  // Keys 1-6 of an EMV transaction and 9, 20 of an earlier operation.
  void set_emv_state(bool active) {
    // As the expected lists show, this also sets key 6 through the AID, and key 1 only when
    // active.
    for (std::uint64_t k : {2, 3, 4, 5, 9, 20}) dev->store.set_uint(k, 7);
    dev->store.set_text(KD_TCPX_KEY_AID, "A0000000031010");
    if (active) {
      dev->store.set_bool(KD_TCPX_KEY_EMV_ACTIVE, true);
    } else {
      dev->store.remove(KD_TCPX_KEY_EMV_ACTIVE);
    }
  }
};

TEST_F(EntryTable, ChecksRunBeforeTheClearAndEachSlotStoresItsKeys) {
  // An unknown slot name is rejected.
  EXPECT_FALSE(KD_tcpx_set_flow_for_test("sneeze", report_keys_flow));
  using Op = std::function<KD_result_t(KD_dev_t*, KD_done_cb_t, void*)>;
  const struct {
    const char* name;
    bool emv_active;
    Op op;
    KD_result_t answer;
    const char* keys;  // in the flow when it started, or left in place when refused
  } cases[] = {
      // Refused before anything is cleared: the EMV state stays.
      {"continue, no EMV", false, [](auto d, auto cb, auto a) { return KD_dev_payment_continue(d, 500, true, cb, nullptr, a); },
       KD_RESULT_CANNOTRUN, "2,3,4,5,6,9,20"},
      {"complete, no EMV", false, [](auto d, auto cb, auto a) { return KD_dev_payment_complete(d, "8A023030", cb, nullptr, a); },
       KD_RESULT_CANNOTRUN, "2,3,4,5,6,9,20"},
      {"start cancel, no EMV", false, KD_dev_payment_start_cancel, KD_RESULT_CANNOTRUN, "2,3,4,5,6,9,20"},
      {"set datetime during EMV", true, KD_dev_set_datetime, KD_RESULT_CANNOTRUN, "1,2,3,4,5,6,9,20"},
      // Partial clears keep the EMV transaction's keys, those before KD_TCPX_FIRST_OPERATION_KEY.
      {"continue", true, [](auto d, auto cb, auto a) { return KD_dev_payment_continue(d, 500, true, cb, nullptr, a); },
       KD_RESULT_SUCCESS, "1,2,3,4,5,6"},
      {"complete", true, [](auto d, auto cb, auto a) { return KD_dev_payment_complete(d, "", cb, nullptr, a); },
       KD_RESULT_SUCCESS, "1,2,3,4,5,6,11,12"},
      {"start cancel", true, KD_dev_payment_start_cancel, KD_RESULT_SUCCESS, "1,2,3,4,5,6"},
      {"pin", true, [](auto d, auto cb, auto a) { return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_DUKPT, cb, a); },
       KD_RESULT_SUCCESS, "1,2,3,4,5,6,18"},
      {"remove card", true, KD_dev_remove_card, KD_RESULT_SUCCESS, "1,2,3,4,5,6"},
      // Full clears.
      {"set datetime", false, KD_dev_set_datetime, KD_RESULT_SUCCESS, "21"},
      {"start, no timeout", true, [](auto d, auto cb, auto a) { return KD_dev_payment_start(d, KD_TRANTYPE_REFUND, 100, 3, -1, cb, nullptr, a); },
       KD_RESULT_SUCCESS, "2,3,9"},
      {"start, timeout 0", true, [](auto d, auto cb, auto a) { return KD_dev_payment_start(d, KD_TRANTYPE_REFUND, 100, 3, 0, cb, nullptr, a); },
       KD_RESULT_SUCCESS, "2,3,9,10"},
      {"begin", true, [](auto d, auto cb, auto a) { return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 100, 2, cb, nullptr, a); },
       KD_RESULT_SUCCESS, "2,3,9"},
      {"cardclass", true, [](auto d, auto cb, auto a) { return KD_dev_cardclass(d, 3, cb, a); }, KD_RESULT_SUCCESS, "22"},
      {"confirm", true, [](auto d, auto cb, auto a) { return KD_dev_confirm(d, "OK?", cb, a); }, KD_RESULT_SUCCESS, "23"},
      {"load", true, [](auto d, auto cb, auto a) { return KD_dev_load(d, true, cb, a); }, KD_RESULT_SUCCESS, ""},
      // No clear.
      {"display", true, [](auto d, auto cb, auto a) { return KD_dev_display_string(d, "HI", cb, a); },
       KD_RESULT_SUCCESS, "1,2,3,4,5,6,9,20,23"},
  };
  for (const auto& c : cases) {
    set_emv_state(c.emv_active);
    Done done;
    // The immediate answer is checked first, because refusals never start a flow.
    ASSERT_EQ(c.op(dev.get(), Done::cb, &done), c.answer) << c.name;
    if (c.answer == KD_RESULT_SUCCESS) {
      ASSERT_TRUE(wait(done)) << c.name;
      EXPECT_EQ(done.get("keys"), c.keys) << c.name;
    } else {
      // A refused operation never calls its callback.
      EXPECT_EQ(done.count, 0) << c.name;
      // The report flow is run directly to see what the refusal left in the store.
      Done keys = run(report_keys_flow());
      EXPECT_EQ(keys.get("keys"), c.keys) << c.name;
    }
  }
  // The values stored, for one slot of each kind.
  set_emv_state(true);
  // Calling the slot directly stores its arguments after a full clear, and that clear also removes
  // key 1.
  ASSERT_EQ(dev->ops.payment_start(dev.get(), KD_TRANTYPE_REFUND, 1234, 3, 30000), KD_RESULT_SUCCESS);
  EXPECT_EQ(dev->store.get_uint(KD_TCPX_KEY_TRANTYPE), KD_TRANTYPE_REFUND);
  EXPECT_EQ(dev->store.get_uint(KD_TCPX_KEY_AMOUNT), 1234u);
  EXPECT_EQ(dev->store.get_uint(KD_TCPX_KEY_INTERFACES), 3u);
  EXPECT_EQ(dev->store.get_int(KD_TCPX_KEY_CARD_WAIT_MS), 30000);
  ASSERT_EQ(dev->ops.payment_complete(dev.get(), "8A023030", true), KD_RESULT_CANNOTRUN);  // key 1 went with the clear
  // The driver's own check of an empty prompt (the core refuses one before the slot).
  EXPECT_EQ(dev->ops.confirm(dev.get(), ""), KD_RESULT_INVALIDUSE);
}

TEST_F(Glue, ClearStateKeepsTheEmvKeysOnAPartialClearAndStopsTheTimers) {
  // Every driver key, plus one past the range, is filled with its own number.
  for (std::uint64_t k = KD_TCPX_FIRST_KEY; k <= KD_TCPX_LAST_KEY + 1; ++k) dev->store.set_uint(k, k);
  const auto start_timers = [&] {
    KD_op_timeout_start(dev.get(), 5000);
    tcpx().force_delay_timer.start(100);
    tcpx().async_resend_timer.start(300);
  };
  const auto timers_running = [&] {
    return dev->timeout_timer.running() || tcpx().force_delay_timer.running() || tcpx().async_resend_timer.running();
  };
  start_timers();
  // A partial clear stops all three timers and removes only keys from KD_TCPX_FIRST_OPERATION_KEY
  // up to KD_TCPX_LAST_KEY.
  KD_tcpx_clear_state(dev.get(), false);
  EXPECT_FALSE(timers_running());
  for (std::uint64_t k = KD_TCPX_FIRST_KEY; k <= KD_TCPX_LAST_KEY + 1; ++k) {
    EXPECT_EQ(dev->store.contains(k), k < KD_TCPX_FIRST_OPERATION_KEY || k > KD_TCPX_LAST_KEY) << k;
  }
  start_timers();
  KD_tcpx_clear_state(dev.get(), true);
  EXPECT_FALSE(timers_running());
  EXPECT_EQ(dev->store.size(), 1u);  // the key after the last is not the driver's
}

// The force-delay timer ends the wait of this flow's state.
int st_pause(KD_dev_t* dev, NextId*) {
  KD_tcpx_data_t& tcpx = *KD_tcpx_data(dev);
  if (!dev->store.contains(kTestCount)) {
    dev->store.set_uint(kTestCount, 0);
    tcpx.force_delay_timer.start(250);
  }
  return tcpx.force_delay_timer.running() ? kWait : kNext;
}

TEST_F(Glue, DriverTimersRunTheFlowAndDoNothingWithoutOne) {
  Done done;
  // Removing the mark makes the first run start the timer.
  dev->store.remove(kTestCount);
  start(Builder("Pause").add_state(1, "Pausing", st_pause).build(), done);
  ASSERT_TRUE(run_until([&] { return tcpx().force_delay_timer.running(); }));
  // After 249 ms the timer is not yet due, so the poll finishes nothing. One more millisecond
  // reaches 250.
  loop.advance(249);
  loop.poll();
  EXPECT_EQ(done.count, 0);
  loop.advance(1);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(done.result, KD_RESULT_SUCCESS);

  // With no operation, a timer's firing completes nothing (no second completion of the last one).
  log();
  tcpx().force_delay_timer.start(10);
  tcpx().async_resend_timer.start(20);
  // 50 ms passes both deadlines of 10 and 20 ms.
  loop.advance(50);
  loop.poll();
  EXPECT_EQ(done.count, 1);
  EXPECT_FALSE(contains(log(), "OP DONE"));
}

TEST_F(Glue, ModelAndCardQueriesAndTheErrorSetter) {
  // The model match ignores case, and an empty model isn't unattended.
  const std::pair<const char*, bool> models[] = {{"iUP250", true}, {"iup250", true}, {"iPP320", false}, {"", false}};
  for (const auto& [model, unattended] : models) {
    tcpx().info.set("device_model", model);
    EXPECT_EQ(KD_tcpx_is_unattended(dev.get()), unattended) << model;
  }
  const std::pair<const char*, bool> aids[] = {
      {"A0000002771010", true}, {"a0000002771010", true}, {"A000000277", true}, {"A00000027", false},
      {"A0000000031010", false}, {"", false},
  };
  for (const auto& [aid, interac] : aids) {
    dev->store.set_text(KD_TCPX_KEY_AID, aid);
    EXPECT_EQ(KD_vega_is_interac(dev.get()), interac) << aid;
  }
  dev->store.remove(KD_TCPX_KEY_AID);
  // A store with no AID counts as not Interac.
  EXPECT_FALSE(KD_vega_is_interac(dev.get()));

  log();
  // The text is printf-style. It sets the device result, the "error" result and a prefixed log
  // line.
  KD_tcpx_log_error(dev.get(), KD_RESULT_DEVICE_ERROR, "%s failed: %d", "serial", 7);
  EXPECT_EQ(dev->result, KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error", ""), "serial failed: 7");
  EXPECT_TRUE(contains(log(), "TCPX error message: serial failed: 7"));
  const char* no_text = "";  // a result without a text
  // Empty text still sets the result but leaves the earlier error text in place.
  KD_tcpx_log_error(dev.get(), KD_RESULT_TIMEOUT, no_text);
  EXPECT_EQ(dev->result, KD_RESULT_TIMEOUT);
  EXPECT_EQ(KD_dev_results(dev.get()).get_or("error", ""), "serial failed: 7");
  // The result is put back to NONE once the checks are done.
  dev->result = KD_RESULT_NONE;
}

}  // namespace
}  // namespace tcpxtest
