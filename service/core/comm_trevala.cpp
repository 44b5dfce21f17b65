#include "service/core/comm_trevala.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "service/core/logging.h"
#include "service/core/settings.h"
#include "service/core/startup.h"
#include "service/core/txn_amounts.h"
#include "service/core/vocab_tables.h"

namespace {

constexpr vocab::Row<base::VerifyLevel> verify_levels[] = {
    {base::VerifyLevel::none, "none"},
    {base::VerifyLevel::cert, "cert"},
    {base::VerifyLevel::fuzzy, "fuzzy"},
    {base::VerifyLevel::full, "full"},
};

// Classes that may carry a MAC made by the terminal.
constexpr v_trevala_action_class_t mac_classes[] = {
    V_TREVALA_ACTION_SALE,        V_TREVALA_ACTION_RETURN,      V_TREVALA_ACTION_BALANCE,
    V_TREVALA_ACTION_AVSONLY,     V_TREVALA_ACTION_GIFT_RETURN, V_TREVALA_ACTION_CASHOUT,
};
// Classes whose EMV transactions are not completed with the payment server.
constexpr v_trevala_action_class_t no_emvcomplete_classes[] = {
    V_TREVALA_ACTION_BALANCE, V_TREVALA_ACTION_AVSONLY, V_TREVALA_ACTION_ADMIN,
};

// The EBT action a class of action becomes on an EBT card.
struct ebt_row_t {
  v_cardclass_t cardclass;
  v_trevala_action_class_t action_class;
  std::string_view action;
};
constexpr ebt_row_t ebt_actions[] = {
    {V_CARDCLASS_EBTCB, V_TREVALA_ACTION_RETURN, "ebtcbreturn"},
    {V_CARDCLASS_EBTCB, V_TREVALA_ACTION_SALE, "ebtcbsale"},
    {V_CARDCLASS_EBTCB, V_TREVALA_ACTION_BALANCE, "ebtcbbalance"},
    {V_CARDCLASS_EBTFS, V_TREVALA_ACTION_RETURN, "ebtfsreturn"},
    {V_CARDCLASS_EBTFS, V_TREVALA_ACTION_SALE, "ebtfssale"},
    {V_CARDCLASS_EBTFS, V_TREVALA_ACTION_BALANCE, "ebtfsbalance"},
};

template <std::size_t N>
bool one_of(const v_trevala_action_class_t (&classes)[N], v_trevala_action_class_t c) {
  for (v_trevala_action_class_t x : classes) {
    if (x == c) return true;
  }
  return false;
}

// The idle time-out the client library gets unless trevala/persist_conn is true.
constexpr std::uint32_t idle_timeout_s = 30;

struct link_t {
  std::unique_ptr<LK_conn> conn;  // trevala_conn
  base::VerifyLevel validate = base::VerifyLevel::none;
  std::string cadir;
  // The server a configuration change named, over the INI's, until deinit.
  std::string host;
  unsigned port = 0;
  std::vector<std::unique_ptr<comm_trevala_orphan_t>> orphans;
  std::atomic<std::size_t> orphan_count{0};  // the awaited ones, for the main loop
};

link_t& link() {
  static link_t state;
  return state;
}

std::string setting(v_settings_key_t id) {
  const std::string* value = v_settings_get_value_key(id);
  return value ? *value : std::string();
}

std::string current_host() { return link().host.empty() ? setting(V_KEY_TREVALA_HOST) : link().host; }
unsigned current_port() { return link().port != 0 ? link().port : v_trevala_port(); }

bool readable_dir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec) && ::access(path.c_str(), R_OK | X_OK) == 0;
}

// Installed on every network io the client library makes. The service's io trace writes
// nowhere (payment traffic carries card data), so the io gets no trace hook.
void conn_iocreate_cb(LK_conn&, base::Io& io) { io.set_trace(nullptr); }

// The verify level of trevala/ssl_cert_validate. Passwords and card data go to whoever answers
// when nothing is checked, so only the word "none" turns the check off: a missing or empty key
// checks fully, as the client library does by default, and so does a word we do not know (a
// typo must not turn the check off).
base::VerifyLevel read_verify_level() {
  const std::string word = setting(V_KEY_TREVALA_SSL_CERT_VALIDATE);
  if (word.empty()) return base::VerifyLevel::full;
  if (const auto level = vocab::value_of(verify_levels, word)) return *level;
  v_logging_log(V_LOG_WARNING, nullptr, 0, V_LOGID_SYS,
                "Unknown trevala/ssl_cert_validate \"%.32s\": the payment server's certificate is checked fully",
                word.c_str());
  return base::VerifyLevel::full;
}

}  // namespace

// ---- Start-up and shutdown -----------------------------------------------------------------------

void comm_trevala_init() {
  link_t& l = link();
  l.validate = read_verify_level();
  l.cadir.clear();
  if (l.validate == base::VerifyLevel::none) {
    v_logging_log(V_LOG_WARNING, nullptr, 0, V_LOGID_SYS,
                  "The payment server's certificate is not checked (trevala/ssl_cert_validate = none)");
    return;
  }

  std::string dir = setting(V_KEY_TREVALA_SSL_CADIR);
  if (dir.empty() && !v_abs_argv0_dir().empty()) {
    dir = (std::filesystem::path(v_abs_argv0_dir()) / comm_trevala_default_cadir).string();
  }
  if (readable_dir(dir)) l.cadir = std::move(dir);
}

void comm_trevala_deinit() {
  link_t& l = link();
  comm_trevala_abandon();  // their transactions leave the connection first
  LK_conn_destroy(std::move(l.conn));
  l.cadir.clear();
  l.validate = base::VerifyLevel::none;
  l.host.clear();
  l.port = 0;
}

void comm_trevala_recount() {
  link_t& l = link();
  l.orphan_count.store(static_cast<std::size_t>(
      std::count_if(l.orphans.begin(), l.orphans.end(), [](const auto& kept) { return kept->awaited(); })));
}

comm_trevala_orphan_t& comm_trevala_adopt(std::unique_ptr<comm_trevala_orphan_t> orphan) {
  link_t& l = link();
  comm_trevala_orphan_t& kept = *l.orphans.emplace_back(std::move(orphan));
  comm_trevala_recount();
  return kept;
}

void comm_trevala_release(const comm_trevala_orphan_t& orphan) {
  link_t& l = link();
  std::erase_if(l.orphans, [&](const auto& kept) { return kept.get() == &orphan; });
  comm_trevala_recount();
}

void comm_trevala_release_unawaited() {
  link_t& l = link();
  std::erase_if(l.orphans, [](const auto& kept) { return !kept->awaited(); });
  comm_trevala_recount();
}

void comm_trevala_abandon() {
  link_t& l = link();
  for (const auto& orphan : l.orphans) orphan->left_unfinished();
  l.orphans.clear();
  l.orphan_count.store(0);
}

std::size_t comm_trevala_orphan_count() { return link().orphan_count.load(); }

base::VerifyLevel comm_trevala_cert_validate() { return link().validate; }
const std::string& comm_trevala_cert_cadir() { return link().cadir; }

// ---- The connection --------------------------------------------------------------------------------

LK_conn* comm_trevala_conn() { return link().conn.get(); }

LK_conn* comm_trevala_setup_conn(base::EventLoop& loop, LK_conn_callback callback, std::string& error) {
  link_t& l = link();
  error.clear();
  if (l.conn) return l.conn.get();

  const std::string host = current_host();
  const unsigned port = current_port();
  auto conn = LK_conn_init(loop, std::move(callback), host, static_cast<int>(port), &error);
  if (!conn) return nullptr;
  LK_conn_set_iocreate_callback(*conn, conn_iocreate_cb);

  const std::string cert = setting(V_KEY_TREVALA_SSL_AUTH_CERT);
  const std::string key = setting(V_KEY_TREVALA_SSL_AUTH_KEY);
  if (cert.empty() != key.empty()) {
    error = "Trevala Connection Failure to: " + host + ":" + std::to_string(port) +
            ":  Trevala auth cert and key must both be set to use SSL cert authentication";
    return nullptr;  // the connection, never connected, goes here
  }
  if (!cert.empty()) LK_conn_set_tls_cert_files(*conn, key, cert);

  comm_trevala_set_clientctx(*conn);
  if (!base::is_true(setting(V_KEY_TREVALA_PERSIST_CONN))) LK_conn_set_idle_timeout(*conn, idle_timeout_s);

  // A connect that cannot start (unusable client files) still reports its failure as events,
  // and every send then fails with the library's text.
  LK_conn_connect(*conn);
  l.conn = std::move(conn);
  return l.conn.get();
}

base::TlsClientOptions comm_trevala_client_options() {
  base::TlsClientOptions options;
  options.verify = link().validate;
  options.default_trust = true;
  options.ca_dir = link().cadir;
  return options;
}

void comm_trevala_set_clientctx(LK_conn& conn) { LK_conn_set_tls_clientctx(conn, comm_trevala_client_options()); }

void comm_trevala_disconnect() {
  if (link().conn) LK_conn_disconnect(*link().conn);
}

bool comm_trevala_change_server(std::string_view host, unsigned port) {
  link_t& l = link();
  const std::string new_host = host.empty() ? current_host() : std::string(host);
  const unsigned new_port = port != 0 ? port : current_port();
  // Checked before the connection is touched, so a refused change leaves it as it was.
  if (new_host.empty() || new_port == 0 || new_port > 65535) return false;
  if (l.conn) {
    comm_trevala_disconnect();
    comm_trevala_set_clientctx(*l.conn);
    if (!LK_conn_change_server(*l.conn, new_host, static_cast<int>(new_port))) return false;
    LK_conn_connect(*l.conn);
  }
  l.host = new_host;
  l.port = new_port;
  return true;
}

// ---- Payment action classes ---------------------------------------------------------------------------

bool v_trevala_could_mac_trantype(const v_txn_t& txn) { return one_of(mac_classes, v_trevala_action_get_type(txn)); }

bool v_trevala_emvcomplete_trantype(const v_txn_t& txn) {
  return !one_of(no_emvcomplete_classes, v_trevala_action_get_type(txn));
}

std::string v_trevala_ebt_mapped_type(const v_txn_t& txn) {
  const std::string_view action = txn.request.get_or("action");
  if (action.size() >= 3 && base::iequals(action.substr(0, 3), "ebt")) return std::string(action);
  const v_trevala_action_class_t action_class = v_trevala_action_get_type(txn);
  for (const ebt_row_t& row : ebt_actions) {
    if (txn.cardclass == row.cardclass && action_class == row.action_class) return std::string(row.action);
  }
  return std::string(action);
}
