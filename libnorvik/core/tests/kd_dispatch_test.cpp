// The exported operations: each reaches its slot with its arguments and logs its detail line;
// argument checks; the operations with rules of their own; the immediate calls.
#include "kd_test_driver.h"

#include <fstream>
#include <unistd.h>

namespace kdtest {
namespace {

// open_device opens an IP device and reads the log once, so the next log() call holds only the
// operation under test; log() returns the lines gathered since the last call.
class Dispatch : public DeviceTest {
protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // Set in SetUp, before any test opens, so every device in these tests is opened with it.
    config().open_quiet = true;
  }
  void open_device() {
    create_ip();
    ASSERT_EQ(open(), KD_RESULT_SUCCESS);
    // Drops the open's lines.
    log();
  }
};

// The whole log line holding `part`; "" when none does.
std::string line_with(const std::string& lines, const std::string& part) {
  // Only the first occurrence of `part` counts.
  const auto at = lines.find(part);
  if (at == std::string::npos) return "";
  const auto begin = lines.rfind('\n', at);
  // The result runs from the start of that line to the end of `part`: for "a\nb X\n" and "X\n", at
  // is 4, begin is 1, so substr(2, 4) gives "b X\n".
  return lines.substr(begin == std::string::npos ? 0 : begin + 1, at + part.size() - (begin == std::string::npos ? 0 : begin + 1));
}

using Start = std::function<KD_result_t(KD_dev_t*, KD_done_cb_t, void*)>;

// One exported operation: the name its OP START line carries, the detail text expected, and the
// slot call the test driver records, as text.
struct OpCase {
  const char* name;    // "OP START" name
  const char* detail;  // the DETAIL line, "" for none
  const char* call;    // what the slot got
  Start start;
};

// Built once in a function-local static and shared by both tests that walk every operation.
const std::vector<OpCase>& op_cases() {
  static const std::vector<OpCase> cases = {
      {"payment begin", "type: PURCHASE, amount: 1234, interfaces: CONTACT|CONTACTLESS|MSR",
       "payment_begin(1,1234,7)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         // Mask 7 is CONTACT|CONTACTLESS|MSR, as the detail text and the recorded call show.
         return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 1234, 7, cb, nullptr, a);
       }},
      {"payment start", "type: REFUND, amount: 500, interfaces: CONTACTLESS, timeout: -1ms",
       "payment_start(2,500,4,-1)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         // A negative card-wait time is logged as "-1ms" and reaches the slot unchanged.
         return KD_dev_payment_start(d, KD_TRANTYPE_REFUND, 500, 4, -1, cb, nullptr, a);
       }},
      {"payment start cancel", "", "payment_start_cancel()",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_payment_start_cancel(d, cb, a); }},
      {"payment continue", "amount: 99, isdebit: YES", "payment_continue(99,1)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_payment_continue(d, 99, true, cb, nullptr, a); }},
      {"payment complete", "icc: <16 bytes>", "payment_complete(9F02060000000001,0)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         // The detail logs only the length of the icc text, "<16 bytes>", while the slot gets the
         // text itself with a flag of 0.
         return KD_dev_payment_complete(d, "9F02060000000001", cb, nullptr, a);
       }},
      {"nonfinancial swipe", "", "nonfinancial_swipe()",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_nonfinancial_swipe(d, cb, a); }},
      {"keyed", "trantype: VERIFICATION, amount: 0, verify: EXP|ZIP", "keyed(3,0,5)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_keyed(d, KD_TRANTYPE_VERIFICATION, 0, 5, cb, a); }},
      {"pin", "account: <16 bytes>, type: DUKPT", "pin(4111111111111111,1)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         // As with icc data, the account number is logged as its length, not its digits.
         return KD_dev_pin(d, "4111111111111111", KD_PIN_TYPE_DUKPT, cb, a);
       }},
      {"signature", "", "signature()",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_signature(d, cb, a); }},
      {"input", "type: zip", "input(3)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_input(d, KD_INPUT_TYPE_ZIP, cb, a); }},
      {"card class", "classes: CREDIT|GIFT", "cardclass(17)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_cardclass(d, 17, cb, a); }},
      {"confirm", "Prompt: TOTAL OK?", "confirm(TOTAL OK?)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_confirm(d, "TOTAL OK?", cb, a); }},
      {"confirm", "Prompt: YES", "confirm(YES)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_confirm_msg(d, KD_MSG_YES, cb, a); }},
      {"e2e load", "Package: <11 bytes>, reload: NO", "e2e_load(key:value|x,0)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_load_e2e_keys(d, "key:value|x", false, cb, a); }},
      {"master/session key load", "pin: <4 bytes>, mac: <6 bytes>, dec: <2 bytes>", "load_ms_keys(AAAA,BBBBBB,CC)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_load_ms_keys(d, "AAAA", "BBBBBB", "CC", cb, a); }},
      {"MAC generate", "macdata: <8 bytes>", "macgen(DATADATA)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_macgen(d, "DATADATA", cb, a); }},
      {"MAC verify", "macdata: <8 bytes>, mac: <3 bytes>", "macverify(DATADATA,MAC)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_macverify(d, "DATADATA", "MAC", cb, a); }},
      {"display string", "Message: HELLO", "display_string(HELLO)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_display_string(d, "HELLO", cb, a); }},
      {"display string", "Message: PLEASE WAIT", "display_string(PLEASE WAIT)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_display_message(d, KD_MSG_PLEASE_WAIT, cb, a); }},
      {"upload file data", "Data len: 3 bytes, filename (device): LOGO.BMP", "upload_file(abc,LOGO.BMP)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         return KD_dev_upload_file_data(d, base::as_bytes("abc"), "LOGO.BMP", cb, a);
       }},
      {"print", "Data len: 5 bytes", "print(hello)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_print(d, base::as_bytes("hello"), cb, a); }},
      {"device info", "", "info()", [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_info(d, cb, a); }},
      {"loas", "", "loas()", [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); }},
      {"Set datetime", "ts: 1700000000", "set_datetime(1700000000)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); }},
      {"get device load identifier", "", "get_loadid()",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); }},
      {"set language", "Setting default language to FR", "set_lang(2,2)",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_set_language(d, KD_LANG_FR, false, cb, a); }},
  };
  return cases;
}

TEST_F(Dispatch, EveryOperationReachesItsSlotWithItsArgumentsAndDetailLine) {
  // The "Set datetime" case expects this wall time in both its detail and its call.
  loop.set_wall_time(1700000000);
  open_device();
  for (const OpCase& c : op_cases()) {
    Done done;
    // Each case gets its own Done, and the start must accept before the callback runs.
    ASSERT_EQ(c.start(dev.get(), Done::cb, &done), KD_RESULT_SUCCESS) << c.name;
    ASSERT_TRUE(wait(done)) << c.name;
    EXPECT_EQ(done.result, KD_RESULT_SUCCESS) << c.name;
    // calls.back() is the slot call recorded last, that is the one this case made.
    EXPECT_EQ(data(dev.get()).calls.back(), c.call) << c.name;
    const std::string lines = log();
    EXPECT_TRUE(contains(lines, std::string("]: OP START (1): ") + c.name + "\n")) << lines;
    // Cases with an empty detail skip the DETAIL check.
    if (*c.detail != '\0') {
      // The detail must end its line, and that whole line must carry the DETAIL tag.
      const std::string line = line_with(lines, std::string("]: ") + c.detail + "\n");
      EXPECT_TRUE(contains(line, " DETAIL ")) << c.name << "\n" << lines;
    }
    EXPECT_TRUE(contains(lines, "OP START RESULT (1): SUCCESS")) << lines;
  }
}

TEST_F(Dispatch, AnEmptySlotAnswersFuncNotSupported) {
  // With no slot filled, every start must refuse with FUNCNOTSUPPORTED, log that result and leave
  // op_running false.
  config().fill_all_slots = false;
  open_device();
  for (const OpCase& c : op_cases()) {
    Done done;
    EXPECT_EQ(c.start(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED) << c.name;
    EXPECT_TRUE(contains(log(), "OP START RESULT (1): FUNCNOTSUPPORTED")) << c.name;
    EXPECT_FALSE(dev->op_running) << c.name;
  }
  // And the operations whose slots the test driver fills with flows.
  dev->ops = KD_dev_ops_t{};
  Done done;
  // These operations are reached only after dev->ops is cleared, because the test driver fills
  // their slots otherwise.
  EXPECT_EQ(KD_dev_upload_file(dev.get(), "/etc/hostname", "X", Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_heartbeat(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_remove_card(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(KD_dev_load(dev.get(), true, Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  // The load's detail is logged even though the start is refused.
  EXPECT_TRUE(contains(log(), "Full load: YES"));
  EXPECT_EQ(KD_dev_reboot(dev.get(), Done::cb, &done), KD_RESULT_FUNCNOTSUPPORTED);
  // Without a slot, the capability mask reads 0.
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0u);
  EXPECT_EQ(KD_dev_update_pole(dev.get(), "x"), KD_RESULT_FUNCNOTSUPPORTED);
  settle(5);
  // No refused start ever calls back.
  EXPECT_EQ(done.count, 0);
}

TEST_F(Dispatch, ArgumentChecks) {
  // The device has only the contact capability, so a mask asking for contactless must be refused.
  config().caps = KD_CAPS_EMV_CONTACT;  // no contactless
  open_device();
  struct Case {
    const char* what;
    Start start;
    // When true, the start logs its INVALIDUSE result; when false, it refuses before logging
    // anything at all.
    bool logged;  // refused after the start (logged) or before it
  };
  const Case cases[] = {
      {"begin amount 0",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 0, 1, cb, nullptr, a); },
       true},
      {"begin no interface",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 1, 0, cb, nullptr, a); },
       true},
      {"begin contactless without the capability",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 1, 4, cb, nullptr, a); },
       true},
      {"start no interface",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) {
         return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 1, 0, 100, cb, nullptr, a);
       },
       true},
      {"card class 0", [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_cardclass(d, 0, cb, a); }, true},
      {"empty prompt", [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_confirm(d, "", cb, a); }, true},
      {"input none",
       [](KD_dev_t* d, KD_done_cb_t cb, void* a) { return KD_dev_input(d, KD_INPUT_TYPE_NONE, cb, a); }, false},
      {"no callback", [](KD_dev_t* d, KD_done_cb_t, void* a) { return KD_dev_info(d, nullptr, a); }, false},
  };
  for (const Case& c : cases) {
    Done done;
    EXPECT_EQ(c.start(dev.get(), Done::cb, &done), KD_RESULT_INVALIDUSE) << c.what;
    const std::string lines = log();
    EXPECT_EQ(contains(lines, "OP START RESULT (1): INVALIDUSE"), c.logged) << c.what << "\n" << lines;
    if (!c.logged) {
      EXPECT_EQ(lines, "") << c.what;
    }
  }
  // No refused case reached a slot.
  EXPECT_TRUE(data(dev.get()).calls.empty());
  Done done;
  // Mask 3, CONTACT|MSR, needs no contactless capability and is accepted.
  EXPECT_EQ(KD_dev_payment_begin(dev.get(), KD_TRANTYPE_PURCHASE, 1, 3, Done::cb, nullptr, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
}

TEST_F(Dispatch, SelectAmountTakesItsPresetsFromTheLoadData) {
  struct Case {
    std::uint32_t kind;
    const char* tips;
    const char* cashback;
    KD_result_t result;
    const char* call;
    const char* detail;
  };
  // Kind 1 reads the tip percents and kind 2 the cashback amounts. Non-numeric, zero, negative and
  // overflowing entries are dropped, and in the first case only the first six of seven numbers
  // reach the slot. A missing or empty field for the kind refuses with DEVICENOTLOADED.
  const Case cases[] = {
      {1, "10|15|18|20|22|25|30|other", nullptr, KD_RESULT_SUCCESS, "select_amount(1,1,1000,[10|15|18|20|22|25],1)",
       "Amounts: 10|15|18|20|22|25 (6 of 7)"},
      {2, nullptr, "500|1000|OTHER", KD_RESULT_SUCCESS, "select_amount(2,1,1000,[500|1000],1)",
       "Amounts: 500|1000 (2 of 2)"},
      {1, "abc|none|0|-5", nullptr, KD_RESULT_SUCCESS, "select_amount(1,1,1000,[],0)", "Amounts:  (0 of 0)"},
      {1, "5|omit|99999999999999999999999", nullptr, KD_RESULT_SUCCESS, "select_amount(1,1,1000,[5],1)",
       "Amounts: 5 (1 of 1)"},
      {1, nullptr, "10", KD_RESULT_DEVICENOTLOADED, "", ""},
      {2, "10", nullptr, KD_RESULT_DEVICENOTLOADED, "", ""},
      {1, "", nullptr, KD_RESULT_DEVICENOTLOADED, "", ""},
  };
  open_device();
  for (const Case& c : cases) {
    // A fresh load per case, so no field carries over from the case before.
    auto ld = KD_load_create();
    if (c.tips) KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_TIP_PERCENTS, c.tips);
    if (c.cashback) KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_CASHBACK_AMOUNTS, c.cashback);
    // false replaces the device's load data; true merges it in, as ImmediateCalls shows.
    KD_dev_set_ld(dev.get(), ld.get(), false);
    Done done;
    ASSERT_EQ(KD_dev_select_amount(dev.get(), c.kind, KD_TRANTYPE_PURCHASE, 1000, Done::cb, &done), c.result)
        << c.call;
    if (c.result != KD_RESULT_SUCCESS) {
      // The refusal comes before the operation starts, so nothing is logged.
      EXPECT_EQ(log(), "");
      continue;
    }
    ASSERT_TRUE(wait(done));
    EXPECT_EQ(data(dev.get()).calls.back(), c.call);
    EXPECT_TRUE(contains(log(), c.detail)) << c.detail;
  }
}

TEST_F(Dispatch, PaymentCompleteFindsTheResponseCodeInTheText) {
  open_device();
  struct Case {
    const char* icc;
    const char* call;
  };
  // The flag the slot gets follows the two bytes after an 8A02 found anywhere in the text,
  // lowercase or nested inside another tag's value; a text without it gives 0. An empty text is
  // replaced by a default block, which is what the slot receives.
  const Case cases[] = {
      {"", "payment_complete(8A025A33,1)"},
      {"8A025933", "payment_complete(8A025933,1)"},
      {"910A11223344556677880000" "8a025a33", "payment_complete(910A112233445566778800008a025a33,1)"},
      {"8A023030", "payment_complete(8A023030,0)"},
      // A search of the text: a block that does not parse still says it.
      {"8A025A3300", "payment_complete(8A025A3300,1)"},
      {"8A025933" "9103112233", "payment_complete(8A0259339103112233,1)"},
      {"9F1A048A025A33", "payment_complete(9F1A048A025A33,1)"},
      {"not tlv", "payment_complete(not tlv,0)"},
  };
  for (const Case& c : cases) {
    Done done;
    ASSERT_EQ(KD_dev_payment_complete(dev.get(), c.icc, Done::cb, nullptr, &done), KD_RESULT_SUCCESS);
    ASSERT_TRUE(wait(done));
    EXPECT_EQ(data(dev.get()).calls.back(), c.call);
  }
  // Drops the lines of the cases above, so only the empty-text run below is checked.
  log();
  Done done;
  ASSERT_EQ(KD_dev_payment_complete(dev.get(), "", Done::cb, nullptr, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  const std::string lines = log();
  // An empty text logs this notice, and the detail then counts the 8 bytes substituted and lists
  // their one tag.
  EXPECT_TRUE(contains(lines, "Complete has no icc data, assume failed to connect")) << lines;
  EXPECT_TRUE(contains(lines, "icc: <8 bytes>")) << lines;
  EXPECT_TRUE(contains(lines, "(1 TLV tag):\n    8A")) << lines;
}

TEST_F(Dispatch, UploadFileReadsTheLocalFile) {
  open_device();
  // A per-process name in the test temporary directory keeps concurrent runs apart.
  const std::string path = ::testing::TempDir() + "kd_upload_" + std::to_string(::getpid());
  std::ofstream(path) << "FILEDATA";
  Done done;
  ASSERT_EQ(KD_dev_upload_file(dev.get(), path, "FORM.K3Z", Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  // The slot receives the file's content, not its path.
  EXPECT_EQ(data(dev.get()).calls.back(), "upload_file(FILEDATA,FORM.K3Z)");
  EXPECT_TRUE(contains(log(), "filename: " + path + ", filename (device): FORM.K3Z"));
  ::unlink(path.c_str());
  // Once the file is gone, the read fails before the slot and answers NOTFOUND, logged, with no
  // operation left running.
  EXPECT_EQ(KD_dev_upload_file(dev.get(), path, "FORM.K3Z", Done::cb, &done), KD_RESULT_NOTFOUND);
  EXPECT_TRUE(contains(log(), "OP START RESULT (1): NOTFOUND"));
  EXPECT_FALSE(dev->op_running);
}

TEST_F(Dispatch, LanguagesAndTheirMessages) {
  open_device();
  Done done;
  // true sets only the current (transaction) language; the default stays English.
  ASSERT_EQ(KD_dev_set_language(dev.get(), KD_LANG_ES, true, Done::cb, &done), KD_RESULT_SUCCESS);
  ASSERT_TRUE(wait(done));
  EXPECT_EQ(dev->current_lang, KD_LANG_ES);
  EXPECT_EQ(dev->default_lang, KD_LANG_EN);
  EXPECT_TRUE(contains(log(), "Setting transaction language to ES"));
  ASSERT_EQ(KD_dev_display_message(dev.get(), KD_MSG_YES, Done::cb, &done), KD_RESULT_SUCCESS);
  // The same Done is reused, so this waits for its second callback.
  ASSERT_TRUE(wait(done, 2));
  // The message is sent in the current language, here Spanish.
  EXPECT_EQ(data(dev.get()).calls.back(), "display_string(SI)");
  // Both language setters answer at once, without a callback.
  EXPECT_EQ(KD_dev_set_default_language(dev.get(), KD_LANG_FR), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_set_current_language(dev.get(), KD_LANG_EN), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_set_current_language(nullptr, KD_LANG_EN), KD_RESULT_INVALIDUSE);
  // An open starts in the default language.
  Done closed;
  KD_close(dev.get(), Done::cb, &closed);
  ASSERT_TRUE(wait(closed));
  ASSERT_EQ(open(), KD_RESULT_SUCCESS);
  // A new open starts in the default language set above (FR), not in the current one (EN).
  EXPECT_EQ(dev->current_lang, KD_LANG_FR);
  // Message 999 has no text, so the start refuses.
  ASSERT_EQ(KD_dev_confirm_msg(dev.get(), KD_msg_t{999}, Done::cb, &done), KD_RESULT_INVALIDUSE);  // no text
}

TEST_F(Dispatch, ImmediateCalls) {
  open_device();
  // With every slot filled, the test driver's mask has all bits 0x1 to 0x80000 set.
  EXPECT_EQ(KD_dev_capabilities(dev.get()), 0xFFFFFu);
  EXPECT_EQ(KD_dev_capabilities(nullptr), 0u);
  EXPECT_TRUE(contains(log(), "REQUEST Device capabilities"));
  EXPECT_EQ(KD_dev_update_pole(dev.get(), "TOTAL 1.00"), KD_RESULT_SUCCESS);
  EXPECT_EQ(data(dev.get()).calls.back(), "update_pole(TOTAL 1.00)");
  EXPECT_EQ(KD_dev_update_pole(nullptr, "x"), KD_RESULT_INVALIDUSE);
  EXPECT_FALSE(KD_dev_needs_reboot(dev.get()));
  // KD_dev_needs_reboot reads the device's flag as set here.
  dev->needs_reboot = true;
  EXPECT_TRUE(KD_dev_needs_reboot(dev.get()));
  EXPECT_TRUE(contains(log(), "Dev NEEDs reboot"));
  EXPECT_FALSE(KD_isop_running(dev.get()));
  EXPECT_TRUE(contains(log(), "Op is NOT running"));

  auto ld = KD_load_create();
  KD_load_set_configfield(ld.get(), KD_CONFIGFIELD_IDLE_MESSAGE, "WELCOME");
  KD_dev_set_ld(dev.get(), ld.get(), false);
  ASSERT_NE(KD_dev_get_ld(dev.get()), nullptr);
  // The device keeps its own copy of the load data, not the pointer passed in.
  EXPECT_NE(KD_dev_get_ld(dev.get()), ld.get());
  auto more = KD_load_create();
  KD_load_set_configfield(more.get(), KD_CONFIGFIELD_CASHBACK_MAX, "4000");
  // true merges: the idle message from the first load survives next to the new cashback maximum.
  KD_dev_set_ld(dev.get(), more.get(), true);
  EXPECT_EQ(KD_load_get_configfield(KD_dev_get_ld(dev.get()), KD_CONFIGFIELD_IDLE_MESSAGE), "WELCOME");
  EXPECT_EQ(KD_load_get_configfield(KD_dev_get_ld(dev.get()), KD_CONFIGFIELD_CASHBACK_MAX), "4000");
  // A null load clears the device's load data.
  KD_dev_set_ld(dev.get(), nullptr, false);
  EXPECT_EQ(KD_dev_get_ld(dev.get()), nullptr);
  EXPECT_EQ(KD_dev_get_ld(nullptr), nullptr);
}

}  // namespace
}  // namespace kdtest
