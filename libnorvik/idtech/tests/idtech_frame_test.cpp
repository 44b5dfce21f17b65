// NGA frames, field helpers and the two io layers on real transports (a fake HID device and a
// pseudo-terminal).
#include "base/codec.h"
#include "base/hid.h"
#include "base/serial.h"
#include "libnorvik/idtech/idtech_frame.h"
#include "libnorvik/idtech/idtech_layers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace {

using namespace std::chrono_literals;
using base::Bytes;

Bytes hex(std::string_view text) { return base::hex_decode(text).value(); }
std::string hex(std::span<const std::uint8_t> bytes) { return base::hex_encode(bytes); }

std::string frame_of(std::span<const std::uint8_t> payload) {
  base::Buffer out;
  if (!KD_nga_frame_append(out, payload)) return "refused";
  return hex(out.bytes());
}

// The frame layout these cases check is STX 02, a two-byte little-endian payload length, the
// payload, an XOR check byte, a sum byte, then ETX 03. For 010203 that gives 02 0300 010203 00 06
// 03: 01^02^03 is 00 and 01+02+03 is 06, nine bytes in all.
TEST(NgaFrame, WritesLengthPayloadChecksAndEtx) {
  EXPECT_EQ(frame_of(hex("010203")), "0203000102030006" "03");
  // 76^46^25^00^00 is 15 and 76+46+25 is E1, so the two check bytes are 15 E1.
  EXPECT_EQ(frame_of(hex("7646250000")), "020500764625000015E103");
  EXPECT_EQ(frame_of({}), "020000000003");
  // The largest payload fits the two-byte length exactly as FFFF; one byte more cannot be encoded,
  // so the frame is refused rather than written with a wrapped length.
  EXPECT_EQ(frame_of(Bytes(65535, 0x01)).substr(0, 6), "02FFFF");
  EXPECT_EQ(frame_of(Bytes(65536, 0x01)), "refused");
}

// A null connection makes the write return 0 without touching the buffer. Text that is not hex,
// such as "zz", is refused before anything is framed.
TEST(NgaFrame, WriteMessageRefusesAndSkipsAsTheCallerExpects) {
  base::Buffer buf;
  EXPECT_EQ(KD_nga_parser_write_message(nullptr, &buf, hex("01")), 0);
  // An empty payload writes nothing, with or without a connection.
  EXPECT_EQ(KD_nga_parser_write_message(nullptr, &buf, {}), 0);
  EXPECT_TRUE(buf.empty());
  EXPECT_EQ(KD_nga_parser_write_message_hex(nullptr, &buf, "zz"), 0);
}

// Each case feeds one input buffer to a single read and checks the result code, the payload taken
// out, and what stays in the input. Only an OK read leaves the bytes behind the frame. Every error
// case, including a bad check byte followed by a good frame, empties the input.
TEST(NgaFrame, ReadResultsAndWhatStaysBuffered) {
  struct Case {
    std::string input;
    int result;
    std::string payload;
    std::string left;
  };
  const std::string good = "0203000102030006" "03";
  // A frame needs at least 6 bytes and then the full L + 6 bytes its length field promises;
  // anything less reads as KD_NGA_READ_SHORT.
  const Case cases[] = {
      {good, KD_NGA_READ_OK, "010203", ""},
      {good + good, KD_NGA_READ_OK, "010203", good},                 // the second waits for the next read
      {"0200000000", KD_NGA_READ_SHORT, "", ""},                      // 5 bytes
      {"0205000102", KD_NGA_READ_SHORT, "", ""},
      {"02050001020304050603", KD_NGA_READ_SHORT, "", ""},            // cut: fewer than L + 6 bytes
      {"0303000102030006" "03", KD_NGA_READ_NO_STX, "", ""},
      {"0203000102030106" "03" + good, KD_NGA_READ_BAD_CHECK, "", ""}, // bad LRC, the next frame goes too
      {"0203000102030007" "03", KD_NGA_READ_BAD_CHECK, "", ""},       // bad sum
      {"0203000102030006" "04", KD_NGA_READ_NO_ETX, "", ""},
      {"020000000003", KD_NGA_READ_OK, "", ""},                       // empty payload
  };
  for (const Case& c : cases) {
    base::Buffer in(hex(c.input));
    base::Buffer out;
    EXPECT_EQ(KD_nga_parser_read_message(&in, &out), c.result) << c.input;
    EXPECT_EQ(hex(out.bytes()), c.payload) << c.input;
    EXPECT_EQ(hex(in.bytes()), c.left) << c.input;
  }
  // Passing the same buffer as input and output is answered with KD_NGA_READ_SHORT, and all 9
  // bytes of the frame stay where they were.
  base::Buffer same(hex(good));
  EXPECT_EQ(KD_nga_parser_read_message(&same, &same), KD_NGA_READ_SHORT);
  EXPECT_EQ(same.size(), 9u);
}

// Lengths are written as hex text, least significant byte first: 0x1234 becomes "3412".
TEST(NgaFields, LengthsAndNumbers) {
  std::string out;
  EXPECT_TRUE(KD_nga_write_len(out, 0x1234));
  EXPECT_EQ(out, "3412");
  EXPECT_FALSE(KD_nga_write_len(out, 0x10000));
  struct LenCase {
    std::uint64_t value;
    std::size_t n;
    const char* text;  // nullptr: refused
  };
  // The byte count n runs from 0 to 4, and the value must fit in n bytes. 0 fits in zero bytes and
  // writes "", 0x100 does not fit in one byte, and n = 5 is refused whatever the value.
  const LenCase cases[] = {{0, 0, ""},          {1, 0, nullptr},          {0xFF, 1, "FF"},
                           {0x100, 1, nullptr}, {0x123456, 3, "563412"},  {0xFFFFFFFF, 4, "FFFFFFFF"},
                           {1, 5, nullptr}};
  for (const auto& c : cases) {
    std::string s;
    EXPECT_EQ(KD_nga_write_len_ex(s, c.value, c.n), c.text != nullptr) << c.value << "/" << c.n;
    if (c.text != nullptr) {
      EXPECT_EQ(s, c.text);
    }
  }
  // The bytes are read in order: a two-byte 0x1234, a four-byte 0x12345678, then two zero bytes.
  // Asking for 9 bytes, or for 3 when only 2 remain, fails. The last two-byte read succeeds, and a
  // further read fails at the end of the data.
  const Bytes data = hex("3412785634120000");
  base::Cursor in(data);
  std::uint32_t len = 0;
  std::uint64_t wide = 0;
  EXPECT_TRUE(KD_nga_read_len(in, len));
  EXPECT_EQ(len, 0x1234u);
  EXPECT_TRUE(KD_nga_read_len_ex(in, wide, 4));
  EXPECT_EQ(wide, 0x12345678u);
  EXPECT_FALSE(KD_nga_read_len_ex(in, wide, 9));
  EXPECT_FALSE(KD_nga_read_len_ex(in, wide, 3));
  EXPECT_TRUE(KD_nga_read_len(in, len));
  EXPECT_FALSE(KD_nga_read_len(in, len));
  EXPECT_EQ(len, 0u);
}

// The first byte gives a digit count, and the digits follow packed. A zero count, or an F where a
// digit is due, returns nullopt. On success the cursor ends at the end of each input here; on
// failure it ends short of a non-empty input.
TEST(NgaFields, NumericEntryAndExpectedBytes) {
  struct Case {
    std::string input;
    std::optional<std::string> digits;
  };
  const Case cases[] = {
      {"04123456", "1234"},  {"0612345F", std::nullopt}, {"04123F", std::nullopt},
      {"0012", std::nullopt}, {"051234567F", "12345"},    {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const Bytes data = hex(c.input);
    base::Cursor in(data);
    EXPECT_EQ(KD_nga_parser_read_numeric(in), c.digits) << c.input;
    EXPECT_EQ(in.at_end(), c.digits.has_value() || data.empty()) << c.input;
  }
  const Bytes data = hex("2746250000");
  base::Cursor in(data);
  // An empty pattern always matches. A mismatch leaves the cursor where it was (position 0). A
  // pattern longer than what remains fails.
  EXPECT_TRUE(KD_nga_parser_consume_hex(in, ""));
  EXPECT_FALSE(KD_nga_parser_consume_hex(in, "2747"));
  EXPECT_EQ(in.pos(), 0u);
  EXPECT_TRUE(KD_nga_parser_consume_hex(in, "274625"));
  EXPECT_EQ(in.remaining(), 2u);
  EXPECT_FALSE(KD_nga_parser_consume_hex(in, "000000"));
}

// What reached the handler of an io, read by read.
struct Reads {
  // Only read events are recorded. Each delivery is copied whole, then consumed from the io, so
  // the next event starts after it.
  void attach(base::Io& io, base::EventLoop& loop) {
    io.attach(loop, [this](base::Io& c, base::IoEvent e) {
      if (e != base::IoEvent::read) return;
      const auto data = c.read_data();
      reads.emplace_back(data.begin(), data.end());
      c.consume(data.size());
    });
  }
  // Joining all reads makes checks independent of how the transport split the stream into events.
  Bytes all_reads() const {
    Bytes all;
    for (const auto& r : reads) all.insert(all.end(), r.begin(), r.end());
    return all;
  }
  std::vector<Bytes> reads;
};

// ---- HID layer on a fake HID device ----

struct HidLink : ::testing::Test, Reads {
  // The fake backend is installed before hid_open_one so the open finds the device registered with
  // vendor 0x0ACD and product 0x3820. The composer layer goes on before the handler is attached,
  // so every read the test sees has passed through it.
  void SetUp() override {
    backend = std::make_shared<base::FakeHidBackend>();
    base::set_hid_backend(backend);
    device = backend->add_device({"/fake/idtech", 0x0ACD, 0x3820, "SN", "ID TECH", "Augusta"}, false);
    const std::array<std::uint16_t, 1> ids{0x3820};
    std::string error;
    io = base::hid_open_one(0x0ACD, ids, "", error);
    ASSERT_NE(io, nullptr) << error;
    ASSERT_TRUE(KD_idtech_add_hid_composer(*io));
    attach(*io, loop);
  }
  void TearDown() override {
    // The io was opened through the backend, so it is released before the backend is unset.
    io.reset();
    base::set_hid_backend(nullptr);
  }
  // Device to host: 64 bytes, the host sees the report id first.
  void report(std::uint8_t header, std::span<const std::uint8_t> data) {
    // Byte 0 is the report header, whose low 7 bits give the data count and whose 0x80 bit says
    // more reports follow. The data starts at byte 1 and the rest stays zero.
    Bytes r(64, 0);
    r[0] = header;
    std::copy(data.begin(), data.end(), r.begin() + 1);
    ASSERT_TRUE(device->send_report(r));
  }
  // A message of `n` bytes sent in 63-byte reports.
  void send_message(const Bytes& m) {
    // For a 126-byte message this sends headers 0xBF (63 with the more bit) and then 0x3F (63,
    // last).
    for (std::size_t pos = 0; pos < m.size(); pos += 63) {
      const std::size_t n = std::min<std::size_t>(63, m.size() - pos);
      report(static_cast<std::uint8_t>(n | (pos + n < m.size() ? 0x80 : 0)), std::span(m).subspan(pos, n));
    }
  }
  // The reports the host wrote: at least `want` of them, and whatever else came meanwhile.
  std::vector<Bytes> written(std::size_t want) {
    // After the wanted count arrives, the loop runs 10 ms more and drains again, so callers can
    // check that no extra reports were written.
    std::vector<Bytes> out;
    loop.run_until(
        [&] {
          while (auto r = device->receive_report()) out.push_back(*r);
          return out.size() >= want;
        },
        5s);
    loop.run_for(10ms);
    while (auto r = device->receive_report()) out.push_back(*r);
    return out;
  }

  base::EventLoop loop;
  std::shared_ptr<base::FakeHidBackend> backend;
  std::shared_ptr<base::FakeHidDevice> device;
  std::unique_ptr<base::Io> io;
};

// Returns a complete frame of payload_len bytes of 0x5A, so its size is payload_len + 6.
Bytes nga(std::size_t payload_len) {
  base::Buffer b;
  KD_nga_frame_append(b, Bytes(payload_len, 0x5A));
  return Bytes(b.bytes().begin(), b.bytes().end());
}

// Host reports are 65 bytes: report id 0, then the header byte, then up to 63 data bytes. 64 bytes
// need 0xBF (63 more) and then 0x01.
TEST_F(HidLink, WritesFramesInReportsWithTheMoreBit) {
  struct Case {
    std::size_t bytes;
    std::vector<std::uint8_t> headers;
  };
  const Case cases[] = {{63, {0x3F}}, {64, {0xBF, 0x01}}, {126, {0xBF, 0x3F}}, {1, {0x01}}};
  for (const auto& c : cases) {
    const Bytes data(c.bytes, 0x11);
    std::size_t taken = 0;
    ASSERT_EQ(io->write(data, &taken), base::IoResult::ok);
    EXPECT_EQ(taken, c.bytes);
    const auto reports = written(c.headers.size());
    ASSERT_EQ(reports.size(), c.headers.size()) << c.bytes;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].size(), 65u);
      EXPECT_EQ(reports[i][0], 0x00);
      EXPECT_EQ(reports[i][1], c.headers[i]) << c.bytes << " report " << i;
      // Bytes after the data are zero.
      const std::size_t n = reports[i][1] & 0x7F;
      EXPECT_TRUE(std::all_of(reports[i].begin() + 2 + static_cast<std::ptrdiff_t>(n), reports[i].end(),
                              [](std::uint8_t b) { return b == 0; }));
    }
  }
}

// 5994 payload bytes make a 6000-byte frame, the largest passed up; 6001 bytes is one too many.
// The oversized message is dropped with all its reports, and the frames around it still arrive
// intact and in order.
TEST_F(HidLink, JoinsReportsIntoFramesUpToTheLimit) {
  const Bytes small = nga(10);
  const Bytes biggest = nga(6000 - 6);  // a 6000-byte message
  const Bytes too_big = nga(6001 - 6);
  send_message(small);
  send_message(too_big);  // dropped, with every report up to its last
  send_message(biggest);
  send_message(small);
  Bytes expected = small;
  expected.insert(expected.end(), biggest.begin(), biggest.end());
  expected.insert(expected.end(), small.begin(), small.end());
  ASSERT_TRUE(loop.run_until([&] { return all_reads().size() >= expected.size(); }, 5s));
  loop.run_for(20ms);
  EXPECT_EQ(all_reads(), expected);
}

// Each bad message is dropped on its own: a length field that disagrees with the bytes carried, a
// header claiming 64 data bytes in a report that holds 63, and a message shorter than the 6-byte
// minimum. Only the good frame after them comes up.
TEST_F(HidLink, DropsMessagesThatAreNotOneFrame) {
  Bytes wrong_length = nga(20);
  // Byte 1 is the low byte of the little-endian length.
  wrong_length[1] = 21;  // says 21 bytes, carries 20
  const Bytes good = nga(3);
  send_message(wrong_length);
  report(0x40, Bytes(63, 0x01));  // claims 64 data bytes
  send_message(hex("0203"));        // shorter than any frame
  send_message(good);
  ASSERT_TRUE(loop.run_until([&] { return !reads.empty(); }, 5s));
  loop.run_for(20ms);
  EXPECT_EQ(all_reads(), good);
  // With the size check off, messages go up as they are.
  KD_idtech_hid_composer_set_size_check(*io, false);
  reads.clear();
  send_message(hex("0203"));
  ASSERT_TRUE(loop.run_until([&] { return !reads.empty(); }, 5s));
  EXPECT_EQ(all_reads(), hex("0203"));
}

TEST_F(HidLink, ResetDropsWhatIsBuffered) {
  const Bytes good = nga(100);
  report(static_cast<std::uint8_t>(0x80 | 63), std::span(good).first(63));  // half a frame
  // The layer is reached by name to watch its buffered count; the first 63 bytes of the 106-byte
  // frame are held waiting for the rest.
  auto* layer = static_cast<KD_idtech_hid_composer_t*>(io->layers("IDTECH_HID").at(0));
  ASSERT_TRUE(loop.run_until([&] { return layer->buffered() == 63; }, 5s));
  KD_idtech_hid_composer_reset(*io);
  KD_idtech_serial_composer_reset(*io);  // no such layer: nothing happens
  // After the reset, this tail no longer has its start, so it is not passed up; only the full
  // frame sent next arrives.
  report(static_cast<std::uint8_t>(good.size() - 63), std::span(good).subspan(63));  // its rest
  send_message(good);
  ASSERT_TRUE(loop.run_until([&] { return !reads.empty(); }, 5s));
  loop.run_for(20ms);
  EXPECT_EQ(all_reads(), good);
}

// ---- Serial layer on a pseudo-terminal ----

struct SerialLink : ::testing::Test, Reads {
  void SetUp() override {
    // The master side acts as the device. grantpt and unlockpt must succeed before the slave named
    // by ptsname can be opened as the serial port.
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    std::string error;
    io = base::open_serial(::ptsname(master), {115200, 0, 0, 0}, error);
    ASSERT_NE(io, nullptr) << error;
    ASSERT_TRUE(KD_idtech_add_serial_composer(*io));
    attach(*io, loop);
    loop.run_for(10ms);
  }
  void TearDown() override {
    io.reset();
    ::close(master);
  }
  // The master is non-blocking, so a short write fails the test instead of waiting.
  void device_writes(const Bytes& bytes) {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  base::EventLoop loop;
  int master = -1;
  std::unique_ptr<base::Io> io;
};

// a is 11 bytes and b is 306 bytes. The joined reads are parsed back as two frames, so the check
// holds however the pty split the stream.
TEST_F(SerialLink, SplitsTheStreamIntoFrames) {
  const Bytes a = nga(5);
  const Bytes b = nga(300);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  device_writes(both);
  ASSERT_TRUE(loop.run_until([&] { return all_reads().size() >= both.size(); }, 5s));
  // Two whole frames, one after the other.
  base::Buffer in(all_reads());
  base::Buffer first, second;
  EXPECT_EQ(KD_nga_parser_read_message(&in, &first), KD_NGA_READ_OK);
  EXPECT_EQ(KD_nga_parser_read_message(&in, &second), KD_NGA_READ_OK);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(second.size(), 300u);

  // A frame cut in two reaches the host after its second part.
  reads.clear();
  // The first 100 bytes are held by the layer: nothing reaches the handler until the frame is
  // complete.
  device_writes(Bytes(b.begin(), b.begin() + 100));
  loop.run_for(30ms);
  EXPECT_TRUE(reads.empty());
  device_writes(Bytes(b.begin() + 100, b.end()));
  ASSERT_TRUE(loop.run_until([&] { return all_reads().size() >= b.size(); }, 5s));
  EXPECT_EQ(all_reads(), b);
}

TEST_F(SerialLink, DropsTheBufferOnAnOverlongOrBrokenFrame) {
  // A length of 6001 exceeds the 6000-byte limit, so the layer drops its whole buffer, including
  // the valid frame written right behind it.
  Bytes overlong = hex("027117");  // a length of 6001 (0x1771)...
  const Bytes behind = nga(4);       // ...drops the frame behind it too
  overlong.insert(overlong.end(), behind.begin(), behind.end());
  device_writes(overlong);
  loop.run_for(50ms);
  EXPECT_TRUE(reads.empty());
  // A wrong ETX is also dropped without anything reaching the handler.
  Bytes bad_etx = nga(4);
  bad_etx.back() = 0x00;
  device_writes(bad_etx);
  loop.run_for(30ms);
  EXPECT_TRUE(reads.empty());
  device_writes(hex("555555"));  // not a frame start
  // Then a good frame comes through. It is sent again until it does: on a loaded machine it can
  // reach the link in one read with the junk, and the link drops that read whole.
  for (int sent = 0; sent < 20 && reads.empty(); ++sent) {
    loop.run_for(30ms);
    device_writes(nga(7));
    loop.run_until([&] { return !reads.empty(); }, 250ms);
  }
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0], nga(7));
}

}  // namespace
