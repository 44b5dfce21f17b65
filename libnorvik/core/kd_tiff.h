// A small in-memory model of TIFF 6.0 files: enough to wrap a compressed bitmap into a file and
// to read one back.
//
// A file holds directories (IFDs); a directory holds tagged entries and one block of image data.
// The model writes and reads both byte orders. It keeps each directory's image as one block,
// written as one strip and read from any number of strips (joined in strip order), and it
// interprets no tag except StripOffsets (273) and StripByteCounts (279), which it manages: the
// writer sets them, the parser reads the strips through them and keeps them as entries.
//
// Functions that can fail return false / nothing and, when `error` is given, set it to the
// reason.
#pragma once

#include "base/codec.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Byte orders, as the first two bytes of a file spell them.
constexpr std::uint16_t K_TIFF_BIG_ENDIAN = 0x4D4D;     // "MM", most significant byte first
constexpr std::uint16_t K_TIFF_LITTLE_ENDIAN = 0x4949;  // "II", least significant byte first

// Field types (sizes in bytes).
enum K_TIFF_type_t : std::uint32_t {
  K_TIFF_BYTE = 1,        // 1
  K_TIFF_ASCII = 2,       // 1, NUL-terminated text
  K_TIFF_SHORT = 3,       // 2
  K_TIFF_LONG = 4,        // 4
  K_TIFF_RATIONAL = 5,    // 8: numerator and denominator, two LONG
  K_TIFF_SBYTE = 6,       // 1
  K_TIFF_UNDEFINED = 7,   // 1
  K_TIFF_SSHORT = 8,      // 2
  K_TIFF_SLONG = 9,       // 4
  K_TIFF_SRATIONAL = 10,  // 8: two SLONG
  K_TIFF_FLOAT = 11,      // 4
  K_TIFF_DOUBLE = 12,     // 8
};

// Tags the model and its users work with.
enum K_TIFF_tag_t : std::uint16_t {
  K_TIFF_TAG_IMAGEWIDTH = 256,
  K_TIFF_TAG_IMAGELENGTH = 257,
  K_TIFF_TAG_COMPRESSION = 259,
  K_TIFF_TAG_PHOTOMETRIC = 262,
  K_TIFF_TAG_STRIPOFFSETS = 273,
  K_TIFF_TAG_ROWSPERSTRIP = 278,
  K_TIFF_TAG_STRIPBYTECOUNTS = 279,
  K_TIFF_TAG_XRESOLUTION = 282,
  K_TIFF_TAG_YRESOLUTION = 283,
};

// How K_TIFF_AddIFDEntry treats an entry that already has the tag.
enum K_TIFF_mode_t : std::uint32_t {
  K_TIFF_MODE_ADD = 0,      // fails
  K_TIFF_MODE_REPLACE = 1,  // drops its values first
  K_TIFF_MODE_APPEND = 2,   // adds the value after them (same field type only)
};

struct K_TIFF_Entry {
  std::uint16_t tag = 0;
  std::uint32_t type = 0;
  std::uint32_t count = 0;         // number of values
  std::uint32_t value_offset = 0;  // file offset of the values; 0 when they fit in the entry
  base::Bytes values;              // count values in this machine's byte order; empty for an unknown type
};

struct K_TIFF_Directory {
  std::vector<K_TIFF_Entry> entries;
  std::uint32_t next_offset = 0;  // file offset of the next directory; 0 for the last
  base::Bytes image;
};

struct K_TIFF_File {
  std::uint16_t byte_order = K_TIFF_BIG_ENDIAN;  // the order on disk
  std::uint16_t version = 42;
  std::uint32_t first_offset = 0;  // of the first directory; 8 once written
  std::vector<std::unique_ptr<K_TIFF_Directory>> directories;
  std::uint16_t host_order = 0;  // this machine's order, set by the reader and the writer
};

std::unique_ptr<K_TIFF_File> K_TIFF_New();

// A new empty directory, appended last; nullptr for no file. The pointer stays valid while the
// file holds the directory.
K_TIFF_Directory* K_TIFF_AddDirectory(K_TIFF_File* file);
// Replaces the directory's image with a copy of `bytes`.
bool K_TIFF_Directory_AddImage(K_TIFF_Directory* dir, std::span<const std::uint8_t> bytes);

// Adds one value to the entry `tag` (created when missing). `value` points to one value of the
// field type in this machine's order (a RATIONAL is two std::uint32_t); for ASCII it is a
// NUL-terminated text, added with its NUL.
bool K_TIFF_AddIFDEntry(K_TIFF_Directory* dir, K_TIFF_mode_t mode, std::uint16_t tag, std::uint32_t type,
                        const void* value, std::string* error = nullptr);
bool K_TIFF_RemoveIFDEntry(K_TIFF_Directory* dir, std::uint16_t tag, std::string* error = nullptr);
// The first entry with the tag, or nullptr. Valid until entries are next added or removed.
K_TIFF_Entry* K_TIFF_FindIFDEntry(K_TIFF_Directory* dir, std::uint16_t tag);
const K_TIFF_Entry* K_TIFF_FindIFDEntry(const K_TIFF_Directory* dir, std::uint16_t tag);
// The index-th value of an integer entry (BYTE, SHORT, LONG and their signed forms, the signed
// ones not sign-extended); 0 for other types, a missing entry or an index past the count.
std::uint32_t K_TIFF_IFDEntry_intval(const K_TIFF_Entry* entry, std::uint32_t index);

// Appends a deep copy of `src` (its image and the entries that hold values) to `dst`.
bool K_TIFF_CopyDirectory(K_TIFF_File* dst, const K_TIFF_Directory* src, std::string* error = nullptr);
// Moves the index-th directory of `src` to the end of `dst`.
bool K_TIFF_MoveDirectory(K_TIFF_File* dst, K_TIFF_File* src, std::uint32_t index, std::string* error = nullptr);

std::unique_ptr<K_TIFF_File> K_TIFF_Parse(std::span<const std::uint8_t> data, std::string* error = nullptr);
// The file's bytes, one strip a directory. Drops the entries that hold no values, sorts each
// directory's entries by tag and sets the version, the first directory offset and every
// directory's StripOffsets and StripByteCounts.
std::optional<base::Bytes> K_TIFF_Write(K_TIFF_File* file, std::string* error = nullptr);

// TIFF 6.0 names: "ImageWidth" ... and "N/A" for other tags; "BYTE" ... and "Unknown".
std::string_view K_TIFF_TagName(std::uint16_t tag);
std::string_view K_TIFF_TypeName(std::uint32_t type);

// One row of K_TIFF_AddAttribs.
struct K_TIFF_Attrib {
  std::uint16_t tag;
  std::uint32_t type;
  const void* value;
};

// Adds each row in replace mode. The first failure is written to standard error and stops.
bool K_TIFF_AddAttribs(K_TIFF_Directory* dir, std::span<const K_TIFF_Attrib> attribs);
