/*
 * Exercises the XML wrapper: parsing a request and reading it through nodes and XPath, errors in
 * the text or in an XPath, building and writing replies, and the text and name rules that keep
 * every written document parseable. xml_text turns any bytes into characters XML can carry.
 * xml_element_name turns any key into a valid element name without ':' by using _xHHHH_ escapes.
 * unescape_name is the reverse a reader applies, and the tests use it to check that distinct keys
 * never share a name.
 */
#include "base/xml.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using base::XmlDocument;
using base::XmlNode;

TEST(Xml, ReadsATransactionRequest) {
  XmlDocument doc;
  std::string err;
  ASSERT_TRUE(doc.parse(
      "<?xml version=\"1.0\"?>\n"
      "<TrevalaTrans>\n"
      "  <Trans identifier=\"42\">\n"
      "    <v_action> txnrequest </v_action>\n"
      "    <amount>1.00</amount>\n"
      "    <empty/>\n"
      "    <nested><x>1</x></nested>\n"
      "    <note><![CDATA[a < b]]></note>\n"
      "  </Trans>\n"
      "</TrevalaTrans>\n",
      &err))
      << err;
  auto trans = doc.select("TrevalaTrans/Trans", &err);
  ASSERT_EQ(trans.size(), 1u);
  EXPECT_EQ(trans[0].attribute("identifier"), "42");
  EXPECT_TRUE(trans[0].has_attribute("identifier"));
  EXPECT_FALSE(trans[0].has_attribute("missing"));
  // A missing attribute reads as "", the same as an empty one, so has_attribute is what tells the
  // two apart.
  EXPECT_EQ(trans[0].attribute("missing"), "");

  std::vector<std::string> keys;
  for (const XmlNode& child : trans[0].children()) {
    // only_text gives a value only for an element holding nothing but text, CDATA included, and
    // keeps its blanks. An empty element or one with a child element gives nullopt.
    auto text = child.only_text();
    keys.push_back(child.name() + "=" + (text ? *text : "<none>"));
  }
  // Five entries: the whitespace between elements is not listed as a child.
  EXPECT_EQ(keys, (std::vector<std::string>{"v_action= txnrequest ", "amount=1.00", "empty=<none>",
                                            "nested=<none>", "note=a < b"}));
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/@identifier"), "42");
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/amount"), "1.00");
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/missing"), "");
  EXPECT_EQ(trans[0].child("amount").text(), "1.00");
  // A missing child is an empty handle that converts to false.
  EXPECT_FALSE(trans[0].child("missing"));
  EXPECT_EQ(doc.root().name(), "TrevalaTrans");
}

TEST(Xml, CountsMatches) {
  XmlDocument doc;
  ASSERT_TRUE(doc.parse("<TrevalaTrans><Trans identifier='1'/><Trans identifier='2'/></TrevalaTrans>"));
  EXPECT_EQ(doc.select("TrevalaTrans/Trans").size(), 2u);
  // A second parse replaces the first document completely, so the old path finds nothing.
  ASSERT_TRUE(doc.parse("<Other><Trans/></Other>"));
  EXPECT_TRUE(doc.select("TrevalaTrans/Trans").empty());
}

TEST(Xml, ParseErrorsSayWhere) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"<a>\n  <b></c>\n</a>", "XML error at line 2, column 8: Start-end tags mismatch"},
      {"", "XML error at line 1, column 1: No document element found"},
      {"just text", "XML error at line 1, column 10: No document element found"},
      {"<a attr=1/>", "XML error at line 1, column 9: Error parsing element attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    XmlDocument doc;
    std::string err;
    EXPECT_FALSE(doc.parse(c.text, &err));
    EXPECT_EQ(err, c.error);
    // A failed parse leaves no root behind.
    EXPECT_FALSE(doc.root());
  }
}

TEST(Xml, BadXPathIsAnErrorNotACrash) {
  XmlDocument doc;
  ASSERT_TRUE(doc.parse("<a/>"));
  std::string err;
  EXPECT_TRUE(doc.select("a[", &err).empty());
  // An XPath that does not compile gives an empty result, and the error quotes the expression.
  EXPECT_NE(err.find("bad XPath 'a['"), std::string::npos) << err;
  err.clear();
  EXPECT_EQ(doc.select_text("count(", &err), "");
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(XmlNode().select("a").empty()) << "an empty handle answers with nothing";
}

TEST(Xml, BuildsAndWritesAReply) {
  XmlDocument doc;
  doc.set_declaration("UTF-8");
  XmlNode root = doc.set_root("TrevalaResp");
  // set_attribute returns the node, so calls chain.
  root.add_element("DataTransferStatus").set_attribute("code", "SUCCESS");
  XmlNode resp = root.add_element("Resp");
  resp.set_attribute("identifier", "7");
  resp.add_element("msg").set_text("a < b & \"c\"");
  // A second set_text replaces the first rather than appending to it.
  resp.add_element("code").set_text("first").set_text("SUCCESS");

  // Raw style adds no whitespace. In text only < and & are escaped; double quotes stay as they
  // are.
  EXPECT_EQ(doc.to_text(XmlDocument::Style::raw),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<TrevalaResp><DataTransferStatus code=\"SUCCESS\"/><Resp identifier=\"7\">"
            "<msg>a &lt; b &amp; \"c\"</msg><code>SUCCESS</code></Resp></TrevalaResp>");

  XmlDocument back;
  std::string err;
  // The default style, indented as IndentedTlvTree shows, must parse back to the same values.
  ASSERT_TRUE(back.parse(doc.to_text(), &err)) << err;
  EXPECT_EQ(back.select_text("TrevalaResp/Resp/msg"), "a < b & \"c\"");
  EXPECT_EQ(back.select_text("TrevalaResp/DataTransferStatus/@code"), "SUCCESS");
}

TEST(Xml, TextsBecomeWhatXmlCanCarry) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "Approved 00", "Approved 00"},
      {"UTF-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"Latin-1 is transcoded", "caf\xe9 \xa3" "5", "caf\xc3\xa9 \xc2\xa3" "5"},
      {"controls are dropped, tab and line ends kept", "a\x01" "b\x1f" "c\t\r\nd\x7f" "e\0f"s, "abc\t\r\nd\x7f" "ef"},
      {"controls are dropped from Latin-1 too", "\x01\xe9\x02", "\xc3\xa9"},
      {"one stray byte makes the whole text Latin-1", "\xc3\xa9\xff", "\xc3\x83\xc2\xa9\xc3\xbf"},
      {"a C1 byte read as Latin-1 is a character", "\x85", "\xc2\x85"},
      {"overlong form", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
      {"surrogate", "\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
      {"cut short", "ab\xe2\x82", "ab\xc3\xa2\xc2\x82"},
      {"U+FFFE and U+FFFF are dropped", "a\xef\xbf\xbe" "b\xef\xbf\xbf" "c\xef\xbf\xbd", "abc\xef\xbf\xbd"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::xml_text(c.in), c.out);
    // The output is already what XML can carry, so a second pass must change nothing.
    EXPECT_EQ(base::xml_text(c.out), c.out);  // what it gives is left alone
  }
}

TEST(Xml, Names) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"v_errorcode", true}, {":ns", true},       {"a-b.c9", true},       {"\xc3\xbcn\xc3\xaf", true},
      {"a\xc2\xb7" "b", true}, {"", false},       {"1st", false},         {"-a", false},
      {"bad key", false},    {"a\xff", false},    {"\xc3\x97", false},    {"a<b", false},
  };
  // A name may start with a letter, '_' or ':' but not a digit or '-'. Digits, '-', '.' and the
  // middle dot may follow; blanks, '<' and invalid UTF-8 may not.
  for (const auto& c : cases) EXPECT_EQ(base::is_xml_name(c.name), c.ok) << c.name;
}

// What a POS does to read an escaped element name back: every _xHHHH_ (or _xHHHHHHHH_, hex digits
// of either case) is the character of that code point, in UTF-8.
std::string unescape_name(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t digits = 0;
    for (std::size_t n : {8u, 4u}) {
      // The find_first_not_of test makes exactly n hex digits come before the closing '_', and the
      // bound makes sure that '_' exists.
      if (name.compare(i, 2, "_x") == 0 && i + 2 + n < name.size() && name[i + 2 + n] == '_' &&
          name.find_first_not_of("0123456789ABCDEFabcdef", i + 2) == i + 2 + n) {
        digits = n;
        break;
      }
    }
    if (digits == 0) {
      // Anything that is not a complete escape is copied byte for byte, so a name without escapes
      // reads back as itself.
      out += name[i++];
      continue;
    }
    const auto c = static_cast<char32_t>(std::stoul(name.substr(i + 2, digits), nullptr, 16));
    // Standard UTF-8 by range: for 0xE9, 0xC0 | (0xE9 >> 6) gives 0xC3 and 0x80 | (0xE9 & 0x3F)
    // gives 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
              static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
    // Skips "_x", the digits and the closing '_'.
    i += digits + 3;
  }
  return out;
}

TEST(Xml, ElementNamesForAnyKey) {
  const struct {
    std::string key, name;
    bool latin1 = false;  // the key is not UTF-8
  } cases[] = {
      // Names without ':' stay byte for byte...
      {"v_errorcode", "v_errorcode"},
      {"a-b.c9", "a-b.c9"},
      {"\xc3\xbcn\xc3\xaf", "\xc3\xbcn\xc3\xaf"},
      {"xmlns", "xmlns"},
      {"v_xid", "v_xid"},
      {"a_x0041", "a_x0041"},
      {"a_x00411_", "a_x00411_"},
      {"a_X0041_", "a_X0041_"},
      // ... unless an '_' in them would read back as an escape: it is escaped itself, so that
      // "a_x003A_b" and "a:b" get names of their own.
      {"a_x003A_b", "a_x005F_x003A_b"},
      {"_x0041_", "_x005F_x0041_"},
      {"a_x00e9_", "a_x005F_x00e9_"},
      {"a_x0001F4B3_", "a_x005F_x0001F4B3_"},
      {"a__x0041__x0042_", "a__x005F_x0041__x005F_x0042_"},
      {"a_x0041 b", "a_x005F_x0041_x0020_b"},  // the blank's escape would close it
      // ':' and whatever else cannot stand where it stands.
      {"xmlns:p", "xmlns_x003A_p"},
      {"a:b", "a_x003A_b"},
      {":ns", "_x003A_ns"},
      {"1st", "_x0031_st"},
      {"-a", "_x002D_a"},
      {"bad key", "bad_x0020_key"},
      {"a<b>&\"c'", "a_x003C_b_x003E__x0026__x0022_c_x0027_"},
      {"\x01", "_x0001_"},
      {"\xc3\x97", "_x00D7_"},
      {"n\xf0\x9f\x92\xb3", "n\xf0\x9f\x92\xb3"},  // U+1F4B3 may be in a name
      {"n\xf3\xb0\x80\x80", "n_x000F0000_"},       // U+F0000 may not
      // In a key that is escaped, the same holds.
      {"a:_x0041_", "a_x003A__x005F_x0041_"},
      {"a:_xyz", "a_x003A__xyz"},
      // Not UTF-8: read as Latin-1.
      {"caf\xe9", "caf\xc3\xa9", true},
      {"\xd7:\xff", "_x00D7__x003A_\xc3\xbf", true},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string name = base::xml_element_name(c.key);
    EXPECT_EQ(name, c.name);
    // An empty key maps to an empty name, which is not a valid name, so the name checks skip it.
    if (c.key.empty()) continue;
    EXPECT_TRUE(base::is_xml_name(name));
    EXPECT_EQ(name.find(':'), std::string::npos);
    // An escaped UTF-8 key reads back exactly.
    if (name != c.key && !c.latin1) {
      EXPECT_EQ(unescape_name(name), c.key);
    }
  }
}

// Different keys never share a name, and every name reads back to its key: every key of up to
// four pieces drawn from those that make or break an escape.
TEST(Xml, ElementNamesAreOneToOne) {
  // Twelve pieces taken up to four at a time give 12 + 144 + 1728 + 20736 = 22620 keys. Different
  // sequences can spell the same key, for example "_x003A_" made piece by piece.
  const std::string pieces[] = {"a", "_", "x", "X", "0", "3A", "003A", "0001F4B3", ":", " ", "_x003A_", "\xc3\xa9"};
  std::vector<std::string> keys;
  std::vector<std::string> shorter = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const auto& key : shorter) {
      for (const auto& piece : pieces) longer.push_back(key + piece);
    }
    keys.insert(keys.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  std::map<std::string, std::string> key_of;
  for (const auto& key : keys) {
    const std::string name = base::xml_element_name(key);
    ASSERT_TRUE(base::is_xml_name(name)) << key << " -> " << name;
    ASSERT_EQ(name.find(':'), std::string::npos) << key;
    ASSERT_EQ(unescape_name(name), key) << name;
    const auto [it, fresh] = key_of.emplace(name, key);
    // Because equal keys can come from different sequences, an existing entry is fine as long as
    // it holds the same key.
    ASSERT_TRUE(fresh || it->second == key) << "\"" << key << "\" and \"" << it->second << "\" -> " << name;
  }
  // More than 10000 distinct names show that the keys did not collapse onto only a few names.
  EXPECT_GT(key_of.size(), 10000u);
}

TEST(Xml, WrittenDocumentsAlwaysParse) {
  XmlDocument doc;
  doc.set_declaration("UTF-8");
  XmlNode root = doc.set_root("r");
  root.set_attribute("id", "1\x01\xe9\t");
  root.add_element("v").set_text("x\x02y\xa3");
  const std::string text = doc.to_text(XmlDocument::Style::raw);
  // In the attribute, the \x01 is dropped, the Latin-1 \xe9 becomes UTF-8, and the tab is written
  // as &#09;. A literal tab in an attribute value would be read back as a space.
  EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r id=\"1\xc3\xa9&#09;\"><v>xy\xc2\xa3</v></r>");
  XmlDocument back;
  ASSERT_TRUE(back.parse(text));
  EXPECT_EQ(back.select_text("r/@id"), "1\xc3\xa9\t");
}

TEST(Xml, IndentedTlvTree) {
  XmlDocument doc;
  // An empty encoding leaves it out of the declaration, and true adds standalone="yes".
  doc.set_declaration("", true);
  XmlNode tree = doc.set_root("tlvtree");
  tree.set_attribute("ver", "1.0");
  XmlNode top = tree.add_element("node");
  top.set_attribute("tag", "0x0");
  top.add_element("node").set_attribute("tag", "0x9F06").set_text("07A0000000031010");
  // The default style puts each element on its own line, indents two spaces per level and ends
  // every line, the last one included, with '\n'.
  EXPECT_EQ(doc.to_text(),
            "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
            "<tlvtree ver=\"1.0\">\n"
            "  <node tag=\"0x0\">\n"
            "    <node tag=\"0x9F06\">07A0000000031010</node>\n"
            "  </node>\n"
            "</tlvtree>\n");
}

}  // namespace
