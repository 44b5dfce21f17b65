// Card payments against the simulator: chip sales from the card request to the terminal's final
// decision (start, continue, complete, begin, quick removal, cancel), contactless EMV and
// magnetic-stripe taps, swipes clear and encrypted, the card reply's statuses, and the rules
// that depend on the terminal's version.
#include "rba_rig.h"

#include "libtagwise/tlv.h"

namespace rbatest {
namespace {

using Frames = std::vector<std::string>;
const std::string kFsText(1, rba::kFs);

// EMV statuses heard, in order.
struct Statuses {
  std::vector<KD_emvstatus_t> seen;
  static void cb(KD_emvstatus_t status, void* arg) { static_cast<Statuses*>(arg)->seen.push_back(status); }
};

class Payment : public RbaTest {
protected:
  void SetUp() override { RbaTest::SetUp(); }
  // A terminal of `version` (and `model`), opened, its record cleared.
  void open_terminal(std::string_view version = "2304", std::string_view model = "iPP350",
                     std::string_view encryption = "0") {
    std::string error;
    ASSERT_TRUE(sim.apply_line("--version " + std::string(version) + " --model " + std::string(model) +
                                   " --encryption " + std::string(encryption),
                               error))
        << error;
    create(KD_CONN_IP);
    open();
    sim.terminal().clear_record();
    log();
  }
  void options(std::string_view line) {
    std::string error;
    ASSERT_TRUE(sim.apply_line(line, error)) << error;
  }
  // The frames the terminal received since the last call, status polls left out.
  Frames take() {
    Frames out;
    const Frames& all = sim.terminal().frames();
    for (std::size_t i = taken_; i < all.size(); ++i) {
      if (all[i] != "11.") out.push_back(all[i]);
    }
    taken_ = all.size();
    return out;
  }
  // Moves the clock on until the operation completed.
  Done& finish(Done& done) {
    EXPECT_TRUE(advance_until([&] { return done.count > 0; }, 50, 400000)) << "operation did not complete";
    settle();
    return done;
  }
  Done start(KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces = 7, std::int64_t wait = 60000) {
    Done done;
    EXPECT_EQ(KD_dev_payment_start(dev.get(), type, amount, interfaces, wait, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  Done resume(std::uint64_t amount, bool debit = false) {
    Done done;
    EXPECT_EQ(KD_dev_payment_continue(dev.get(), amount, debit, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  Done complete(std::string_view host) {
    Done done;
    EXPECT_EQ(KD_dev_payment_complete(dev.get(), host, Done::cb, nullptr, &done), 1);
    listen();
    return finish(done);
  }
  // The EMV statuses of the running operation go to statuses_.
  void listen() {
    dev->emvstatus_cb = Statuses::cb;
    dev->emvstatus_arg = &statuses_;
  }
  bool open_transaction() { return dev->store.get_bool(rba_key::card_txn_open).value_or(false); }

  std::size_t taken_ = 0;
  Statuses statuses_;
};

// A tag of the "icc" TLV text of a result.
std::string icc_tag(const Done& done, std::string_view key, std::string_view tag) {
  std::string error;
  const auto tlv = K_tlv_parse_tlv(done.get(key), error);
  if (!tlv) return "<no TLV: " + error + ">";
  return std::string(K_tlv_tag_get_data_raw(*tlv, tag).value_or("<none>"));
}

std::string fs_end(std::initializer_list<std::string_view> parts) { return fs(parts) + rba::kFs; }

TEST_F(Payment, ChipSaleMessageByMessage) {
  open_terminal();
  const Done started = start(KD_TRANTYPE_PURCHASE, 1000);
  ASSERT_EQ(started.result, KD_RESULT_SUCCESS) << started.get("error");
  EXPECT_EQ(take(), (Frames{"13.1000", "28.90000120PURCHASE $10.00", fs({"23.INSERT SWIPE OR TAP", "VNCCOD.K3Z", "1", "MCS"}),
                            fs_end({"33.00.0000", "", "FHNOPU", "36000", ""}),
                            fs_end({"33.09.0000", "R", "T9F02:06:h000000001000"})}));
  EXPECT_EQ(started.get("needcontinue"), "yes");
  EXPECT_EQ(icc_tag(started, "icc", "4F"), "A0000000031010");
  EXPECT_EQ(icc_tag(started, "icc", "5A"), "4111111111111111");
  EXPECT_TRUE(open_transaction());

  const Done continued = resume(1000);
  ASSERT_EQ(continued.result, KD_RESULT_SUCCESS) << continued.get("error");
  EXPECT_EQ(take(), (Frames{fs_end({"33.09.0000", "R", "", "36000", ""}), "04.1B000001000", "13.1000"}));
  EXPECT_EQ(continued.get("needcomplete"), "yes");
  EXPECT_EQ(continued.get("goonline"), "yes");
  EXPECT_EQ(icc_tag(continued, "icc", "9F27"), "80");
  EXPECT_EQ(icc_tag(continued, "icc", "5A"), "4111111111111111");

  const Done completed = complete("8A023030");
  ASSERT_EQ(completed.result, KD_RESULT_SUCCESS) << completed.get("error");
  EXPECT_EQ(take(), (Frames{fs_end({"33.04.0000", "D1004:01:a1", "T8A:02:h3030"})}));
  EXPECT_EQ(icc_tag(completed, "icc", "9F27"), "40");
  EXPECT_EQ(icc_tag(completed, "icc", "8A"), "3030");
  EXPECT_FALSE(open_transaction());
  EXPECT_FALSE(sim.state().card.in_reader);
}

}  // namespace
}  // namespace rbatest
