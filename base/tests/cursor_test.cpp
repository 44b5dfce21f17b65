/*
 * Tests base::Cursor, a read position over bytes. Reads return an empty optional rather than pass
 * the end, a failed read leaves the position where it was, and marks save positions to rewind to.
 */
#include "base/cursor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using base::Cursor;
using base::UintKind;

// ASCII needs exactly count digits, with no sign or blank, and a value that fits in 64 bits; 21
// digits are refused even when the value is small. Binary reads allow at most 8 bytes. A count of
// 0 or an unknown kind is refused.
TEST(Cursor, ReadUint) {
  struct Case {
    std::string input;
    std::size_t count;
    UintKind kind;
    std::optional<std::uint64_t> expect;
  };
  const std::vector<Case> cases = {
      {"0042xyz", 4, UintKind::ascii, 42},
      {"201", 3, UintKind::ascii, 201},
      {"12a4", 4, UintKind::ascii, std::nullopt},
      {"-12", 3, UintKind::ascii, std::nullopt},
      {" 12", 3, UintKind::ascii, std::nullopt},
      {"123", 4, UintKind::ascii, std::nullopt},  // too few bytes
      {"18446744073709551615", 20, UintKind::ascii, 18446744073709551615ull},
      {"18446744073709551616", 20, UintKind::ascii, std::nullopt},  // above 2^64-1
      {"000000000000000000001", 21, UintKind::ascii, std::nullopt},
      {std::string("\x01\x02", 2), 2, UintKind::big_endian, 0x0102},
      {std::string("\x01\x02", 2), 2, UintKind::little_endian, 0x0201},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8), 8, UintKind::big_endian, UINT64_MAX},
      {std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9), 9, UintKind::big_endian, std::nullopt},
      {std::string("\x01", 1), 2, UintKind::little_endian, std::nullopt},
      {"1", 0, UintKind::ascii, std::nullopt},
      {"1", 1, static_cast<UintKind>(7), std::nullopt},
  };
  for (const auto& c : cases) {
    Cursor cur(c.input);
    EXPECT_EQ(cur.read_uint(c.count, c.kind), c.expect) << c.input;
    // Success moves past the number; failure leaves the position where it was.
    EXPECT_EQ(cur.pos(), c.expect ? c.count : 0u) << c.input;
  }
}

TEST(Cursor, ReadsNeverPassTheEnd) {
  // The literal is split after each \x1D because a hex escape would otherwise take in the digits
  // that follow.
  Cursor cur(std::string_view("61.2\x1D" "14\x1D" "3\x1D" "ab"));
  EXPECT_EQ(cur.read_text(3), "61.");
  EXPECT_EQ(cur.peek(), '2');
  EXPECT_EQ(cur.peek(1), 0x1D);
  EXPECT_EQ(cur.read_byte(), '2');
  // The separator is the next byte, so this gives "" and moves past it; the next call reads "14".
  EXPECT_EQ(cur.read_text_until('\x1D'), "");
  EXPECT_EQ(cur.read_text_until('\x1D'), "14");
  // find counts from the current position: in "3\x1Dab", 'b' is at 3.
  EXPECT_EQ(cur.find('b'), 3u);
  EXPECT_TRUE(cur.skip_past('\x1D'));
  // No separator is left, so both calls fail without moving; rest_text then still shows "ab".
  EXPECT_EQ(cur.read_text_until('\x1D'), std::nullopt);
  EXPECT_FALSE(cur.skip_past('\x1D'));
  EXPECT_EQ(cur.rest_text(), "ab");
  EXPECT_EQ(cur.read_text(3), std::nullopt);
  EXPECT_FALSE(cur.skip(3));
  EXPECT_EQ(cur.remaining(), 2u);
  // read_text_up_to returns fewer bytes than asked when fewer remain.
  EXPECT_EQ(cur.read_text_up_to(8), "ab");
  EXPECT_TRUE(cur.at_end());
  EXPECT_EQ(cur.peek(), std::nullopt);
  EXPECT_EQ(cur.read_byte(), std::nullopt);
  EXPECT_EQ(cur.find('a'), std::nullopt);
  EXPECT_EQ(cur.read_up_to(4).size(), 0u);
  EXPECT_TRUE(cur.skip(0));

  // A default cursor is empty, and reading zero bytes from it still succeeds.
  Cursor empty;
  EXPECT_TRUE(empty.at_end());
  EXPECT_EQ(empty.read_bytes(0)->size(), 0u);
  EXPECT_EQ(empty.read_until('x'), std::nullopt);
}

TEST(Cursor, MarksAndRewind) {
  Cursor cur(std::string_view("STX-header-body"));
  cur.skip(4);
  const auto mark = cur.mark();
  EXPECT_EQ(cur.read_text_until('-'), "header");
  EXPECT_EQ(cur.read_text(4), "body");
  cur.rewind(mark);
  EXPECT_EQ(cur.pos(), 4u);
  EXPECT_EQ(cur.read_text(6), "header");
  cur.rewind();
  EXPECT_EQ(cur.pos(), 0u);
  // A mark past the end puts the position at the end.
  cur.rewind(Cursor::Mark{999});  // a mark from elsewhere cannot put the cursor out of range
  EXPECT_TRUE(cur.at_end());
}

}  // namespace
