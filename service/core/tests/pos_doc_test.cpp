// docs/pos-integration.md against what the service's code answers:
// - each list of words (a table after a "<!-- vocabulary: NAME -->" line, the words in back quotes
//   in its first column) holds exactly the words of the service's own table;
// - the terminal types marked "yes" in the third column of the devicetypes table are exactly the
//   ones v_action=devicetypes lists;
// - the lists' header rows (the table after "<!-- lists: header rows -->") are the first rows the
//   list actions answer, and every list action has one;
// - each example reply after a "<!-- reply: NAME -->" line (its `key=value` items in back quotes)
//   is what the request of that name is answered, here with the headless dialog;
// - the configuration keys called required are the ones the start-up check refuses the file
//   without, and none of them is said to have a default.
// So the document cannot drift from the code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bluetooth.h"
#include "base/hid.h"
#include "libnorvik/core/kd_driver.h"
#include "libnorvik/core/kd_types.h"
#include "service/core/device_lists.h"
#include "service/core/settings.h"
#include "service/core/settings_keys.h"
#include "service/core/txn.h"
#include "service/core/vocab_tables.h"
#include "service/flows/canceled.h"
#include "service/flows/card_entry.h"
#include "service/flows/cardsend.h"
#include "service/flows/device_done.h"
#include "service/flows/sale.h"
#include "service/flows/trevala_send.h"
#include "service/flows/verify.h"
#include "service/flows/tests/request_fixture.h"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string& doc() {
  static const std::string text = read_file(POS_DOC_PATH);
  return text;
}

// The lines after `marker` up to the first one that does not start with `prefix` (the rest of
// the marker's line left out); none when the marker is missing.
std::vector<std::string> lines_after(std::string_view marker, std::string_view prefix) {
  std::vector<std::string> out;
  const auto at = doc().find(marker);
  if (at == std::string::npos) return out;
  std::istringstream lines(doc().substr(at + marker.size()));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && line.starts_with(prefix)) out.push_back(line);
  return out;
}

// The text from `marker` to the next heading, its lines joined by one blank each (so that a
// phrase wrapped over lines reads whole); empty when the marker is missing.
std::string lines_until_heading(std::string_view marker) {
  std::string out;
  const auto at = doc().find(marker);
  if (at == std::string::npos) return out;
  std::istringstream lines(doc().substr(at + marker.size()));
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("#")) {
    const auto first = line.find_first_not_of(' ');
    if (first != std::string::npos) out += line.substr(first) + " ";
  }
  return out;
}

// The cells of a table row, trimmed; a "\|" stays inside its cell.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
      cell += '|';
      ++i;
    } else if (row[i] == '|') {
      const auto first = cell.find_first_not_of(' ');
      out.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

// The texts in back quotes of `text`.
std::vector<std::string> in_back_quotes(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(text.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return out;
}

// The texts in back quotes from the line after `marker` up to the first blank line.
std::set<std::string> quoted_after(std::string_view marker) {
  std::set<std::string> out;
  const auto at = doc().find(marker);
  if (at == std::string::npos) return out;
  const auto from = doc().find('\n', at);
  const auto to = doc().find("\n\n", from);
  for (std::string& word : in_back_quotes(std::string_view(doc()).substr(from, to - from))) out.insert(std::move(word));
  return out;
}

// The rows of the table under "<!-- NAME -->", header and rule left out.
std::vector<std::vector<std::string>> table(std::string_view name) {
  std::vector<std::vector<std::string>> rows;
  const auto lines = lines_after("<!-- " + std::string(name) + " -->", "|");
  for (std::size_t i = 2; i < lines.size(); ++i) rows.push_back(cells(lines[i]));
  return rows;
}

// The first-column words of the vocabulary table `name`, each as often as it is listed. A row
// whose first cell holds no quoted word is kept whole, so that it shows as extra.
std::multiset<std::string> documented(std::string_view name) {
  std::multiset<std::string> words;
  for (const auto& row : table("vocabulary: " + std::string(name))) {
    const auto first = row.empty() ? std::vector<std::string>{} : in_back_quotes(row[0]);
    words.insert(first.empty() ? (row.empty() ? "" : row[0]) : first.front());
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

// The CSV rows of a list, CR LF ended.
std::vector<std::string> csv_rows(const std::string& csv) {
  std::vector<std::string> rows;
  for (std::size_t from = 0; from < csv.size();) {
    const std::size_t end = csv.find("\r\n", from);
    if (end == std::string::npos) break;
    rows.push_back(csv.substr(from, end - from));
    from = end + 2;
  }
  return rows;
}

TEST(PosDoc, EveryListMatchesTheServiceTable) {
  ASSERT_FALSE(doc().empty()) << POS_DOC_PATH;
  const struct {
    std::string_view name;
    std::set<std::string> code;
  } lists[] = {
      {"actions", names(vocab::actions)},
      {"errorcodes", names(vocab::errcodes)},  // FAILURE once, though two codes send it
      {"statuses", names(vocab::statuses)},
      {"flags", names(vocab::flags)},
      {"flowflags", names(vocab::flowflags)},
      {"devicetypes", device_types()},
      {"inikeys", ini_keys()},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.name);
    const std::multiset<std::string> listed = documented(list.name);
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

// The document says which types devicetypes lists (ingenico_tcpx, for one, it does not).
TEST(PosDoc, TheTypesMarkedListedAreTheOnesDevicetypesLists) {
  std::set<std::string> marked;
  for (const auto& row : table("vocabulary: devicetypes")) {
    ASSERT_EQ(row.size(), 3u) << "terminal type rows: type, terminal, in devicetypes";
    if (row[2].starts_with("yes")) {
      marked.insert(in_back_quotes(row[0]).at(0));
    } else {
      EXPECT_TRUE(row[2].starts_with("no")) << row[2];
    }
  }
  std::set<std::string> listed;
  const std::vector<std::string> rows = csv_rows(v_devicetypes());
  for (std::size_t i = 1; i < rows.size(); ++i) listed.insert(rows[i].substr(0, rows[i].find(',')));
  EXPECT_EQ(joined(marked), joined(listed));
}

// The verbiages a POS is told to match exactly are given there as the service writes them.
TEST(PosDoc, TheFixedVerbiagesAreQuotedExactly) {
  const std::string doc = read_file(POS_DOC_PATH);
  for (std::string_view verbiage : {V_VERBIAGE_NOT_TAKEN_BACK, V_VERBIAGE_OUTCOME_UNKNOWN}) {
    EXPECT_NE(doc.find("`" + std::string(verbiage) + "`"), std::string::npos) << verbiage;
  }
}

// The time limits a POS reads a sale's reply by are the send machine's and the client library's.
TEST(PosDoc, TheTimeLimitsAreTheCodes) {
  const std::string text = lines_until_heading("<!-- time limits -->");
  ASSERT_FALSE(text.empty()) << "no \"<!-- time limits -->\" section";
  const std::string thirty = "30";
  const auto payment = [&](bool connected) { return v_trevala_local_timeout_s(&thirty, "sale", false, connected); };
  const auto takeback = [](bool connected) { return v_trevala_local_timeout_s(nullptr, "reversal", false, connected); };
  // The completion after an online approval and the signature upload carry no "timeout".
  const auto completion = [](bool connected) {
    return v_trevala_local_timeout_s(nullptr, "emvcomplete", false, connected);
  };
  const auto upload = [](bool connected) { return v_trevala_local_timeout_s(nullptr, "admin", false, connected); };
  const std::uint64_t margin = payment(true) - 30;
  const std::uint64_t connecting = payment(false) - payment(true);
  const auto library_deadline = trevala::kDefaultTimeout + trevala::kDeadlineMargin;
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  // What each request may take; how many a sale makes is ASalesLongestReplyCountsEverySendItCanMake's.
  const std::string figures[] = {
      "`timeout` + " + n(margin) + " s",
      "(30 when it gives none, so " + n(payment(true)) + " s)",
      n(connecting) + " s more when the connection",
      "at " + n(static_cast<std::uint64_t>(library_deadline.count())) + " s",
      n(completion(true)) + " s each (" + n(completion(false)) + " s when the connection",
      n(takeback(true)) + " s each (" + n(takeback(false)) + " s when the connection",
      "comes " + n(2 * takeback(true)) + " s after the take-back began",
  };
  for (const std::string& figure : figures) EXPECT_NE(text.find(figure), std::string::npos) << figure;
  // The take-backs send no "timeout": the default's.
  EXPECT_EQ(takeback(true), payment(true));
  EXPECT_EQ(upload(true), completion(true));
  // The completion that reports a chip's decline or failure carries the request's "timeout".
  EXPECT_EQ(v_trevala_local_timeout_s(&thirty, "emvcomplete", false, true), payment(true));
}

// A terminal's reconnects after a reboot are its driver's: how many, and a second apart.
TEST(PosDoc, TheTerminalsReconnectsAreTheDrivers) {
  const std::string text = lines_until_heading("<!-- terminal reconnects -->");
  ASSERT_FALSE(text.empty()) << "no \"<!-- terminal reconnects -->\" section";
  const auto attempts = [](KD_dev_type_t type) { return KD_driver_find(type)->max_reconnect_attempts; };
  for (KD_dev_type_t type : {KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_INGENICO_TCPX, KD_DEV_TYPE_VERIFONE_VX,
                             KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA}) {
    EXPECT_EQ(KD_driver_find(type)->reconnect_interval_ms, 1000u) << type;
  }
  EXPECT_EQ(attempts(KD_DEV_TYPE_INGENICO_TCPX), attempts(KD_DEV_TYPE_INGENICO_RBA));
  EXPECT_EQ(attempts(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO), attempts(KD_DEV_TYPE_VERIFONE_VX));
  EXPECT_EQ(attempts(KD_DEV_TYPE_IDTECH_AUGUSTA), attempts(KD_DEV_TYPE_VERIFONE_VX));
  const std::string said = "a second apart, up to " + std::to_string(attempts(KD_DEV_TYPE_INGENICO_RBA)) +
                           " times for an RBA or TCPX terminal and " +
                           std::to_string(attempts(KD_DEV_TYPE_VERIFONE_VX)) +
                           " times for an XPI terminal or an ID TECH reader";
  EXPECT_NE(text.find(said), std::string::npos) << said;
}

// ---- The longest a sale's reply can take ------------------------------------------------------------

using MachineCore = base::detail::MachineCore;

// A send machine, known by the name its factory gives it.
bool is_send(const MachineCore& machine) {
  static const std::string names[] = {v_create_state_machine_trevala()->description(),
                                      v_create_state_machine_trevala_nofail()->description()};
  return std::find(std::begin(names), std::end(names), machine.description()) != std::end(names);
}

// Every state of the machines below `machine` (its sub-machines and clean-ups too) that runs a
// send machine, as "<the machine holding it>/<its id>".
void find_sends(const MachineCore& machine, std::set<std::string>& sends) {
  for (std::size_t i = 0; i < machine.size(); ++i) {
    const MachineCore::StateView state = machine.state_view(i);
    if (state.sub && is_send(*state.sub)) {
      sends.insert(machine.description() + "/" + std::to_string(state.id));
    } else if (state.sub) {
      find_sends(*state.sub, sends);
    }
    if (state.cleanup) find_sends(*state.cleanup, sends);
  }
}

// The most payment sends one sale makes: each declined one's retry class (v_cardsend_retry_class)
// may bring another, whatever the answer and the card.
int most_payments(int retry_class) {
  static constexpr int retrying[] = {V_RETRY_PIN, V_RETRY_PIN_LAST, V_RETRY_AUTO, V_RETRY_RESTART_PIN,
                                     V_RETRY_RESTART, V_RETRY_FORCE_INSERT};
  static constexpr std::string_view codes[] = {"", "RETRY", "RETRY_FORCE_INSERT", "BAD_PIN", "ENCRYPTION_ERROR",
                                               "CALL", "INSUFFICIENT_FUNDS", "DECLINE"};
  int most = 1;
  for (std::string_view code : codes) {
    for (unsigned card = 0; card < 8; ++card) {
      const int next = v_cardsend_retry_class(
          {.current = retry_class, .phard_code = code, .keyed = (card & 1) != 0, .interac = (card & 2) != 0,
           .read_secure = (card & 4) != 0});
      if (std::find(std::begin(retrying), std::end(retrying), next) == std::end(retrying)) continue;
      EXPECT_NE(next, retry_class) << "a retry class that keeps itself retries for ever";
      if (next != retry_class) most = std::max(most, 1 + most_payments(next));
    }
  }
  return most;
}

// The guide's longest reply of a sale is the sum of every send the sale's machines can make, each
// at its time limit on a connection made anew, as often as it can run. The sends are found by
// walking the machines, so a send added anywhere in a sale fails this test until it is counted
// here (and the guide's figure follows).
TEST(PosDoc, ASalesLongestReplyCountsEverySendItCanMake) {
  const std::uint64_t reads = V_CARDENTRY_MAX_READS;
  const std::uint64_t payments = static_cast<std::uint64_t>(most_payments(V_RETRY_NONE));
  enum class Limit {
    plain,    // no "timeout": 75 s, 95 s while connecting
    quick,    // no "timeout", a quick action: 5 s, 25 s while connecting
    payment,  // carries the request's "timeout": the payment's limit
  };
  const struct {
    std::string_view where;  // the send state
    std::string_view action;
    Limit limit;
    std::uint64_t times;
  } sends[] = {
      {"Check password/2", "chkpwd", Limit::quick, 1},
      {"Merchant info/3", "admin", Limit::quick, 1},  // getperms
      {"Merchant info/6", "admin", Limit::quick, 1},  // merchinfo cardparams
      {"Merchant info/9", "admin", Limit::quick, 1},  // merchinfo termparams
      {"Card type TTID/2", "cardtype", Limit::quick, 1},
      {"Check device LOAs and load id/6", "termload", Limit::plain, 1},
      {"Process device loading data/5", "termload", Limit::plain, 1},
      {"Process device loading data/8", "termload", Limit::plain, 1},
      {"Process device loading data/11", "termload", Limit::plain, 1},
      {"Process device loading data/14", "termload", Limit::plain, 1},
      // At the sale's start, and once more after a read the terminal answers "not loaded".
      {"Device load/7", "termload", Limit::plain, 2},
      {"Device load/12", "termload", Limit::plain, 2},
      // One per read; a card keyed without a reader, once per pass to the payment.
      {"Card type/2", "cardtype", Limit::quick, std::max(reads, payments)},
      // Each pass to the payment: one per read, one per retry that reads no card.
      {"MAC generate/2", "interacmac", Limit::payment, reads + payments - 1},
      {"Card send/2", "sale", Limit::payment, payments},
      // After a read (a chip's decline or failure), after each pass, and the cancel's.
      {"EMV complete/6", "emvcomplete", Limit::payment, reads + (reads + payments - 1) + 1},
      {"Signature/8", "admin", Limit::quick, 1},
      // A take-back in flight when the sale is canceled, then the cancel's own.
      {"Reversal/5", "reversal", Limit::plain, 2},
      {"Reversal/8", "void", Limit::plain, 2},
  };

  std::set<std::string> found;
  for (const v_sm_def_t& root : {v_run_complex_action(), v_create_state_machine_txn(), v_create_state_machine_txn_gui(),
                                 v_create_state_machine_canceled(), v_create_state_machine_device_done()}) {
    find_sends(*root, found);
  }
  std::set<std::string> counted;
  for (const auto& send : sends) counted.emplace(send.where);
  EXPECT_EQ(joined(found), joined(counted)) << "every send a sale can make, and only those, is counted";

  std::uint64_t fixed = 0;
  std::uint64_t payment_limits = 0;
  for (const auto& send : sends) {
    SCOPED_TRACE(send.where);
    const std::uint64_t own = v_trevala_local_timeout_s(nullptr, send.action, false, false);
    switch (send.limit) {
      case Limit::plain:
        EXPECT_EQ(own, v_trevala_local_timeout_s(nullptr, "sale", false, false));
        fixed += send.times * own;
        break;
      case Limit::quick:
        EXPECT_LT(own, v_trevala_local_timeout_s(nullptr, "sale", false, false));
        fixed += send.times * own;
        break;
      case Limit::payment:
        payment_limits += send.times;
        break;
    }
  }
  // The payment's limit: the local timer of its "timeout" while connecting, or the client
  // library's deadline when that is 0 and starts no timer.
  const std::string thirty = "30";
  const std::string zero = "0";
  ASSERT_EQ(v_trevala_local_timeout_s(&zero, "sale", false, false), 0u);
  const auto deadline = static_cast<std::uint64_t>((trevala::kDefaultTimeout + trevala::kDeadlineMargin).count());
  const std::uint64_t with_default = v_trevala_local_timeout_s(&thirty, "sale", false, false);

  const std::string text = lines_until_heading("<!-- a sale's requests -->");
  ASSERT_FALSE(text.empty()) << "no \"<!-- a sale's requests -->\" section";
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  const std::string figures[] = {
      "reads the card at most " + n(reads) + " times",
      "pays at most " + n(payments) + " times",
      "**" + n(fixed) + " s + " + n(payment_limits) + " times the payment's limit**",
      "**" + n(fixed + payment_limits * with_default) + " s with the default `timeout`**",
      n(fixed + payment_limits * deadline) + " s with `timeout=0`",
  };
  for (const std::string& figure : figures) EXPECT_NE(text.find(figure), std::string::npos) << figure;
}

TEST(PosDoc, TheReadmeLinksIt) {
  EXPECT_NE(read_file(README_PATH).find("(docs/pos-integration.md)"), std::string::npos);
}

// ---- What the service answers --------------------------------------------------------------------

class PosDocReplies : public request_test::RequestPathTest {
protected:
  // The `key=value` items of the example reply `name`: the lines after its marker up to a blank one.
  static std::map<std::string, std::string> example(std::string_view name) {
    std::map<std::string, std::string> pairs;
    for (const std::string& line : lines_after("<!-- reply: " + std::string(name) + " -->", "`")) {
      for (const std::string& item : in_back_quotes(line)) {
        const auto equals = item.find('=');
        if (equals != std::string::npos) pairs.emplace(item.substr(0, equals), item.substr(equals + 1));
      }
    }
    return pairs;
  }

  // The reply to `request` against the example `name`: every documented key with its value, and
  // no key beyond them but `allowed_more`.
  void expect_example(std::string_view name, request_test::Items request, bool with_user,
                      const std::function<bool(std::string_view)>& allowed_more) {
    SCOPED_TRACE(name);
    const auto documented = example(name);
    ASSERT_FALSE(documented.empty()) << "no example reply \"" << name << "\" in the document";
    const request_test::Sent sent = request_path().submit(request, with_user);
    ASSERT_TRUE(request_path().wait_answer(sent));
    ASSERT_FALSE(sent.sink->csvs.front()) << "a refusal is key=value lines";
    const base::Dict& reply = sent.sink->replies.front();
    for (const auto& [key, value] : documented) {
      EXPECT_EQ(reply.get_or(key), value) << key;
    }
    for (const base::Dict::Entry& entry : reply) {
      EXPECT_TRUE(documented.contains(entry.key) || allowed_more(entry.key))
          << "not in the document: " << entry.key << "=" << entry.value;
    }
  }
};

TEST_F(PosDocReplies, ListsAnswerTheirDocumentedHeaderRows) {
  auto hid = std::make_shared<base::FakeHidBackend>();
  base::set_hid_backend(hid);
  base::set_bluetooth_backend(std::make_shared<base::FakeBluetoothBackend>());
  std::set<std::string> documented;
  for (const auto& row : table("lists: header rows")) {
    ASSERT_GE(row.size(), 2u);
    const std::vector<std::string> header = in_back_quotes(row[1]);
    ASSERT_EQ(header.size(), 1u) << row[1];
    for (const std::string& action : in_back_quotes(row[0])) {
      SCOPED_TRACE(action);
      documented.insert(action);
      const request_test::Sent sent = request_path().submit({{"v_action", action}}, false);
      ASSERT_TRUE(request_path().wait_answer(sent));
      ASSERT_TRUE(sent.sink->csvs.front()) << "a list is answered as CSV";
      const std::vector<std::string> rows = csv_rows(*sent.sink->csvs.front());
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows.front(), header.front());
      // How a POS tells it from a refusal.
      EXPECT_EQ(rows.front().find('='), std::string::npos);
    }
  }
  base::set_hid_backend(nullptr);
  base::set_bluetooth_backend(nullptr);
  std::set<std::string> lists;
  for (const auto& row : vocab::actions) {
    if ((row.value & (V_ACTION_HIDLIST | V_ACTION_USBLIST | V_ACTION_SERIALLIST | V_ACTION_BLUETOOTHLIST |
                      V_ACTION_DEVICETYPES)) != 0) {
      lists.emplace(row.name);
    }
  }
  EXPECT_EQ(joined(documented), joined(lists));
}

// The configuration table against the start-up check: the keys without which the service
// refuses the file (read as at start, without --port) are exactly the ones it calls required,
// and it gives none of them a default.
TEST_F(PosDocReplies, TheConfigurationTableSaysWhichKeysTheFileNeeds) {
  // A file the check takes; each of its keys is left out in turn.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"vantrel/port", "8123"}, {"trevala/host", "127.0.0.1"}, {"trevala/port", "443"}};
  const std::filesystem::path ini = dir_ / "needs.ini";
  const auto write_without = [&](std::string_view left_out) {
    std::map<std::string, std::string> sections;
    for (const auto& [key, value] : valid) {
      if (key == left_out) continue;
      const auto slash = key.find('/');
      sections[key.substr(0, slash)] += key.substr(slash + 1) + " = " + value + "\n";
    }
    std::ofstream out(ini);
    for (const auto& [section, lines] : sections) out << "[" << section << "]\n" << lines;
  };
  write_without("");
  v_read_conf(ini.string(), 0);
  ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
  std::set<std::string> needed;
  for (const auto& row : v_settings_keys) {
    write_without(row.slash);
    v_read_conf(ini.string(), 0);
    if (v_ini_status() != v_ini_status_t::OK) needed.emplace(row.slash);
  }

  std::set<std::string> documented;
  for (const auto& row : table("vocabulary: inikeys")) {
    ASSERT_EQ(row.size(), 2u);
    const std::string key = in_back_quotes(row[0]).at(0);
    SCOPED_TRACE(key);
    if (row[1].find("required") != std::string::npos) documented.insert(key);
    if (needed.contains(key)) {
      EXPECT_EQ(row[1].find("default"), std::string::npos) << "a key the file must hold has no default: " << row[1];
    }
  }
  EXPECT_EQ(joined(documented), joined(needed));
}

// The actions a stopping service still answers are the ones the document lists after "<!--
// answered while stopping -->"; every other is refused with "Vantrel is shutting down".
TEST_F(PosDocReplies, AStoppingServiceAnswersTheActionsListed) {
  const std::set<std::string> documented = quoted_after("<!-- answered while stopping -->");
  ASSERT_FALSE(documented.empty());
  base::set_hid_backend(std::make_shared<base::FakeHidBackend>());
  base::set_bluetooth_backend(std::make_shared<base::FakeBluetoothBackend>());
  v_shutdown_stop_signal();
  std::set<std::string> answered;
  for (const auto& row : vocab::actions) {
    SCOPED_TRACE(row.name);
    const request_test::Sent sent = request_path().submit({{"v_action", row.name}, {"v_id", "stopping-1"}});
    ASSERT_TRUE(request_path().wait_answer(sent));
    if (request_path().outcome(sent) != "INVALID_USE: Vantrel is shutting down") answered.emplace(row.name);
  }
  base::set_hid_backend(nullptr);
  base::set_bluetooth_backend(nullptr);
  EXPECT_EQ(joined(documented), joined(answered));
}

TEST_F(PosDocReplies, RefusalsAreAnsweredAsTheExamplesShow) {
  const auto nothing = [](std::string_view) { return false; };
  // A refused sale carries what its receipt needs.
  const auto receipt = [](std::string_view key) { return key == "v_cardclass" || key.starts_with("merch_"); };
  expect_example("headless sale without a terminal", {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}},
                 true, receipt);
  expect_example("headless guionly sale",
                 {{"v_action", "txnrequest"}, {"action", "sale"}, {"amount", "1.00"}, {"v_flags", "guionly"}}, true,
                 receipt);
  configure("sharedsecret=s3cret\n");
  expect_example("list refused", {{"v_action", "seriallist"}, {"v_sharedsecret", "s3cre"}}, false, nothing);
}

}  // namespace
