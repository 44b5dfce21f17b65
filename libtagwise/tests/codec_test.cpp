/*
 * Checks the hex TLV codec end to end: parsing hex text into a dictionary of tag to value hex,
 * writing tag lists back out, merging two texts, encoding lengths, removing tags and the annotated
 * dump. Each table-driven test feeds its cases through one entry point. It compares either the
 * ordered entries or the exact error text, so both the order of results and the wording of
 * messages are fixed by these tests. Dictionaries come either from parsing or from dict_of, which
 * sets entries directly and so lets the output tests see how badly formed stored entries are
 * refused.
 */
#include "libtagwise/tlv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Copies the entries in the dictionary's own iteration order, so a comparison against Entries
// checks order as well as content.
Entries entries_of(const base::Dict& d) {
  Entries out;
  for (const auto& e : d) out.emplace_back(e.key, e.value);
  return out;
}

// Sets raw key and value strings with set, so entries reach the output and dump code without
// passing the library's tag or hex checks.
base::Dict dict_of(const Entries& entries) {
  base::Dict d(true);
  for (const auto& [k, v] : entries) d.set(k, v);
  return d;
}

// Each case pairs a whole hex text with the entries expected in order; e.g. 9F02 06 000000001234
// gives one 6-byte amount, and 5A 00 is a zero-length item that the parser drops.
TEST(Parse, Vectors) {
  struct Case {
    const char* hex;
    Entries want;
  } cases[] = {
      // A zero-length item is skipped.
      {"9F02060000000012345A00", {{"9F02", "000000001234"}}},
      // Tags come out upper-case; values keep their case.
      {"9f02060000000012345a02abcd", {{"9F02", "000000001234"}, {"5A", "abcd"}}},
      // A one-byte 8A is stored as read.
      {"8A0130", {{"8A", "30"}}},
      {"8A023030", {{"8A", "3030"}}},
      // Tags of three bytes keep every byte, so neighbours stay apart.
      {"9F810102AABB", {{"9F8101", "AABB"}}},
      {"DF81010101DF81020102", {{"DF8101", "01"}, {"DF8102", "02"}}},
      {"DF8181010101", {{"DF818101", "01"}}},
      // A repeated tag replaces the earlier value in place.
      {"5A01115F2A0208405A0122", {{"5A", "22"}, {"5F2A", "0840"}}},
      // Long length forms, also a non-minimal one.
      {"9F1081030102039F3602ABCD", {{"9F10", "010203"}, {"9F36", "ABCD"}}},
      // Templates are kept whole.
      {"70075A021234870101", {{"70", "5A021234870101"}}},
      // Tags outside the table have no length limits.
      {"C20103", {{"C2", "03"}}},
  };
  // ASSERT_TRUE leaves the test at the first text that fails to parse, before *d would be read.
  for (const auto& c : cases) {
    std::string error;
    const auto d = K_tlv_parse_tlv(c.hex, error);
    ASSERT_TRUE(d) << c.hex << ": " << error;
    EXPECT_EQ(entries_of(*d), c.want) << c.hex;
  }
}

// The cases cover odd-length or non-hex text, a zero tag byte, tags that run out or go past four
// bytes, and length fields that are cut short, too long or indefinite (80). They also cover values
// shorter than their stated length and values outside a tabled tag's allowed lengths. In the
// C184FFFFFFFF case the four-byte length 0xFFFFFFFF is reported as hex digits, 2 x 4294967295 =
// 8589934590, against the 2 digits that remain.
TEST(Parse, Errors) {
  struct Case {
    std::string hex;
    const char* error;
  } cases[] = {
      {"", "input must be hex-encoded"},
      {"9F0", "input must be hex-encoded"},
      {"9F02GG", "input must be hex-encoded"},
      // Checked as the text is read, yet a non-hex text fails as such whatever comes first.
      {"9F0203000001ZZ", "input must be hex-encoded"},
      {"9F0206ZZ", "input must be hex-encoded"},
      {"9F02G6000000000001", "input must be hex-encoded"},
      {"00", "error reading tag"},
      {"5A0112" "00", "error reading tag"},
      {"9F81818181", "error reading tag"},  // a fifth tag byte
      {"9F", "error reading tag"},
      {"9F02", "error reading length for tag 9F02"},
      {"9F0281", "error reading length for tag 9F02"},
      {"9F028201", "error reading length for tag 9F02"},  // the second length byte is missing
      {"DF0185000000000101", "error reading length for tag DF01"},  // five length bytes
      // The indefinite form, never valid here: its value must not parse as further items.
      {"9F02809F0306000000000100", "error reading length for tag 9F02"},
      {"7080", "error reading length for tag 70"},
      {"70805A0212340000", "error reading length for tag 70"},
      {"5A0512", "error reading data for tag 5A, insufficient length (10 vs 2)"},
      {"C184FFFFFFFF00", "error reading data for tag C1, insufficient length (8589934590 vs 2)"},
      {"9F0203000001", "length for tag 9F02 to short.  Required 6"},
      {"9F020700000000000001", "length for tag 9F02 to long.  Required 6"},
      {"DF8101020000" "9F0203000001", "length for tag 9F02 to short.  Required 6"},
  };
  // Every case must fail, and the message left in error by that call must match exactly.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(K_tlv_parse_tlv(c.hex, error)) << c.hex;
    EXPECT_EQ(error, c.error) << c.hex;
  }
}

// Values are checked for hex in steps of several characters: a bad character is caught at any
// position of a value of any length, and every hex digit of either case passes.
TEST(Parse, ValuesOfEveryLengthCheckedForHexEverywhere) {
  // Twenty-two characters, so taking the index modulo sizeof minus one (the terminating NUL)
  // reaches both cases of every hex letter.
  static constexpr char kDigits[] = "0123456789abcdefABCDEF";
  // Just outside the digit and letter ranges, and hex digits with the top bit set.
  static constexpr char kBad[] = {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\xB0', '\xC1', '\xE6'};
  // For each value length from 1 to 24 bytes it builds a C2 item, which is untabled and so has no
  // length limit, followed by a 5A item, and first checks that the clean text parses to both
  // entries.
  for (std::size_t bytes = 1; bytes <= 24; ++bytes) {
    std::string value;
    // Index i*7+bytes modulo 22 gives a varied digit sequence, and each length starts at a
    // different digit.
    for (std::size_t i = 0; i < 2 * bytes; ++i) value.push_back(kDigits[(i * 7 + bytes) % (sizeof kDigits - 1)]);
    char length[3];
    // Two upper-case hex digits are enough for lengths up to 24; e.g. 12 bytes gives 0C.
    std::snprintf(length, sizeof length, "%02zX", bytes);
    const std::string head = std::string("C2") + length;
    std::string error;
    const auto d = K_tlv_parse_tlv(head + value + "5A0112", error);
    ASSERT_TRUE(d) << value << ": " << error;
    EXPECT_EQ(entries_of(*d), (Entries{{"C2", value}, {"5A", "12"}}));
    // Each value character is replaced in turn by each bad one. Every substitution must fail with
    // the hex error rather than a length or tag error, including those at the last value character
    // just before the trailing 5A item.
    for (std::size_t at = 0; at < value.size(); ++at) {
      for (const char bad : kBad) {
        std::string text = head + value + "5A0112";
        text[head.size() + at] = bad;
        EXPECT_FALSE(K_tlv_parse_tlv(text, error)) << bytes << " " << at << " " << int(bad);
        EXPECT_EQ(error, "input must be hex-encoded") << bytes << " " << at << " " << int(bad);
      }
    }
  }
}

// The entry is stored under the key 9F02, and a lookup spelled in lower case still finds it.
TEST(Parse, DictionaryIsCaseless) {
  std::string error;
  const auto d = K_tlv_parse_tlv("9F020600000000123457021234", error);
  ASSERT_TRUE(d);
  EXPECT_EQ(K_tlv_tag_get_data_raw(*d, "9f02"), "000000001234");
}

// Output takes a |-separated list. An empty list writes every entry in stored order, a * suffix
// makes a tag required so that its absence fails, a ! suffix leaves the tag out when its value is
// all zeros, and an absent unmarked tag is skipped. Empty items between bars are ignored unless
// nothing else is left. Tags match caselessly, come out upper-case and may be repeated, and a list
// that finds no tag at all fails.
TEST(Output, TagLists) {
  const auto d = dict_of({{"9F02", "000000001234"}, {"5A", "0000"}, {"9F26", "1122334455667788"}});
  struct Case {
    const char* list;
    const char* want;  // nullptr: fails with `error`
    const char* error;
  } cases[] = {
      {"", "9F02060000000012345A0200009F26081122334455667788", nullptr},
      {"9F02|5A", "9F02060000000012345A020000", nullptr},
      {"9F02|5A!", "9F0206000000001234", nullptr},  // all zeros: left out
      {"9F26!", "9F26081122334455667788", nullptr},
      {"9F02*|C2|9F26", "9F02060000000012349F26081122334455667788", nullptr},
      {"9f02||9F02", "9F02060000000012349F0206000000001234", nullptr},
      {"5A*|9F26!", "5A0200009F26081122334455667788", nullptr},
      {"C2*", nullptr, "Required tag C2 not found"},
      {"9F02|c2*", nullptr, "Required tag C2 not found"},
      {"C2|DF8101", nullptr, "None of the specified tags were found"},
      {"|", nullptr, "Invalid tag list"},
      {"||", nullptr, "Invalid tag list"},
      {"9F02x", nullptr, "Tag 9F02x invalid"},
      {"9F02!*", nullptr, "Tag 9F02!* invalid"},
      {"9F0", nullptr, "Tag 9F0 invalid"},
      {"5A|ZZ", nullptr, "Tag ZZ invalid"},
      {"00", nullptr, "Tag 00 invalid"},
  };
  // A null want marks a case that must fail, and its message is compared instead.
  for (const auto& c : cases) {
    std::string error;
    const auto out = K_tlv_output_tlv(c.list, d, error);
    if (c.want) {
      ASSERT_TRUE(out) << c.list << ": " << error;
      EXPECT_EQ(*out, c.want) << c.list;
    } else {
      EXPECT_FALSE(out) << c.list;
      EXPECT_EQ(error, c.error) << c.list;
    }
  }
}

// Values of 200 and 300 bytes (400 and 600 hex digits) need the long length forms 81 C8 and 82 01
// 2C.
TEST(Output, LongLengths) {
  const std::string v200(400, 'A'), v300(600, 'b');
  const auto d = dict_of({{"9F10", v200}, {"86", v300}});
  std::string error;
  EXPECT_EQ(K_tlv_output_tlv("9F10", d, error), "9F1081C8" + v200);
  EXPECT_EQ(K_tlv_output_tlv("86", d, error), "8682012C" + v300);
}

// With nothing stored, even the all-tags list fails because it finds no tag.
TEST(Output, EmptyDictionaryAndBadValues) {
  std::string error;
  EXPECT_FALSE(K_tlv_output_tlv("", base::Dict(true), error));
  EXPECT_EQ(error, "None of the specified tags were found");
  // Entries set by hand that are not a tag or not whole hex bytes are refused, not written.
  for (const auto& [key, value, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"5A", "123", "Tag 5A value invalid"},
           {"5a", "12G4", "Tag 5A value invalid"},
           {"amount", "12", "Tag amount invalid"}}) {
    // An odd digit count or a non-hex digit is reported with the tag in upper case; a key that is
    // not a tag is reported as given.
    EXPECT_FALSE(K_tlv_output_tlv("", dict_of({{key, value}}), error)) << key;
    EXPECT_EQ(error, text);
  }
}

// Three-byte tags inserted through the typed API are written in full and parse back to the same
// ordered entries.
TEST(Output, ThreeByteTagsRoundTrip) {
  base::Dict d(true);
  std::string error;
  ASSERT_TRUE(K_tlv_tag_insert_binary(d, "DF8101", "0102", error)) << error;
  ASSERT_TRUE(K_tlv_tag_insert_binary(d, "DF8102", "0304", error)) << error;
  const auto hex = K_tlv_output_tlv("", d, error);
  ASSERT_TRUE(hex) << error;
  EXPECT_EQ(*hex, "DF8101020102DF8102020304");
  const auto back = K_tlv_parse_tlv(*hex, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(entries_of(*back), entries_of(d));
}

// A merge keeps the first text's order, puts the second text's value in place of any repeated tag
// and appends tags found only in the second. If either text fails to parse, the merge fails with
// that parse error.
TEST(Merge, SecondWinsAndOrderIsKept) {
  std::string error;
  EXPECT_EQ(K_tlv_merge_tlv("9F02060000000012349F360200AA", "9F9BC2E295E9367134", error),
            "9F02060000000012349F9BC2E295E9367134");
  // The second text wins even over a one-byte 8A.
  EXPECT_EQ(K_tlv_merge_tlv("8A023030", "8A0141", error), "8A0141");
  EXPECT_FALSE(K_tlv_merge_tlv("9F0206000000001234", "", error));
  EXPECT_EQ(error, "input must be hex-encoded");
  EXPECT_FALSE(K_tlv_merge_tlv("9F0206000000001234", "yes", error));
  EXPECT_EQ(error, "input must be hex-encoded");
  EXPECT_FALSE(K_tlv_merge_tlv("00", "5A021234", error));
  EXPECT_EQ(error, "error reading tag");
}

// Each byte count gets its shortest BER length form: one byte up to 127, then 81, 82 or 83
// followed by one, two or three length bytes; e.g. 300 is 0x012C, hence 82012C.
TEST(Lengths, MinimalForm) {
  struct Case {
    std::size_t bytes;
    const char* want;
  } cases[] = {{0, "00"},        {6, "06"},          {127, "7F"},          {128, "8180"},
               {200, "81C8"},    {255, "81FF"},      {256, "820100"},      {300, "82012C"},
               {65536, "83010000"}};
  for (const auto& c : cases) {
    const auto d = dict_of({{"C2", std::string(2 * c.bytes, '0')}});
    EXPECT_EQ(K_tlv_tag_get_data_length(d, "C2"), c.want) << c.bytes;
  }
  // An absent tag gives no length at all rather than 00.
  EXPECT_FALSE(K_tlv_tag_get_data_length(base::Dict(true), "C2"));
}

// Removal reports whether the tag was present and leaves the other entries in their order.
TEST(Remove, RemovesOnlyTheTag) {
  auto d = dict_of({{"9F02", "000000001234"}, {"5A", "1234"}});
  EXPECT_TRUE(K_tlv_tag_remove(d, "5A"));
  EXPECT_FALSE(K_tlv_tag_remove(d, "5A"));
  EXPECT_EQ(entries_of(d), (Entries{{"9F02", "000000001234"}}));
}

// The header counts the entries, in singular or plural, and an empty dictionary gets no following
// newline. Each line pads the tag to six columns and the name to a fixed width. Numeric amounts
// print as decimal money and a text-typed 8A prints as its characters. A value that does not
// decode by its type falls back to hex, and untabled tags are named UNKNOWN TAG.
TEST(Dump, Format) {
  EXPECT_EQ(K_tlv_dump_tags(base::Dict(true)), "(0 TLV tags):");

  const auto one = dict_of({{"9F02", "000000001234"}});
  EXPECT_EQ(K_tlv_dump_tags(one),
            "(1 TLV tag):\n"
            "    9F02  - Amount, Authorised (Numeric)                               - 12.34");

  const auto d = dict_of({{"C2", "03"}, {"8A", "3030"}, {"9F02", "0000000012AB"}, {"DF8101", "01"}});
  EXPECT_EQ(K_tlv_dump_tags(d),
            "(4 TLV tags):\n"
            "    C2    - UNKNOWN TAG                                                - 03\n"
            "    8A    - Authorisation Response Code                                - 00\n"
            "    9F02  - Amount, Authorised (Numeric)                               - 0000000012AB\n"
            "    DF8101- UNKNOWN TAG                                                - 01");
}

// The dump must show none of the PAN digits, the track 2 data or the text of the 5F20 value; the
// PAN line shows one asterisk per hex digit.
TEST(Dump, MasksCardholderData) {
  const auto d = dict_of({{"5A", "4761739001010010"}, {"57", "4761739001010010D25122011143804400000F"},
                          {"5F20", "4A4F484E20534D495448"}});
  const std::string dump = K_tlv_dump_tags(d);
  EXPECT_EQ(dump.find("4761"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("JOHN"), std::string::npos) << dump;
  EXPECT_NE(dump.find("- Application Primary Account Number (PAN)                   - ****************\n"),
            std::string::npos)
      << dump;
}

}  // namespace
