// INI settings: "[section]" headers and "key = value" lines.
//
// - Sections and keys compare without regard to ASCII case and keep the spelling they were
//   first read or written with. A setting is named "section/key", split at the first "/";
//   a name without "/" addresses the keys above the first section header.
// - Lines whose first non-blank character is ';' or '#' are comments. In an unquoted value a
//   ';' or '#' after a blank starts a comment too, so "abc#1" is a value and "abc ; note" is
//   "abc" with a comment.
// - A value may be quoted with '"'; a '"' inside is written twice. Values are quoted on
//   output when they need it: leading or trailing blanks, ';', '#' or '"'.
// - When a key appears twice in a section, the later line wins; the earlier line is kept
//   in the file as it is until the key is removed.
// - Comments, blank lines and the spelling of untouched lines survive a write-back; a line
//   whose value we change is written afresh.
// - Keys and values that come from outside (a POS request) are checked by set(): a key may
//   not hold CR, LF, '=', '[' or ']', nor begin with ';' or '#' or a blank; a value may not
//   hold CR or LF.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct IniError {
  std::size_t line = 0;  // 1-based line of a parse error; 0 when the error is not about a line
  std::string text;

  // "line 3: missing closing quote", or the text alone.
  std::string message() const;
};

class Ini {
public:
  Ini();
  Ini(const Ini&);
  Ini(Ini&&) noexcept;
  Ini& operator=(const Ini&);
  Ini& operator=(Ini&&) noexcept;
  // Values may hold secrets (the shared secret); they are wiped when freed.
  ~Ini();

  // Replaces the content with the parsed text. On failure the content is left empty and
  // `error` (when given) says which line is wrong and why.
  bool parse(std::string_view text, IniError* error = nullptr);
  // The text to write back: untouched lines as they were read, changed ones afresh.
  std::string to_text() const;

  // --- Settings by "section/key" -----------------------------------------------------------
  // The value, or nullptr when the key is absent. Valid until the next change.
  const std::string* get(std::string_view name) const;
  std::string_view get_or(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // Sets the value, adding the section and key when missing. Refuses (false, with the reason
  // in `error`) a name or value that the file could not hold; nothing is changed then.
  bool set(std::string_view name, std::string_view value, std::string* error = nullptr);
  // Removes the key; false when it was absent.
  bool remove(std::string_view name);

  // --- The same by section and key ---------------------------------------------------------
  const std::string* get(std::string_view section, std::string_view key) const;
  bool set(std::string_view section, std::string_view key, std::string_view value, std::string* error = nullptr);
  bool remove(std::string_view section, std::string_view key);

  // --- Enumeration, in file order ----------------------------------------------------------
  // Section names as first spelt; "" (the keys above the first header) comes first when it
  // has keys.
  std::vector<std::string> sections() const;
  struct Entry {
    std::string key;
    std::string value;
  };
  std::vector<Entry> entries(std::string_view section) const;
  std::size_t size() const;  // number of keys in all sections

  // Same settings (caseless names, exact values), whatever the layout.
  bool same_values(const Ini& other) const;

  // Three-way merge for write-back: start from `theirs` (the file on disk now, with what
  // others changed), and apply every difference between `origin` (what we read) and `ours`
  // (what we hold now): keys we set or changed take our value, keys we removed are removed,
  // every other key keeps theirs.
  static Ini merge(const Ini& origin, const Ini& ours, const Ini& theirs);

  // Checks that set() applies, for callers that want to refuse input early. Empty when
  // acceptable, else the reason.
  static std::string check_section(std::string_view section);
  static std::string check_key(std::string_view key);
  static std::string check_value(std::string_view value);
  // The value as written to a file: quoted when it needs it.
  static std::string quote_value(std::string_view value);

private:
  struct Line;
  struct Block;
  struct Pos {
    std::size_t block;
    std::size_t line;
  };
  std::optional<Pos> find(std::string_view section, std::string_view key) const;
  std::size_t block_for_new_key(std::string_view section);
  void wipe();

  std::vector<Block> blocks_;  // blocks_[0] holds the lines above the first header
  std::string eol_ = "\n";     // the file's line end, kept on write-back
  bool bom_ = false;           // the file began with a UTF-8 byte order mark
};

// An INI file on disk with the copy we read and the copy we change.
//
// save() merges our changes into what is on disk now (Ini::merge) and replaces the file
// atomically, keeping its mode; the merged result then becomes both copies.
class IniFile {
public:
  // Reads and parses the file. On failure nothing is loaded.
  bool load(const std::string& path, IniError* error = nullptr);
  bool loaded() const { return loaded_; }
  const std::string& path() const { return path_; }

  // The working copy: reads and changes go here.
  const Ini& values() const { return ours_; }
  Ini& values() { return ours_; }
  // The copy as last read from or written to disk.
  const Ini& as_read() const { return origin_; }

  // Merges and writes back. The file on disk must still parse: a file we cannot read is not
  // overwritten, so nobody's edit is lost. A file that has vanished is written anew.
  bool save(IniError* error = nullptr);

  // Called with the temporary file's path just before it replaces the file; returning false
  // abandons the save (lets tests check that only the rename publishes the new text).
  void set_before_publish(std::function<bool(const std::string&)> hook) { before_publish_ = std::move(hook); }

private:
  std::string path_;
  Ini origin_;
  Ini ours_;
  bool loaded_ = false;
  std::function<bool(const std::string&)> before_publish_;
};

}  // namespace base
