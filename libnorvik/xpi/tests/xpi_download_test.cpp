// Download mode in memory: the CRC, the frames both ways, the ENQ answer, the messages and the
// package checks.
#include "libnorvik/xpi/xpi_download.h"

#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns text into bytes, one byte per character, with embedded NULs kept when the view includes
// them.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
// Copies a buffer's bytes, so frames can be compared with literal byte lists.
Bytes of(const base::Buffer& b) { return Bytes(b.bytes().begin(), b.bytes().end()); }

TEST(XpiDownload, CrcAndFramesBothWays) {
  // "123456789" is the usual CRC check string, and empty input yields 0.
  EXPECT_EQ(KD_dev_xpi_ddl_crc16(bytes("123456789")), 0xFEE8);
  EXPECT_EQ(KD_dev_xpi_ddl_crc16({}), 0);

  // The data message is 9 bytes: 'W', a two-byte big-endian data length (00 02), four zero bytes,
  // then the two data bytes.
  const base::Buffer w = KD_xpi_ddl_data_message(0, bytes("ab"));
  EXPECT_EQ(of(w), bytes(std::string("W\x00\x02\x00\x00\x00\x00" "ab", 9)));
  // The no-ETX wrapper is STX, then the message, then two CRC bytes.
  EXPECT_EQ(of(KD_dev_xpi_ddl_wrapper_noetx(nullptr, w.bytes())),
            (Bytes{0x02, 0x57, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x61, 0x62, 0xA8, 0x4C}));
  // The ETX wrapper puts the ETX inside the CRC: the CRC covers "C" plus ETX but not the STX, and
  // goes out high byte first.
  const base::Buffer c = KD_dev_xpi_ddl_wrapper_etx(nullptr, bytes("C"));
  const std::uint16_t crc = KD_dev_xpi_ddl_crc16(bytes("C\x03"));
  EXPECT_EQ(of(c), (Bytes{0x02, 'C', 0x03, static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));

  // What the terminal sends, read back: a good frame, a bad CRC, and the waits.
  base::Buffer answer = KD_dev_xpi_ddl_wrapper_etx(nullptr, bytes("a,b,c,d,e,f,g,1028"));
  // Two frames back to back: one unwrap call must take only the first and leave the second whole
  // in `input`.
  base::Buffer input(answer.bytes());
  input.append(answer.bytes());
  base::Buffer message;
  EXPECT_EQ(KD_dev_xpi_ddl_unwrapper(nullptr, input, message, 2), KD_XPI_UNWRAP_MESSAGE);
  EXPECT_EQ(message.view(), "a,b,c,d,e,f,g,1028");
  EXPECT_EQ(input.size(), answer.size());

  struct Case {
    Bytes in;
    int code;
    std::size_t consumed;
  };
  // Flipping one bit of the last CRC byte keeps the frame complete but wrong. The scan consumes
  // all of it and reports a bad check.
  Bytes bad = of(answer);
  bad.back() ^= 1;
  // Frames under 5 bytes, frames with no ETX yet, and frames with only one CRC byte consume
  // nothing, so the caller waits. A lone EOT is a message of one byte and leaves the rest. A
  // leading byte that is not STX consumes nothing and reports NOT_FRAME, for the caller to drop.
  const Case cases[] = {
      {{0x02, 'a', 'b', 0x03}, KD_XPI_UNWRAP_EMPTY, 0},     // fewer than 5 bytes
      {{0x02, 'a', 'b', 'c', 'd'}, KD_XPI_UNWRAP_NO_ETX, 0},
      {{0x02, 'a', 'b', 0x03, 0x12}, KD_XPI_UNWRAP_NO_LRC, 0},  // one CRC byte of two
      {bad, KD_XPI_UNWRAP_BAD_LRC, bad.size()},
      {{0x04, 'x', 'x', 'x', 'x'}, KD_XPI_UNWRAP_MESSAGE, 1},  // EOT
      {{'x', 0x02, 'a', 0x03, 0, 0}, KD_XPI_UNWRAP_NOT_FRAME, 0},
  };
  for (const Case& c : cases) {
    // The scan works on plain bytes, reporting what the unwrapper would do and how many bytes it
    // would take.
    const KD_xpi_scan_t scan = KD_xpi_ddl_scan(c.in);
    EXPECT_EQ(scan.code, c.code) << c.in.size();
    EXPECT_EQ(scan.consumed, c.consumed) << c.in.size();
  }
  // An STX that no ETX follows within the longest frame is dropped, not waited on for ever.
  Bytes endless(70000, 'x');
  // At 70000 bytes no frame can still end, and consuming only the STX lets scanning resume at the
  // next byte.
  endless[0] = 0x02;
  EXPECT_EQ(KD_xpi_ddl_scan(endless).consumed, 1u);
}

// The size is the eighth comma-separated field. Later fields are ignored and surrounding spaces
// are trimmed. Sizes run from 5 to 65539, because size minus 4 must be at least one data byte and
// at most 65535, which fits W's two-byte length (65540 - 4 = 65536 does not). A missing eighth
// field and a bad one give different errors.
TEST(XpiDownload, PacketSizeFromTheEnqAnswer) {
  struct Case {
    std::string answer;
    std::uint64_t size;  // 0: fails with `error`
    std::string error;
  };
  const Case cases[] = {
      {"a,b,c,d,e,f,g,1028", 1028, ""},
      {"a,b,c,d,e,f,g,5,more", 5, ""},
      {"a,b,c,d,e,f,g, 65539 ", 65539, ""},
      {"a,b,c,d,e,f,1028", 0, "Packet size not returned"},
      {"", 0, "Packet size not returned"},
      {"a,b,c,d,e,f,g,0", 0, "Could not parser packet size"},
      {"a,b,c,d,e,f,g,4", 0, "Could not parser packet size"},  // no data would fit: it never ends
      {"a,b,c,d,e,f,g,65540", 0, "Could not parser packet size"},  // W's length cannot carry it
      {"a,b,c,d,e,f,g,10x", 0, "Could not parser packet size"},
      {"a,b,c,d,e,f,g,", 0, "Could not parser packet size"},
  };
  for (const Case& c : cases) {
    const KD_xpi_packet_size_t got = KD_xpi_parse_packet_size(c.answer);
    EXPECT_EQ(got.size, c.size) << c.answer;
    EXPECT_EQ(got.outcome.ok(), c.size != 0) << c.answer;
    EXPECT_EQ(got.outcome.error, c.error) << c.answer;
    // Every rejected answer fails as a device error.
    if (!got.outcome.ok()) {
      EXPECT_EQ(got.outcome.result, KD_RESULT_DEVICE_ERROR);
    }
  }
}

// The layout is "OD", the size as eight zero-padded digits, eight zeros, the time as
// YYYYMMDDhhmmss, eight 'X', then the name. tm_mon 11 prints as month "12" and tm_year 126 as
// "2026".
TEST(XpiDownload, FileStartMessage) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 3;
  when.tm_hour = 4;
  when.tm_min = 5;
  when.tm_sec = 6;
  const auto start = KD_xpi_ddl_open_message(1234, "XPIPubKey.PEM", when);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->view(), "OD0000123400000000" "20261203040506" "XXXXXXXX" "XPIPubKey.PEM");
  // 100000000 needs nine digits, so no message is built.
  EXPECT_FALSE(KD_xpi_ddl_open_message(100000000, "big", when));
}

// As the entry point splits it: names without regard to case.
base::Dict good_package() {
  // The values are Base64, except KEYID. KEYP7S holds a newline, and CERTIF and SPONSOR are left
  // out.
  base::Dict package(true);
  for (const auto& [name, value] : {std::pair{"keytype", "verifonersa"}, {"keyid", "KEY0001"}, {"KEY", "S0VZ"},
                                    {"KEYIDP7S", "SURQN1M="}, {"KEYP7S", "S1A3\nUw=="}, {"TERMID", "1234"}}) {
    package.set(name, value);
  }
  return package;
}

// The checks run in order: empty package, key type, missing pieces, KEYID length, Base64 decoding.
// The missing-pieces report always lists all seven names in a fixed order. CERTIF and SPONSOR show
// as missing, but leaving only them out still passes.
TEST(XpiDownload, PackageChecksInOrder) {
  const std::string missing_key =
      "E2E Package missing pieces: KEYID=found, KEY=missing, KEYIDP7S=found, KEYP7S=found, CERTIF=missing, "
      "SPONSOR=missing, TERMID=found";
  struct Case {
    std::string name;
    // Each change sets a name, or removes it when the value is empty.
    std::vector<std::pair<std::string, std::string>> change;  // an empty value removes the name
    KD_result_t result;
    std::string error;
  };
  const Case cases[] = {
      {"good", {}, KD_RESULT_SUCCESS, ""},
      {"no keytype", {{"keytype", ""}}, KD_RESULT_PARAMNOTSUPPORTED, "E2E key type is empty"},
      {"other keytype", {{"keytype", "IngenicoRSA"}}, KD_RESULT_PARAMNOTSUPPORTED,
       "E2E key type (IngenicoRSA) not supported"},
      {"no KEY", {{"KEY", ""}}, KD_RESULT_PARAMNOTSUPPORTED, missing_key},
      {"no KEYID", {{"KEYID", ""}}, KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=missing, KEY=found, KEYIDP7S=found, KEYP7S=found, CERTIF=missing, "
       "SPONSOR=missing, TERMID=found"},
      {"no KEYIDP7S", {{"KEYIDP7S", ""}, {"CERTIF", "Q0VSVA=="}}, KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=missing, KEYP7S=found, CERTIF=found, "
       "SPONSOR=missing, TERMID=found"},
      {"no KEYP7S", {{"KEYP7S", ""}}, KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=found, KEYP7S=missing, CERTIF=missing, "
       "SPONSOR=missing, TERMID=found"},
      {"no TERMID", {{"TERMID", ""}, {"SPONSOR", "U1A="}}, KD_RESULT_PARAMNOTSUPPORTED,
       "E2E Package missing pieces: KEYID=found, KEY=found, KEYIDP7S=found, KEYP7S=found, CERTIF=missing, "
       "SPONSOR=found, TERMID=missing"},
      {"KEYID of 32", {{"KEYID", std::string(32, 'k')}}, KD_RESULT_SUCCESS, ""},
      {"KEYID of 33", {{"KEYID", std::string(33, 'k')}}, KD_RESULT_PARAMNOTSUPPORTED,
       "KEYID cannot exceed 32 characters"},
      {"KEY not Base64", {{"KEY", "not base64!"}}, KD_RESULT_GENERICFAIL, "Could not decode E2E KEY"},
      {"CERTIF not Base64", {{"CERTIF", "Q0V"}}, KD_RESULT_GENERICFAIL, "Could not decode E2E CERTIF"},
      {"KEYID is text", {{"KEYID", "not base64!"}}, KD_RESULT_SUCCESS, ""},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh good package, so changes never add up across cases.
    base::Dict package = good_package();
    for (const auto& [name, value] : c.change) {
      if (value.empty()) {
        package.remove(name);
      } else {
        package.set(name, value);
      }
    }
    const KD_xpi_outcome_t got = KD_xpi_check_e2e_package(&package);
    EXPECT_EQ(got.result, c.result) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  // An empty package has its own error ahead of the key-type check, and a null package is an
  // invalid use rather than a failed check.
  const base::Dict empty(true);
  EXPECT_EQ(KD_xpi_check_e2e_package(&empty).error, "E2E package is empty");
  EXPECT_EQ(KD_xpi_check_e2e_package(nullptr).result, KD_RESULT_INVALIDUSE);
}

// Index 2 of the file table is KEYP7S, decoded after the newline is skipped. Index 5 is KEYID,
// returned as its text. Index 0 is CERTIF, which is absent here and gives an empty buffer rather
// than none.
TEST(XpiDownload, FileValuesDecodeExceptTheKeyIdText) {
  const base::Dict package = good_package();
  EXPECT_EQ(KD_xpi_e2e_file_data(package, kXpiE2eFiles[2])->view(), "KP7S");  // white space skipped
  EXPECT_EQ(KD_xpi_e2e_file_data(package, kXpiE2eFiles[5])->view(), "KEY0001");
  EXPECT_TRUE(KD_xpi_e2e_file_data(package, kXpiE2eFiles[0])->empty());  // no CERTIF: skipped
  EXPECT_TRUE(KD_xpi_keyid_readable(""));
  // A control byte (0x1c) makes a KEYID unreadable, while the empty KEYID counts as readable.
  EXPECT_FALSE(KD_xpi_keyid_readable(std::string("K\x1c" "2", 3)));
}

}  // namespace
