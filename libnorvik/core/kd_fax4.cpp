#include "libnorvik/core/kd_fax4.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

// ---- Code tables of T.4 and T.6, as the recommendations print them ----

struct RunCode {
  std::uint16_t run;
  std::string_view bits;
};

// White runs: terminating codes 0-63, then make-up codes 64-1728.
constexpr RunCode kWhiteCodes[] = {
    {0, "00110101"},     {1, "000111"},       {2, "0111"},         {3, "1000"},         {4, "1011"},
    {5, "1100"},         {6, "1110"},         {7, "1111"},         {8, "10011"},        {9, "10100"},
    {10, "00111"},       {11, "01000"},       {12, "001000"},      {13, "000011"},      {14, "110100"},
    {15, "110101"},      {16, "101010"},      {17, "101011"},      {18, "0100111"},     {19, "0001100"},
    {20, "0001000"},     {21, "0010111"},     {22, "0000011"},     {23, "0000100"},     {24, "0101000"},
    {25, "0101011"},     {26, "0010011"},     {27, "0100100"},     {28, "0011000"},     {29, "00000010"},
    {30, "00000011"},    {31, "00011010"},    {32, "00011011"},    {33, "00010010"},    {34, "00010011"},
    {35, "00010100"},    {36, "00010101"},    {37, "00010110"},    {38, "00010111"},    {39, "00101000"},
    {40, "00101001"},    {41, "00101010"},    {42, "00101011"},    {43, "00101100"},    {44, "00101101"},
    {45, "00000100"},    {46, "00000101"},    {47, "00001010"},    {48, "00001011"},    {49, "01010010"},
    {50, "01010011"},    {51, "01010100"},    {52, "01010101"},    {53, "00100100"},    {54, "00100101"},
    {55, "01011000"},    {56, "01011001"},    {57, "01011010"},    {58, "01011011"},    {59, "01001010"},
    {60, "01001011"},    {61, "00110010"},    {62, "00110011"},    {63, "00110100"},
    {64, "11011"},       {128, "10010"},      {192, "010111"},     {256, "0110111"},    {320, "00110110"},
    {384, "00110111"},   {448, "01100100"},   {512, "01100101"},   {576, "01101000"},   {640, "01100111"},
    {704, "011001100"},  {768, "011001101"},  {832, "011010010"},  {896, "011010011"},  {960, "011010100"},
    {1024, "011010101"}, {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"},
    {1344, "011011010"}, {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"},
    {1664, "011000"},    {1728, "010011011"},
};

// Black runs: terminating codes 0-63, then make-up codes 64-1728.
constexpr RunCode kBlackCodes[] = {
    {0, "0000110111"},       {1, "010"},              {2, "11"},               {3, "10"},
    {4, "011"},              {5, "0011"},             {6, "0010"},             {7, "00011"},
    {8, "000101"},           {9, "000100"},           {10, "0000100"},         {11, "0000101"},
    {12, "0000111"},         {13, "00000100"},        {14, "00000111"},        {15, "000011000"},
    {16, "0000010111"},      {17, "0000011000"},      {18, "0000001000"},      {19, "00001100111"},
    {20, "00001101000"},     {21, "00001101100"},     {22, "00000110111"},     {23, "00000101000"},
    {24, "00000010111"},     {25, "00000011000"},     {26, "000011001010"},    {27, "000011001011"},
    {28, "000011001100"},    {29, "000011001101"},    {30, "000001101000"},    {31, "000001101001"},
    {32, "000001101010"},    {33, "000001101011"},    {34, "000011010010"},    {35, "000011010011"},
    {36, "000011010100"},    {37, "000011010101"},    {38, "000011010110"},    {39, "000011010111"},
    {40, "000001101100"},    {41, "000001101101"},    {42, "000011011010"},    {43, "000011011011"},
    {44, "000001010100"},    {45, "000001010101"},    {46, "000001010110"},    {47, "000001010111"},
    {48, "000001100100"},    {49, "000001100101"},    {50, "000001010010"},    {51, "000001010011"},
    {52, "000000100100"},    {53, "000000110111"},    {54, "000000111000"},    {55, "000000100111"},
    {56, "000000101000"},    {57, "000001011000"},    {58, "000001011001"},    {59, "000000101011"},
    {60, "000000101100"},    {61, "000001011010"},    {62, "000001100110"},    {63, "000001100111"},
    {64, "0000001111"},      {128, "000011001000"},   {192, "000011001001"},   {256, "000001011011"},
    {320, "000000110011"},   {384, "000000110100"},   {448, "000000110101"},   {512, "0000001101100"},
    {576, "0000001101101"},  {640, "0000001001010"},  {704, "0000001001011"},  {768, "0000001001100"},
    {832, "0000001001101"},  {896, "0000001110010"},  {960, "0000001110011"},  {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};

// Extended make-up codes 1792-2560, the same for both colours.
constexpr RunCode kExtendedCodes[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

enum class Mode : std::uint8_t { invalid, pass, horizontal, vertical, eol };

struct ModeCode {
  Mode mode;
  std::int8_t offset;  // vertical: a1 - b1
  std::string_view bits;
};

constexpr ModeCode kModeCodes[] = {
    {Mode::pass, 0, "0001"},      {Mode::horizontal, 0, "001"},    {Mode::vertical, 0, "1"},
    {Mode::vertical, 1, "011"},   {Mode::vertical, 2, "000011"},   {Mode::vertical, 3, "0000011"},
    {Mode::vertical, -1, "010"},  {Mode::vertical, -2, "000010"},  {Mode::vertical, -3, "0000010"},
    {Mode::eol, 0, "000000000001"},
};

constexpr int kWhiteMaxBits = 12;
constexpr int kBlackMaxBits = 13;
constexpr int kModeMaxBits = 12;
constexpr std::int64_t kMaxMakeup = 2560;

// ---- Tables derived from the ones above ----

struct Code {
  std::uint16_t bits = 0;
  std::uint8_t len = 0;
};

constexpr Code to_code(std::string_view text) {
  Code c;
  for (char ch : text) c.bits = static_cast<std::uint16_t>(c.bits << 1 | (ch == '1' ? 1 : 0));
  c.len = static_cast<std::uint8_t>(text.size());
  return c;
}

// The encoder's codes of one colour: terminating by run, make-up by run / 64 (1 .. 40).
struct EncodeTable {
  std::array<Code, 64> term{};
  std::array<Code, kMaxMakeup / 64 + 1> makeup{};
};

template <std::size_t N>
constexpr EncodeTable make_encode_table(const RunCode (&codes)[N]) {
  EncodeTable t;
  auto add = [&t](const RunCode& rc) {
    if (rc.run < 64)
      t.term[rc.run] = to_code(rc.bits);
    else
      t.makeup[rc.run / 64] = to_code(rc.bits);
  };
  for (const auto& rc : codes) add(rc);
  for (const auto& rc : kExtendedCodes) add(rc);
  return t;
}

constexpr EncodeTable kWhiteEncode = make_encode_table(kWhiteCodes);
constexpr EncodeTable kBlackEncode = make_encode_table(kBlackCodes);

constexpr Code mode_code(Mode mode, int offset = 0) {
  for (const auto& m : kModeCodes)
    if (m.mode == mode && m.offset == offset) return to_code(m.bits);
  return {};
}

constexpr Code kPassCode = mode_code(Mode::pass);
constexpr Code kHorizontalCode = mode_code(Mode::horizontal);
constexpr Code kEolCode = mode_code(Mode::eol);
// By a1 - b1 + 3.
constexpr std::array<Code, 7> kVerticalCodes = {
    mode_code(Mode::vertical, -3), mode_code(Mode::vertical, -2), mode_code(Mode::vertical, -1),
    mode_code(Mode::vertical, 0),  mode_code(Mode::vertical, 1),  mode_code(Mode::vertical, 2),
    mode_code(Mode::vertical, 3),
};

// The decoder looks a code up by the next `Bits` bits of the stream: every index that begins
// with a code's bits holds that code. A second code on a filled index would mean the table is
// not prefix-free, which stops the compilation.
struct RunEntry {
  std::uint16_t run = 0;
  std::uint8_t len = 0;  // 0: no code
};

template <int Bits, std::size_t N>
constexpr std::array<RunEntry, (1u << Bits)> make_run_lookup(const RunCode (&codes)[N]) {
  std::array<RunEntry, (1u << Bits)> t{};
  auto add = [&t](const RunCode& rc) {
    const Code c = to_code(rc.bits);
    const unsigned first = static_cast<unsigned>(c.bits) << (Bits - c.len);
    for (unsigned i = first; i < first + (1u << (Bits - c.len)); ++i) {
      if (t[i].len != 0) throw "codes overlap";
      t[i] = {rc.run, c.len};
    }
  };
  for (const auto& rc : codes) add(rc);
  for (const auto& rc : kExtendedCodes) add(rc);
  return t;
}

constexpr auto kWhiteLookup = make_run_lookup<kWhiteMaxBits>(kWhiteCodes);
constexpr auto kBlackLookup = make_run_lookup<kBlackMaxBits>(kBlackCodes);

struct ModeEntry {
  Mode mode = Mode::invalid;
  std::int8_t offset = 0;
  std::uint8_t len = 0;
};

constexpr std::array<ModeEntry, (1u << kModeMaxBits)> make_mode_lookup() {
  std::array<ModeEntry, (1u << kModeMaxBits)> t{};
  for (const auto& m : kModeCodes) {
    const Code c = to_code(m.bits);
    const unsigned first = static_cast<unsigned>(c.bits) << (kModeMaxBits - c.len);
    for (unsigned i = first; i < first + (1u << (kModeMaxBits - c.len)); ++i) {
      if (t[i].mode != Mode::invalid) throw "codes overlap";
      t[i] = {m.mode, m.offset, c.len};
    }
  }
  return t;
}

constexpr auto kModeLookup = make_mode_lookup();

// ---- Image geometry ----

struct Geometry {
  std::uint64_t stride = 0;  // bits from the start of one row to the next
  std::uint64_t bytes = 0;   // size of the whole image
};

// Nothing for a zero size or one whose bit count does not fit 64 bits.
std::optional<Geometry> geometry(std::uint32_t width, std::uint32_t height, bool byte_align) {
  if (width == 0 || height == 0) return std::nullopt;
  Geometry g;
  g.stride = byte_align ? (std::uint64_t{width} + 7) / 8 * 8 : width;
  if (height > (UINT64_MAX - 7) / g.stride) return std::nullopt;
  g.bytes = (g.stride * height + 7) / 8;
  return g;
}

// ---- Changing elements ----
//
// A row is handled as the ascending list of its changing elements: the positions where the
// colour differs from the pixel before (the pixel before the first being white). Changes at
// even indexes turn black, at odd ones white. Three `width` entries close the list, so that b1,
// b2 and a2 can always be read past the last real change.

constexpr int kSentinels = 3;

void close_changes(std::vector<std::int64_t>& changes, std::int64_t width) {
  changes.insert(changes.end(), kSentinels, width);
}

// b1 and b2 for a0 and its colour. `ref_at` is advanced to the first change right of a0; a0
// never moves left within a row, so the search is linear over the row.
struct RefPair {
  std::int64_t b1;
  std::int64_t b2;
};

RefPair find_b1_b2(const std::vector<std::int64_t>& ref, std::size_t& ref_at, std::int64_t a0, bool black) {
  while (ref[ref_at] <= a0) ++ref_at;
  std::size_t i = ref_at;
  // b1 has the colour opposite to a0's: a black change (even index) while a0 is white.
  if ((i & 1) != (black ? 1u : 0u)) ++i;
  return {ref[i], ref[i + 1]};
}

// 64 bits of `data` starting at bit `bit`, zero past the end.
std::uint64_t load64(std::span<const std::uint8_t> data, std::uint64_t bit) {
  const std::uint64_t byte = bit >> 3;
  const unsigned shift = bit & 7;
  std::uint64_t hi = 0;
  std::uint8_t next = 0;
  if (byte + 9 <= data.size()) {
    std::memcpy(&hi, data.data() + byte, 8);
    if constexpr (std::endian::native == std::endian::little) hi = __builtin_bswap64(hi);
    next = data[byte + 8];
  } else {
    for (std::uint64_t k = 0; k < 8; ++k) hi = hi << 8 | (byte + k < data.size() ? data[byte + k] : 0);
    next = byte + 8 < data.size() ? data[byte + 8] : 0;
  }
  return shift == 0 ? hi : (hi << shift | next >> (8 - shift));
}

// The first position at or after `from` whose pixel is not `black`; `width` when none.
std::int64_t next_change(std::span<const std::uint8_t> image, std::uint64_t row_bit, std::int64_t from,
                         std::int64_t width, bool black) {
  std::int64_t p = from;
  while (p < width) {
    std::uint64_t w = load64(image, row_bit + static_cast<std::uint64_t>(p));
    if (black) w = ~w;
    const std::int64_t avail = std::min<std::int64_t>(64, width - p);
    if (w != 0) {
      const int z = std::countl_zero(w);
      if (z < avail) return p + z;
    }
    p += avail;
  }
  return width;
}

void row_changes(std::span<const std::uint8_t> image, std::uint64_t row_bit, std::int64_t width,
                 std::vector<std::int64_t>& out) {
  out.clear();
  bool black = false;
  for (std::int64_t p = 0; (p = next_change(image, row_bit, p, width, black)) < width; black = !black)
    out.push_back(p);
  close_changes(out, width);
}

// ---- Encoder ----

class BitWriter {
public:
  explicit BitWriter(base::Bytes& out) : out_(out) {}
  void put(Code c) {
    acc_ = acc_ << c.len | c.bits;
    n_ += c.len;
    while (n_ >= 8) {
      n_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> n_));
    }
  }
  // 0 bits up to a whole byte.
  void flush() {
    if (n_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - n_)));
    n_ = 0;
  }

private:
  base::Bytes& out_;
  std::uint64_t acc_ = 0;
  int n_ = 0;
};

// The codes of one run: 2560 make-up codes while more than 2560 remain, then a make-up code for
// a rest of 64 or more, then the terminating code.
void write_length(BitWriter& w, bool black, std::int64_t run) {
  const EncodeTable& t = black ? kBlackEncode : kWhiteEncode;
  while (run > kMaxMakeup) {
    w.put(t.makeup[kMaxMakeup / 64]);
    run -= kMaxMakeup;
  }
  if (run >= 64) {
    w.put(t.makeup[run / 64]);
    run %= 64;
  }
  w.put(t.term[run]);
}

// ---- Decoder ----

class BitReader {
public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data), total_(std::uint64_t{data.size()} * 8) {}
  std::uint64_t remaining() const { return total_ - pos_; }
  // The next `n` (at most 16) bits, zero past the end.
  unsigned peek(int n) const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint32_t w = 0;
    for (std::uint64_t k = 0; k < 3; ++k) w = w << 8 | (byte + k < data_.size() ? data_[byte + k] : 0);
    return ((w << (pos_ & 7)) & 0xFFFFFF) >> (24 - n);
  }
  void skip(int n) { pos_ += static_cast<std::uint64_t>(n); }

private:
  std::span<const std::uint8_t> data_;
  std::uint64_t total_;
  std::uint64_t pos_ = 0;
};

constexpr unsigned kEolBits = 0x001;  // 000000000001

// Sets bits [from, to) of `out`.
void fill_black(base::Bytes& out, std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  std::uint64_t first = from >> 3;
  const std::uint64_t last = (to - 1) >> 3;
  const std::uint8_t head = static_cast<std::uint8_t>(0xFF >> (from & 7));
  const std::uint8_t tail = static_cast<std::uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (first == last) {
    out[first] |= head & tail;
    return;
  }
  out[first++] |= head;
  if (last > first) std::memset(out.data() + first, 0xFF, last - first);
  out[last] |= tail;
}

class Decoder {
public:
  Decoder(std::span<const std::uint8_t> code, std::int64_t width) : in_(code), width_(width) {}

  // Decodes every row into `out` (zero-filled, `stride` bits a row).
  KD_fax4_error_t run(base::Bytes& out, std::uint32_t height, std::uint64_t stride) {
    close_changes(ref_, width_);
    for (std::uint32_t row = 0; row < height; ++row) {
      bool ended = false;
      if (const auto err = decode_row(out, std::uint64_t{row} * stride, ended); err != KD_FAX4_OK) return err;
      if (ended) return KD_FAX4_OK;
      cur_.swap(ref_);
      close_changes(ref_, width_);
    }
    for (int eol = 0; eol < 2; ++eol) {
      if (in_.remaining() < kModeMaxBits || in_.peek(kModeMaxBits) != kEolBits) return KD_FAX4_MISSING_EOFB;
      in_.skip(kModeMaxBits);
    }
    return KD_FAX4_OK;
  }

private:
  // One row; `ended` is set when the end-of-facsimile block comes instead.
  KD_fax4_error_t decode_row(base::Bytes& out, std::uint64_t row_bit, bool& ended) {
    cur_.clear();
    std::size_t ref_at = 0;
    std::int64_t a0 = -1;  // before the first pixel
    bool black = false;
    while (a0 < width_) {
      const std::int64_t pos = std::max<std::int64_t>(a0, 0);
      const unsigned bits = in_.peek(kModeMaxBits);
      const ModeEntry m = kModeLookup[bits];
      if (m.mode == Mode::invalid)
        return in_.remaining() < kModeMaxBits ? KD_FAX4_CODE_ENDED : KD_FAX4_BAD_MODE_CODE;
      if (m.len > in_.remaining()) return KD_FAX4_CODE_ENDED;
      in_.skip(m.len);

      if (m.mode == Mode::eol) {
        if (in_.remaining() < kModeMaxBits || in_.peek(kModeMaxBits) != kEolBits) return KD_FAX4_LONE_EOL;
        in_.skip(kModeMaxBits);
        ended = true;
        return KD_FAX4_OK;
      }
      const auto [b1, b2] = find_b1_b2(ref_, ref_at, a0, black);
      if (m.mode == Mode::pass) {
        if (black) fill_black(out, row_bit + pos, row_bit + b2);
        a0 = b2;
      } else if (m.mode == Mode::vertical) {
        const std::int64_t a1 = b1 + m.offset;
        if (a1 < pos) return KD_FAX4_BEFORE_A0;
        if (a1 > width_) return KD_FAX4_PAST_WIDTH;
        if (black) fill_black(out, row_bit + pos, row_bit + a1);
        add_change(a1);
        black = !black;
        a0 = a1;
      } else {
        std::int64_t run1 = 0;
        std::int64_t run2 = 0;
        if (const auto err = read_run(black, width_ - pos, run1); err != KD_FAX4_OK) return err;
        if (const auto err = read_run(!black, width_ - pos - run1, run2); err != KD_FAX4_OK) return err;
        const std::int64_t a1 = pos + run1;
        const std::int64_t a2 = a1 + run2;
        fill_black(out, row_bit + (black ? pos : a1), row_bit + (black ? a1 : a2));
        add_change(a1);
        add_change(a2);
        a0 = a2;
      }
    }
    return KD_FAX4_OK;
  }

  // Make-up codes followed by one terminating code; fails as soon as the sum passes `limit`.
  KD_fax4_error_t read_run(bool black, std::int64_t limit, std::int64_t& run) {
    const int max_bits = black ? kBlackMaxBits : kWhiteMaxBits;
    run = 0;
    for (;;) {
      const RunEntry e = black ? kBlackLookup[in_.peek(max_bits)] : kWhiteLookup[in_.peek(max_bits)];
      if (e.len == 0) return in_.remaining() < static_cast<unsigned>(max_bits) ? KD_FAX4_CODE_ENDED : KD_FAX4_BAD_RUN_CODE;
      if (e.len > in_.remaining()) return KD_FAX4_CODE_ENDED;
      in_.skip(e.len);
      run += e.run;
      if (run > limit) return KD_FAX4_PAST_WIDTH;
      if (e.run < 64) return KD_FAX4_OK;
    }
  }

  // Two changes at one position cancel, so the list stays strictly ascending for the next row.
  void add_change(std::int64_t p) {
    if (p >= width_) return;
    if (!cur_.empty() && cur_.back() == p)
      cur_.pop_back();
    else
      cur_.push_back(p);
  }

  BitReader in_;
  std::int64_t width_;
  std::vector<std::int64_t> ref_;
  std::vector<std::int64_t> cur_;
};

}  // namespace

std::optional<base::Bytes> KD_encode_image_fax4(std::span<const std::uint8_t> image, std::uint32_t width,
                                                std::uint32_t height, bool byte_align) {
  const auto g = geometry(width, height, byte_align);
  if (!g || image.size() != g->bytes) return std::nullopt;
  try {
    const std::int64_t w = width;
    base::Bytes out;
    out.reserve(std::min<std::uint64_t>(g->bytes / 4 + 16, 1 << 20));
    BitWriter bits(out);
    std::vector<std::int64_t> ref;
    std::vector<std::int64_t> cur;
    close_changes(ref, w);
    for (std::uint32_t row = 0; row < height; ++row) {
      row_changes(image, std::uint64_t{row} * g->stride, w, cur);
      std::size_t ref_at = 0;
      std::size_t cur_at = 0;
      std::int64_t a0 = -1;  // before the first pixel
      bool black = false;
      while (a0 < w) {
        while (cur[cur_at] <= a0) ++cur_at;
        const std::int64_t a1 = cur[cur_at];
        const auto [b1, b2] = find_b1_b2(ref, ref_at, a0, black);
        if (b2 < a1) {
          bits.put(kPassCode);
          a0 = b2;
        } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
          bits.put(kVerticalCodes[a1 - b1 + 3]);
          a0 = a1;
          black = !black;
        } else {
          const std::int64_t a2 = cur[cur_at + 1];
          bits.put(kHorizontalCode);
          write_length(bits, black, a1 - std::max<std::int64_t>(a0, 0));
          write_length(bits, !black, a2 - a1);
          a0 = a2;
        }
      }
      ref.swap(cur);
    }
    bits.put(kEolCode);
    bits.put(kEolCode);
    bits.flush();
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<base::Bytes> KD_decode_image_fax4(std::span<const std::uint8_t> code, std::uint32_t width,
                                                std::uint32_t height, bool byte_align, KD_fax4_error_t* error) {
  KD_fax4_error_t scratch;
  KD_fax4_error_t& err = error ? *error : scratch;
  const auto g = geometry(width, height, byte_align);
  if (code.empty() || !g || g->bytes > SIZE_MAX) {
    err = KD_FAX4_BAD_ARGUMENT;
    return std::nullopt;
  }
  try {
    base::Bytes out(static_cast<std::size_t>(g->bytes), 0);
    Decoder decoder(code, width);
    err = decoder.run(out, height, g->stride);
    if (err != KD_FAX4_OK) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    err = KD_FAX4_OUT_OF_MEMORY;
    return std::nullopt;
  }
}
