// No freed heap block keeps the text of a parsed document: a POS request in XML carries the
// password and card data. pugixml's own blocks (its node pages, and the copy of the text that
// load_buffer would make) go through the test allocator too (base/testing/freed_scan.h), so every
// block freed while a case runs is searched.
#include "base/xml.h"
#include "base/testing/freed_scan.h"
#include "base/text.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view password = "Zq8#xmlPasswordInARequest";

// Built in one block, so that the test leaves no copies of its own behind.
std::string request(std::string_view pw) {
  constexpr std::string_view head =
      R"(<?xml version="1.0" encoding="UTF-8"?><TrevalaTrans><Trans identifier="1">)"
      "<username>u1:clerk</username><password>";
  constexpr std::string_view tail = "</password><amount>1.00</amount></Trans></TrevalaTrans>";
  std::string out;
  out.reserve(head.size() + pw.size() + tail.size());
  out.append(head).append(pw).append(tail);
  return out;
}

// The text as it arrived, wiped by the caller as the service does.
void parse_and_read(base::XmlDocument& doc, std::string_view pw) {
  std::string text = request(pw);
  ASSERT_TRUE(doc.parse(text));
  std::optional<std::string> value = doc.select("TrevalaTrans/Trans/password").front().only_text();
  ASSERT_TRUE(value && *value == pw);
  base::secure_wipe(*value);
  base::secure_wipe(text);
}

class XmlFreed : public ::testing::Test {
protected:
  static void SetUpTestSuite() { pugi::set_memory_management_functions(freed_scan::allocate, freed_scan::release); }
};

TEST_F(XmlFreed, NoFreedBlockHoldsTheParsedText) {
  const std::pair<std::string_view, std::function<void()>> cases[] = {
      {"document destroyed",
       [] {
         base::XmlDocument doc;
         parse_and_read(doc, password);
       }},
      {"document parsed again",
       [] {
         base::XmlDocument doc;
         parse_and_read(doc, password);
         parse_and_read(doc, "other");
       }},
      {"text that does not parse",
       [] {
         std::string text = request(password);
         text.resize(text.size() - 10);
         EXPECT_FALSE(base::XmlDocument().parse(text));
         base::secure_wipe(text);
       }},
      {"document moved over",
       [] {
         base::XmlDocument doc;
         parse_and_read(doc, password);
         base::XmlDocument other;
         parse_and_read(other, "other");
         doc = std::move(other);
       }},
      {"document moved away and destroyed",
       [] {
         base::XmlDocument doc;
         parse_and_read(doc, password);
         base::XmlDocument moved(std::move(doc));
       }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(std::string(name));
    freed_scan::arm(password);
    run();
    EXPECT_EQ(freed_scan::disarm(), 0u);
  }
}

// The scan does see pugixml's blocks: its own copy of a text is freed as it is.
TEST_F(XmlFreed, SeesPugixmlsOwnCopy) {
  freed_scan::arm(password);
  {
    pugi::xml_document doc;
    const std::string text = request(password);
    ASSERT_TRUE(doc.load_buffer(text.data(), text.size()));
  }
  EXPECT_GE(freed_scan::disarm(), 1u);
}

}  // namespace
