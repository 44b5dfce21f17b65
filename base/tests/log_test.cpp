/*
 * Exercises base::Log: each output added with add_memory, add_file or add_stderr carries a filter
 * of level bits, an optional device id and a line prefix, and write or printf formats one line and
 * hands it to every output whose filter matches. Memory outputs hold text until take() drains it,
 * under an optional byte cap; file outputs append and stderr outputs print. The tests also pin the
 * level names, the timestamp shape, base::hex_dump and that lines from concurrent writers stay
 * whole.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/tests/temp_folder.h"

namespace {

using base::Log;

constexpr Log::ObjectId kDevA = 0x1A2B;
constexpr Log::ObjectId kDevB = 0x77;

// Builds a filter that passes only lines for dev at the given levels, with a prefix such as " [Dev
// 0x1A2B]: " for kDevA; the expected texts below show it after the level name padded to six
// characters.
Log::Filter for_device(Log::ObjectId dev, unsigned levels) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, " [Dev 0x%llX]: ", static_cast<unsigned long long>(dev));
  return {levels, dev, prefix};
}

TEST(Log, LevelNames) {
  // For a mask with several bits the expected name is the lowest bit's (6 = 2|4 gives WARN); 0 and
  // the unnamed bit 128 give an empty name.
  const struct {
    unsigned level;
    const char* name;
  } cases[] = {{1, "ERROR"}, {2, "WARN"},  {4, "INFO"}, {8, "DETAIL"}, {16, "TRACE"},
               {32, "IO"},   {64, "DEBUG"}, {0, ""},    {128, ""},     {6, "WARN"}};
  for (const auto& c : cases) EXPECT_EQ(base::log_level_name(c.level), c.name) << c.level;
}

TEST(Log, DeviceOutputsSeeOnlyTheirDevice) {
  Log log(false);
  Log::OutputId a = log.add_memory(for_device(kDevA, base::kLogAllLevels));
  Log::OutputId b = log.add_memory(for_device(kDevB, base::kLogError | base::kLogInfo));
  // Device nullopt matches any device, 0 included, and an empty prefix leaves a bare ": " after
  // the padded name, as in "ERROR : ".
  Log::OutputId all = log.add_memory({base::kLogError, std::nullopt, ""});

  log.write(base::kLogInfo, kDevA, "open A");
  log.write(base::kLogInfo, kDevB, "open B");
  // Reaches no output: b takes only ERROR and INFO, a takes only kDevA and all takes only ERROR.
  log.write(base::kLogDebug, kDevB, "filtered by level");
  log.printf(base::kLogError, kDevA, "failed: %d", 7);
  log.write(base::kLogError, 0, "no device");

  EXPECT_EQ(log.take(a), "INFO   [Dev 0x1A2B]: open A\nERROR  [Dev 0x1A2B]: failed: 7\n");
  EXPECT_EQ(log.take(b), "INFO   [Dev 0x77]: open B\n");
  EXPECT_EQ(log.take(all), "ERROR : failed: 7\nERROR : no device\n");
}

TEST(Log, TakeReturnsTheTextOnce) {
  Log log(false);
  Log::OutputId m = log.add_memory({});
  // A trailing newline is not doubled, and a line without one gets it added, as the second write
  // shows.
  log.write(base::kLogWarn, 0, "one\n");
  EXPECT_EQ(log.take(m), "WARN  : one\n");
  EXPECT_EQ(log.take(m), "");
  log.write(base::kLogWarn, 0, "two");
  EXPECT_EQ(log.take(m), "WARN  : two\n");

  // remove reports whether the id was present, so the second call fails, and take on a removed id
  // gives nullopt rather than an empty string.
  EXPECT_TRUE(log.remove(m));
  EXPECT_FALSE(log.remove(m));
  EXPECT_EQ(log.take(m), std::nullopt);
  Log::OutputId s = log.add_stderr({});
  EXPECT_EQ(log.take(s), std::nullopt) << "only memory outputs collect text";
}

TEST(Log, MemoryCapDropsOldestLines) {
  Log log(false);
  Log::OutputId m = log.add_memory({}, 40);
  // Five lines make 75 bytes against a 40-byte cap; three would be 45, so only the last two (30
  // bytes) remain.
  for (int i = 0; i < 5; ++i) log.printf(base::kLogInfo, 0, "line %d", i);  // 15 bytes a line
  EXPECT_EQ(log.take(m), "INFO  : line 3\nINFO  : line 4\n");
  log.write(base::kLogInfo, 0, std::string(100, 'x'));
  EXPECT_EQ(log.take(m), "") << "a line larger than the buffer is dropped whole";
}

TEST(Log, FileAppendsAndStderr) {
  base::testing::TempFolder dir;
  dir.write("dev.log", "earlier\n");
  Log log(false);
  std::string err;
  Log::OutputId f = log.add_file(dir.file("dev.log"), for_device(kDevA, base::kLogIo), &err);
  ASSERT_NE(f, 0u) << err;
  // The later lines of a multi-line message carry no prefix; the dump's last line has no newline
  // of its own and the log ends it.
  log.write(base::kLogIo, kDevA, "READ:\n" + base::hex_dump(base::as_bytes("\x02OK\x03")));
  log.write(base::kLogIo, kDevB, "other device");
  EXPECT_EQ(dir.read("dev.log"),
            "earlier\n"
            "IO     [Dev 0x1A2B]: READ:\n"
            "\t0000  02 4F 4B 03                                      .OK.\n");
  EXPECT_TRUE(log.remove(f));
  // A missing parent folder makes add_file return the id 0 and fill err.
  EXPECT_EQ(log.add_file(dir.file("no/such/dir.log"), {}, &err), 0u);
  EXPECT_NE(err.find("cannot open log file"), std::string::npos);

  Log::OutputId s = log.add_stderr({base::kLogWarn, std::nullopt, ""});
  testing::internal::CaptureStderr();
  log.write(base::kLogWarn, 0, "to stderr");
  log.write(base::kLogInfo, 0, "not to stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARN  : to stderr\n");
  log.remove(s);
}

TEST(Log, EnabledAndTimestamps) {
  // The default constructor stamps each line, unlike the Log(false) used elsewhere to keep the
  // expected texts exact.
  Log log;
  EXPECT_FALSE(log.enabled(base::kLogInfo, kDevA)) << "no outputs: nothing to do";
  Log::OutputId m = log.add_memory(for_device(kDevA, base::kLogInfo));
  EXPECT_TRUE(log.enabled(base::kLogInfo, kDevA));
  EXPECT_FALSE(log.enabled(base::kLogInfo, kDevB));
  EXPECT_FALSE(log.enabled(base::kLogDebug, kDevA));
  log.write(base::kLogInfo, kDevA, "stamped");
  std::string text = *log.take(m);
  // "2024-05-01 13:45:12.345 " then the line as without timestamps.
  const std::string shape = "dddd-dd-dd dd:dd:dd.ddd ";
  ASSERT_GT(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    EXPECT_TRUE(shape[i] == 'd' ? digit : text[i] == shape[i]) << text;
  }
  EXPECT_EQ(text.substr(shape.size()), "INFO   [Dev 0x1A2B]: stamped\n");
}

TEST(Log, HexDump) {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<std::uint8_t>(0x30 + i));
  bytes[1] = 0x00;
  bytes[2] = 0xFF;
  EXPECT_EQ(base::hex_dump(bytes),
            "\t0000  30 00 FF 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0..3456789:;<=>?\n"
            "\t0010  40 41                                            @A");
  EXPECT_EQ(base::hex_dump({}), "");
}

TEST(Log, ConcurrentWritersKeepLinesWhole) {
  Log log(false);
  Log::OutputId a = log.add_memory(for_device(kDevA, base::kLogAllLevels));
  Log::OutputId b = log.add_memory(for_device(kDevB, base::kLogAllLevels));
  constexpr int kLines = 500;
  auto writer = [&](Log::ObjectId dev, char c) {
    for (int i = 0; i < kLines; ++i) log.write(base::kLogDebug, dev, std::string(50, c));
  };
  std::thread t1(writer, kDevA, 'a'), t2(writer, kDevB, 'b'), t3(writer, kDevA, 'A');
  t1.join();
  t2.join();
  t3.join();

  // A line counts only if it is the DEBUG head, the prefix and exactly 50 copies of one allowed
  // letter, so any interleaving of two writers' bytes fails it.
  auto check = [](const std::string& text, const std::string& prefix, std::string_view letters) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      const std::string head = "DEBUG " + prefix;
      const bool whole = line.starts_with(head) && line.size() == head.size() + 50 &&
                         letters.find(line[head.size()]) != std::string_view::npos &&
                         line.find_first_not_of(line[head.size()], head.size()) == std::string::npos;
      EXPECT_TRUE(whole) << line;
      n += whole ? 1 : 0;
    }
    return n;
  };
  // Device A received 500 lines from each of two threads, so 1000 whole lines are expected there
  // and none from device B.
  EXPECT_EQ(check(*log.take(a), " [Dev 0x1A2B]: ", "aA"), 2 * kLines);
  EXPECT_EQ(check(*log.take(b), " [Dev 0x77]: ", "b"), kLines);
}

}  // namespace
