// Matching answers to waiting transactions by identifier.
#include "libtrevala/reply_router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = trevala::ReplyRouter::Item::Kind;

struct Seen {
  Kind kind;
  std::uint64_t id;
  std::string text;  // body, wire id or error, as the kind has it
};

std::vector<Seen> feed(trevala::ReplyRouter& r, std::string_view bytes) {
  std::vector<Seen> out;
  r.feed(bytes, [&](const trevala::ReplyRouter::Item& item) {
    const bool body = item.kind == Kind::answer || (item.kind == Kind::late && item.error.empty());
    std::string text(body                         ? item.body
                     : item.kind == Kind::unknown ? item.wire_id
                                                  : item.error);
    out.push_back({item.kind, item.id, text});
  });
  return out;
}

TEST(ReplyRouter, ParseIdTakesPlainDecimalOnly) {
  struct Case {
    std::string_view wire;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"1", 1},
      {"42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"0", 0},
      {"007", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"5 ", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trevala::ReplyRouter::parse_id(c.wire), c.id) << c.wire;
}

TEST(ReplyRouter, AnswersGoToTheirTransactionInAnyOrder) {
  trevala::ReplyRouter r(1024);
  r.expect(1);
  r.expect(2);
  r.expect(3);
  const auto seen = feed(r, "\x02" "3\x1c" "c=3\x03\x02" "1\x1c" "c=1\x03\x02" "2\x1c" "c=");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, 3u);
  EXPECT_EQ(seen[0].text, "c=3");
  EXPECT_EQ(seen[1].id, 1u);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.waiting(2));

  const auto rest = feed(r, "2\x03");
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].kind, Kind::answer);
  EXPECT_EQ(rest[0].text, "c=2");
  EXPECT_EQ(r.size(), 0u);
}

TEST(ReplyRouter, StrayAnswersAndBadBytesAreReportedNotMatched) {
  trevala::ReplyRouter r(1024);
  r.expect(5);
  r.expect(6);
  r.abandon(6);
  const auto seen = feed(r,
                         "junk"                      // no frame
                         "\x02\x1c" "c=1\x03"        // no identifier
                         "\x02" "05\x1c" "c=1\x03"   // not the decimal form of 5
                         "\x02" "9\x1c" "c=1\x03"    // nobody waits under 9
                         "\x02" "6\x1c" "c=6\x03"    // given up on
                         "\x02" "6\x1c" "c=1\x03"    // a second answer for it
                         "\x02" "5\x1c" "c=5\x03");
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::bad_frame, std::string(trevala::kErrMissingStx)},
      {Kind::bad_frame, std::string(trevala::kErrMissingFs)},
      {Kind::unknown, "05"},
      {Kind::unknown, "9"},
      {Kind::late, "c=6"},  // its answer, for a holder that still wants it
      {Kind::unknown, "6"},
      {Kind::answer, "c=5"},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].kind, expected[i].first) << i;
    EXPECT_EQ(seen[i].text, expected[i].second) << i;
  }
}

TEST(ReplyRouter, OversizedAnswerEndsItsTransaction) {
  trevala::ReplyRouter r(64);
  r.expect(7);
  const auto seen = feed(r, "\x02" "7\x1c" + std::string(100, 'x'));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::too_large);
  EXPECT_EQ(seen[0].id, 7u);
  EXPECT_FALSE(r.waiting(7));
  // The rest of the endless frame is skipped; the next frame reads normally.
  r.expect(8);
  const auto next = feed(r, std::string(100, 'y') + "\x03\x02" "8\x1c" "c=8\x03");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].kind, Kind::answer);
  EXPECT_EQ(next[0].id, 8u);
  // Given up on, then answered over the limit: late, with no body to hand on.
  r.expect(9);
  r.abandon(9);
  const auto late = feed(r, "\x02" "9\x1c" + std::string(100, 'z'));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].kind, Kind::late);
  EXPECT_EQ(late[0].text, trevala::kErrTooLarge);
}

TEST(ReplyRouter, ResetHandsBackWaitingInSendOrderAndForgetsPartialFrames) {
  trevala::ReplyRouter r(1024);
  for (std::uint64_t id : {12u, 3u, 40u}) r.expect(id);
  r.abandon(40);
  EXPECT_TRUE(r.forget(3));
  EXPECT_FALSE(r.forget(3));
  r.expect(7);
  feed(r, "\x02" "12\x1c" "half");
  EXPECT_EQ(r.reset(), (std::vector<std::uint64_t>{7, 12}));
  EXPECT_EQ(r.size(), 0u);
  // Nothing of the cut frame or the abandoned one survives the reset.
  r.expect(12);
  const auto seen = feed(r, "\x02" "40\x1c" "c=1\x03\x02" "12\x1c" "c=2\x03");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].kind, Kind::unknown);
  EXPECT_EQ(seen[1].kind, Kind::answer);
  EXPECT_EQ(seen[1].text, "c=2");
}

}  // namespace
