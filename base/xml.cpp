#include "base/xml.h"

#include "base/text.h"

#include <pugixml.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <sstream>

namespace base {

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

bool in_ranges(char32_t c, const CodeRange* begin, const CodeRange* end) {
  for (const CodeRange* r = begin; r != end; ++r) {
    if (c >= r->first && c <= r->last) return true;
  }
  return false;
}

// Char of XML 1.0.
constexpr std::array<CodeRange, 5> kXmlChars{{
    {0x09, 0x0A},         // tab, line feed
    {0x0D, 0x0D},         // carriage return
    {0x20, 0xD7FF},       // up to the surrogates
    {0xE000, 0xFFFD},     // after them, without U+FFFE and U+FFFF
    {0x10000, 0x10FFFF},  // the other planes
}};

// NameStartChar of XML 1.0 (fifth edition).
constexpr std::array<CodeRange, 16> kNameStart{{
    {':', ':'},         {'A', 'Z'},         {'_', '_'},         {'a', 'z'},
    {0xC0, 0xD6},       {0xD8, 0xF6},       {0xF8, 0x2FF},      {0x370, 0x37D},
    {0x37F, 0x1FFF},    {0x200C, 0x200D},   {0x2070, 0x218F},   {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF},   {0xF900, 0xFDCF},   {0xFDF0, 0xFFFD},   {0x10000, 0xEFFFF},
}};

// NameChar of XML 1.0 beyond NameStartChar.
constexpr std::array<CodeRange, 6> kNameMore{{
    {'-', '-'}, {'.', '.'}, {'0', '9'}, {0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040},
}};

bool xml_char(char32_t c) { return in_ranges(c, kXmlChars.begin(), kXmlChars.end()); }
bool name_start(char32_t c) { return in_ranges(c, kNameStart.begin(), kNameStart.end()); }
bool name_char(char32_t c) { return name_start(c) || in_ranges(c, kNameMore.begin(), kNameMore.end()); }
bool hex_digit(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Length of the well-formed UTF-8 sequence at the front of `s` (shortest form, no surrogates,
// at most U+10FFFF) with its code point; 0 when there is none.
std::size_t utf8_decode(std::string_view s, char32_t& c) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // shorter forms
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  char32_t c = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_decode(s.substr(i), c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void utf8_append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

pugi::xml_node to_pugi(pugi::xml_node_struct* n) { return pugi::xml_node(n); }

bool is_text(const pugi::xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Runs an XPath query; pugixml throws on a bad expression, which must not leave this library.
bool run_query(const pugi::xml_node& from, std::string_view xpath, pugi::xpath_node_set& out, std::string* error) {
  try {
    pugi::xpath_query query(std::string(xpath).c_str());
    out = query.evaluate_node_set(from);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = "bad XPath '" + std::string(xpath) + "': " + e.what();
    return false;
  }
}

std::vector<XmlNode> collect(const pugi::xpath_node_set& set, XmlNode (*make)(pugi::xml_node_struct*)) {
  std::vector<XmlNode> out;
  for (const auto& n : set) {
    if (n.node()) out.push_back(make(n.node().internal_object()));
  }
  return out;
}

std::string node_set_text(const pugi::xpath_node_set& set) {
  if (set.empty()) return {};
  const pugi::xpath_node& first = set.first();
  if (first.attribute()) return first.attribute().value();
  if (is_text(first.node())) return first.node().value();
  return first.node().child_value();
}

}  // namespace

std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (valid_utf8(text)) {
    char32_t c = 0;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t n = utf8_decode(text.substr(i), c);
      if (xml_char(c)) out.append(text.substr(i, n));
      i += n;
    }
    return out;
  }
  // Latin-1: every byte is the code point of the same value.
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (xml_char(b)) utf8_append(out, b);
  }
  return out;
}

bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  char32_t c = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_decode(name.substr(i), c);
    if (n == 0 || !(i == 0 ? name_start(c) : name_char(c))) return false;
    i += n;
  }
  return true;
}

std::string xml_element_name(std::string_view key) {
  if (key.empty()) return {};
  // The common case: a name, with nothing in it that could read as an escape.
  if (key.find(':') == std::string_view::npos && key.find("_x") == std::string_view::npos && is_xml_name(key)) {
    return std::string(key);
  }
  std::u32string chars;
  if (valid_utf8(key)) {
    char32_t c = 0;
    for (std::size_t i = 0; i < key.size();) {
      i += utf8_decode(key.substr(i), c);
      chars.push_back(c);
    }
  } else {
    for (char ch : key) chars.push_back(static_cast<unsigned char>(ch));  // Latin-1
  }
  const auto fits = [&](std::size_t i) {
    return chars[i] != ':' && (i == 0 ? name_start(chars[i]) : name_char(chars[i]));
  };
  // Whether the '_' at i would read back as the start of an escape: "_x", four or eight hex
  // digits, and then a '_', either the key's own or the first of an escape written for a
  // character that does not fit. Such an '_' is escaped itself, so that every _xHHHH_ in a
  // name stands for one character of the key and names read back to their keys exactly.
  const auto escape_shaped = [&](std::size_t i) {
    if (chars[i] != '_' || i + 1 >= chars.size() || chars[i + 1] != 'x') return false;
    for (const std::size_t digits : {4u, 8u}) {
      const std::size_t end = i + 2 + digits;
      if (end >= chars.size() || (chars[end] != '_' && fits(end))) continue;
      bool hex = true;
      for (std::size_t j = i + 2; j < end && hex; ++j) hex = hex_digit(chars[j]);
      if (hex) return true;
    }
    return false;
  };
  std::string out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (fits(i) && !escape_shaped(i)) {
      utf8_append(out, c);
      continue;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, c > 0xFFFF ? "_x%08X_" : "_x%04X_", static_cast<unsigned>(c));
    out += hex;
  }
  return out;
}

// --- XmlNode --------------------------------------------------------------------------------------

std::string XmlNode::name() const { return to_pugi(node_).name(); }

std::string XmlNode::text() const {
  for (auto c : to_pugi(node_).children()) {
    if (is_text(c)) return c.value();
  }
  return {};
}

std::optional<std::string> XmlNode::only_text() const {
  pugi::xml_node n = to_pugi(node_);
  pugi::xml_node first = n.first_child();
  if (!first || first.next_sibling() || !is_text(first)) return std::nullopt;
  return std::string(first.value());
}

std::string XmlNode::attribute(std::string_view name) const {
  return to_pugi(node_).attribute(std::string(name).c_str()).value();
}

bool XmlNode::has_attribute(std::string_view name) const {
  return static_cast<bool>(to_pugi(node_).attribute(std::string(name).c_str()));
}

std::vector<XmlNode> XmlNode::children() const {
  std::vector<XmlNode> out;
  for (auto c : to_pugi(node_).children()) {
    if (c.type() == pugi::node_element) out.push_back(XmlNode(c.internal_object()));
  }
  return out;
}

XmlNode XmlNode::child(std::string_view name) const {
  return XmlNode(to_pugi(node_).child(std::string(name).c_str()).internal_object());
}

XmlNode XmlNode::add_element(std::string_view name) {
  return XmlNode(to_pugi(node_).append_child(std::string(name).c_str()).internal_object());
}

XmlNode& XmlNode::set_attribute(std::string_view name, std::string_view value) {
  pugi::xml_node n = to_pugi(node_);
  if (n) {
    std::string key(name);
    pugi::xml_attribute a = n.attribute(key.c_str());
    if (!a) a = n.append_attribute(key.c_str());
    std::string safe = xml_text(value);
    a.set_value(safe.c_str());
    secure_wipe(safe);
  }
  return *this;
}

XmlNode& XmlNode::set_text(std::string_view text) {
  pugi::xml_node n = to_pugi(node_);
  if (n) {
    for (pugi::xml_node c = n.first_child(); c;) {
      pugi::xml_node next = c.next_sibling();
      if (is_text(c)) n.remove_child(c);
      c = next;
    }
    std::string safe = xml_text(text);
    n.append_child(pugi::node_pcdata).set_value(safe.c_str());
    secure_wipe(safe);
  }
  return *this;
}

std::vector<XmlNode> XmlNode::select(std::string_view xpath, std::string* error) const {
  pugi::xpath_node_set set;
  if (!node_ || !run_query(to_pugi(node_), xpath, set, error)) return {};
  return collect(set, [](pugi::xml_node_struct* n) { return XmlNode(n); });
}

std::string XmlNode::select_text(std::string_view xpath, std::string* error) const {
  pugi::xpath_node_set set;
  if (!node_ || !run_query(to_pugi(node_), xpath, set, error)) return {};
  return node_set_text(set);
}

// --- XmlDocument ----------------------------------------------------------------------------------

XmlDocument::XmlDocument() : doc_(std::make_unique<pugi::xml_document>()) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this != &other) {
    doc_ = std::move(other.doc_);
    wipe(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

// The text's heap block is wiped by its allocator; a short text inside the string object is
// wiped here.
XmlDocument::~XmlDocument() { wipe(text_); }

bool XmlDocument::parse(std::string_view text, std::string* error) {
  if (!doc_) doc_ = std::make_unique<pugi::xml_document>();
  // The old nodes point into the old text.
  doc_->reset();
  wipe(text_);
  // pugixml's own copy (load_buffer) would be freed unwiped; parsing our copy in place leaves
  // nothing behind. UTF-8 in, UTF-8 nodes: pugixml converts nothing, so it makes no copy either.
  // The copy ends with a NUL as pugixml's own does, so that errors are found at the same places.
  // pugixml never loads external entities or expands user-defined ones, so a request
  // cannot make us read files or blow up memory.
  text_.reserve(text.size() + 1);
  text_.assign(text);
  text_.push_back('\0');
  pugi::xml_parse_result result =
      doc_->load_buffer_inplace(text_.data(), text_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (result) return true;
  doc_->reset();
  if (error) {
    std::size_t offset = result.offset > 0 ? static_cast<std::size_t>(result.offset) : 0;
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    *error = "XML error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
             result.description();
  }
  return false;
}

void XmlDocument::set_declaration(std::string_view encoding, bool standalone) {
  if (!doc_) doc_ = std::make_unique<pugi::xml_document>();
  for (pugi::xml_node c = doc_->first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_declaration) {
      doc_->remove_child(c);
      break;
    }
  }
  pugi::xml_node decl = doc_->prepend_child(pugi::node_declaration);
  decl.append_attribute("version").set_value("1.0");
  if (!encoding.empty()) decl.append_attribute("encoding").set_value(std::string(encoding).c_str());
  if (standalone) decl.append_attribute("standalone").set_value("yes");
}

XmlNode XmlDocument::set_root(std::string_view name) {
  if (!doc_) doc_ = std::make_unique<pugi::xml_document>();
  if (pugi::xml_node old = doc_->document_element()) doc_->remove_child(old);
  return XmlNode(doc_->append_child(std::string(name).c_str()).internal_object());
}

// A moved-from document has no pugixml document and reads as empty.
XmlNode XmlDocument::root() const { return doc_ ? XmlNode(doc_->document_element().internal_object()) : XmlNode(); }

XmlNode XmlDocument::document_node() const {
  return doc_ ? XmlNode(static_cast<pugi::xml_node>(*doc_).internal_object()) : XmlNode();
}

std::vector<XmlNode> XmlDocument::select(std::string_view xpath, std::string* error) const {
  return document_node().select(xpath, error);
}

std::string XmlDocument::select_text(std::string_view xpath, std::string* error) const {
  return document_node().select_text(xpath, error);
}

std::string XmlDocument::to_text(Style style) const {
  if (!doc_) return {};
  std::ostringstream out;
  // Only a declaration the document holds is written; pugixml would otherwise add its own.
  unsigned flags = pugi::format_no_declaration | (style == Style::raw ? pugi::format_raw : pugi::format_indent);
  doc_->save(out, "  ", flags, pugi::encoding_utf8);
  return out.str();
}

}  // namespace base
