/*
 * Implements the K_ calls by forwarding each one through the K_CONN handle to a KConnection, which
 * owns a TLS socket, a ReplyRouter and a map of transactions keyed by id. A transaction collects
 * pairs while building. send frames it under its id, writes it and marks it pending. monitor pumps
 * the socket; the router hands each complete reply to take, which marks the transaction done with
 * a decoded Response, or failed. A reconnect or a lost connection turns every pending transaction
 * into failed. The reply readers see only done transactions, and K_ParseCommaDelimited stores a
 * parsed table beside the raw reply for K_NumRows and K_GetCell.
 */
#include "libtrevala/tester_api.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/csv.h"
#include "base/dict.h"
#include "base/text.h"
#include "libtrevala/kv_codec.h"
#include "libtrevala/reply_router.h"
#include "libtrevala/tls_socket.h"

namespace trevala {

namespace {

// These bound the connect together with its TLS handshake and, in blocking mode only, the flush of
// one written frame.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kSendTimeout = std::chrono::seconds(30);
// Replies are bounded more loosely than the POS side's requests: the payment server's log
// buffer pull alone may bring 20 MiB, doubled where quotes are escaped.
constexpr std::size_t kMaxReplyFrame = std::size_t{64} << 20;
// How long a blocking K_Monitor sleeps in one wait before it looks again.
constexpr auto kBlockingSlice = std::chrono::milliseconds(200);

// K_ConnectionError returns this when the handle holds no KConnection, that is before K_InitConn
// or after K_DestroyConn.
constexpr std::string_view kNotSetUp = "Connection not initialised";

}  // namespace

class KConnection {
public:
  // building accepts pairs and send moves it to pending. take moves it to done with response
  // filled, or to failed on an oversized reply; fail_pending also turns pending into failed. table
  // stays empty until K_ParseCommaDelimited fills it.
  struct Transaction {
    enum class State { building, pending, done, failed };
    State state = State::building;
    base::Dict request{true};
    std::optional<Response> response;
    std::optional<base::Csv> table;
  };

  bool set_ssl(std::string_view host, unsigned port) {
    // The range check comes before the narrowing cast, so 65536 is refused rather than wrapping to
    // 0. A refused call keeps the earlier host and port.
    if (host.empty() || port == 0 || port > 65535) {
      error_ = "Invalid host or port";
      return false;
    }
    host_.assign(host);
    port_ = static_cast<std::uint16_t>(port);
    return true;
  }

  void set_blocking(bool blocking) { blocking_ = blocking; }
  void set_verify(base::VerifyLevel level) { verify_ = level; }

  bool connect() {
    if (host_.empty()) {
      error_ = "No host set";
      return false;
    }
    // Transactions still waiting on an earlier connection end as failed before the socket is
    // opened again; error_ is cleared only on success.
    fail_pending();
    if (auto err = socket_.connect(host_, port_, kConnectTimeout, verify_); !err.empty()) {
      error_ = std::move(err);
      return false;
    }
    error_.clear();
    return true;
  }

  const std::string& error() const { return error_; }

  K_TRANS_ID new_trans() {
    // Ids start at 1 and only count up, so 0 never names a transaction and K_TransNew can return
    // it as failure; removed ids are never handed out again.
    const K_TRANS_ID id = next_id_++;
    txns_.try_emplace(id);
    return id;
  }

  Transaction* find(K_TRANS_ID id) {
    auto it = txns_.find(id);
    return it == txns_.end() ? nullptr : &it->second;
  }

  bool add(K_TRANS_ID id, std::string_view key, std::string_view value) {
    Transaction* t = find(id);
    if (!t || t->state != Transaction::State::building) return false;
    // Checked here so that a bad pair is refused where it is given, not at the send.
    if (!check_kv_pair(key, value).empty()) return false;
    t->request.set(key, value);
    return true;
  }

  bool send(K_TRANS_ID id) {
    Transaction* t = find(id);
    // Only a building transaction may be sent, so sending the same id twice returns false the
    // second time.
    if (!t || t->state != Transaction::State::building) return false;
    if (!socket_.is_open()) {
      if (error_.empty()) error_ = "Not connected";
      return false;
    }
    const std::string wid = wire_id(id);
    std::string frame;
    if (auto err = append_kv_frame(frame, wid, t->request); !err.empty()) {
      error_ = std::move(err);
      return false;
    }
    // In non-blocking mode a successful write is enough. In blocking mode the frame must also
    // flush within 30 s.
    const bool written = socket_.write(frame) && (!blocking_ || socket_.flush(kSendTimeout));
    // The frame holds the password in clear, so it is wiped whether the write worked or not.
    base::secure_wipe(frame);
    if (!written) {
      // lost fails only the ids the router already expects; this transaction is not yet among
      // them, so it stays building.
      lost();
      return false;
    }
    t->state = Transaction::State::pending;
    t->request.clear();  // it holds the password: gone once sent
    // Registering the id lets take find this transaction when its reply comes back.
    replies_.expect(id);
    return true;
  }

  int status(K_TRANS_ID id) {
    const Transaction* t = find(id);
    if (!t) return K_TRANS_NONE;
    // building and failed both read as K_TRANS_NONE, since neither will get a reply.
    switch (t->state) {
      case Transaction::State::pending: return K_TRANS_PENDING;
      case Transaction::State::done: return K_TRANS_DONE;
      default: return K_TRANS_NONE;
    }
  }

  int monitor(std::chrono::microseconds wait) {
    if (!socket_.is_open()) {
      if (error_.empty()) error_ = "Not connected";
      return 0;
    }
    // Each chunk the socket reads goes to the router, which calls take once for every complete
    // item it finds.
    auto deliver = [this](std::string_view bytes) { replies_.feed(bytes, [this](const auto& item) { take(item); }); };
    // A zero wait in blocking mode means "wait for the next reply": the loop runs 200 ms slices
    // until the count of expected replies drops, for example from 3 to 2. When none are expected
    // afterwards, including when the last one has just arrived, one more pump runs without
    // waiting. Any other wait, or non-blocking mode, is a single pump of that length.
    if (blocking_ && wait.count() == 0) {
      // Blocking mode: wait for input until a pending reply is in, or the connection fails.
      const std::size_t before = replies_.size();
      while (replies_.size() != 0 && replies_.size() == before) {
        if (!socket_.pump(kBlockingSlice, deliver)) return lost();
      }
      if (replies_.size() == 0 && !socket_.pump(std::chrono::microseconds(0), deliver)) return lost();
      return 1;
    }
    if (!socket_.pump(wait, deliver)) return lost();
    return 1;
  }

  void remove(K_TRANS_ID id) {
    auto it = txns_.find(id);
    if (it == txns_.end()) return;
    // The router drops a pending id first, so a later reply finds no transaction and take ignores
    // it.
    if (it->second.state == Transaction::State::pending) replies_.abandon(id);
    txns_.erase(it);
  }

  void close() {
    fail_pending();
    socket_.close();
  }

private:
  void take(const ReplyRouter::Item& item) {
    using Kind = ReplyRouter::Item::Kind;
    // take decodes the body once here; every later reader call uses the stored Response.
    Transaction* t = item.kind == Kind::answer || item.kind == Kind::too_large ? find(item.id) : nullptr;
    if (!t) return;  // framing errors and replies to deleted or unknown transactions are dropped
    if (item.kind == Kind::answer) {
      t->response = decode_response(item.body);
      t->state = Transaction::State::done;
    } else {
      // Without this the transaction would wait for ever for a reply that was dropped.
      t->state = Transaction::State::failed;
      error_ = "Reply too large";
    }
  }

  int lost() {
    // The socket's own error text is preferred. The 0 return lets monitor return this call
    // directly.
    error_ = socket_.error().empty() ? "Connection lost" : socket_.error();
    fail_pending();
    return 0;
  }

  void fail_pending() {
    // reset empties the router and yields the ids it was expecting; ids already erased from txns_
    // are skipped.
    for (const K_TRANS_ID id : replies_.reset()) {
      if (Transaction* t = find(id)) t->state = Transaction::State::failed;
    }
  }

  std::string host_;
  std::uint16_t port_ = 0;
  bool blocking_ = true;
  base::VerifyLevel verify_ = base::VerifyLevel::none;
  TlsSocket socket_;
  // A reply frame above 64 MiB reaches take as too_large instead of being buffered.
  ReplyRouter replies_{kMaxReplyFrame};
  std::map<K_TRANS_ID, Transaction> txns_;
  K_TRANS_ID next_id_ = 1;
  std::string error_;
};

}  // namespace trevala

using trevala::KConnection;

K_CONN::K_CONN() = default;
K_CONN::K_CONN(K_CONN&&) noexcept = default;
K_CONN& K_CONN::operator=(K_CONN&&) noexcept = default;
K_CONN::~K_CONN() = default;

namespace {

std::mutex engine_mutex;
// The mutex and this flag make OPENSSL_init_ssl run once per start, even when threads call at the
// same time.
bool engine_started = false;

const KConnection::Transaction* reply_of(K_CONN& conn, K_TRANS_ID id) {
  if (!conn.impl) return nullptr;
  const auto* t = conn.impl->find(id);
  // The result is non-null only once the reply has arrived and been decoded, so the readers below
  // need no state check of their own.
  return t && t->response ? t : nullptr;
}

}  // namespace

bool K_InitEngine_ex(int mode) {
  if (mode != 2) return false;
  std::lock_guard lock(engine_mutex);
  if (!engine_started) {
    // On failure the flag stays false, so a later call tries again.
    if (OPENSSL_init_ssl(0, nullptr) != 1) return false;
    engine_started = true;
  }
  return true;
}

void K_DestroyEngine() {
  // OpenSSL frees its own state at process exit; nothing of ours outlives the connections.
  std::lock_guard lock(engine_mutex);
  // Clearing the flag lets a later K_InitEngine_ex call OPENSSL_init_ssl again.
  engine_started = false;
}

// Replacing impl destroys any KConnection the handle held before.
void K_InitConn(K_CONN& conn) { conn.impl = std::make_unique<KConnection>(); }

void K_DestroyConn(K_CONN& conn) {
  // close fails the pending transactions and shuts the socket before the object and all its
  // transactions are freed.
  if (conn.impl) conn.impl->close();
  conn.impl.reset();
}

bool K_SetSSL(K_CONN& conn, std::string_view host, unsigned port) {
  return conn.impl && conn.impl->set_ssl(host, port);
}

bool K_SetBlocking(K_CONN& conn, bool blocking) {
  if (!conn.impl) return false;
  conn.impl->set_blocking(blocking);
  return true;
}

bool K_SetVerify(K_CONN& conn, base::VerifyLevel level) {
  if (!conn.impl) return false;
  conn.impl->set_verify(level);
  return true;
}

bool K_Connect(K_CONN& conn) { return conn.impl && conn.impl->connect(); }

std::string K_ConnectionError(const K_CONN& conn) {
  return conn.impl ? conn.impl->error() : std::string(trevala::kNotSetUp);
}

// 0 means failure here, because real ids start at 1.
K_TRANS_ID K_TransNew(K_CONN& conn) { return conn.impl ? conn.impl->new_trans() : 0; }

bool K_TransKeyVal(K_CONN& conn, K_TRANS_ID id, std::string_view key, std::string_view value) {
  return conn.impl && conn.impl->add(id, key, value);
}

bool K_TransSend(K_CONN& conn, K_TRANS_ID id) { return conn.impl && conn.impl->send(id); }

int K_CheckStatus(K_CONN& conn, K_TRANS_ID id) { return conn.impl ? conn.impl->status(id) : K_TRANS_NONE; }

int K_Monitor(K_CONN& conn) { return conn.impl ? conn.impl->monitor(std::chrono::microseconds(0)) : 0; }

int K_Monitor_ex(K_CONN& conn, std::uint64_t usec) {
  // Clamped so the wait converts to poll's int milliseconds without overflow.
  constexpr std::uint64_t kMaxWait = 3'600'000'000;
  // 3,600,000,000 µs is one hour, or 3,600,000 ms. Any larger usec is cut to that.
  return conn.impl ? conn.impl->monitor(std::chrono::microseconds(std::min(usec, kMaxWait))) : 0;
}

void K_uwait(std::uint64_t usec) { std::this_thread::sleep_for(std::chrono::microseconds(usec)); }

bool K_IsCommaDelimited(K_CONN& conn, K_TRANS_ID id) {
  const auto* t = reply_of(conn, id);
  // This is also false for a key/value reply or for a reply that is not in yet.
  return t && t->response->kind == trevala::BodyKind::raw;
}

std::string K_GetCommaDelimited(K_CONN& conn, K_TRANS_ID id) {
  const auto* t = reply_of(conn, id);
  return t && t->response->kind == trevala::BodyKind::raw ? t->response->raw : std::string();
}

std::vector<std::string> K_ResponseKeys(K_CONN& conn, K_TRANS_ID id) {
  std::vector<std::string> keys;
  if (const auto* t = reply_of(conn, id)) {
    for (const auto& e : t->response->values) keys.push_back(e.key);
  }
  return keys;
}

std::string K_ResponseParam(K_CONN& conn, K_TRANS_ID id, std::string_view key) {
  const auto* t = reply_of(conn, id);
  // A missing key, an unknown id or a reply not yet in all give empty text.
  return t ? std::string(t->response->values.get_or(key)) : std::string();
}

bool K_ParseCommaDelimited(K_CONN& conn, K_TRANS_ID id) {
  if (!conn.impl) return false;
  auto* t = conn.impl->find(id);
  if (!t || !t->response || t->response->kind != trevala::BodyKind::raw) return false;
  base::Csv table;
  // The table is stored only when the whole reply parses, so a failed parse keeps any table stored
  // before.
  if (!table.parse(t->response->raw)) return false;
  t->table = std::move(table);
  return true;
}

std::size_t K_NumRows(K_CONN& conn, K_TRANS_ID id) {
  const auto* t = conn.impl ? conn.impl->find(id) : nullptr;
  // This reads only the stored table, so it stays 0 until K_ParseCommaDelimited has succeeded.
  return t && t->table ? t->table->row_count() : 0;
}

std::string K_GetCell(K_CONN& conn, K_TRANS_ID id, std::string_view column, std::size_t row) {
  const auto* t = conn.impl ? conn.impl->find(id) : nullptr;
  return t && t->table ? std::string(t->table->cell(row, column)) : std::string();
}

void K_DeleteTrans(K_CONN& conn, K_TRANS_ID id) {
  if (conn.impl) conn.impl->remove(id);
}
