// XPI reply codes: the three families on a device whose next received message is given.
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi.h"
#include "libnorvik/xpi/xpi_codes.h"

#include <gtest/gtest.h>

namespace {

// Chooses which of the three reply readers a case is fed to.
enum class Family { emv, msr_keyed, file };

// One received message and what the reader must make of it. Status 1 means the reply was accepted,
// 4 means it failed with `result` and `error`, and 5 means the reader is still waiting.
struct Case {
  Family family;
  std::string message;  // as received; "\x04" is an EOT
  int status;
  KD_result_t result;
  std::string error;
  // The EMV reader reports -1 when it finds no code to parse.
  std::int64_t code = -2;  // EMV only: the code handed back (-2: not checked)
  std::string rest = {};   // status 1: what the caller reads on with
};

const Case kCases[] = {
    // EMV card replies.
    {Family::emv, "C3100TLV", 1, KD_RESULT_SUCCESS, "", 0, "TLV"},
    {Family::emv, "c3321XY", 1, KD_RESULT_SUCCESS, "", 21, "XY"},
    {Family::emv, "C34", 4, KD_RESULT_DEVICE_ERROR, "Could not parse card entry response", -1},
    {Family::emv, "C3601", 4, KD_RESULT_DEVICE_ERROR, "Invalid command code", 1},
    {Family::emv, "C3102", 4, KD_RESULT_DEVICE_ERROR, "Invalid format", 2},
    {Family::emv, "C3103", 4, KD_RESULT_DEVICE_ERROR, "Response has more packets", 3},
    {Family::emv, "C3104", 4, KD_RESULT_DEVICE_ERROR, "Previous step missing", 4},
    {Family::emv, "C3105", 4, KD_RESULT_DEVICE_ERROR, "Invalid configuration", 5},
    {Family::emv, "C3106", 4, KD_RESULT_TIMEOUT, "Timeout", 6},
    {Family::emv, "C3107", 4, KD_RESULT_TIMEOUT, "Timeout", 7},
    {Family::emv, "C3108", 4, KD_RESULT_CANCEL, "Canceled", 8},
    {Family::emv, "C3109", 4, KD_RESULT_DEVICE_ERROR, "Communication with device failed", 9},
    {Family::emv, "C3110", 4, KD_RESULT_DEVICE_ERROR, "Chip reader failure", 10},
    {Family::emv, "C3122", 4, KD_RESULT_FAILURE_ICC, "ICC failure", 22},
    {Family::emv, "C3123", 4, KD_RESULT_CARDREMOVED, "Card removed", 23},
    {Family::emv, "C3124", 4, KD_RESULT_CARDAPPBLOCKED, "Card blocked", 24},
    {Family::emv, "C3125", 4, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card", 25},
    {Family::emv, "C3142", 4, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card", 42},
    {Family::emv, "C3126", 4, KD_RESULT_BADREAD, "Bad read", 26},
    {Family::emv, "C3131", 4, KD_RESULT_FAILURE_CLESS, "Contactless failure", 31},
    {Family::emv, "C3191", 4, KD_RESULT_CARDDECLINE, "Declined by card", 91},
    {Family::emv, "C3177", 4, KD_RESULT_DEVICE_ERROR, "Unknown response code (77)", 77},
    {Family::emv, "S0100", 4, KD_RESULT_DEVICE_ERROR, "Unknown return code: S01"},
    {Family::emv, "", 4, KD_RESULT_DEVICE_ERROR, "Unknown return code: ???"},
    {Family::emv, "\x04", 4, KD_RESULT_CANCEL, "Canceled"},
    // Swipe and keyed replies.
    {Family::msr_keyed, "S2000B4111", 1, KD_RESULT_SUCCESS, "", -2, "B4111"},
    {Family::msr_keyed, "S20", 4, KD_RESULT_DEVICE_ERROR, "Missing response code"},
    {Family::msr_keyed, "S1601", 4, KD_RESULT_BADREAD, "Bad read"},
    {Family::msr_keyed, "S1602", 4, KD_RESULT_TIMEOUT, "Timeout"},
    {Family::msr_keyed, "S2003", 4, KD_RESULT_CANCEL, "Canceled"},
    {Family::msr_keyed, "S2004", 4, KD_RESULT_DEVICE_ERROR, "Unknown response code (4)"},
    {Family::msr_keyed, "\x04", 5, KD_RESULT_SUCCESS, ""},  // too short to hold a code: dropped
    // Configuration-file replies.
    {Family::file, "D1500", 1, KD_RESULT_SUCCESS, ""},
    {Family::file, "D15", 4, KD_RESULT_DEVICE_ERROR, "Missing response code"},
    {Family::file, "D1501", 4, KD_RESULT_DEVICE_ERROR, "Failure. Wrong or invalid parameter"},
    {Family::file, "D1502", 4, KD_RESULT_DEVICE_ERROR, "Invalid data format"},
    {Family::file, "D1503", 4, KD_RESULT_DEVICE_ERROR, "Unknown response code (3)"},
    {Family::file, "D1504", 4, KD_RESULT_DEVICE_ERROR, "Error opening file"},
    {Family::file, "D1505", 4, KD_RESULT_DEVICE_ERROR, "Error reading file"},
    {Family::file, "D1506", 4, KD_RESULT_DEVICE_ERROR, "Error writing to file"},
    {Family::file, "D1507", 4, KD_RESULT_DEVICE_ERROR, "Error closing file"},
    {Family::file, "D1508", 4, KD_RESULT_DEVICE_ERROR, "Error in table record"},
    {Family::file, "D1509", 4, KD_RESULT_DEVICE_ERROR, "Table filename duplication"},
    {Family::file, "D1512", 4, KD_RESULT_DEVICE_ERROR, "Unknown response code (12)"},
    {Family::file, "\x04", 5, KD_RESULT_SUCCESS, ""},
};

// Each case gets its own device, so one case's result and error cannot leak into the next.
TEST(XpiReplyCodes, EachFamilyMapsItsCodes) {
  KD_init();
  base::EventLoop loop{base::ClockMode::manual};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    auto dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, "/dev/null", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    // The result starts as success, so a success case shows that the reader left it alone, while
    // failure cases must overwrite it.
    dev->result = KD_RESULT_SUCCESS;
    // A running operation timer lets the last check show which outcomes stop it: only status 5
    // leaves it running.
    KD_op_timeout_start(dev.get(), 5000);
    // Two entries are queued ahead of the read, and the call must take both, whatever the outcome.
    dev->fan->read_queue.push_back({true, {}});
    dev->fan->read_queue.push_back({false, base::Buffer(c.message)});
    int status = 0;
    std::int64_t code = -2;
    KD_xpi_msg_t message;
    switch (c.family) {
      case Family::emv:
        status = KD_dev_xpi_response_emv(dev.get(), &code, &message);
        break;
      case Family::msr_keyed:
        status = KD_dev_xpi_response_msr_keyed(dev.get(), &message);
        break;
      case Family::file:
        // The command letter and number given here match the "D15" prefix of every file case.
        status = KD_dev_xpi_response_file(dev.get(), 'D', 15);
        break;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(dev->result, c.result);
    EXPECT_EQ(KD_dev_results(dev.get()).get_or("error"), c.error);
    // The returned code is compared only for EMV cases that give one, because -2 marks it as
    // unchecked.
    if (c.family == Family::emv && c.code != -2) {
      EXPECT_EQ(code, c.code);
    }
    // File replies carry nothing after the code, so `rest` is compared only for the other two
    // families on success.
    if (status == 1 && c.family != Family::file) {
      EXPECT_EQ(message.rest(), c.rest);
    }
    EXPECT_TRUE(dev->fan->read_queue.empty());  // the message was taken
    EXPECT_EQ(dev->timeout_timer.running(), status == 5);
  }
  KD_deinit();
}

// With an empty read queue, every reader returns 5 without touching the result or stopping the
// timer. A null message pointer is accepted.
TEST(XpiReplyCodes, NothingWaitingMeansWait) {
  KD_init();
  base::EventLoop loop{base::ClockMode::manual};
  auto dev = KD_create(loop, KD_CONN_SERIAL, KD_DEV_TYPE_VERIFONE_VX, "/dev/null", nullptr, 0);
  dev->result = KD_RESULT_SUCCESS;
  KD_op_timeout_start(dev.get(), 5000);
  std::int64_t code = 0;
  EXPECT_EQ(KD_dev_xpi_response_emv(dev.get(), &code, nullptr), 5);
  EXPECT_EQ(KD_dev_xpi_response_msr_keyed(dev.get(), nullptr), 5);
  EXPECT_EQ(KD_dev_xpi_response_file(dev.get(), 'D', 12), 5);
  EXPECT_TRUE(dev->timeout_timer.running());
  EXPECT_EQ(dev->result, KD_RESULT_SUCCESS);
  dev.reset();
  KD_deinit();
}

}  // namespace
