#include "base/xml.h"

#include <pugixml.hpp>

#include <exception>
#include <sstream>

namespace base {

namespace {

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
    a.set_value(std::string(value).c_str());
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
    n.append_child(pugi::node_pcdata).set_value(std::string(text).c_str());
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
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

bool XmlDocument::parse(std::string_view text, std::string* error) {
  if (!doc_) doc_ = std::make_unique<pugi::xml_document>();
  // pugixml never loads external entities or expands user-defined ones, so a request
  // cannot make us read files or blow up memory.
  pugi::xml_parse_result result = doc_->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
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
