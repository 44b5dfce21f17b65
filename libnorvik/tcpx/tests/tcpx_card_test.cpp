// The card replies of the payment start and VEGA's application list, read alone.
#include "libnorvik/tcpx/tcpx_flows.h"

#include <gtest/gtest.h>

namespace {

// Each int is narrowed to a char, so values such as 0x0D and 0 become raw bytes.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// As the cases show, the reply is a track 2 length byte and its digit codes, then optionally a
// track 1 status byte, a length byte and its characters. Track 1 comes out first as %...? and
// track 2 as ;...?. A nonzero track 1 status or a lone status byte drops track 1, and a track 2
// length of 0 leaves only track 1.
TEST(TcpxCardReplies, Swipe) {
  // Track 2 "41=" is 0x04 0x01 0x0D (digit codes); track 1 "B4" is 0x22 0x14 (characters - 0x20).
  const struct {
    std::uint8_t status;
    std::string data;
    KD_result_t result;
    const char* out;  // trackdata or error
  } cases[] = {
      {0, bytes({3, 4, 1, 0x0D}), KD_RESULT_SUCCESS, ";41=?"},
      {0, bytes({3, 4, 1, 0x0D, 0, 2, 0x22, 0x14}), KD_RESULT_SUCCESS, "%B4?;41=?"},
      {0, bytes({3, 4, 1, 0x0D, 1, 2, 0x22, 0x14}), KD_RESULT_SUCCESS, ";41=?"},  // track 1 not read
      {0, bytes({3, 4, 1, 0x0D, 0}), KD_RESULT_SUCCESS, ";41=?"},                 // track 1 part missing
      {0, bytes({0, 0, 2, 0x22, 0x14}), KD_RESULT_SUCCESS, "%B4?"},
      {0, bytes({3, 4, 1}), KD_RESULT_DEVICE_ERROR, "payment start failed: invalid swipe response"},
      {0, bytes({9, 4, 1, 0x0D}), KD_RESULT_DEVICE_ERROR, "payment start failed: track2 data truncated in swipe response"},
      {0, bytes({1, 4, 0, 5, 0x22}), KD_RESULT_DEVICE_ERROR, "payment start failed: track1 data truncated in swipe response"},
      {1, "", KD_RESULT_BADREAD, "swipe failed: parity error"},
      {2, "", KD_RESULT_BADREAD, "swipe failed: LRC error"},
      {3, "", KD_RESULT_BADREAD, "swipe failed: unknown first character"},
      {4, "", KD_RESULT_BADREAD, "swipe failed: end of track not found"},
      {0xFA, "", KD_RESULT_BADREAD, "swipe failed: no MSR reader on device"},
      {0x33, "", KD_RESULT_BADREAD, "swipe failed with unrecognized status code (0x33)"},
  };
  for (const auto& c : cases) {
    // On success the track text is compared; otherwise the error text is.
    const KD_tcpx_swipe_t got = KD_tcpx_parse_swipe(c.status, c.data);
    EXPECT_EQ(got.result, c.result) << c.out;
    EXPECT_EQ(got.result == KD_RESULT_SUCCESS ? got.trackdata : got.error, c.out);
  }
}

// With status 0 the first data byte decides: "0" and "5" succeed, "1" means the card was removed
// and "G" is a power-on failure. Other bytes, even 0, are unknown and shown in hex. Status '7',
// status 0 with no data, and other statuses are decided by the status alone.
TEST(TcpxCardReplies, Insert) {
  const struct {
    std::uint8_t status;
    std::string data;
    KD_result_t result;
    const char* error;
  } cases[] = {
      {0, "0", KD_RESULT_SUCCESS, ""},
      {0, "5", KD_RESULT_SUCCESS, ""},
      {'7', "", KD_RESULT_SUCCESS, ""},
      {0, "", KD_RESULT_SUCCESS, ""},
      {0, "1", KD_RESULT_CARDREMOVED, "card insert failed: smart card removed"},
      {0, "G", KD_RESULT_FAILURE_ICC, "card insert failed: problem during power on"},
      {4, "", KD_RESULT_FAILURE_ICC, "card insert failed: couldn't access chip"},
      {0, bytes({0}), KD_RESULT_FAILURE_ICC, "card insert failed with unknown error code (0x00)"},
  };
  for (const auto& c : cases) {
    const KD_tcpx_insert_t got = KD_tcpx_parse_insert(c.status, c.data);
    EXPECT_EQ(got.result, c.result) << c.error;
    // The error text is empty on every success.
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(TcpxCardReplies, ApplicationList) {
  // Each application is a length byte followed by that many bytes. The zero-length entry between
  // "AB" and "C" adds nothing to the list.
  EXPECT_EQ(KD_tcpx_parse_aid_list(bytes({2, 'A', 'B', 0, 1, 'C'})), (std::vector<std::string>{"AB", "C"}));
  // Empty input is an empty list rather than a failure.
  EXPECT_EQ(KD_tcpx_parse_aid_list(""), std::vector<std::string>{});
  // A declared length of 3 with two bytes left makes the whole parse fail.
  EXPECT_FALSE(KD_tcpx_parse_aid_list(bytes({3, 'A', 'B'})));
}

}  // namespace
