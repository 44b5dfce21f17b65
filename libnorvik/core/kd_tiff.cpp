/*
 * Reads and writes TIFF files held in memory as a list of directories, each with tagged entries
 * and one block of image bytes. K_TIFF_Parse checks the header, then a Parser walks the chain of
 * directories. It keeps each entry's values in this machine's byte order and joins the strips a
 * directory names into its image block. To build a file, call K_TIFF_New, K_TIFF_AddDirectory,
 * K_TIFF_Directory_AddImage and K_TIFF_AddIFDEntry; K_TIFF_Write then lays every directory out
 * afresh, with its image as a single strip, and converts the values back to the file's order.
 */
#include "libnorvik/core/kd_tiff.h"

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>

namespace {

// A TIFF field type, its printable name and the bytes one value of it takes; type_size and
// value_size size every entry from this table.
struct TypeRow {
  std::uint32_t type;
  std::string_view name;
  std::uint32_t size;
};

constexpr TypeRow kTypes[] = {
    {K_TIFF_BYTE, "BYTE", 1},          {K_TIFF_ASCII, "ASCII", 1},   {K_TIFF_SHORT, "SHORT", 2},
    {K_TIFF_LONG, "LONG", 4},          {K_TIFF_RATIONAL, "RATIONAL", 8}, {K_TIFF_SBYTE, "SBYTE", 1},
    {K_TIFF_UNDEFINED, "UNDEFINED", 1}, {K_TIFF_SSHORT, "SSHORT", 2}, {K_TIFF_SLONG, "SLONG", 4},
    {K_TIFF_SRATIONAL, "SRATIONAL", 8}, {K_TIFF_FLOAT, "FLOAT", 4},   {K_TIFF_DOUBLE, "DOUBLE", 8},
};

// A tag number and its name, used only by K_TIFF_TagName.
struct TagRow {
  std::uint16_t tag;
  std::string_view name;
};

// The baseline and extension tags of TIFF 6.0, by number.
constexpr TagRow kTags[] = {
    {254, "NewSubfileType"},
    {255, "SubfileType"},
    {256, "ImageWidth"},
    {257, "ImageLength"},
    {258, "BitsPerSample"},
    {259, "Compression"},
    {262, "PhotometricInterpretation"},
    {263, "Threshholding"},
    {264, "CellWidth"},
    {265, "CellLength"},
    {266, "FillOrder"},
    {269, "DocumentName"},
    {270, "ImageDescription"},
    {271, "Make"},
    {272, "Model"},
    {273, "StripOffsets"},
    {274, "Orientation"},
    {277, "SamplesPerPixel"},
    {278, "RowsPerStrip"},
    {279, "StripByteCounts"},
    {280, "MinSampleValue"},
    {281, "MaxSampleValue"},
    {282, "XResolution"},
    {283, "YResolution"},
    {284, "PlanarConfiguration"},
    {285, "PageName"},
    {286, "XPosition"},
    {287, "YPosition"},
    {288, "FreeOffsets"},
    {289, "FreeByteCounts"},
    {290, "GrayResponseUnit"},
    {291, "GrayResponseCurve"},
    {292, "T4Options"},
    {293, "T6Options"},
    {296, "ResolutionUnit"},
    {297, "PageNumber"},
    {301, "TransferFunction"},
    {305, "Software"},
    {306, "DateTime"},
    {315, "Artist"},
    {316, "HostComputer"},
    {317, "Predictor"},
    {318, "WhitePoint"},
    {319, "PrimaryChromaticities"},
    {320, "ColorMap"},
    {321, "HalftoneHints"},
    {322, "TileWidth"},
    {323, "TileLength"},
    {324, "TileOffsets"},
    {325, "TileByteCounts"},
    {332, "InkSet"},
    {333, "InkNames"},
    {334, "NumberOfInks"},
    {336, "DotRange"},
    {337, "TargetPrinter"},
    {338, "ExtraSamples"},
    {339, "SampleFormat"},
    {340, "SMinSampleValue"},
    {341, "SMaxSampleValue"},
    {342, "TransferRange"},
    {512, "JPEGProc"},
    {513, "JPEGInterchangeFormat"},
    {514, "JPEGInterchangeFormatLngth"},
    {515, "JPEGRestartInterval"},
    {517, "JPEGLosslessPredictors"},
    {518, "JPEGPointTransforms"},
    {519, "JPEGQTables"},
    {520, "JPEGDCTables"},
    {521, "JPEGACTables"},
    {529, "YCbCrCoefficients"},
    {530, "YCbCrSubSampling"},
    {531, "YCbCrPositioning"},
    {532, "ReferenceBlackWhite"},
    {33432, "Copyright"},
};

// The header is a 2-byte order mark, the 2-byte version and the 4-byte offset of the first
// directory; an entry is tag, type, count and a 4-byte value-or-offset field.
constexpr std::uint32_t kHeaderSize = 8;
constexpr std::uint32_t kEntrySize = 12;
constexpr std::uint16_t kVersion = 42;

// Zero for a type missing from kTypes, which makes value_size zero as well: such entries keep no
// values when parsed and are dropped when written.
std::uint32_t type_size(std::uint32_t type) {
  for (const auto& row : kTypes)
    if (row.type == type) return row.size;
  return 0;
}

// 64-bit, so a 32-bit count times an 8-byte type cannot wrap.
std::uint64_t value_size(const K_TIFF_Entry& e) { return std::uint64_t{e.count} * type_size(e.type); }

// Strip offsets and byte counts must be one of these types, and K_TIFF_IFDEntry_intval reads only
// these.
bool is_integer_type(std::uint32_t type) {
  switch (type) {
  case K_TIFF_BYTE:
  case K_TIFF_SBYTE:
  case K_TIFF_SHORT:
  case K_TIFF_SSHORT:
  case K_TIFF_LONG:
  case K_TIFF_SLONG:
    return true;
  default:
    return false;
  }
}

// Formats into *error, cut to 255 characters; with a null error string the call does nothing, so
// every caller may pass null.
__attribute__((format(printf, 2, 3))) void set_error(std::string* error, const char* fmt, ...) {
  if (!error) return;
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  *error = buf;
}

// Compared with a file's order mark to decide whether values must be swapped on the way in and
// out.
constexpr std::uint16_t host_order() {
  return std::endian::native == std::endian::little ? K_TIFF_LITTLE_ENDIAN : K_TIFF_BIG_ENDIAN;
}

// Rounds up to an even offset, so values and strips start on a word: 7 gives 8, 8 stays 8.
std::uint64_t even(std::uint64_t offset) { return offset + (offset & 1); }

// ---- Values between the file's order and this machine's ----
//
// Each value is converted by its own width: 2 bytes for SHORT, 4 for LONG and FLOAT, 4 for each
// half of a RATIONAL, 8 for DOUBLE; bytes and text are copied.

std::uint32_t swap_width(std::uint32_t type) {
  // RATIONAL and SRATIONAL answer 4, so numerator and denominator are each swapped on their own
  // and not as one 8-byte unit.
  switch (type) {
  case K_TIFF_SHORT:
  case K_TIFF_SSHORT:
    return 2;
  case K_TIFF_LONG:
  case K_TIFF_SLONG:
  case K_TIFF_FLOAT:
  case K_TIFF_RATIONAL:
  case K_TIFF_SRATIONAL:
    return 4;
  case K_TIFF_DOUBLE:
    return 8;
  default:
    return 1;
  }
}

// Copies `size` bytes of values, reversing each `width`-byte unit when the orders differ.
void convert_values(const std::uint8_t* from, std::uint8_t* to, std::uint64_t size, std::uint32_t type, bool swap) {
  const std::uint32_t width = swap_width(type);
  if (!swap || width == 1) {
    std::memcpy(to, from, size);
    return;
  }
  // Reverses each unit in place of copying: a SHORT stored as bytes 01 02 in a big-endian file
  // becomes 02 01 on a little-endian host.
  for (std::uint64_t i = 0; i + width <= size; i += width)
    for (std::uint32_t k = 0; k < width; ++k) to[i + k] = from[i + width - 1 - k];
}

// Reads 16- and 32-bit fields in the file's order. It checks no bounds, so callers bound every
// offset against the file size before reading.
class Reader {
public:
  Reader(std::span<const std::uint8_t> data, bool big) : data_(data), big_(big) {}
  std::uint16_t u16(std::uint64_t at) const {
    const std::uint16_t a = data_[at], b = data_[at + 1];
    return big_ ? static_cast<std::uint16_t>(a << 8 | b) : static_cast<std::uint16_t>(b << 8 | a);
  }
  std::uint32_t u32(std::uint64_t at) const {
    // In a little-endian file the first half is the low one: bytes 01 02 03 04 give 0x04030201.
    const std::uint32_t hi = u16(at), lo = u16(at + 2);
    return big_ ? hi << 16 | lo : lo << 16 | hi;
  }

private:
  std::span<const std::uint8_t> data_;
  bool big_;
};

// The mirror of Reader; the buffer must already be as large as the whole file, as write_file makes
// it.
class Writer {
public:
  Writer(base::Bytes& out, bool big) : out_(out), big_(big) {}
  void u16(std::uint64_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(big_ ? v >> 8 : v);
    out_[at + 1] = static_cast<std::uint8_t>(big_ ? v : v >> 8);
  }
  void u32(std::uint64_t at, std::uint32_t v) {
    u16(at, static_cast<std::uint16_t>(big_ ? v >> 16 : v));
    u16(at + 2, static_cast<std::uint16_t>(big_ ? v : v >> 16));
  }

private:
  base::Bytes& out_;
  bool big_;
};

// ---- Parsing ----

class Parser {
public:
  // in_ takes its order from file.byte_order, so K_TIFF_Parse sets that before building the
  // Parser.
  Parser(std::span<const std::uint8_t> data, K_TIFF_File& file, std::string* error)
      : data_(data), file_(file), error_(error), in_(data, file.byte_order == K_TIFF_BIG_ENDIAN) {}

  // Follows next_offset from the first directory until it reads a zero and appends each directory
  // in file order. Any failure abandons the whole parse with the error set.
  bool directories(std::uint32_t offset) {
    std::unordered_set<std::uint32_t> seen;
    do {
      // A chain that comes back to a directory already read would never end.
      if (!seen.insert(offset).second) {
        set_error(error_, "dir offset (%u) leads back to a directory already read", offset);
        return false;
      }
      auto dir = directory(offset);
      if (!dir) return false;
      offset = dir->next_offset;
      file_.directories.push_back(std::move(dir));
    } while (offset != 0);
    return true;
  }

private:
  std::unique_ptr<K_TIFF_Directory> directory(std::uint32_t offset) {
    // The 2-byte entry count must itself lie in the file.
    if (std::uint64_t{offset} + 2 > data_.size()) {
      set_error(error_, "dir offset (%u) past end of file", offset);
      return nullptr;
    }
    const std::uint16_t count = in_.u16(offset);
    const std::uint64_t entries_at = std::uint64_t{offset} + 2;
    // The whole table, 12 bytes an entry plus the 4-byte next offset, must lie in the file, so
    // entry() and the read of next_offset need no checks of their own: 3 entries at offset 8 need
    // bytes 8 to 49.
    if (entries_at + std::uint64_t{count} * kEntrySize + 4 > data_.size()) {
      set_error(error_, "ifd count (%u) would exceed file size", static_cast<unsigned>(count));
      return nullptr;
    }
    auto dir = std::make_unique<K_TIFF_Directory>();
    dir->entries.reserve(count);
    // One flag for each possible 16-bit tag, so a tag repeated within one directory rejects the
    // file.
    std::vector<bool> seen(UINT16_MAX + 1);
    for (std::uint16_t i = 0; i < count; ++i) {
      K_TIFF_Entry e;
      if (!entry(entries_at + std::uint64_t{i} * kEntrySize, e)) return nullptr;
      if (seen[e.tag]) {
        set_error(error_, "duplicate tag 0x%04x found", static_cast<unsigned>(e.tag));
        return nullptr;
      }
      seen[e.tag] = true;
      dir->entries.push_back(std::move(e));
    }
    dir->next_offset = in_.u32(entries_at + std::uint64_t{count} * kEntrySize);
    // Strips are read at once, so a directory without valid strips fails the whole parse.
    if (!strips(*dir)) return nullptr;
    return dir;
  }

  bool entry(std::uint64_t at, K_TIFF_Entry& e) {
    e.tag = in_.u16(at);
    e.type = in_.u16(at + 2);
    e.count = in_.u32(at + 4);
    const std::uint64_t size = value_size(e);
    // An unknown type or a zero count leaves the entry in the directory, but with no values.
    if (size == 0) return true;
    std::uint64_t from = at + 8;  // the entry's own value field
    // Values of at most 4 bytes sit in the entry itself: a SHORT with count 2 takes exactly 4.
    // Larger ones, such as one 8-byte RATIONAL, sit at the offset that the field holds.
    if (size > 4) {
      e.value_offset = in_.u32(at + 8);
      from = e.value_offset;
      // 64 bits: offset + count x size cannot wrap.
      if (from + size > data_.size()) {
        set_error(error_, "ifd 0x%04x value offset would extend past size of file", static_cast<unsigned>(e.tag));
        return false;
      }
    }
    e.values.resize(size);
    // From here on values are in host order, which K_TIFF_IFDEntry_intval and write_directory both
    // assume.
    convert_values(data_.data() + from, e.values.data(), size, e.type, file_.byte_order != file_.host_order);
    return true;
  }

  bool strips(K_TIFF_Directory& dir) {
    const K_TIFF_Entry* offsets = K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_STRIPOFFSETS);
    // Both strip tags must be present, non-empty, integer-typed and of equal count, so the loops
    // below can index them in step.
    if (!offsets) return fail("no ifd entry for StripOffsets found");
    if (offsets->count == 0) return fail("StripOffsets must not have a count of 0");
    if (!is_integer_type(offsets->type)) return fail("StripOffsets must be an integer datatype");
    const K_TIFF_Entry* counts = K_TIFF_FindIFDEntry(&dir, K_TIFF_TAG_STRIPBYTECOUNTS);
    if (!counts) return fail("no ifd entry for StripByteCounts found");
    if (counts->count != offsets->count) return fail("ifd entry StripByteCounts has different count than StripOffsets");
    if (!is_integer_type(counts->type)) return fail("StripByteCounts must be an integer datatype");

    // 64 bits, and never more than the file holds, for this directory and all before it
    // together: in 32 bits the sum wraps and the copies below would overrun the image block, and
    // strips read again and again by many directories would take memory without end.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < counts->count; ++i) {
      const std::uint32_t size = K_TIFF_IFDEntry_intval(counts, i);
      total += size;
      if (images_ + total > data_.size()) {
        set_error(error_, "strip %d would read past end of data (offset: %u size: %u)", static_cast<int>(i),
                  K_TIFF_IFDEntry_intval(offsets, i), size);
        return false;
      }
    }
    // Every strip passed the check above with a size, but zero-size strips can still sum to zero
    // and are turned away here.
    if (total == 0) return fail("calculated strip size is 0");
    images_ += total;
    dir.image.reserve(total);
    // Strips are appended in StripOffsets order, so the image block holds them end to end, and a
    // reader can split it again by StripByteCounts.
    for (std::uint32_t i = 0; i < offsets->count; ++i) {
      const std::uint32_t at = K_TIFF_IFDEntry_intval(offsets, i);
      const std::uint32_t size = K_TIFF_IFDEntry_intval(counts, i);
      // An offset of 0 would point into the header.
      if (at == 0 || size == 0) {
        set_error(error_, "strip %d has a zero offset or size", static_cast<int>(i));
        return false;
      }
      if (std::uint64_t{at} + size > data_.size()) {
        set_error(error_, "strip %d would read past end of data (offset: %u size: %u)", static_cast<int>(i), at,
                  size);
        return false;
      }
      dir.image.insert(dir.image.end(), data_.begin() + at, data_.begin() + at + size);
    }
    return true;
  }

  bool fail(const char* text) {
    set_error(error_, "%s", text);
    return false;
  }

  std::span<const std::uint8_t> data_;
  K_TIFF_File& file_;
  std::string* error_;
  Reader in_;
  std::uint64_t images_ = 0;  // image bytes of the directories read so far
};

// ---- Writing ----

bool write_directory(const K_TIFF_Directory& dir, std::uint64_t at, Writer& out, base::Bytes& bytes, bool swap,
                     std::string* error) {
  // Writes one directory's table at `at`, the out-of-line values at their value_offset, and the
  // image at the first StripOffsets value. write_file must already have set every offset and sized
  // `bytes` to the whole file.
  if (dir.entries.empty()) {
    set_error(error, "No IFD Entries in directory");
    return false;
  }
  out.u16(at, static_cast<std::uint16_t>(dir.entries.size()));
  at += 2;
  for (const auto& e : dir.entries) {
    const std::uint64_t size = value_size(e);
    if (type_size(e.type) == 0) {
      set_error(error, "ifd has unknown type");
      return false;
    }
    out.u16(at, e.tag);
    out.u16(at + 2, static_cast<std::uint16_t>(e.type));
    out.u32(at + 4, e.count);
    // Values of up to 4 bytes go into the field itself. Shorter ones leave the rest of the field
    // zero, since the buffer starts zeroed.
    const std::uint64_t values_at = size > 4 ? e.value_offset : at + 8;
    if (size > 4) out.u32(at + 8, e.value_offset);
    // With swap set, host-order values go back to the file's order.
    convert_values(e.values.data(), bytes.data() + values_at, size, e.type, swap);
    at += kEntrySize;
  }
  out.u32(at, dir.next_offset);

  // Only one StripOffsets entry may say where the image goes.
  const K_TIFF_Entry* strip = nullptr;
  for (const auto& e : dir.entries) {
    if (e.tag != K_TIFF_TAG_STRIPOFFSETS) continue;
    if (strip) {
      set_error(error, "StripOffsets must only have 1 entry");
      return false;
    }
    strip = &e;
  }
  if (!strip) {
    set_error(error, "no ifd entry for StripOffsets found");
    return false;
  }
  const std::uint32_t strip_at = K_TIFF_IFDEntry_intval(strip, 0);
  if (strip_at == 0) {
    set_error(error, "Invalid strip offset");
    return false;
  }
  // The image is copied as one block, because write_file gave it one strip.
  std::copy(dir.image.begin(), dir.image.end(), bytes.begin() + strip_at);
  return true;
}

std::optional<base::Bytes> write_file(K_TIFF_File& file, std::string* error) {
  // A file whose order was never set is written big-endian.
  if (file.byte_order == 0) file.byte_order = K_TIFF_BIG_ENDIAN;
  if (file.byte_order != K_TIFF_BIG_ENDIAN && file.byte_order != K_TIFF_LITTLE_ENDIAN) {
    set_error(error, "unknown tiff endian specified");
    return std::nullopt;
  }
  file.host_order = host_order();
  file.version = kVersion;
  if (file.directories.empty()) {
    set_error(error, "No directories in tiff image");
    return std::nullopt;
  }
  // Entries without values cannot be written, so they are dropped before the layout is counted.
  for (auto& dir : file.directories)
    std::erase_if(dir->entries, [](const K_TIFF_Entry& e) { return value_size(e) == 0; });

  // Layout: each directory, then its values, then its strip, each part at an even offset.
  std::uint64_t next = kHeaderSize;
  file.first_offset = kHeaderSize;
  std::vector<std::uint64_t> dir_at;
  for (std::size_t d = 0; d < file.directories.size(); ++d) {
    K_TIFF_Directory& dir = *file.directories[d];
    if (dir.image.size() > UINT32_MAX) {
      set_error(error, "out of memory");
      return std::nullopt;
    }
    const std::uint32_t image_size = static_cast<std::uint32_t>(dir.image.size());
    const std::uint32_t placeholder = 0;
    // The directory's own strip tags give way to one LONG each, because the image goes out as a
    // single strip. StripOffsets gets a placeholder now, so that it is counted and sorted with the
    // rest.
    K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_REPLACE, K_TIFF_TAG_STRIPBYTECOUNTS, K_TIFF_LONG, &image_size);
    K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_REPLACE, K_TIFF_TAG_STRIPOFFSETS, K_TIFF_LONG, &placeholder);
    // TIFF wants entries in ascending tag order. Replacing StripOffsets below changes the entry
    // where it is, so the order holds.
    std::stable_sort(dir.entries.begin(), dir.entries.end(),
                     [](const K_TIFF_Entry& a, const K_TIFF_Entry& b) { return a.tag < b.tag; });
    if (dir.entries.size() > UINT16_MAX) {
      set_error(error, "out of memory");
      return std::nullopt;
    }
    dir_at.push_back(next);
    // A table of 8 entries at offset 8 takes 2 + 96 + 4 bytes, so values start at 110. Two 8-byte
    // RATIONALs land at 110 and 118, and a 1000-byte strip at 126 ends the file at 1126.
    next += 2 + kEntrySize * dir.entries.size() + 4;
    for (auto& e : dir.entries) {
      const std::uint64_t size = value_size(e);
      if (size == 0) {
        set_error(error, "IFD value size is 0 on dir %zu ifd 0x%04d", d, static_cast<int>(e.tag));
        return std::nullopt;
      }
      // Inline values need no room past the table.
      if (size <= 4) {
        e.value_offset = 0;
        continue;
      }
      next = even(next);
      e.value_offset = static_cast<std::uint32_t>(next);
      next += size;
    }
    next = even(next);
    const std::uint32_t strip_at = static_cast<std::uint32_t>(next);
    K_TIFF_AddIFDEntry(&dir, K_TIFF_MODE_REPLACE, K_TIFF_TAG_STRIPOFFSETS, K_TIFF_LONG, &strip_at);
    next += image_size;
    // Only the space between directories is padded, so the file ends right after the last strip.
    if (d + 1 < file.directories.size()) next = even(next);
    // Offsets are 32-bit in the file.
    if (next > UINT32_MAX) {
      set_error(error, "out of memory");
      return std::nullopt;
    }
  }
  // Each directory points at the next one's table; the last points at 0, which ends the chain on
  // parsing.
  for (std::size_t d = 0; d < file.directories.size(); ++d)
    file.directories[d]->next_offset = d + 1 < dir_at.size() ? static_cast<std::uint32_t>(dir_at[d + 1]) : 0;

  // Zero-filled, so padding bytes and unused parts of inline fields are written as zero.
  base::Bytes bytes(next, 0);
  const bool big = file.byte_order == K_TIFF_BIG_ENDIAN;
  Writer out(bytes, big);
  out.u16(0, file.byte_order);
  out.u16(2, file.version);
  out.u32(4, file.first_offset);
  for (std::size_t d = 0; d < file.directories.size(); ++d)
    if (!write_directory(*file.directories[d], dir_at[d], out, bytes, file.byte_order != file.host_order, error))
      return std::nullopt;
  return bytes;
}

}  // namespace

// byte_order is left to the caller; when it is left unset, write_file chooses big-endian.
std::unique_ptr<K_TIFF_File> K_TIFF_New() {
  auto file = std::make_unique<K_TIFF_File>();
  file->host_order = host_order();
  return file;
}

K_TIFF_Directory* K_TIFF_AddDirectory(K_TIFF_File* file) {
  if (!file) return nullptr;
  file->directories.push_back(std::make_unique<K_TIFF_Directory>());
  return file->directories.back().get();
}

bool K_TIFF_Directory_AddImage(K_TIFF_Directory* dir, std::span<const std::uint8_t> bytes) {
  if (!dir) return false;
  dir->image.assign(bytes.begin(), bytes.end());
  return true;
}

// Adds one value of `type` under `tag`. ADD fails when the tag already exists. APPEND adds to the
// existing values but needs the same type. REPLACE drops the old values and type and keeps the
// entry's place.
bool K_TIFF_AddIFDEntry(K_TIFF_Directory* dir, K_TIFF_mode_t mode, std::uint16_t tag, std::uint32_t type,
                        const void* value, std::string* error) {
  if (!dir || !value) return false;
  K_TIFF_Entry* e = K_TIFF_FindIFDEntry(dir, tag);
  if (e && mode == K_TIFF_MODE_ADD) {
    set_error(error, "duplicate IFD Entry 0x%04x exists", static_cast<unsigned>(tag));
    return false;
  }
  if (e && mode == K_TIFF_MODE_APPEND && e->type != type) {
    set_error(error, "cannot append different type to IFD 0x%04x entry", static_cast<unsigned>(tag));
    return false;
  }
  const std::uint32_t size = type_size(type);
  if (size == 0) {
    set_error(error, "unknown size for type %d specified for IFD 0x%04x", static_cast<int>(type),
              static_cast<unsigned>(tag));
    return false;
  }
  // For ASCII, `value` is a NUL-terminated string and its bytes, NUL included, become the added
  // values: "abc" adds a count of 4. For any other type exactly one value of its size is read, so
  // a RATIONAL needs two 32-bit words.
  const std::size_t added = type == K_TIFF_ASCII ? std::strlen(static_cast<const char*>(value)) + 1 : 1;
  try {
    if (!e) {
      // The entry count of a directory is 16-bit in the file.
      if (dir->entries.size() >= UINT16_MAX) throw std::bad_alloc();
      // A new entry starts with a count of 0 and gets its value in the block below, like an
      // appended one.
      dir->entries.push_back(K_TIFF_Entry{tag, type, 0, 0, {}});
      e = &dir->entries.back();
    } else if (mode == K_TIFF_MODE_REPLACE) {
      e->type = type;
      e->count = 0;
      e->values.clear();
    }
  } catch (const std::bad_alloc&) {
    set_error(error, "out of memory (AddIFDEntry 0x%04x)", static_cast<unsigned>(tag));
    return false;
  }
  try {
    // The count is a 32-bit field in the file and must not wrap.
    if (std::uint64_t{e->count} + added > UINT32_MAX) throw std::bad_alloc();
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    e->values.insert(e->values.end(), bytes, bytes + added * size);
    e->count += static_cast<std::uint32_t>(added);
  } catch (const std::bad_alloc&) {
    set_error(error, "out of memory (AddIFDEntry 0x%04x append value)", static_cast<unsigned>(tag));
    return false;
  }
  return true;
}

// Removes only the first entry with `tag`.
bool K_TIFF_RemoveIFDEntry(K_TIFF_Directory* dir, std::uint16_t tag, std::string* error) {
  if (!dir) return false;
  const auto it = std::find_if(dir->entries.begin(), dir->entries.end(),
                               [tag](const K_TIFF_Entry& e) { return e.tag == tag; });
  if (it == dir->entries.end()) {
    set_error(error, "IFD Entry matching 0x%04x not found", static_cast<unsigned>(tag));
    return false;
  }
  dir->entries.erase(it);
  return true;
}

// Searches linearly and answers the first entry with `tag`; the non-const form forwards to the
// const one.
K_TIFF_Entry* K_TIFF_FindIFDEntry(K_TIFF_Directory* dir, std::uint16_t tag) {
  return const_cast<K_TIFF_Entry*>(K_TIFF_FindIFDEntry(static_cast<const K_TIFF_Directory*>(dir), tag));
}

const K_TIFF_Entry* K_TIFF_FindIFDEntry(const K_TIFF_Directory* dir, std::uint16_t tag) {
  if (!dir) return nullptr;
  for (const auto& e : dir->entries)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Answers 0 for a null entry, an index past the count, a non-integer type or too few value bytes,
// so 0 also stands for absent. Signed values come back as their unsigned bits: an SSHORT of -1
// gives 65535.
std::uint32_t K_TIFF_IFDEntry_intval(const K_TIFF_Entry* entry, std::uint32_t index) {
  if (!entry || index >= entry->count || !is_integer_type(entry->type)) return 0;
  const std::uint32_t size = type_size(entry->type);
  if (entry->values.size() < std::uint64_t{index + 1} * size) return 0;
  // Values are in host order after parsing, so a plain copy reads them.
  const std::uint8_t* p = entry->values.data() + std::size_t{index} * size;
  switch (size) {
  case 1:
    return *p;
  case 2: {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  default: {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  }
}

// Copies the image and every entry with values into a new last directory of `dst`; entries without
// values are left out, as write_file would drop them.
bool K_TIFF_CopyDirectory(K_TIFF_File* dst, const K_TIFF_Directory* src, std::string* error) {
  if (!dst || !src) return false;
  try {
    auto copy = std::make_unique<K_TIFF_Directory>();
    copy->image = src->image;
    for (const auto& e : src->entries)
      if (value_size(e) != 0) copy->entries.push_back(e);
    dst->directories.push_back(std::move(copy));
  } catch (const std::bad_alloc&) {
    set_error(error, "out of memory");
    return false;
  }
  return true;
}

// Moves the directory to the end of `dst`; the directories after `index` in `src` each move down
// one place.
bool K_TIFF_MoveDirectory(K_TIFF_File* dst, K_TIFF_File* src, std::uint32_t index, std::string* error) {
  if (!dst || !src) return false;
  if (index >= src->directories.size()) {
    set_error(error, "no directory %u to move", index);
    return false;
  }
  dst->directories.push_back(std::move(src->directories[index]));
  src->directories.erase(src->directories.begin() + index);
  return true;
}

std::unique_ptr<K_TIFF_File> K_TIFF_Parse(std::span<const std::uint8_t> data, std::string* error) {
  if (data.size() < kHeaderSize) {
    set_error(error, "Not a TIFF. Image data not long enough");
    return nullptr;
  }
  try {
    auto file = K_TIFF_New();
    // The order mark is read byte by byte, so its meaning does not depend on the host.
    file->byte_order = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    if (file->byte_order != K_TIFF_BIG_ENDIAN && file->byte_order != K_TIFF_LITTLE_ENDIAN) {
      set_error(error, "Not a TIFF. Unknown endian format");
      return nullptr;
    }
    // Every later field is read in the order just found.
    const Reader in(data, file->byte_order == K_TIFF_BIG_ENDIAN);
    file->version = in.u16(2);
    file->first_offset = in.u32(4);
    if (file->version != kVersion) {
      set_error(error, "Not a Tiff. Invalid tiff version (%d != 42)", static_cast<int>(file->version));
      return nullptr;
    }
    Parser parser(data, *file, error);
    if (!parser.directories(file->first_offset)) return nullptr;
    return file;
  } catch (const std::bad_alloc&) {
    set_error(error, "out of memory");
    return nullptr;
  }
}

// The file is changed in place. Its byte order is set when unset, empty entries are dropped, the
// strip tags are rewritten, the entries are sorted, and the offsets and next_offset are
// recomputed.
std::optional<base::Bytes> K_TIFF_Write(K_TIFF_File* file, std::string* error) {
  if (!file) return std::nullopt;
  try {
    return write_file(*file, error);
  } catch (const std::bad_alloc&) {
    set_error(error, "out of memory");
    return std::nullopt;
  }
}

// "N/A" for a tag not in kTags.
std::string_view K_TIFF_TagName(std::uint16_t tag) {
  for (const auto& row : kTags)
    if (row.tag == tag) return row.name;
  return "N/A";
}

std::string_view K_TIFF_TypeName(std::uint32_t type) {
  for (const auto& row : kTypes)
    if (row.type == type) return row.name;
  return "Unknown";
}

// Applies each attribute as a REPLACE, in the given order. The first failure prints its error to
// stderr and stops; the attributes already applied stay.
bool K_TIFF_AddAttribs(K_TIFF_Directory* dir, std::span<const K_TIFF_Attrib> attribs) {
  for (const auto& a : attribs) {
    std::string error;
    if (!K_TIFF_AddIFDEntry(dir, K_TIFF_MODE_REPLACE, a.tag, a.type, a.value, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  return true;
}
