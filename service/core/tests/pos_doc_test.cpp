// docs/pos-integration.md lists the words a POS sends and reads. Each list there (a table after a
// "<!-- vocabulary: NAME -->" line, the words in back quotes in its first column) must hold
// exactly the words of the service's own table, so that the document cannot drift from the code.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "libnorvik/core/kd_types.h"
#include "service/core/settings_keys.h"
#include "service/core/txn.h"
#include "service/core/vocab_tables.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first-column words of the table under the marker of `name`, each as often as it is listed;
// none when the marker is missing.
std::multiset<std::string> documented(const std::string& doc, std::string_view name) {
  std::multiset<std::string> words;
  const std::string marker = "<!-- vocabulary: " + std::string(name) + " -->";
  const auto at = doc.find(marker);
  if (at == std::string::npos) return words;
  std::istringstream lines(doc.substr(at + marker.size()));
  std::string line;
  std::getline(lines, line);  // the rest of the marker's line
  int row = 0;
  while (std::getline(lines, line) && line.starts_with("|")) {
    if (++row <= 2) continue;  // the header and its rule
    const auto open = line.find('`');
    const auto close = open == std::string::npos ? open : line.find('`', open + 1);
    const auto bar = line.find('|', 1);
    // A row whose first cell holds no quoted word is kept whole, so that it shows as extra.
    if (close == std::string::npos || close > bar) {
      words.insert(line);
    } else {
      words.insert(line.substr(open + 1, close - open - 1));
    }
  }
  return words;
}

template <typename V, std::size_t N>
std::set<std::string> names(const vocab::Row<V> (&table)[N]) {
  std::set<std::string> out;
  for (const auto& row : table) out.emplace(row.name);
  return out;
}

std::set<std::string> device_types() {
  std::set<std::string> out;
  for (std::uint32_t type = 1; type < 64; ++type) {
    const std::string_view text = KD_dev_type_to_str(static_cast<KD_dev_type_t>(type));
    if (text != "UNKNOWN") out.emplace(text);
  }
  return out;
}

std::set<std::string> ini_keys() {
  std::set<std::string> out;
  for (const auto& row : v_settings_keys) out.emplace(row.slash);
  return out;
}

std::string joined(const std::set<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST(PosDoc, EveryListMatchesTheServiceTable) {
  const std::string doc = read_file(POS_DOC_PATH);
  ASSERT_FALSE(doc.empty()) << POS_DOC_PATH;
  const struct {
    std::string_view name;
    std::set<std::string> code;
  } lists[] = {
      {"actions", names(vocab::actions)},
      {"errorcodes", names(vocab::errcodes)},  // FAILURE once, though two codes send it
      {"flags", names(vocab::flags)},
      {"flowflags", names(vocab::flowflags)},
      {"devicetypes", device_types()},
      {"inikeys", ini_keys()},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    const std::multiset<std::string> listed = documented(doc, list.name);
    ASSERT_FALSE(list.code.empty());
    std::set<std::string> missing, extra, twice;
    for (const auto& word : list.code) {
      if (!listed.contains(word)) missing.insert(word);
    }
    for (const auto& word : listed) {
      if (!list.code.contains(word)) extra.insert(word);
      if (listed.count(word) > 1) twice.insert(word);
    }
    EXPECT_EQ(joined(missing), "") << "in the code, not in the document";
    EXPECT_EQ(joined(extra), "") << "in the document, not in the code";
    EXPECT_EQ(joined(twice), "") << "listed twice";
  }
}

// The verbiages a POS is told to match exactly are given there as the service writes them.
TEST(PosDoc, TheFixedVerbiagesAreQuotedExactly) {
  const std::string doc = read_file(POS_DOC_PATH);
  for (std::string_view verbiage : {V_VERBIAGE_NOT_TAKEN_BACK, V_VERBIAGE_OUTCOME_UNKNOWN}) {
    EXPECT_NE(doc.find("`" + std::string(verbiage) + "`"), std::string::npos) << verbiage;
  }
}

TEST(PosDoc, TheReadmeLinksIt) {
  EXPECT_NE(read_file(README_PATH).find("(docs/pos-integration.md)"), std::string::npos);
}

}  // namespace
