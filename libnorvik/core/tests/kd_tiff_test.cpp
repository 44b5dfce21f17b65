/*
 * Tests the TIFF model, writer and parser. Files are built through the add, append and replace
 * entry calls, written, parsed back and compared entry by entry and byte by byte. The writer's
 * exact layout is checked through the be16/be32 readers. raw_tiff builds big-endian files by hand,
 * with strip entries pointing into a tail that starts at tail_at(n). This lets the parser's checks
 * for truncation, 32-bit wraparound, strip bounds, shared strips and directory loops each be hit
 * by one file with a known error text.
 */
#include "libnorvik/core/kd_tiff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace {

// Reads big-endian only; it is used on "MM" files, where stored numbers are big-endian.
std::uint32_t be32(const base::Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t be16(const base::Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

// A file with one value of every field type, and an image.
std::unique_ptr<K_TIFF_File> every_type(std::uint16_t order) {
  // A SHORT is appended to make a count of 2 and a 4-byte value, while the 5-byte image goes into
  // the single strip.
  auto file = K_TIFF_New();
  file->byte_order = order;
  K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
  const std::uint8_t byte = 0xAB;
  const std::int8_t sbyte = -2;
  const std::uint16_t shorts[] = {0x1234, 0xBEEF};
  const std::int16_t sshort = -300;
  const std::uint32_t longv = 0xDEADBEEF;
  const std::int32_t slong = -70000;
  const std::uint32_t rational[2] = {100, 1};
  const std::int32_t srational[2] = {-1, 3};
  const float f = 1.5f;
  const double d = -2.25;
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 300, K_TIFF_BYTE, &byte));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 270, K_TIFF_ASCII, "a signature"));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 301, K_TIFF_SHORT, &shorts[0]));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_APPEND, 301, K_TIFF_SHORT, &shorts[1]));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 256, K_TIFF_LONG, &longv));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 282, K_TIFF_RATIONAL, rational));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 302, K_TIFF_SBYTE, &sbyte));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 303, K_TIFF_UNDEFINED, &byte));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 304, K_TIFF_SSHORT, &sshort));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 305, K_TIFF_SLONG, &slong));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 306, K_TIFF_SRATIONAL, srational));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 307, K_TIFF_FLOAT, &f));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 308, K_TIFF_DOUBLE, &d));
  const base::Bytes image = {1, 2, 3, 4, 5};
  K_TIFF_Directory_AddImage(dir, image);
  return file;
}

void expect_same_directory(const K_TIFF_Directory& a, const K_TIFF_Directory& b) {
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (std::size_t i = 0; i < a.entries.size(); ++i) {
    // Entries are compared by index, so the parse must give back the order the writer used. The
    // trace names the tag of a failing entry.
    SCOPED_TRACE(a.entries[i].tag);
    EXPECT_EQ(a.entries[i].tag, b.entries[i].tag);
    EXPECT_EQ(a.entries[i].type, b.entries[i].type);
    EXPECT_EQ(a.entries[i].count, b.entries[i].count);
    EXPECT_EQ(a.entries[i].values, b.entries[i].values);
  }
  EXPECT_EQ(a.image, b.image);
}

TEST(Tiff, WriteAndParseKeepEntriesValuesAndImageInBothOrders) {
  for (const std::uint16_t order : {K_TIFF_BIG_ENDIAN, K_TIFF_LITTLE_ENDIAN}) {
    SCOPED_TRACE(order);
    auto file = every_type(order);
    K_TIFF_Directory* second = K_TIFF_AddDirectory(file.get());
    const std::uint16_t one = 1;
    K_TIFF_AddIFDEntry(second, K_TIFF_MODE_ADD, 259, K_TIFF_SHORT, &one);
    K_TIFF_Directory_AddImage(second, base::Bytes{9, 8, 7});

    std::string error;
    const auto bytes = K_TIFF_Write(file.get(), &error);
    ASSERT_TRUE(bytes) << error;
    // The byte-order constant doubles as the two marker bytes, high byte first.
    EXPECT_EQ((*bytes)[0], order >> 8);
    EXPECT_EQ((*bytes)[1], order & 0xFF);
    const auto back = K_TIFF_Parse(*bytes, &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->byte_order, order);
    ASSERT_EQ(back->directories.size(), 2u);
    expect_same_directory(*file->directories[0], *back->directories[0]);
    expect_same_directory(*file->directories[1], *back->directories[1]);
    // Written again, the file is the same to the byte.
    EXPECT_EQ(K_TIFF_Write(back.get()), bytes);

    // Values in the file's order: numbers as such, text and bytes as they are.
    const auto* shorts = K_TIFF_FindIFDEntry(back->directories[0].get(), 301);
    // Index 1 is the appended SHORT, so APPEND kept both values in order.
    EXPECT_EQ(K_TIFF_IFDEntry_intval(shorts, 1), 0xBEEFu);
    float f = 0;
    std::memcpy(&f, K_TIFF_FindIFDEntry(back->directories[0].get(), 307)->values.data(), 4);
    EXPECT_EQ(f, 1.5f);
    double d = 0;
    std::memcpy(&d, K_TIFF_FindIFDEntry(back->directories[0].get(), 308)->values.data(), 8);
    EXPECT_EQ(d, -2.25);
    const auto& text = K_TIFF_FindIFDEntry(back->directories[0].get(), 270)->values;
    // The ASCII value keeps its NUL: 11 characters plus 1 gives 12 bytes.
    EXPECT_EQ(std::string(text.begin(), text.end()), std::string("a signature", 12));
  }
}

// Header, entries sorted by tag, small values in the entry, large ones and the strip at even
// offsets after the directory.
TEST(Tiff, WriterLayout) {
  auto file = K_TIFF_New();
  K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
  const std::uint32_t rational[2] = {100, 1};
  const std::uint16_t g4 = 4;
  const std::uint8_t odd[3] = {1, 2, 3};
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 282, K_TIFF_RATIONAL, rational);
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 259, K_TIFF_SHORT, &g4);
  // Three APPENDs of one BYTE each give a count-3 entry of 3 bytes, small enough for the value
  // field.
  for (const auto b : odd) K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_APPEND, 33432, K_TIFF_BYTE, &b);
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 270, K_TIFF_ASCII, "odd");  // 4 bytes with its NUL
  K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 305, K_TIFF_ASCII, "five");  // 5 bytes: at an offset
  K_TIFF_Directory_AddImage(dir, base::Bytes{0xAA, 0xBB, 0xCC});
  const auto b = K_TIFF_Write(file.get());
  ASSERT_TRUE(b);

  EXPECT_EQ(be16(*b, 0), 0x4D4D);
  EXPECT_EQ(be16(*b, 2), 42);
  EXPECT_EQ(be32(*b, 4), 8u);
  // Five entries were added; the writer adds 273 and 279 for the strip, giving 7.
  ASSERT_EQ(be16(*b, 8), 7);  // with StripOffsets and StripByteCounts
  std::vector<std::uint16_t> tags;
  // Entries start at 10: the 8-byte header, then the 2-byte count.
  for (int i = 0; i < 7; ++i) tags.push_back(be16(*b, 10 + 12 * i));
  EXPECT_EQ(tags, (std::vector<std::uint16_t>{259, 270, 273, 279, 282, 305, 33432}));
  // 10 + 84 bytes of entries + the 4-byte next offset gives 98, already even.
  const std::size_t after_ifd = 10 + 12 * 7 + 4;
  EXPECT_EQ(be32(*b, 10 + 84), 0u);  // the only directory

  // SHORT 4 left-aligned in the value field; "odd" in the field.
  EXPECT_EQ(be16(*b, 10 + 2), K_TIFF_SHORT);
  // Index 0 is 259; its value field is at entry offset 8.
  EXPECT_EQ(be32(*b, 10 + 8), 0x00040000u);
  EXPECT_EQ(std::string(b->begin() + 10 + 12 + 8, b->begin() + 10 + 12 + 12), std::string("odd", 4));
  // 100/1 as two LONGs at the first even offset after the directory, then "five" at the next.
  const std::uint32_t rational_at = be32(*b, 10 + 12 * 4 + 8);
  EXPECT_EQ(rational_at, after_ifd);
  EXPECT_EQ(be32(*b, rational_at), 100u);
  EXPECT_EQ(be32(*b, rational_at + 4), 1u);
  const std::uint32_t five_at = be32(*b, 10 + 12 * 5 + 8);
  // 98 + 8 = 106 for "five", the next offset after the rational.
  EXPECT_EQ(five_at, rational_at + 8);
  // The strip at the next even offset after the 5 bytes of "five", its size in 279.
  const std::uint32_t strip_at = be32(*b, 10 + 12 * 2 + 8);
  // "five" takes 106 to 110; 111 is odd, so the strip goes at 112, which is five_at + 6.
  EXPECT_EQ(strip_at, five_at + 6);
  EXPECT_EQ(be32(*b, 10 + 12 * 3 + 8), 3u);
  EXPECT_EQ(base::Bytes(b->begin() + strip_at, b->end()), (base::Bytes{0xAA, 0xBB, 0xCC}));
  // The writer also stores the strip offset in the in-memory directory.
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(dir, 273), 0), strip_at);
}

// FLOAT and DOUBLE values are numbers in the file's byte order like the others.
TEST(Tiff, FloatsFollowTheFileByteOrder) {
  for (const std::uint16_t order : {K_TIFF_BIG_ENDIAN, K_TIFF_LITTLE_ENDIAN}) {
    auto file = K_TIFF_New();
    file->byte_order = order;
    K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
    const float f = 1.5f;     // 3F C0 00 00
    const double d = -2.25;  // C0 02 00 00 00 00 00 00
    K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 300, K_TIFF_FLOAT, &f);
    K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_ADD, 301, K_TIFF_DOUBLE, &d);
    K_TIFF_Directory_AddImage(dir, base::Bytes{1});
    const auto b = K_TIFF_Write(file.get());
    ASSERT_TRUE(b);
    // Entries 273, 279, 300, 301 from offset 10; the DOUBLE right after the directory.
    base::Bytes float_field(b->begin() + 10 + 24 + 8, b->begin() + 10 + 24 + 12);
    // Entry 3 ends at 10 + 48; the 4-byte next offset follows, so the DOUBLE starts at 62. The
    // FLOAT fits in its field at entry 2.
    base::Bytes double_value(b->begin() + 10 + 48 + 4, b->begin() + 10 + 48 + 12);
    if (order == K_TIFF_LITTLE_ENDIAN) {
      // Reversing little-endian bytes lets one big-endian expectation cover both orders.
      std::reverse(float_field.begin(), float_field.end());
      std::reverse(double_value.begin(), double_value.end());
    }
    EXPECT_EQ(float_field, (base::Bytes{0x3F, 0xC0, 0, 0}));
    EXPECT_EQ(double_value, (base::Bytes{0xC0, 0x02, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(Tiff, AddingAndRemovingEntries) {
  auto file = K_TIFF_New();
  K_TIFF_Directory* dir = K_TIFF_AddDirectory(file.get());
  const std::uint16_t one = 1, four = 4;
  const std::uint32_t longv = 4;
  std::string error;
  // REPLACE adds when the tag is absent and overwrites when present, leaving count 1 rather than
  // appending.
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_REPLACE, 259, K_TIFF_SHORT, &one, &error));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_REPLACE, 259, K_TIFF_SHORT, &four, &error));
  ASSERT_EQ(dir->entries.size(), 1u);
  EXPECT_EQ(dir->entries[0].count, 1u);
  EXPECT_EQ(K_TIFF_IFDEntry_intval(&dir->entries[0], 0), 4u);

  struct Case {
    K_TIFF_mode_t mode;
    std::uint16_t tag;
    std::uint32_t type;
    const char* error;
  } cases[] = {
      {K_TIFF_MODE_ADD, 259, K_TIFF_SHORT, "duplicate IFD Entry 0x0103 exists"},
      {K_TIFF_MODE_APPEND, 259, K_TIFF_LONG, "cannot append different type to IFD 0x0103 entry"},
      {K_TIFF_MODE_ADD, 300, 13, "unknown size for type 13 specified for IFD 0x012c"},
      {K_TIFF_MODE_ADD, 300, 0, "unknown size for type 0 specified for IFD 0x012c"},
  };
  for (const auto& c : cases) {
    error.clear();
    // Every case passes &longv whatever the type; each fails before any value is read, and none
    // changes the directory.
    EXPECT_FALSE(K_TIFF_AddIFDEntry(dir, c.mode, c.tag, c.type, &longv, &error));
    EXPECT_EQ(error, c.error);
  }
  EXPECT_EQ(dir->entries.size(), 1u);
  // APPEND with the same type grows the entry to count 2.
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_APPEND, 259, K_TIFF_SHORT, &one));
  EXPECT_EQ(K_TIFF_IFDEntry_intval(&dir->entries[0], 1), 1u);
  // Text grows by its length and its NUL.
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_APPEND, 270, K_TIFF_ASCII, "ab"));
  EXPECT_TRUE(K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_APPEND, 270, K_TIFF_ASCII, "cde"));
  // "ab" plus its NUL is 3 bytes and "cde" plus its NUL is 4, so 7.
  EXPECT_EQ(K_TIFF_FindIFDEntry(dir, 270)->count, 7u);

  EXPECT_TRUE(K_TIFF_RemoveIFDEntry(dir, 259, &error));
  EXPECT_FALSE(K_TIFF_FindIFDEntry(dir, 259));
  // Removing a tag that is not there fails and reports it in hex.
  EXPECT_FALSE(K_TIFF_RemoveIFDEntry(dir, 257, &error));
  EXPECT_EQ(error, "IFD Entry matching 0x0101 not found");
}

TEST(Tiff, IntegerValues) {
  K_TIFF_Directory dir;
  const std::int16_t minus_one = -1;
  const std::int8_t minus_two = -2;
  const std::uint32_t rational[2] = {3, 4};
  K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_ADD, 1, K_TIFF_SSHORT, &minus_one);
  K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_ADD, 2, K_TIFF_SBYTE, &minus_two);
  K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_ADD, 3, K_TIFF_RATIONAL, rational);
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, 1), 0), 0xFFFFu);  // not sign-extended
  // SBYTE -2 reads back as its raw byte, the same way SSHORT does.
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, 2), 0), 0xFEu);
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, 1), 1), 0u);  // past the count
  EXPECT_EQ(K_TIFF_IFDEntry_intval(K_TIFF_FindIFDEntry(&dir, 3), 0), 0u);  // not an integer type
  EXPECT_EQ(K_TIFF_IFDEntry_intval(nullptr, 0), 0u);
}

TEST(Tiff, CopyAndMoveDirectories) {
  auto a = every_type(K_TIFF_BIG_ENDIAN);
  // An entry without values is left out of the copy.
  a->directories[0]->entries.push_back(K_TIFF_Entry{400, 13, 2, 0, {}});
  auto b = K_TIFF_New();
  ASSERT_TRUE(K_TIFF_CopyDirectory(b.get(), a->directories[0].get()));
  ASSERT_EQ(b->directories.size(), 1u);
  EXPECT_EQ(b->directories[0]->entries.size(), a->directories[0]->entries.size() - 1);
  EXPECT_EQ(b->directories[0]->image, a->directories[0]->image);

  K_TIFF_Directory* moved = a->directories[0].get();
  // Moving transfers the directory object itself: it leaves a, is appended after b's copy, and
  // keeps its address.
  ASSERT_TRUE(K_TIFF_MoveDirectory(b.get(), a.get(), 0));
  EXPECT_TRUE(a->directories.empty());
  ASSERT_EQ(b->directories.size(), 2u);
  EXPECT_EQ(b->directories[1].get(), moved);
  std::string error;
  // a is now empty, so index 0 no longer exists there.
  EXPECT_FALSE(K_TIFF_MoveDirectory(b.get(), a.get(), 0, &error));
  EXPECT_FALSE(error.empty());
}

TEST(Tiff, WriterErrors) {
  std::string error;
  auto empty = K_TIFF_New();
  EXPECT_FALSE(K_TIFF_Write(empty.get(), &error));
  EXPECT_EQ(error, "No directories in tiff image");
  auto odd = every_type(0x1234);
  EXPECT_FALSE(K_TIFF_Write(odd.get(), &error));
  EXPECT_EQ(error, "unknown tiff endian specified");
  // Order 0 is written as "MM".
  auto zero = every_type(0);
  // Writing order 0 also changes the file's byte_order field to big-endian.
  ASSERT_TRUE(K_TIFF_Write(zero.get(), &error));
  EXPECT_EQ(zero->byte_order, K_TIFF_BIG_ENDIAN);
}

// ---- Parsing hand-made files ----

struct RawEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  // Written high half first, so a SHORT value goes in the top 16 bits, e.g. 0x00080008 is two
  // SHORTs of 8.
  std::uint32_t value;  // the value field as a big-endian number (a SHORT sits in the top half)
};

// A big-endian file: header, one directory at `first` (8 unless given), then `tail`, which
// starts at tail_at(entries).
std::uint32_t tail_at(std::size_t entries) { return static_cast<std::uint32_t>(8 + 2 + 12 * entries + 4); }

base::Bytes raw_tiff(const std::vector<RawEntry>& entries, const base::Bytes& tail, std::uint32_t next = 0,
                     std::uint32_t first = 8) {
  base::Bytes b = {'M', 'M', 0, 42};
  auto u16 = [&b](std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  // The first directory offset; pointing it elsewhere (e.g. 1000) makes a file whose directory is
  // missing.
  u32(first);
  u16(static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(e.count);
    u32(e.value);
  }
  u32(next);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

// One strip: the tail of a file with `n` entries in all.
RawEntry strip_offsets(std::size_t n, std::uint32_t skip = 0) { return {273, K_TIFF_LONG, 1, tail_at(n) + skip}; }
RawEntry strip_counts(std::uint32_t size) { return {279, K_TIFF_LONG, 1, size}; }

TEST(TiffParse, Errors) {
  // The tail of 16 bytes makes most files here 54 bytes long when they have two entries.
  const base::Bytes data(16, 0x55);
  const base::Bytes two_longs = {0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    base::Bytes file;
    std::string error;
  } cases[] = {
      {"7 bytes", {'M', 'M', 0, 42, 0, 0, 0}, "Not a TIFF. Image data not long enough"},
      {"no byte order", {'X', 'X', 0, 42, 0, 0, 0, 8}, "Not a TIFF. Unknown endian format"},
      {"version 43", {'M', 'M', 0, 43, 0, 0, 0, 8}, "Not a Tiff. Invalid tiff version (43 != 42)"},
      {"directory past the end", raw_tiff({}, {}, 0, 1000), "dir offset (1000) past end of file"},
      {"count past the end", base::Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 100, 0, 0},
       "ifd count (100) would exceed file size"},
      {"duplicate tag", raw_tiff({{256, K_TIFF_LONG, 1, 1}, {256, K_TIFF_LONG, 1, 2}}, data),
       "duplicate tag 0x0100 found"},
      {"values past the end", raw_tiff({{282, K_TIFF_RATIONAL, 1, 5000}}, data),
       "ifd 0x011a value offset would extend past size of file"},
      // 0x40000001 LONGs are 4 bytes in 32 bits.
      {"count x size wraps", raw_tiff({{320, K_TIFF_LONG, 0x40000001, 20}}, data),
       "ifd 0x0140 value offset would extend past size of file"},
      {"offset + size wraps", raw_tiff({{282, K_TIFF_RATIONAL, 1, 0xFFFFFFFC}}, data),
       "ifd 0x011a value offset would extend past size of file"},
      {"no StripOffsets", raw_tiff({strip_counts(16)}, data), "no ifd entry for StripOffsets found"},
      {"StripOffsets count 0", raw_tiff({{273, K_TIFF_LONG, 0, 0}, strip_counts(16)}, data),
       "StripOffsets must not have a count of 0"},
      {"StripOffsets RATIONAL", raw_tiff({{273, K_TIFF_RATIONAL, 1, tail_at(2)}, strip_counts(16)}, data),
       "StripOffsets must be an integer datatype"},
      {"no StripByteCounts", raw_tiff({strip_offsets(1)}, data), "no ifd entry for StripByteCounts found"},
      {"counts differ", raw_tiff({strip_offsets(2), {279, K_TIFF_SHORT, 2, 0x00080008}}, data),
       "ifd entry StripByteCounts has different count than StripOffsets"},
      {"StripByteCounts FLOAT", raw_tiff({strip_offsets(2), {279, K_TIFF_FLOAT, 1, 16}}, data),
       "StripByteCounts must be an integer datatype"},
      {"strips of 0 bytes", raw_tiff({strip_offsets(2), strip_counts(0)}, data), "calculated strip size is 0"},
      {"strip at offset 0", raw_tiff({{273, K_TIFF_SHORT, 2, 0x00000020}, {279, K_TIFF_SHORT, 2, 0x00010001}}, data),
       "strip 0 has a zero offset or size"},
      {"strip past the end", raw_tiff({strip_offsets(2, 10), strip_counts(8)}, data),
       "strip 0 would read past end of data (offset: 48 size: 8)"},
      // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits.
      {"strip offset + size wraps", raw_tiff({{273, K_TIFF_LONG, 1, 0xFFFFFFF0}, strip_counts(0x20)}, data),
       "strip 0 would read past end of data (offset: 4294967280 size: 32)"},
      // Three strips over the same 40 bytes: each fits, together they are more than the file.
      {"strips larger than the file",
       raw_tiff({{273, K_TIFF_SHORT, 2, 0x00080008}, {279, K_TIFF_SHORT, 2, 0x00280028}}, data),
       "strip 1 would read past end of data (offset: 8 size: 40)"},
      {"directory chain loops", raw_tiff({strip_offsets(2), strip_counts(16)}, data, 8),
       "dir offset (8) leads back to a directory already read"},
  };
  // Every case must fail with exactly its text, so changed messages break this test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(K_TIFF_Parse(c.file, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Directories that all read one strip of most of the file: the image bytes of all directories
// together cannot pass the file's size.
TEST(TiffParse, DirectoriesSharingAStripCannotPassTheFileSize) {
  const std::vector<RawEntry> entries = {{273, K_TIFF_LONG, 1, 8}, {279, K_TIFF_LONG, 1, 60}};
  // Two entries put the directory at 8 and its end at 38; bytes 8 on are a whole directory with
  // next offset 0.
  const base::Bytes second = raw_tiff(entries, {});  // its directory bytes start at 8
  const base::Bytes ifd(second.begin() + 8, second.end());
  std::string error;
  // 38 + 30 copied bytes = 68, so the strip from 8 of 60 bytes fits exactly.
  const auto one = K_TIFF_Parse(raw_tiff(entries, ifd, 0), &error);
  EXPECT_TRUE(one) << error;  // 68 bytes, one directory
  // Next offset 38 chains to the copy, which claims the same 60 bytes; the two strips together
  // would pass 68, so the second directory fails.
  EXPECT_FALSE(K_TIFF_Parse(raw_tiff(entries, ifd, 38), &error));
  EXPECT_EQ(error, "strip 0 would read past end of data (offset: 8 size: 60)");
}

TEST(TiffParse, StripsAreJoinedInStripOrder) {
  const base::Bytes tail = {'c', 'c', 'a', 'a', 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Offsets (as SHORTs at tail + 8) point at "aaa", "b", "cc".
  const std::uint32_t t = tail_at(2);
  base::Bytes with_values = tail;
  const std::uint16_t offsets[3] = {static_cast<std::uint16_t>(t + 2), static_cast<std::uint16_t>(t + 5),
                                    static_cast<std::uint16_t>(t)};
  for (int i = 0; i < 3; ++i) {
    with_values[8 + 2 * i] = static_cast<std::uint8_t>(offsets[i] >> 8);
    with_values[9 + 2 * i] = static_cast<std::uint8_t>(offsets[i]);
  }
  const base::Bytes counts = {0, 3, 0, 1, 0, 2};
  base::Bytes all = with_values;
  all.insert(all.end(), counts.begin(), counts.end());
  // The counts 3, 1, 2 are at t + 16. The image follows the entry order, not the order of the
  // bytes in the file.
  const auto file = K_TIFF_Parse(raw_tiff({{273, K_TIFF_SHORT, 3, t + 8}, {279, K_TIFF_SHORT, 3, t + 16}}, all));
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string(file->directories[0]->image.begin(), file->directories[0]->image.end()), "aaabcc");
}

// An entry of a type the model does not know keeps no values and is left out when written.
TEST(TiffParse, UnknownTypeKeepsNoValues) {
  const base::Bytes data(4, 0x55);
  // Three entries put the tail at 50; the unknown entry's field is never read as values.
  const auto file = K_TIFF_Parse(raw_tiff({{300, 13, 5, 0x01020304}, strip_offsets(3), strip_counts(4)}, data));
  ASSERT_TRUE(file);
  const K_TIFF_Entry* e = K_TIFF_FindIFDEntry(file->directories[0].get(), 300);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->count, 5u);
  EXPECT_TRUE(e->values.empty());
  const auto bytes = K_TIFF_Write(file.get());
  ASSERT_TRUE(bytes);
  const auto again = K_TIFF_Parse(*bytes);
  ASSERT_TRUE(again);
  // The unknown entry is not written, yet the strip still reads back.
  EXPECT_FALSE(K_TIFF_FindIFDEntry(again->directories[0].get(), 300));
  EXPECT_EQ(again->directories[0]->image, data);
}

TEST(Tiff, Names) {
  EXPECT_EQ(K_TIFF_TypeName(K_TIFF_BYTE), "BYTE");
  EXPECT_EQ(K_TIFF_TypeName(K_TIFF_RATIONAL), "RATIONAL");
  EXPECT_EQ(K_TIFF_TypeName(K_TIFF_SRATIONAL), "SRATIONAL");
  EXPECT_EQ(K_TIFF_TypeName(K_TIFF_DOUBLE), "DOUBLE");
  EXPECT_EQ(K_TIFF_TypeName(0), "Unknown");
  EXPECT_EQ(K_TIFF_TypeName(13), "Unknown");

  std::set<std::string_view> names;
  int known = 0;
  // A 32-bit counter lets the loop reach 0xFFFF and stop, where a 16-bit one would wrap to 0.
  for (std::uint32_t tag = 0; tag <= 0xFFFF; ++tag) {
    const auto name = K_TIFF_TagName(static_cast<std::uint16_t>(tag));
    if (name == "N/A") continue;
    ++known;
    names.insert(name);
    EXPECT_TRUE((tag >= 254 && tag <= 532) || tag == 33432) << tag;
  }
  EXPECT_EQ(known, 74);
  // Equal counts mean no two tags share a name.
  EXPECT_EQ(names.size(), 74u);
  EXPECT_EQ(K_TIFF_TagName(254), "NewSubfileType");
  EXPECT_EQ(K_TIFF_TagName(262), "PhotometricInterpretation");
  EXPECT_EQ(K_TIFF_TagName(273), "StripOffsets");
  EXPECT_EQ(K_TIFF_TagName(532), "ReferenceBlackWhite");
  EXPECT_EQ(K_TIFF_TagName(33432), "Copyright");
  EXPECT_EQ(K_TIFF_TagName(260), "N/A");
}

}  // namespace
