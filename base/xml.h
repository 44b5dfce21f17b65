// XML documents over pugixml: parse with a clear error text, select by XPath, build
// elements with attributes and text, and write the document out.
//
// XmlNode is a light handle into its document (copy it freely); it is valid while the
// document lives. An empty handle is false and answers every query with empty results.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/wiping_allocator.h"

namespace pugi {
struct xml_node_struct;
class xml_document;
}  // namespace pugi

namespace base {

// Text as an XML 1.0 document declared UTF-8 can carry it: valid UTF-8 stays UTF-8, any other
// text is read as Latin-1 and transcoded; characters that XML 1.0 cannot hold (controls other
// than tab, LF and CR, and U+FFFE, U+FFFF) are dropped. The writers below apply it to every
// text and attribute value, so a document we write always parses.
std::string xml_text(std::string_view text);
// Whether `name` (UTF-8) is an XML 1.0 name: a name start character followed by name
// characters.
bool is_xml_name(std::string_view name);
// An element name for `key` that every XML reader takes, namespace-aware ones included. The key
// is read as xml_text() reads text (UTF-8, else Latin-1), and each character that cannot stand
// where it stands, ':' included, is written _xHHHH_: its code point in upper-case hex, four
// digits (eight above U+FFFF), the escape SQL/XML uses for names. An '_' of the key that would
// read back as the start of such an escape ("_x", four or eight hex digits of either case, then
// an '_' or a character written as an escape) is written _x005F_ itself, so that different keys
// never get the same name and every name reads back to its key: "a:b" -> "a_x003A_b", and
// "a_x003A_b" -> "a_x005F_x003A_b". Any other key, a name without such an '_', comes back byte
// for byte. "" for an empty key, which no element can name.
std::string xml_element_name(std::string_view key);

class XmlNode {
public:
  XmlNode() = default;
  explicit operator bool() const { return node_ != nullptr; }

  std::string name() const;
  // The text of the element's first text (or CDATA) child, "" when it has none.
  std::string text() const;
  // The element's text when its only child node is text or CDATA; otherwise nothing.
  std::optional<std::string> only_text() const;
  // "" when the attribute is absent.
  std::string attribute(std::string_view name) const;
  bool has_attribute(std::string_view name) const;
  // Child elements, in document order.
  std::vector<XmlNode> children() const;
  XmlNode child(std::string_view name) const;

  // Building: adds a child element at the end and returns it.
  XmlNode add_element(std::string_view name);
  // Sets (or adds) the attribute, its value as xml_text() makes it; returns this node so
  // calls can be chained.
  XmlNode& set_attribute(std::string_view name, std::string_view value);
  // Replaces the element's text children with this text, as xml_text() makes it.
  XmlNode& set_text(std::string_view text);

  // XPath relative to this node. A bad expression gives no nodes and the reason in `error`.
  std::vector<XmlNode> select(std::string_view xpath, std::string* error = nullptr) const;
  // The first match as text: an attribute's value or an element's text; "" when nothing
  // matches.
  std::string select_text(std::string_view xpath, std::string* error = nullptr) const;

private:
  friend class XmlDocument;
  explicit XmlNode(pugi::xml_node_struct* node) : node_(node) {}
  pugi::xml_node_struct* node_ = nullptr;
};

class XmlDocument {
public:
  XmlDocument();
  XmlDocument(XmlDocument&&) noexcept;
  XmlDocument& operator=(XmlDocument&&) noexcept;
  ~XmlDocument();

  // Replaces the content with the parsed text. On failure the document is empty and `error`
  // says where and why ("XML error at line 2, column 7: start-end tags mismatch").
  // The parsed nodes point into a copy of the text that the document owns and wipes when it is
  // parsed again, moved over or destroyed: a POS request carries passwords and card data.
  bool parse(std::string_view text, std::string* error = nullptr);

  // Building: the declaration <?xml version="1.0" ...?> with an encoding and optional
  // standalone="yes", and the root element (replacing any earlier root).
  void set_declaration(std::string_view encoding = "UTF-8", bool standalone = false);
  XmlNode set_root(std::string_view name);

  XmlNode root() const;  // the document element, empty when there is none

  // XPath from the document node, so "TrevalaTrans/Trans" starts at the root element.
  std::vector<XmlNode> select(std::string_view xpath, std::string* error = nullptr) const;
  std::string select_text(std::string_view xpath, std::string* error = nullptr) const;

  enum class Style { indented, raw };
  std::string to_text(Style style = Style::indented) const;

private:
  XmlNode document_node() const;
  std::unique_ptr<pugi::xml_document> doc_;
  SecureString text_;  // what parse() read; the nodes point into it
};

}  // namespace base
