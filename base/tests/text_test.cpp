/*
 * Checks the text helpers: recognising true and false words, case mapping and comparison,
 * splitting, trimming, and wiping strings and the stack. The wipe cases check the string's whole
 * capacity, not just its live part, after each of several ways of shrinking it. The stack case
 * writes a marker into the frame of a function that has already returned. It then reads the memory
 * below the test's own frame through /proc/self/mem, once before wipe_stack and once after.
 */
#include "base/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

TEST(Text, TruthTest) {
  // Each accepted word appears in more than one letter case, so the match ignores case.
  for (const char* t : {"true", "TRUE", "Yes", "on", "ON", "1"}) EXPECT_TRUE(base::is_true(t)) << t;
  // The empty string, a "2", a longer word starting with a true word, and a leading blank all
  // fail, so only the whole word counts and nothing is trimmed.
  for (const char* f : {"", "0", "false", "no", "off", "2", "truthy", " yes"}) EXPECT_FALSE(base::is_true(f)) << f;
  for (const char* f : {"false", "FALSE", "No", "off", "OFF", "0"}) EXPECT_TRUE(base::is_false(f)) << f;
  // is_false is not the negation of is_true: "", "banana" and "00" are neither true nor false, and
  // "00" is not read as the number zero.
  for (const char* t : {"", "1", "true", "banana", "nope", " no", "00"}) EXPECT_FALSE(base::is_false(t)) << t;
}

TEST(Text, CaseAndComparison) {
  // Only ASCII letters change; the two-byte UTF-8 sequence at the end passes through byte for
  // byte.
  EXPECT_EQ(base::to_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(base::to_upper("9f02"), "9F02");
  EXPECT_TRUE(base::iequals("TxnRequest", "txnrequest"));
  EXPECT_FALSE(base::iequals("abc", "abcd"));
  EXPECT_TRUE(base::constant_time_equals("secret", "secret"));
  EXPECT_FALSE(base::constant_time_equals("secret", "secreT"));
  // A longer right side must compare unequal even though its first six bytes match.
  EXPECT_FALSE(base::constant_time_equals("secret", "secrets"));
}

TEST(Text, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Each separator ends a piece, so two separators give three pieces even when one is empty.
  EXPECT_EQ(base::split("a,,b", ','), (V{"a", "", "b"}));
  // An empty input is one empty piece, not an empty vector.
  EXPECT_EQ(base::split("", ','), V{""});
  EXPECT_EQ(base::split("a,", ','), (V{"a", ""}));
  EXPECT_EQ(base::split("abc", ','), V{"abc"});
}

TEST(Text, TrimSpaceTakesBlanksOffBothEnds) {
  // Spaces, tabs, CR and LF come off both ends only; the blank inside "a b" stays.
  EXPECT_EQ(base::trim_space(" \t/dev/ttyACM0\r\n"), "/dev/ttyACM0");
  EXPECT_EQ(base::trim_space("a b"), "a b");
  EXPECT_EQ(base::trim_space(" \r\n\t"), "");
  EXPECT_EQ(base::trim_space(""), "");
}

TEST(Text, SecureWipeEmpties) {
  std::string s = "4111111111111111";
  base::secure_wipe(s);
  EXPECT_TRUE(s.empty());
}

// Every byte the string's block holds is zero after the wipe, also the characters a shrinking
// call left behind its end.
TEST(Text, SecureWipeClearsTheWholeBlock) {
  // Each case below shapes its own copy of this value, so the live length and the capacity differ
  // from case to case.
  const std::string track = ";4111111111111111=30121010000012345678?";
  struct Case {
    const char* name;
    void (*shape)(std::string&);
  };
  const Case cases[] = {
      {"as it is", [](std::string&) {}},
      {"erased to the first digits", [](std::string& s) { s.erase(6); }},
      {"resized to nothing", [](std::string& s) { s.resize(0); }},
      {"a shorter value assigned", [](std::string& s) { s.assign("1234"); }},
      {"short enough to live in place", [](std::string& s) {
         s = "4111";
         s.shrink_to_fit();
       }},
  };
  for (const auto& c : cases) {
    std::string s = track;
    c.shape(s);
    // Block and capacity are taken before the wipe, so the check can still read the bytes beyond
    // size() that erase, resize or assign left behind.
    const char* block = s.data();
    const std::size_t capacity = s.capacity();
    base::secure_wipe(s);
    // If the wipe had moved the string to another block, reading the old one below would touch
    // freed memory, so the case stops here.
    ASSERT_EQ(s.data(), block) << c.name;  // the same block, now empty
    EXPECT_TRUE(s.empty()) << c.name;
    EXPECT_EQ(std::string(block, capacity), std::string(capacity, '\0')) << c.name;
  }
}

constexpr std::string_view stack_marker = "Zq8#stackMarker";

// Leaves the marker in a frame of its own, some way down, and returns.
[[gnu::noinline]] void leave_marker_on_the_stack() {
  char frame[8192];
  // Copies go at offsets 0, 1024, … 7168; the last fits because 7168 plus the marker's length is
  // still within 8192.
  for (std::size_t at = 0; at + stack_marker.size() <= sizeof frame; at += 1024) {
    std::memcpy(frame + at, stack_marker.data(), stack_marker.size());
  }
  asm volatile("" : : "r"(frame) : "memory");  // the copies are not dropped as unused
}

// How often the marker sits in the `bytes` below `top` on this thread's stack, read through
// /proc/self/mem rather than through pointers into frames that are gone.
[[gnu::noinline]] int markers_below(std::uintptr_t top, std::size_t bytes) {
  std::string below(bytes, '\0');
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // In /proc/self/mem the file offset is a virtual address, so this reads the `bytes` directly
  // below `top`.
  const ssize_t n = ::pread(fd, below.data(), bytes, static_cast<off_t>(top - bytes));
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes)) return -1;
  int count = 0;
  // Searching again from at + 1 counts overlapping copies as well.
  for (std::size_t at = below.find(stack_marker); at != std::string::npos; at = below.find(stack_marker, at + 1)) {
    ++count;
  }
  return count;
}

TEST(Text, WipeStackClearsWhatReturnedFunctionsLeft) {
  char here = 0;
  // The address of a local in the test's frame marks where the frames of the functions called next
  // begin.
  const auto top = reinterpret_cast<std::uintptr_t>(&here);
  leave_marker_on_the_stack();
  // The marker must first be found, so a zero after the wipe means it was cleared, not that it was
  // never there. A failed read gives -1 and fails here too.
  ASSERT_GT(markers_below(top, base::kStackWipeBytes / 2), 0);
  base::wipe_stack();
  EXPECT_EQ(markers_below(top, base::kStackWipeBytes / 2), 0);
}

}  // namespace
