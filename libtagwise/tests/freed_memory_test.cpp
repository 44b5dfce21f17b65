// No freed heap block keeps card data the library handled: parsing (also a parse that fails
// after the card data was read), merging, writing, and the typed reads and inserts. A test
// allocator (base/testing/freed_scan.h) searches every block freed while a case runs; the caller
// wipes what the library hands back.
#include "libtagwise/tlv.h"

#include "base/testing/freed_scan.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// A test card's PAN as hex (a value of its own heap block) and its expiry date (held inside a
// string object). Each is looked for on its own.
constexpr std::string_view pan = "4761739001010010";
constexpr std::string_view expiry = "291231";

const std::string block = "9F02060000000012345A08" + std::string(pan) + "5F2403" + std::string(expiry) +
                          "9F10120110A04003220000000000000000000000FF";

void parse(std::string_view) {
  std::string error;
  auto d = K_tlv_parse_tlv(block, error);
  ASSERT_TRUE(d) << error;
  // Grows the table past its reservation and its index switch.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(K_tlv_tag_insert_binary(*d, "DF81" + std::to_string(10 + i), "01", error));
}

// Built before any case runs: the test's own copies are not the library's to wipe.
const std::string failing_late[] = {block + "9F0203000001", block + "9F02", block + "5A0512", block + "ZZ"};

void parse_failing_late(std::string_view) {
  std::string error;
  for (const std::string& text : failing_late) EXPECT_FALSE(K_tlv_parse_tlv(text, error)) << text.substr(60);
}

void merge_and_write(std::string_view) {
  std::string error;
  auto merged = K_tlv_merge_tlv(block, "9F2701405F24032512315A0841111111111111119F3602002A", error);
  ASSERT_TRUE(merged) << error;
  auto d = K_tlv_parse_tlv(block, error);
  ASSERT_TRUE(d) << error;
  auto listed = K_tlv_output_tlv("9F02*|5A|5F24|9F10", *d, error);
  ASSERT_TRUE(listed) << error;
  base::secure_wipe(*merged);
  base::secure_wipe(*listed);
}

void typed(std::string_view) {
  std::string error;
  base::Dict d(true);
  ASSERT_TRUE(K_tlv_tag_insert_cnumber(d, "5A", "4761739001010010", error)) << error;
  ASSERT_TRUE(K_tlv_tag_insert_binary(d, "5F24", expiry, error)) << error;
  ASSERT_TRUE(K_tlv_tag_insert_cnumber(d, "5A", "4111111111111111", error)) << error;
  ASSERT_TRUE(K_tlv_tag_insert_cnumber(d, "5A", "4761739001010010", error)) << error;
  std::string out;
  ASSERT_TRUE(K_tlv_tag_get_data(d, "5A", out));
  base::secure_wipe(out);
  std::string dump = K_tlv_dump_tags(d);
  base::secure_wipe(dump);
}

TEST(TagwiseFreedMemory, NoFreedBlockHoldsCardData) {
  const std::pair<const char*, std::function<void(std::string_view)>> cases[] = {
      {"parse", parse},
      {"parse failing after the card data", parse_failing_late},
      {"merge and write", merge_and_write},
      {"typed inserts and reads", typed},
  };
  for (const std::string_view needle : {pan, expiry}) {
    for (const auto& [name, run] : cases) {
      SCOPED_TRACE(std::string(name) + " " + (needle == pan ? "PAN" : "expiry"));
      freed_scan::arm(needle);
      run(needle);
      EXPECT_EQ(freed_scan::disarm(), 0u);
    }
  }
}

}  // namespace
