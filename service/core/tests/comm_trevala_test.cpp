// The payment-server link's settings and the payment action classes. The sends themselves are
// tested with the send machines (service/flows/tests).
#include "service/core/comm_trevala.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/tests/txn_fixture.h"
#include "service/core/txn_amounts.h"

namespace {

namespace fs = std::filesystem;
using txn_test::TxnTest;

// Does nothing with the event. These tests only check whether a connection is made and what its
// status is, so comm_trevala_setup_conn gets this callback where it needs one.
void ignore_event(LK_conn&, LK_event, LK_trans*) {}

// ---- Payment action classes --------------------------------------------------------------------

TEST_F(TxnTest, ActionClassesAndWhatTheyAllow) {
  // Each row gives a request action and a card class, then what the four classifiers should answer
  // for that record: the action class, whether the transaction could carry a MAC, whether an EMV
  // completion applies, and the action name after EBT mapping.
  struct Case {
    std::string_view action;
    v_cardclass_t cardclass;
    v_trevala_action_class_t expected_class;
    bool could_mac;
    bool emvcomplete;
    std::string_view ebt_mapped;
  };
  // Short names for the card classes. One row joins two of them with |, so a record's card class
  // is a bit set.
  constexpr v_cardclass_t credit = V_CARDCLASS_CREDIT, gift = V_CARDCLASS_GIFT, ebtfs = V_CARDCLASS_EBTFS,
                          ebtcb = V_CARDCLASS_EBTCB;
  // The rows show these rules. Action names match without regard to case ("SALE"). Preauth on an
  // EBT cash-benefit card maps as a sale. An action that already names EBT keeps its name. The
  // empty action is V_TREVALA_ACTION_NONE and maps to "". Mapping needs exactly one EBT class:
  // "return" on ebtfs gives "ebtfsreturn", while the same on ebtcb|credit stays "return".
  const Case cases[] = {
      {"sale", credit, V_TREVALA_ACTION_SALE, true, true, "sale"},
      {"SALE", ebtfs, V_TREVALA_ACTION_SALE, true, true, "ebtfssale"},
      {"sale", ebtcb, V_TREVALA_ACTION_SALE, true, true, "ebtcbsale"},
      {"preauth", ebtcb, V_TREVALA_ACTION_SALE, true, true, "ebtcbsale"},
      {"ebtcbcash", ebtcb, V_TREVALA_ACTION_SALE, true, true, "ebtcbcash"},  // an EBT action stays
      {"EBTfsvoucher", ebtcb, V_TREVALA_ACTION_SALE, true, true, "EBTfsvoucher"},
      {"return", credit, V_TREVALA_ACTION_RETURN, true, true, "return"},
      {"void", gift, V_TREVALA_ACTION_GIFT_RETURN, true, true, "void"},
      {"return", ebtfs, V_TREVALA_ACTION_RETURN, true, true, "ebtfsreturn"},
      {"merchreturn", ebtcb, V_TREVALA_ACTION_RETURN, true, true, "ebtcbreturn"},
      // Exactly EBT: a card of two classes is not mapped.
      {"return", ebtcb | credit, V_TREVALA_ACTION_RETURN, true, true, "return"},
      {"balanceinq", credit, V_TREVALA_ACTION_BALANCE, true, false, "balanceinq"},
      {"balanceinq", ebtfs, V_TREVALA_ACTION_BALANCE, true, false, "ebtfsbalance"},
      {"balanceinq", ebtcb, V_TREVALA_ACTION_BALANCE, true, false, "ebtcbbalance"},
      {"avsonly", ebtfs, V_TREVALA_ACTION_AVSONLY, true, false, "avsonly"},
      {"activate", gift, V_TREVALA_ACTION_ACTIVATE, false, true, "activate"},
      {"issue", ebtfs, V_TREVALA_ACTION_ACTIVATE, false, true, "issue"},
      {"admin", credit, V_TREVALA_ACTION_ADMIN, false, false, "admin"},
      {"cardtype", ebtfs, V_TREVALA_ACTION_ADMIN, false, false, "cardtype"},
      {"cashout", gift, V_TREVALA_ACTION_CASHOUT, true, true, "cashout"},
      {"chkpwd", ebtfs, V_TREVALA_ACTION_NONE, false, true, "chkpwd"},
      {"", ebtfs, V_TREVALA_ACTION_NONE, false, true, ""},
  };
  for (const Case& c : cases) {
    // One loop runs every row, so the trace names the action and class of the failing row.
    SCOPED_TRACE(std::string(c.action) + " / " + std::to_string(c.cardclass));
    // The record is built from the action alone; the card class is set on the record afterwards,
    // and all four classifiers read this same record.
    v_txn_t& txn = records().make({{"action", c.action}});
    txn.cardclass = c.cardclass;
    EXPECT_EQ(v_trevala_action_get_type(txn), c.expected_class);
    EXPECT_EQ(v_trevala_could_mac_trantype(txn), c.could_mac);
    EXPECT_EQ(v_trevala_emvcomplete_trantype(txn), c.emvcomplete);
    EXPECT_EQ(v_trevala_ebt_mapped_type(txn), c.ebt_mapped);
  }
}

// Unlike the row with an empty action, this record is made from no items at all. On an EBT card it
// still maps to "" and cannot MAC.
TEST_F(TxnTest, NoActionMapsToNothing) {
  v_txn_t& txn = records().make({});
  txn.cardclass = V_CARDCLASS_EBTFS;
  EXPECT_EQ(v_trevala_ebt_mapped_type(txn), "");
  EXPECT_FALSE(v_trevala_could_mac_trantype(txn));
}

// ---- Settings -----------------------------------------------------------------------------------

// A program folder and an INI in a temporary folder; the link is freed after each test.
class CommTrevalaSettings : public ::testing::Test {
protected:
  // mkdtemp rewrites the XXXXXX in place inside templ's own buffer, which is why templ.data() is
  // passed. argv[0] is then pointed at a program in dir_/bin, so the CA folder looked up beside
  // the program (caroots()) lies inside the temporary folder.
  CommTrevalaSettings() {
    std::string templ = (fs::temp_directory_path() / "comm_trevala_test_XXXXXX").string();
    if (::mkdtemp(templ.data())) dir_ = templ;
    fs::create_directories(dir_ / "bin");
    program_ = (dir_ / "bin" / "VantrelHeadless").string();
    const char* argv[] = {program_.c_str()};
    v_setup_argv0(1, argv);
  }
  // Teardown frees the link first, then the settings, then argv0. The folder goes last, with an
  // error_code so that a failed removal cannot throw from the destructor.
  ~CommTrevalaSettings() override {
    comm_trevala_deinit();
    v_settings_destroy();
    destroy_argv0();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Reads an INI with the payment server on 127.0.0.1:9 and these extra [trevala] lines.
  void read_ini(const std::string& trevala_lines) {
    const fs::path ini = dir_ / "vantrel.ini";
    std::ofstream(ini) << "[vantrel]\nport=8123\n[trevala]\nhost=127.0.0.1\nport=9\n" << trevala_lines;
    v_read_conf(ini.string(), 0);
    ASSERT_EQ(v_ini_status(), v_ini_status_t::OK) << v_ini_error();
  }

  // The folder beside the program that serves as the CA folder when ssl_cadir does not name one.
  std::string caroots() const { return (dir_ / "bin" / "caroots").string(); }

  fs::path dir_;
  std::string program_;
};

TEST_F(CommTrevalaSettings, VerifyLevelAndCaFolder) {
  struct Case {
    std::string_view name;
    std::string lines;
    bool make_caroots;
    base::VerifyLevel level;
    std::string cadir;  // "@caroots" for the folder beside the program
  };
  // An existing folder for ssl_cadir. Its "/gone" child is never made, and naming that child gives
  // no CA folder at all, even though caroots exists in that row.
  const std::string own = (dir_ / "own_cas").string();
  fs::create_directories(own);
  // Worked rule from the rows: with checking on, a set ssl_cadir is the only folder considered,
  // and it is used only if it exists; otherwise caroots is used if it exists; otherwise the folder
  // is "". With none, no folder is used even when ssl_cadir names one.
  const Case cases[] = {
      // Checking is the default: only the word "none" turns it off.
      {"nothing set", "", true, base::VerifyLevel::full, "@caroots"},
      {"empty", "ssl_cert_validate=\n", false, base::VerifyLevel::full, ""},
      {"unknown word", "ssl_cert_validate=strict\n", true, base::VerifyLevel::full, "@caroots"},
      {"a digit is no level", "ssl_cert_validate=3\n", true, base::VerifyLevel::full, "@caroots"},
      {"none uses no folder", "ssl_cert_validate=none\nssl_cadir=" + own + "\n", true, base::VerifyLevel::none, ""},
      {"NONE", "ssl_cert_validate=NONE\n", true, base::VerifyLevel::none, ""},
      {"cert", "ssl_cert_validate=cert\n", true, base::VerifyLevel::cert, "@caroots"},
      {"fuzzy", "ssl_cert_validate=Fuzzy\n", true, base::VerifyLevel::fuzzy, "@caroots"},
      {"FULL", "ssl_cert_validate=FULL\n", true, base::VerifyLevel::full, "@caroots"},
      {"no caroots", "ssl_cert_validate=full\n", false, base::VerifyLevel::full, ""},
      {"own folder", "ssl_cert_validate=full\nssl_cadir=" + own + "\n", true, base::VerifyLevel::full, own},
      {"missing folder", "ssl_cert_validate=full\nssl_cadir=" + own + "/gone\n", true, base::VerifyLevel::full, ""},
  };
  // Each row starts from its own caroots state: the folder is removed, made again only when the
  // row asks, and only then are the INI read and the link initialised.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::error_code ec;
    fs::remove_all(caroots(), ec);
    if (c.make_caroots) fs::create_directories(caroots());
    read_ini(c.lines);
    comm_trevala_init();
    EXPECT_EQ(comm_trevala_cert_validate(), c.level);
    EXPECT_EQ(comm_trevala_cert_cadir(), c.cadir == "@caroots" ? caroots() : c.cadir);
    // The client options carry the same level and folder. default_trust stays on in every row, and
    // no key file is set because no row gives client-certificate lines.
    const base::TlsClientOptions options = comm_trevala_client_options();
    EXPECT_EQ(options.verify, c.level);
    EXPECT_TRUE(options.default_trust);
    EXPECT_EQ(options.ca_dir, comm_trevala_cert_cadir());
    EXPECT_TRUE(options.key_file.empty());
    // Freed per row, so the next row's init reads its own INI afresh.
    comm_trevala_deinit();
  }
}

TEST_F(CommTrevalaSettings, UnreadableCaFolderIsDropped) {
  // Root can read a folder with mode 0, so the unreadable case could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  // The folder exists but is made unreadable: the level still comes from the INI, but the folder
  // is dropped to "". Its mode is set back to 0700 at the end, so the fixture's remove_all can
  // delete it.
  fs::create_directories(caroots());
  ::chmod(caroots().c_str(), 0);
  read_ini("ssl_cert_validate=cert\n");
  comm_trevala_init();
  EXPECT_EQ(comm_trevala_cert_validate(), base::VerifyLevel::cert);
  EXPECT_EQ(comm_trevala_cert_cadir(), "");
  ::chmod(caroots().c_str(), 0700);
}

// The client certificate and key count only as a pair. Either one alone gives no connection and
// the error below. Both, even when they name missing files, give a connection, and so does
// neither.
TEST_F(CommTrevalaSettings, ClientCertificateAndKeyGoTogether) {
  base::EventLoop loop(base::ClockMode::manual);
  struct Case {
    std::string lines;
    bool made;
  };
  const Case cases[] = {
      {"ssl_auth_cert=/etc/client.pem\n", false},
      {"ssl_auth_key=/etc/client.key\n", false},
      // Both: the connection is made; files that cannot be used fail its connect later.
      {"ssl_auth_cert=/nonexistent/client.pem\nssl_auth_key=/nonexistent/client.key\n", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    read_ini(c.lines);
    comm_trevala_init();
    std::string error;
    // Returns the connection or null, fills error on failure, and records the result as
    // comm_trevala_conn().
    LK_conn* conn = comm_trevala_setup_conn(loop, ignore_event, error);
    EXPECT_EQ(conn != nullptr, c.made);
    EXPECT_EQ(comm_trevala_conn(), conn);
    if (c.made) {
      EXPECT_EQ(error, "");
      // A second set-up answers the same connection.
      EXPECT_EQ(comm_trevala_setup_conn(loop, ignore_event, error), conn);
    } else {
      // The message starts with the host and port from the INI, then gives the reason.
      EXPECT_EQ(error,
                "Trevala Connection Failure to: 127.0.0.1:9:  Trevala auth cert and key must both be set to use SSL "
                "cert authentication");
    }
    // The link is freed, and one poll gives the loop a turn before the next row sets up again.
    comm_trevala_deinit();
    loop.poll();
  }
}

// With no settings there is no host: set-up fails with a non-empty error and no current
// connection.
TEST_F(CommTrevalaSettings, NoConnectionWithoutAServer) {
  base::EventLoop loop(base::ClockMode::manual);
  v_settings_destroy();  // as when the INI could not be used: no host
  std::string error;
  EXPECT_EQ(comm_trevala_setup_conn(loop, ignore_event, error), nullptr);
  EXPECT_NE(error, "");
  EXPECT_EQ(comm_trevala_conn(), nullptr);
}

// With no connection yet, an accepted server change is stored and used by the next set-up. A port
// above 65535 (70000) is refused. An empty host with port 10 is accepted, and the configured host
// is kept.
TEST_F(CommTrevalaSettings, ServerChangeWithoutAConnectionIsUsedByTheNextSetUp) {
  base::EventLoop loop(base::ClockMode::manual);
  read_ini("");
  EXPECT_FALSE(comm_trevala_change_server("", 70000));
  EXPECT_TRUE(comm_trevala_change_server("", 10));  // the configured host stays
  std::string error;
  LK_conn* conn = comm_trevala_setup_conn(loop, ignore_event, error);
  ASSERT_NE(conn, nullptr);
  // Set-up returns at once, with the connection still connecting.
  EXPECT_EQ(LK_conn_status(*conn), LK_status::connecting);
  comm_trevala_deinit();
}

}  // namespace
