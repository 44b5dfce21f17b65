/*
 * Tests base::Buffer's fixed-width writers (binary, BCD, decimal, justified text and bytes, hex),
 * its reading from the front, and its copy and move behaviour, plus secure_zero. Each writer
 * reports whether the value fit the width. A case that fails must leave the buffer empty, so
 * nothing is written part way. Each case starts from a new Buffer and checks the bytes through
 * hex_encode or view.
 */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::Buffer;
using base::Endian;
using base::Justify;

// Upper-case hex of the buffer's bytes; an empty buffer gives "".
std::string hex(const Buffer& b) { return base::hex_encode(b.bytes()); }

// Widths 1 to 8 are accepted; 0 and 9 are refused. For example, 0x1234 in 4 little-endian bytes
// gives 34 12 00 00.
TEST(Buffer, AddUintBin) {
  struct Case {
    std::uint64_t value;
    std::size_t width;
    Endian endian;
    bool ok;
    std::string expect;  // hex, empty when refused
  };
  const std::vector<Case> cases = {
      {0x1234, 2, Endian::big, true, "1234"},
      {0x1234, 2, Endian::little, true, "3412"},
      {0x1234, 4, Endian::big, true, "00001234"},
      {0x1234, 4, Endian::little, true, "34120000"},
      {0xFF, 1, Endian::big, true, "FF"},
      {0x0102030405060708, 8, Endian::big, true, "0102030405060708"},
      {0x0102030405060708, 8, Endian::little, true, "0807060504030201"},
      {0xFFFFFF, 3, Endian::big, true, "FFFFFF"},
      {0x1000000, 3, Endian::big, false, ""},  // does not fit: nothing written
      {0x100, 1, Endian::little, false, ""},
      {1, 0, Endian::big, false, ""},
      {1, 9, Endian::big, false, ""},
  };
  for (const auto& c : cases) {
    Buffer b;
    // Both the result and the content are checked, so a refused write must also append nothing.
    EXPECT_EQ(b.add_uintbin(c.value, c.width, c.endian), c.ok) << c.value << "/" << c.width;
    EXPECT_EQ(hex(b), c.expect) << c.value << "/" << c.width;
  }
}

// BCD puts two digits in each byte, so width 3 holds up to 999999 and 1234567 (seven digits) is
// refused. The largest uint64 has 20 digits, which fill width 10 exactly. Width 12 adds four
// leading zero digits.
TEST(Buffer, AddUintBcdAndDecimal) {
  struct Case {
    std::uint64_t value;
    std::size_t width;
    bool ok;
    std::string expect;
  };
  const std::vector<Case> bcd = {
      {0, 1, true, "00"},
      {12345, 3, true, "012345"},
      {991231, 3, true, "991231"},
      {1234567, 3, false, ""},
      {100, 1, false, ""},
      {5, 0, false, ""},
      {18446744073709551615ull, 10, true, "18446744073709551615"},
      {18446744073709551615ull, 12, true, "000018446744073709551615"},
  };
  for (const auto& c : bcd) {
    Buffer b;
    EXPECT_EQ(b.add_uintbcd(c.value, c.width), c.ok) << c.value;
    EXPECT_EQ(hex(b), c.expect) << c.value;
  }
  // add_uint_dec writes ASCII digits, with the width in characters. 201 in 6 gives "000201", 100
  // does not fit in 2, and width 0 is refused even for 0.
  const std::vector<Case> dec = {
      {201, 6, true, "000201"},
      {0, 2, true, "00"},
      {99, 2, true, "99"},
      {100, 2, false, ""},
      {0, 0, false, ""},
      {18446744073709551615ull, 20, true, "18446744073709551615"},
  };
  for (const auto& c : dec) {
    Buffer b;
    EXPECT_EQ(b.add_uint_dec(c.value, c.width), c.ok) << c.value;
    EXPECT_EQ(std::string(b.view()), c.expect) << c.value;
  }
}

// left, right and center pad with the fill character. Too-long text is cut: left and center keep
// the start, right keeps the end. exact_left refuses text that is too long instead. In center with
// an odd amount of padding, the spare fill goes on the right ("DOWN" in 5). Width 0 succeeds and
// writes nothing.
TEST(Buffer, AddStrJust) {
  struct Case {
    std::string text;
    std::size_t width;
    Justify mode;
    char fill;
    bool ok;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"ABC", 6, Justify::left, ' ', true, "ABC   "},
      {"ABC", 6, Justify::exact_left, '\0', true, std::string("ABC\0\0\0", 6)},
      {"1234", 8, Justify::right, '0', true, "00001234"},
      {"UP", 6, Justify::center, ' ', true, "  UP  "},
      {"DOWN", 5, Justify::center, ' ', true, "DOWN "},
      {"ABCDEFGHIJ", 8, Justify::left, ' ', true, "ABCDEFGH"},
      {"ABCDEFGHIJ", 8, Justify::center, ' ', true, "ABCDEFGH"},
      {"1234567890123456", 13, Justify::right, '0', true, "4567890123456"},  // keeps the end
      {"ABCDEFGHIJ", 8, Justify::exact_left, ' ', false, ""},
      {"", 3, Justify::right, '*', true, "***"},
      {"ABC", 0, Justify::left, ' ', true, ""},
      {"ABC", 3, Justify::exact_left, ' ', true, "ABC"},
  };
  for (const auto& c : cases) {
    Buffer b;
    EXPECT_EQ(b.add_str_just(c.text, c.width, c.mode, c.fill), c.ok) << c.text;
    EXPECT_EQ(std::string(b.view()), c.expect) << c.text << " mode " << int(c.mode);
  }

  // add_bytes_just pads 5 bytes to 8 with zero bytes when no fill is given. Right-justified to 6
  // with 0xFF, it puts one FF in front.
  Buffer b;
  const std::uint8_t aid[] = {0xA0, 0x00, 0x00, 0x00, 0x03};
  EXPECT_TRUE(b.add_bytes_just(aid, 8, Justify::left));
  EXPECT_TRUE(b.add_bytes_just(aid, 6, Justify::right, 0xFF));
  EXPECT_EQ(hex(b), "A000000003000000" "FFA000000003");
}

// add_hex writes upper case unless passed false. add_hex_decoded refuses odd length and non-hex
// digits and appends nothing then, so d holds only 0A FF.
TEST(Buffer, HexBothWays) {
  Buffer b;
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x7F};
  b.add_hex(bytes);
  b.add_hex(bytes, false);
  EXPECT_EQ(b.view(), "00AB7F00ab7f");
  Buffer d;
  EXPECT_TRUE(d.add_hex_decoded("0aFF"));
  EXPECT_FALSE(d.add_hex_decoded("ABC"));
  EXPECT_FALSE(d.add_hex_decoded("GG"));
  EXPECT_EQ(hex(d), "0AFF");
}

// take(n) returns and removes up to n bytes from the front, all that is left when n is larger.
// consume returns how many bytes it actually removed: 2 here, 0 once empty.
TEST(Buffer, TakeConsumeAndGrowKeepOrder) {
  Buffer b("hello world");
  EXPECT_EQ(b.take(6).view(), "hello ");
  EXPECT_EQ(b.view(), "world");
  EXPECT_EQ(b.consume(2), 2u);
  EXPECT_EQ(b.view(), "rld");
  EXPECT_EQ(b.take(99).view(), "rld");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.consume(5), 0u);

  // Interleaved appends and consumes, through compaction and reallocation.
  Buffer q;
  std::string expect;
  // 2000 appends, with i % 7 bytes consumed on every third step. A std::string follows the same
  // edits, and the two must match after every step.
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    q.append(piece);
    expect += piece;
    if (i % 3 == 0) {
      const std::size_t n = static_cast<std::size_t>(i % 7);
      q.consume(n);
      expect.erase(0, std::min(n, expect.size()));
    }
    ASSERT_EQ(q.view(), expect) << i;
  }
  // push_back and append_fill write after the bytes still unread.
  q.push_back('!');
  q.append_fill(2, '-');
  EXPECT_EQ(q.view().substr(q.size() - 3), "!--");
  q.clear();
  EXPECT_EQ(q.size(), 0u);
}

// A copy holds only the unread "cdef", and each buffer changes on its own afterwards. A moved-from
// buffer is empty, == compares contents, and reserve keeps the contents.
TEST(Buffer, CopiesAndMovesAreIndependent) {
  Buffer a("abcdef");
  a.consume(2);
  Buffer copy = a;
  copy.append("X");
  EXPECT_EQ(a.view(), "cdef");
  EXPECT_EQ(copy.view(), "cdefX");
  Buffer moved = std::move(copy);
  EXPECT_EQ(moved.view(), "cdefX");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  copy = a;
  moved = std::move(copy);
  EXPECT_EQ(moved.view(), "cdef");
  EXPECT_TRUE(a == moved);
  a.reserve(1000);
  EXPECT_EQ(a.view(), "cdef");
}

// Every byte is set to zero in place, and the size stays 3.
TEST(Buffer, SecureZeroClearsBytes) {
  std::vector<std::uint8_t> v = {1, 2, 3};
  base::secure_zero(v);
  EXPECT_EQ(v, (std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
