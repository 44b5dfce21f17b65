#include "base/xml.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(trans[0].attribute("missing"), "");

  std::vector<std::string> keys;
  for (const XmlNode& child : trans[0].children()) {
    auto text = child.only_text();
    keys.push_back(child.name() + "=" + (text ? *text : "<none>"));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"v_action= txnrequest ", "amount=1.00", "empty=<none>",
                                            "nested=<none>", "note=a < b"}));
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/@identifier"), "42");
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/amount"), "1.00");
  EXPECT_EQ(doc.select_text("TrevalaTrans/Trans/missing"), "");
  EXPECT_EQ(trans[0].child("amount").text(), "1.00");
  EXPECT_FALSE(trans[0].child("missing"));
  EXPECT_EQ(doc.root().name(), "TrevalaTrans");
}

TEST(Xml, CountsMatches) {
  XmlDocument doc;
  ASSERT_TRUE(doc.parse("<TrevalaTrans><Trans identifier='1'/><Trans identifier='2'/></TrevalaTrans>"));
  EXPECT_EQ(doc.select("TrevalaTrans/Trans").size(), 2u);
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
    EXPECT_FALSE(doc.root());
  }
}

TEST(Xml, BadXPathIsAnErrorNotACrash) {
  XmlDocument doc;
  ASSERT_TRUE(doc.parse("<a/>"));
  std::string err;
  EXPECT_TRUE(doc.select("a[", &err).empty());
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
  root.add_element("DataTransferStatus").set_attribute("code", "SUCCESS");
  XmlNode resp = root.add_element("Resp");
  resp.set_attribute("identifier", "7");
  resp.add_element("msg").set_text("a < b & \"c\"");
  resp.add_element("code").set_text("first").set_text("SUCCESS");

  EXPECT_EQ(doc.to_text(XmlDocument::Style::raw),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<TrevalaResp><DataTransferStatus code=\"SUCCESS\"/><Resp identifier=\"7\">"
            "<msg>a &lt; b &amp; \"c\"</msg><code>SUCCESS</code></Resp></TrevalaResp>");

  XmlDocument back;
  std::string err;
  ASSERT_TRUE(back.parse(doc.to_text(), &err)) << err;
  EXPECT_EQ(back.select_text("TrevalaResp/Resp/msg"), "a < b & \"c\"");
  EXPECT_EQ(back.select_text("TrevalaResp/DataTransferStatus/@code"), "SUCCESS");
}

TEST(Xml, IndentedTlvTree) {
  XmlDocument doc;
  doc.set_declaration("", true);
  XmlNode tree = doc.set_root("tlvtree");
  tree.set_attribute("ver", "1.0");
  XmlNode top = tree.add_element("node");
  top.set_attribute("tag", "0x0");
  top.add_element("node").set_attribute("tag", "0x9F06").set_text("07A0000000031010");
  EXPECT_EQ(doc.to_text(),
            "<?xml version=\"1.0\" standalone=\"yes\"?>\n"
            "<tlvtree ver=\"1.0\">\n"
            "  <node tag=\"0x0\">\n"
            "    <node tag=\"0x9F06\">07A0000000031010</node>\n"
            "  </node>\n"
            "</tlvtree>\n");
}

}  // namespace
