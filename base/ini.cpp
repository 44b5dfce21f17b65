#include "base/ini.h"

#include "base/paths.h"
#include "base/text.h"

namespace base {

// One line of the file. Comments, blank lines and shadowed duplicates are text lines, kept
// as read; an entry keeps its read text until its value changes.
struct Ini::Line {
  bool entry = false;
  bool fresh = false;     // entry written by us: format it instead of using `raw`
  std::string raw;        // the line as read, without its line end
  std::string key;
  std::string value;
  bool shadowed = false;  // an earlier line of a key given twice: kept as text, key remembered
};

// The lines under one section header. A section may have several headers in a file; each
// starts its own block and lookups go through all blocks of the name.
struct Ini::Block {
  std::string name;
  bool has_header = false;
  std::string header;  // the header line as read; empty for one we added
  std::vector<Line> lines;
};

namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_comment_start(std::string_view s) { return !s.empty() && (s[0] == ';' || s[0] == '#'); }

// Splits "section/key" at the first '/'; a name without '/' is a key above every header.
std::pair<std::string_view, std::string_view> split_name(std::string_view name) {
  std::size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {{}, name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Reads the value part of a line (after '='). Returns false with the reason on bad quoting.
bool parse_value(std::string_view rest, std::string& value, std::string& error) {
  rest = trim(rest);
  value.clear();
  if (!rest.empty() && rest[0] == '"') {
    std::size_t i = 1;
    for (;;) {
      if (i >= rest.size()) {
        error = "missing closing quote";
        return false;
      }
      if (rest[i] == '"') {
        if (i + 1 < rest.size() && rest[i + 1] == '"') {
          value += '"';
          i += 2;
          continue;
        }
        break;
      }
      value += rest[i++];
    }
    std::string_view after = trim(rest.substr(i + 1));
    if (!after.empty() && !is_comment_start(after)) {
      error = "unexpected text after closing quote";
      return false;
    }
    return true;
  }
  // An unquoted value ends where a comment starts: ';' or '#' at its start or after a blank.
  std::size_t end = rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if ((rest[i] == ';' || rest[i] == '#') && (i == 0 || is_blank(rest[i - 1]))) {
      end = i;
      break;
    }
  }
  value = trim(rest.substr(0, end));
  return true;
}

std::string format_entry(std::string_view key, std::string_view value) {
  std::string out(key);
  out += " =";
  if (!value.empty()) {
    out += ' ';
    out += Ini::quote_value(value);
  }
  return out;
}

}  // namespace

std::string IniError::message() const {
  if (line == 0) return text;
  return "line " + std::to_string(line) + ": " + text;
}

// --- Life -----------------------------------------------------------------------------------

Ini::Ini() : blocks_(1) {}

Ini::Ini(const Ini& other) = default;

Ini::Ini(Ini&& other) noexcept
    : blocks_(std::move(other.blocks_)), eol_(std::move(other.eol_)), bom_(other.bom_) {
  other.blocks_.assign(1, Block{});
}

Ini& Ini::operator=(const Ini& other) {
  if (this != &other) {
    wipe();
    blocks_ = other.blocks_;
    eol_ = other.eol_;
    bom_ = other.bom_;
  }
  return *this;
}

Ini& Ini::operator=(Ini&& other) noexcept {
  if (this != &other) {
    wipe();
    blocks_ = std::move(other.blocks_);
    eol_ = std::move(other.eol_);
    bom_ = other.bom_;
    other.blocks_.assign(1, Block{});
  }
  return *this;
}

Ini::~Ini() { wipe(); }

void Ini::wipe() {
  for (auto& block : blocks_) {
    for (auto& line : block.lines) {
      secure_wipe(line.raw);
      secure_wipe(line.value);
    }
  }
  blocks_.clear();
}

// --- Reading and writing text -----------------------------------------------------------------

bool Ini::parse(std::string_view text, IniError* error) {
  wipe();
  blocks_.emplace_back();
  eol_ = "\n";
  bom_ = false;
  if (text.starts_with(kBom)) {
    bom_ = true;
    text.remove_prefix(kBom.size());
  }

  auto fail = [&](std::size_t line_no, std::string why) {
    wipe();
    blocks_.emplace_back();
    if (error) *error = {line_no, std::move(why)};
    return false;
  };

  bool eol_known = false;
  std::size_t line_no = 0;
  std::string why;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A stray CR before the line end would otherwise turn into part of the value and be
    // lost on the next read, which strips it as the line end.
    const bool had_cr = line.ends_with('\r');
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (!eol_known && nl != std::string_view::npos) {
      eol_ = had_cr ? "\r\n" : "\n";
      eol_known = true;
    }

    std::string_view body = trim(line);
    Block& block = blocks_.back();
    if (body.empty() || is_comment_start(body)) {
      block.lines.push_back({false, false, std::string(line), {}, {}});
      continue;
    }
    if (body[0] == '[') {
      std::size_t close = body.find(']');
      if (close == std::string_view::npos) return fail(line_no, "section header has no closing ']'");
      std::string_view name = trim(body.substr(1, close - 1));
      if (name.empty()) return fail(line_no, "empty section name");
      std::string_view after = trim(body.substr(close + 1));
      if (!after.empty() && !is_comment_start(after)) return fail(line_no, "unexpected text after section header");
      blocks_.push_back({std::string(name), true, std::string(line), {}});
      continue;
    }
    std::size_t eq = body.find('=');
    if (eq == std::string_view::npos) {
      return fail(line_no, "expected \"key = value\", a [section] header or a comment");
    }
    std::string_view key = trim(body.substr(0, eq));
    if (key.empty()) return fail(line_no, "missing key name before '='");
    Line entry{true, false, std::string(line), std::string(key), {}};
    if (!parse_value(body.substr(eq + 1), entry.value, why)) return fail(line_no, why);

    // The later of two equal keys wins; the earlier line stays in the file as plain text.
    if (auto earlier = find(block.name, key)) {
      Line& old = blocks_[earlier->block].lines[earlier->line];
      old.entry = false;
      old.shadowed = true;
      secure_wipe(old.value);
    }
    blocks_.back().lines.push_back(std::move(entry));
  }
  return true;
}

std::string Ini::to_text() const {
  std::string out;
  if (bom_) out += kBom;
  for (const auto& block : blocks_) {
    if (block.has_header) {
      out += block.header.empty() ? "[" + block.name + "]" : block.header;
      out += eol_;
    }
    for (const auto& line : block.lines) {
      out += (line.entry && line.fresh) ? format_entry(line.key, line.value) : line.raw;
      out += eol_;
    }
  }
  // A first line that itself begins with a byte order mark (a key rewritten without its
  // leading blanks) would lose it on the next read; a mark of our own in front keeps it.
  if (!bom_ && out.starts_with(kBom)) out.insert(0, kBom);
  return out;
}

// --- Checks -------------------------------------------------------------------------------------

std::string Ini::check_section(std::string_view section) {
  if (section.find_first_of("\r\n[]") != std::string_view::npos) {
    return "INI section name may not contain CR, LF, '[' or ']'";
  }
  if (section.find('\0') != std::string_view::npos) return "INI section name may not contain a NUL byte";
  if (!section.empty() && (is_blank(section.front()) || is_blank(section.back()))) {
    return "INI section name may not begin or end with a blank";
  }
  return {};
}

std::string Ini::check_key(std::string_view key) {
  if (key.empty()) return "INI key is empty";
  if (key.find_first_of("\r\n=[]") != std::string_view::npos) {
    return "INI key may not contain CR, LF, '=', '[' or ']'";
  }
  if (key.find('\0') != std::string_view::npos) return "INI key may not contain a NUL byte";
  if (is_comment_start(key)) return "INI key may not begin with ';' or '#'";
  if (is_blank(key.front()) || is_blank(key.back())) return "INI key may not begin or end with a blank";
  return {};
}

std::string Ini::check_value(std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) return "INI value may not contain CR or LF";
  if (value.find('\0') != std::string_view::npos) return "INI value may not contain a NUL byte";
  return {};
}

std::string Ini::quote_value(std::string_view value) {
  bool needs = !value.empty() && (is_blank(value.front()) || is_blank(value.back()));
  needs = needs || value.find_first_of(";#\"") != std::string_view::npos;
  if (!needs) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// --- Settings -----------------------------------------------------------------------------------

std::optional<Ini::Pos> Ini::find(std::string_view section, std::string_view key) const {
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    // Block 0 holds the keys above the first header, which is the section "".
    if (b == 0 ? !section.empty() : !iequals(blocks_[b].name, section)) continue;
    const auto& lines = blocks_[b].lines;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (lines[l].entry && iequals(lines[l].key, key)) return Pos{b, l};
    }
  }
  return std::nullopt;
}

const std::string* Ini::get(std::string_view section, std::string_view key) const {
  auto pos = find(section, key);
  return pos ? &blocks_[pos->block].lines[pos->line].value : nullptr;
}

const std::string* Ini::get(std::string_view name) const {
  auto [section, key] = split_name(name);
  return get(section, key);
}

std::string_view Ini::get_or(std::string_view name, std::string_view fallback) const {
  const std::string* v = get(name);
  return v ? std::string_view(*v) : fallback;
}

std::size_t Ini::block_for_new_key(std::string_view section) {
  if (section.empty()) return 0;
  for (std::size_t b = blocks_.size(); b-- > 1;) {
    if (iequals(blocks_[b].name, section)) return b;
  }
  // Keep a blank line between the last section and the new one.
  auto& last = blocks_.back();
  bool has_text = last.has_header || !last.lines.empty();
  if (has_text && (last.lines.empty() || !trim(last.lines.back().raw).empty() || last.lines.back().entry)) {
    last.lines.push_back({});
  }
  blocks_.push_back({std::string(section), true, {}, {}});
  return blocks_.size() - 1;
}

bool Ini::set(std::string_view section, std::string_view key, std::string_view value, std::string* error) {
  std::string why = check_section(section);
  if (why.empty()) why = check_key(key);
  if (why.empty()) why = check_value(value);
  if (!why.empty()) {
    if (error) *error = std::move(why);
    return false;
  }

  if (auto pos = find(section, key)) {
    Line& line = blocks_[pos->block].lines[pos->line];
    if (line.value != value) {
      line.value = value;
      line.fresh = true;
      secure_wipe(line.raw);
    }
    return true;
  }
  Block& block = blocks_[block_for_new_key(section)];
  // A new key goes after the section's last entry or comment, before the blank lines that
  // separate it from the next section.
  auto at = block.lines.end();
  while (at != block.lines.begin() && !std::prev(at)->entry && trim(std::prev(at)->raw).empty()) --at;
  block.lines.insert(at, Line{true, true, {}, std::string(key), std::string(value)});
  return true;
}

bool Ini::set(std::string_view name, std::string_view value, std::string* error) {
  auto [section, key] = split_name(name);
  return set(section, key, value, error);
}

bool Ini::remove(std::string_view section, std::string_view key) {
  if (!find(section, key)) return false;
  // Earlier lines of the same key go too, or the next read would bring the key back.
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    if (b == 0 ? !section.empty() : !iequals(blocks_[b].name, section)) continue;
    auto& lines = blocks_[b].lines;
    std::erase_if(lines, [&](Line& line) {
      if (!(line.entry || line.shadowed) || !iequals(line.key, key)) return false;
      secure_wipe(line.raw);
      secure_wipe(line.value);
      return true;
    });
  }
  return true;
}

bool Ini::remove(std::string_view name) {
  auto [section, key] = split_name(name);
  return remove(section, key);
}

// --- Enumeration --------------------------------------------------------------------------------

std::vector<std::string> Ini::sections() const {
  std::vector<std::string> out;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const Block& block = blocks_[b];
    if (b == 0) {
      bool has_keys = false;
      for (const auto& line : block.lines) has_keys = has_keys || line.entry;
      if (has_keys) out.emplace_back();
      continue;
    }
    bool seen = false;
    for (const auto& name : out) seen = seen || iequals(name, block.name);
    if (!seen) out.push_back(block.name);
  }
  return out;
}

std::vector<Ini::Entry> Ini::entries(std::string_view section) const {
  std::vector<Entry> out;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    if (b == 0 ? !section.empty() : !iequals(blocks_[b].name, section)) continue;
    for (const auto& line : blocks_[b].lines) {
      if (line.entry) out.push_back({line.key, line.value});
    }
  }
  return out;
}

std::size_t Ini::size() const {
  std::size_t n = 0;
  for (const auto& block : blocks_) {
    for (const auto& line : block.lines) n += line.entry ? 1 : 0;
  }
  return n;
}

bool Ini::same_values(const Ini& other) const {
  if (size() != other.size()) return false;
  for (const auto& section : sections()) {
    for (const auto& e : entries(section)) {
      const std::string* v = other.get(section, e.key);
      if (!v || *v != e.value) return false;
    }
  }
  return true;
}

Ini Ini::merge(const Ini& origin, const Ini& ours, const Ini& theirs) {
  Ini result = theirs;
  for (const auto& section : origin.sections()) {
    for (const auto& e : origin.entries(section)) {
      if (!ours.get(section, e.key)) result.remove(section, e.key);
    }
  }
  for (const auto& section : ours.sections()) {
    for (const auto& e : ours.entries(section)) {
      const std::string* was = origin.get(section, e.key);
      // A key that set() refuses was read from the file and cannot have been changed by us,
      // so a refusal here keeps theirs.
      if (!was || *was != e.value) result.set(section, e.key, e.value);
    }
  }
  return result;
}

// --- The file -----------------------------------------------------------------------------------

bool IniFile::load(const std::string& path, IniError* error) {
  loaded_ = false;
  std::string text;
  FsStatus st = read_file(path, text);
  if (!st) {
    if (error) *error = {0, st.text};
    return false;
  }
  Ini parsed;
  bool ok = parsed.parse(text, error);
  secure_wipe(text);
  if (!ok) return false;
  path_ = path;
  origin_ = parsed;
  ours_ = std::move(parsed);
  loaded_ = true;
  return true;
}

bool IniFile::save(IniError* error) {
  auto fail = [&](std::string why) {
    if (error) *error = {0, std::move(why)};
    return false;
  };
  if (!loaded_) return fail("no INI file loaded");

  std::string text;
  FsStatus st = read_file(path_, text);
  Ini theirs;
  if (st.code == FsCode::not_found) {
    // The file is gone: nobody else's keys to keep, so write ours over what we read.
    theirs = origin_;
  } else if (!st) {
    return fail(st.text);
  } else {
    IniError parse_error;
    bool ok = theirs.parse(text, &parse_error);
    secure_wipe(text);
    if (!ok) {
      return fail("'" + path_ + "' no longer parses (" + parse_error.message() + "); it was not overwritten");
    }
  }

  Ini merged = Ini::merge(origin_, ours_, theirs);
  std::string out = merged.to_text();
  AtomicWriteOptions options;
  options.mode = 0600;
  options.before_publish = before_publish_;
  st = write_file_atomic(path_, out, options);
  secure_wipe(out);
  // On failure both copies stay as they were, so a later save still carries our changes.
  if (!st) return fail(st.text);
  origin_ = merged;
  ours_ = std::move(merged);
  return true;
}

}  // namespace base
