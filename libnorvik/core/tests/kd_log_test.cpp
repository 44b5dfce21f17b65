/*
 * Exercises per-device logging. A device derived from KD_log_dev_t gets a record in the library
 * log once KD_init_logging has run. It can then send lines to an in-memory buffer, a file or both,
 * each filtered by a level mask. Every line starts with a prefix built from the device's address,
 * so the tests rebuild that prefix to find their own lines. The fixture brackets each test with
 * init and deinit, while the DeviceLogLife tests call them themselves to check devices made before
 * a log exists or kept after it ends.
 */
#include "libnorvik/core/kd_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// A device as logging sees it.
struct Dev : KD_log_dev_t {
  // Rebuilds the prefix written ahead of each line. ' [Dev 0x' (8 characters), up to 16 hex digits
  // and ']: ' come to at most 27 characters plus the terminator, within the 48-byte buffer.
  std::string prefix() const {
    char buf[48];
    std::snprintf(buf, sizeof buf, " [Dev 0x%" PRIXPTR "]: ", reinterpret_cast<std::uintptr_t>(this));
    return buf;
  }
};

class DeviceLog : public ::testing::Test {
protected:
  void SetUp() override { KD_init_logging(); }
  void TearDown() override { KD_deinit_logging(); }

  static std::string take(Dev& dev) { return KD_dev_logging_get_buffer(&dev).value_or("<none>"); }
};

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps suite runs in separate processes from sharing a log file.
std::string temp_path(const char* name) {
  return ::testing::TempDir() + name + std::to_string(::getpid()) + ".log";
}

TEST_F(DeviceLog, LinesCarryTheDevicePrefixAndNeverMix) {
  Dev a, b;
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&a, KD_LOG_ALL, 0));
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&b, KD_LOG_ALL, 0));
  KD_dev_log(&a, KD_LOG_INFO, "from %s", "a");
  KD_dev_log(&b, KD_LOG_ERROR, "from %s", "b");

  // Each buffer holds only its own device's line, behind that device's prefix, and the level shows
  // in the line by name.
  const std::string la = take(a), lb = take(b);
  EXPECT_NE(la.find(a.prefix() + "from a\n"), std::string::npos) << la;
  EXPECT_NE(lb.find(b.prefix() + "from b\n"), std::string::npos) << lb;
  EXPECT_EQ(la.find("from b"), std::string::npos);
  EXPECT_EQ(lb.find("from a"), std::string::npos);
  EXPECT_NE(la.find("INFO"), std::string::npos);
}

TEST_F(DeviceLog, BufferIsTakenOnce) {
  Dev dev;
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));
  KD_dev_log(&dev, KD_LOG_WARN, "one");
  const auto first = KD_dev_logging_get_buffer(&dev);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("one"), std::string::npos);
  // A second take finds no buffer at all rather than an empty one.
  EXPECT_EQ(KD_dev_logging_get_buffer(&dev), std::nullopt);
  KD_dev_log(&dev, KD_LOG_WARN, "two");  // the buffer output went with the take
  EXPECT_EQ(KD_dev_logging_get_buffer(&dev), std::nullopt);
}

TEST_F(DeviceLog, LevelMaskFilters) {
  Dev dev;
  // An empty mask is refused, so only the next call's mask is in force.
  EXPECT_FALSE(KD_dev_logging_enable_buffer(&dev, 0, 0));  // a mask of 0 enables nothing
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ERROR | KD_LOG_INFO, 0));
  KD_dev_log(&dev, KD_LOG_DEBUG, "debug");
  KD_dev_log(&dev, KD_LOG_INFO, "info");
  KD_dev_log(&dev, KD_LOG_IO, "io");
  const std::string text = take(dev);
  EXPECT_EQ(text.find("debug"), std::string::npos);
  EXPECT_EQ(text.find("io\n"), std::string::npos);
  EXPECT_NE(text.find("info"), std::string::npos);
}

TEST_F(DeviceLog, CancelBufferAndCancelAll) {
  Dev dev;
  KD_dev_logging_cancel_buffer(&dev);  // none: nothing happens
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));
  KD_dev_logging_cancel_buffer(&dev);
  EXPECT_EQ(KD_dev_logging_get_buffer(&dev), std::nullopt);

  const std::string path = temp_path("kd_log_cancel");
  ASSERT_TRUE(KD_dev_logging_enable_file(&dev, path, KD_LOG_ALL));
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));
  // Cancelling drops every output at once, the file as well as the buffer.
  KD_dev_logging_cancel(&dev);
  ASSERT_TRUE(dev.log);  // a new empty record
  KD_dev_log(&dev, KD_LOG_ERROR, "after cancel");
  EXPECT_EQ(KD_dev_logging_get_buffer(&dev), std::nullopt);
  // Enabling the file wrote nothing into it, and the cancelled file output got no later line.
  EXPECT_EQ(read_file(path), "");
  std::remove(path.c_str());
}

TEST_F(DeviceLog, SecondFileReplacesTheFirst) {
  Dev dev;
  const std::string first = temp_path("kd_log_first"), second = temp_path("kd_log_second");
  ASSERT_TRUE(KD_dev_logging_enable_file(&dev, first, KD_LOG_ALL));
  KD_dev_log(&dev, KD_LOG_INFO, "line one");
  // The second file takes over from the first: later lines go only to it, and the first keeps what
  // it had.
  ASSERT_TRUE(KD_dev_logging_enable_file(&dev, second, KD_LOG_ALL));
  KD_dev_log(&dev, KD_LOG_INFO, "line two");
  const std::string a = read_file(first), b = read_file(second);
  EXPECT_NE(a.find(dev.prefix() + "line one"), std::string::npos) << a;
  EXPECT_EQ(a.find("line two"), std::string::npos);
  EXPECT_EQ(b.find("line one"), std::string::npos);
  EXPECT_NE(b.find("line two"), std::string::npos);
  // A path in a directory that does not exist cannot be opened, so enabling fails.
  EXPECT_FALSE(KD_dev_logging_enable_file(&dev, "/nonexistent-dir/x.log", KD_LOG_ALL));
  std::remove(first.c_str());
  std::remove(second.c_str());
}

TEST_F(DeviceLog, FormattedLines) {
  Dev dev;
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));
  const std::uint8_t frame[] = {0x02, 'A', 'B', 0x03};
  // The dump line shows offset 0000, the bytes in hex, padding to a fixed text column, then the
  // bytes as text with 02 and 03 shown as '.'.
  KD_dev_log_hexdump(&dev, KD_LOG_IO, frame, sizeof frame);
  KD_dev_log_hexdump(&dev, KD_LOG_IO, nullptr, 0);
  KD_dev_log_tlv_str(&dev, KD_LOG_DEBUG, "not tlv");
  // Operation starts are numbered one above the index passed, so 0 shows as (1) and 1 as (2). A
  // detail format adds a second line, and a null one adds none.
  KD_dev_log_op_start(&dev, 0, "payment begin", "type: %s, amount: %llu", "PURCHASE", 1000ULL);
  KD_dev_log_op_start(&dev, 1, "heartbeat", nullptr);
  // The result calls return the result passed in.
  EXPECT_EQ(KD_dev_log_op_start_result(&dev, 1, KD_RESULT_SUCCESS, true), KD_RESULT_SUCCESS);
  EXPECT_EQ(KD_dev_log_op_start_result(&dev, 0, KD_RESULT_INVALIDUSE, false), KD_RESULT_INVALIDUSE);
  // Kind 1 traces READ and kind 2 traces WRITE, each with a dump of the frame. Kind 3 writes
  // nothing, and an unknown kind writes UNKNOWN with an empty dump.
  KD_dev_log_io_trace(&dev, 1, frame);
  KD_dev_log_io_trace(&dev, 2, frame);
  KD_dev_log_io_trace(&dev, 3, frame);
  KD_dev_log_io_trace(&dev, 9, {});
  // The true flag appends ': WAIT' to the state line.
  KD_dev_log_state(&dev, "Waiting for card", false);
  KD_dev_log_state(&dev, "Waiting for card", true);

  const std::string text = take(dev);
  const std::string p = dev.prefix();
  for (const std::string& want : {
           p + "\t0000  02 41 42 03" + std::string(38, ' ') + ".AB.\n",
           p + "\t<No Data>\n",
           p + "(0 TLV tags):\n",
           p + "OP START (1): payment begin\n",
           p + "type: PURCHASE, amount: 1000\n",
           p + "OP START (2): heartbeat\n",
           p + "OP START RESULT (1): SUCCESS\n",
           p + "OP START RESULT (1): INVALIDUSE\n",
           p + "READ:\n",
           p + "WRITE:\n",
           p + "UNKNOWN\n",
           p + "State: Waiting for card\n",
           p + "State: Waiting for card: WAIT\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  // The heartbeat without detail writes no detail line, the note (kind 3) nothing.
  EXPECT_EQ(text.find(p + "\n"), text.rfind(p + "\n"));  // only the 0-byte trace's empty dump
  std::size_t reads = 0;
  for (std::size_t at = text.find("02 41 42 03"); at != std::string::npos; at = text.find("02 41 42 03", at + 1)) ++reads;
  EXPECT_EQ(reads, 3u);  // the hex dump, READ and WRITE
}

// With no output, a null device or a null format, each call returns without effect; the calls that
// report give false or nullopt for a null device.
TEST_F(DeviceLog, NoOutputNoDeviceNoFormat) {
  Dev dev;
  KD_dev_log(&dev, KD_LOG_ERROR, "nobody listens");
  KD_dev_log(nullptr, KD_LOG_ERROR, "no device");
  KD_dev_log(&dev, KD_LOG_ERROR, nullptr);
  EXPECT_FALSE(KD_dev_logging_enable_buffer(nullptr, KD_LOG_ALL, 0));
  EXPECT_EQ(KD_dev_logging_get_buffer(nullptr), std::nullopt);
  KD_dev_logging_cancel(nullptr);
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));
  KD_dev_log(&dev, KD_LOG_ERROR, nullptr);
  EXPECT_EQ(take(dev), "");
}

// Runs outside the fixture so the library log does not exist until it is initialised below.
TEST(DeviceLogLife, OffWithoutTheLibraryLog) {
  Dev before;  // made before the library log exists: no record
  EXPECT_FALSE(before.log);
  EXPECT_FALSE(KD_dev_logging_enable_buffer(&before, KD_LOG_ALL, 0));
  KD_dev_log(&before, KD_LOG_ERROR, "dropped");

  KD_init_logging();
  KD_dev_logging_cancel(&before);  // gives it a record on the new log
  EXPECT_TRUE(KD_dev_logging_enable_buffer(&before, KD_LOG_ALL, 0));
  KD_dev_log(&before, KD_LOG_ERROR, "kept");
  EXPECT_NE(KD_dev_logging_get_buffer(&before).value_or("").find("kept"), std::string::npos);
  KD_deinit_logging();
}

TEST(DeviceLogLife, RecordsOfAnOldLogLeaveANewLogAlone) {
  KD_init_logging();
  // Held by pointer so the device can be destroyed after the next log is up.
  auto old_dev = std::make_unique<Dev>();
  ASSERT_TRUE(KD_dev_logging_enable_buffer(old_dev.get(), KD_LOG_ALL, 0));
  KD_deinit_logging();
  // After deinit the old device's buffer is gone: its line is dropped and the take finds nothing.
  KD_dev_log(old_dev.get(), KD_LOG_ERROR, "log is gone");
  EXPECT_EQ(KD_dev_logging_get_buffer(old_dev.get()), std::nullopt);

  KD_init_logging();
  Dev dev;
  ASSERT_TRUE(KD_dev_logging_enable_buffer(&dev, KD_LOG_ALL, 0));  // may reuse the old output id
  old_dev.reset();  // must not remove the new log's output
  KD_dev_log(&dev, KD_LOG_ERROR, "still here");
  EXPECT_NE(KD_dev_logging_get_buffer(&dev).value_or("").find("still here"), std::string::npos);
  KD_deinit_logging();
}

}  // namespace
