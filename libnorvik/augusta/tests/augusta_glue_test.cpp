// The driver's glue: static queries, the slots it fills and leaves empty, and the slots that
// refuse while an EMV transaction is (or is not) open on the reader.

#include "augusta_rig.h"
#include "libnorvik/core/kd_driver.h"

namespace augtest {
namespace {

TEST(AugustaGlue, StaticQueries) {
  EXPECT_EQ(KD_dev_model_augusta(), "ID TECH Augusta");
  EXPECT_EQ(KD_dev_manuf_augusta(), "ID TECH");
  EXPECT_EQ(KD_dev_conns_augusta(), static_cast<std::uint32_t>(KD_CONN_HID));
  EXPECT_EQ(KD_dev_messaging_type_augusta(), KD_MESSAGING_NONE);
  EXPECT_EQ(KD_dev_generic_capabilities_augusta(), 0x28000u);
  const auto ids = KD_dev_hid_ids_augusta();
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].vendor_id, 0x0ACD);
  EXPECT_EQ(std::vector<std::uint16_t>(ids[0].product_ids.begin(), ids[0].product_ids.end()),
            (std::vector<std::uint16_t>{0x3820, 0x3920}));
}

TEST_F(AugustaTest, CreateFillsTheSlotsAndReconnectSettings) {
  make();
  EXPECT_EQ(dev->reconnect_interval_ms, 1000u);
  EXPECT_EQ(dev->max_reconnect_attempts, 60u);
  EXPECT_TRUE(dev->retry_on_open_failure);
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0x28000u);
  const KD_dev_ops_t& o = dev->ops;
  // Filled.
  for (const bool filled : {o.open != nullptr, o.open_reboot != nullptr, o.close != nullptr, o.destroy != nullptr,
                            o.reboot != nullptr, o.payment_begin != nullptr, o.payment_start != nullptr,
                            o.payment_start_cancel != nullptr, o.payment_continue != nullptr,
                            o.payment_complete != nullptr, o.upload_file != nullptr, o.info != nullptr,
                            o.loas != nullptr, o.set_datetime != nullptr, o.get_loadid != nullptr,
                            o.load != nullptr, o.remove_card != nullptr, o.setup_io != nullptr,
                            o.op_done != nullptr}) {
    EXPECT_TRUE(filled);
  }
  // Left empty: a reader without PIN pad or display.
  for (const bool empty : {o.pin == nullptr, o.input == nullptr, o.cardclass == nullptr, o.select_amount == nullptr,
                           o.confirm == nullptr, o.display_string == nullptr, o.keyed == nullptr,
                           o.signature == nullptr, o.print == nullptr, o.heartbeat == nullptr,
                           o.nonfinancial_swipe == nullptr, o.e2e_load == nullptr, o.macgen == nullptr,
                           o.update_pole == nullptr, o.set_lang == nullptr}) {
    EXPECT_TRUE(empty);
  }
}

TEST_F(AugustaTest, LoasAndInfo) {
  make_open();
  Done loas;
  ASSERT_EQ(KD_dev_loas(dev.get(), Done::cb, &loas), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(loas));
  EXPECT_EQ(loas.get("loa"),
            "id,termtype,termcaps,addltermcaps\n5C,21,6028C8,F000F0A001\n4C,25,6008C8,6000F05001\n");
  Done info;
  ASSERT_EQ(KD_dev_info(dev.get(), Done::cb, &info), KD_RESULT_SUCCESS);
  ASSERT_TRUE(finished(info));
  EXPECT_EQ(info.get("serialnum"), kSerial);
  EXPECT_EQ(info.get("device_fwver"), "1.01.020");
  EXPECT_EQ(info.get("device_kernver"), "1.10.037");
  EXPECT_EQ(info.get("device_model"), "IDAU-1300");
  EXPECT_EQ(info.get("loadid"), "");
  EXPECT_TRUE(info.kvs.contains("loadid"));
}

// Continue, complete and the start cancel need the transaction open on the reader; a firmware
// upload and the clock must wait until it is over. Nothing goes to the reader for a refusal.
TEST_F(AugustaTest, SlotsRefuseByTheOpenTransaction) {
  make_open();
  struct Case {
    const char* name;
    std::function<KD_result_t(KD_dev_t*, Done&)> call;
    bool needs_open;  // refused without key 2, else refused with it
  };
  const std::vector<std::uint8_t> file(1856, 0);
  const Case cases[] = {
      {"continue", [](KD_dev_t* d, Done& done) {
         return KD_dev_payment_continue(d, 100, false, Done::cb, Done::emv_cb, &done);
       }, true},
      {"complete", [](KD_dev_t* d, Done& done) {
         return KD_dev_payment_complete(d, "8A023030", Done::cb, Done::emv_cb, &done);
       }, true},
      {"start cancel", [](KD_dev_t* d, Done& done) { return KD_dev_payment_start_cancel(d, Done::cb, &done); }, true},
      {"upload", [&file](KD_dev_t* d, Done& done) {
         return KD_dev_upload_file_data(d, file, "augusta.bin", Done::cb, &done);
       }, false},
      {"set datetime", [](KD_dev_t* d, Done& done) { return KD_dev_set_datetime(d, Done::cb, &done); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_open) {
      store().remove(KD_AUGUSTA_KEY_EMV_STARTED);
    } else {
      store().set_bool(KD_AUGUSTA_KEY_EMV_STARTED, true);
    }
    const std::size_t from = mark();
    Done done;
    EXPECT_EQ(c.call(dev.get(), done), KD_RESULT_CANNOTRUN);
    run_ms(100);
    EXPECT_EQ(done.count, 0);
    EXPECT_TRUE(commands(from).empty());
  }
}

// The capability mask has no contact-EMV bit, so the core refuses a chip payment_begin: the
// slot's choice of flow is run through the heartbeat operation.
std::uint32_t g_interfaces = 0;

TEST_F(AugustaTest, PaymentBeginChoosesTheFlowByInterfaces) {
  struct Case {
    std::uint32_t interfaces;
    const char* first_command;
  };
  const Case cases[] = {
      {KD_INTERFACE_MSR, "7353011A0132"},                     // the swipe
      {KD_INTERFACE_MSR | KD_INTERFACE_CONTACT, "72462001"},  // EMV: the bezel LED first
      {KD_INTERFACE_CONTACT, "72462001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interfaces);
    make_open();
    g_interfaces = c.interfaces;
    dev->ops.heartbeat = [](KD_dev_t* d) { return d->ops.payment_begin(d, KD_TRANTYPE_PURCHASE, 100, g_interfaces); };
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(advance_until([&] { return mark() > from; }));
    EXPECT_EQ(commands(from).front(), c.first_command);
    EXPECT_EQ(KD_cancel(dev.get()), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done, 30000));
    EXPECT_EQ(done.result, KD_RESULT_CANCEL);
    TearDown();
  }
}

// A credit card's refund (and the like) does not go on: its transaction is cancelled on the
// reader. A debit card's continues.
TEST_F(AugustaTest, ContinueOfANonDebitRefundCancels) {
  for (const bool debit : {false, true}) {
    SCOPED_TRACE(debit);
    make_open();
    store().set_uint(KD_AUGUSTA_KEY_TRANTYPE, KD_TRANTYPE_REFUND);
    store().set_bool(KD_AUGUSTA_KEY_EMV_STARTED, true);
    reader().emv_open = true;
    const std::size_t from = mark();
    Done done;
    ASSERT_EQ(KD_dev_payment_continue(dev.get(), 100, debit, Done::cb, Done::emv_cb, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(finished(done, 30000));
    EXPECT_EQ(commands(from).front().substr(0, debit ? 8 : 6), debit ? "72460502" : "724606");
    TearDown();
  }
}

}  // namespace
}  // namespace augtest
