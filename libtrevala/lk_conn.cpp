#include "libtrevala/lk_conn.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <mutex>

#include "base/tcp.h"
#include "base/text.h"
#include "libtrevala/lk_internal.h"

namespace {

using Item = trevala::ReplyRouter::Item;

// A closing connection that has not finished its goodbye within this time is cut.
constexpr std::uint64_t kRetireGraceMs = 5000;
// Identifiers quoted in error texts are cut to this length.
constexpr std::size_t kMaxShownId = 32;

// One resolver thread for every connection of the process, alive while a connection is.
std::shared_ptr<base::Resolver> shared_resolver() {
  static std::mutex mutex;
  static std::weak_ptr<base::Resolver> shared;
  std::lock_guard lock(mutex);
  auto r = shared.lock();
  if (!r) {
    r = std::make_shared<base::Resolver>();
    shared = r;
  }
  return r;
}

// An identifier from the wire as it may appear in an error text: one line, bounded.
std::string shown_id(std::string_view id) {
  std::string s(id.substr(0, kMaxShownId));
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  if (id.size() > kMaxShownId) s += "...";
  return s;
}

bool valid_port(int port) { return port >= 1 && port <= 65535; }

// OpenSSL asks this when the server wants a client certificate and none is set: we send
// none, and remember the request so that the server's refusal can be explained.
int on_client_cert_request(SSL* ssl, X509** /*cert*/, EVP_PKEY** /*key*/) {
  if (auto* conn = static_cast<LK_conn::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))) conn->cert_requested = true;
  return 0;
}

}  // namespace

// --- Impl ----------------------------------------------------------------------------------

LK_conn::Impl::Impl(base::EventLoop& l, LK_conn_callback cb, std::string h, std::uint16_t p)
    : loop(l),
      callback(std::make_shared<LK_conn_callback>(std::move(cb))),
      host(std::move(h)),
      port(p),
      resolver(shared_resolver()),
      connect_timer(l, [this] {
        if (status == LK_status::connecting) {
          end_connection(LK_event::trans_error, static_cast<int>(LK_event::conn_error),
                         "Cannot connect to " + where() + ": no connection within " +
                             std::to_string(trevala::kConnectTimeout.count()) + " s");
        }
      }),
      idle_timer(l, [this] { on_idle(); }),
      retire_timer(l, [this] { retired.clear(); }) {}

LK_conn::Impl::~Impl() {
  if (deliver_task != 0) loop.cancel_task(deliver_task);
  for (auto& [number, t] : live) {
    t->conn = nullptr;
    t->deadline.reset();
    t->wipe_request();
    if (t->state == LK_trans::Impl::State::queued || t->state == LK_trans::Impl::State::written) {
      t->state = LK_trans::Impl::State::failed;
    }
  }
  io.reset();
  retired.clear();
}

std::string LK_conn::Impl::where() const {
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::shared_ptr<base::TlsContext> LK_conn::Impl::tls_context(std::string& err) {
  if (tls_ctx) return tls_ctx;
  base::TlsClientOptions options = tls_options;
  if (!key_file.empty()) {
    options.key_file = key_file;
    options.cert_file = cert_file;
  }
  tls_ctx = base::TlsContext::client(options, err);
  if (tls_ctx) {
    // The context is ours alone and every io using it dies before this object.
    SSL_CTX_set_app_data(tls_ctx->native(), this);
    SSL_CTX_set_client_cert_cb(tls_ctx->native(), on_client_cert_request);
  }
  return tls_ctx;
}

bool LK_conn::Impl::connect() {
  if (status != LK_status::disconnected) return true;
  std::string err;
  auto ctx = tls_context(err);
  std::unique_ptr<base::Io> fresh;
  if (ctx) fresh = base::tcp_connect(*resolver, host, port, base::NetFamily::any, err);
  if (fresh && fresh->start_tls(ctx, host) != base::IoResult::ok) {
    err = fresh->error().empty() ? "TLS cannot be started" : fresh->error();
    fresh.reset();
  }
  if (!fresh) {
    end_connection(LK_event::trans_error, static_cast<int>(LK_event::conn_error),
                   "Cannot connect to " + where() + ": " + err);
    return false;
  }
  if (iocreate) iocreate(*owner, *fresh);
  io = std::move(fresh);
  cert_requested = false;
  heard_from_server = false;
  status = LK_status::connecting;
  connect_timer.start(trevala::kConnectTimeout);
  if (io->attach(loop, [this](base::Io& i, base::IoEvent e) { on_io(i, e); }) != base::IoResult::ok) {
    end_connection(LK_event::trans_error, static_cast<int>(LK_event::conn_error),
                   "Cannot connect to " + where() + ": " + io->error());
    return false;
  }
  return true;
}

void LK_conn::Impl::disconnect() {
  const bool had = io != nullptr;
  const std::string text = "Disconnected from " + where();
  retire_io();
  status = LK_status::disconnected;
  error = text;
  fail_in_flight(LK_event::trans_error, text, true);
  if (had) post(LK_event::disconnected, 0, text);
}

bool LK_conn::Impl::change_server(std::string h, std::uint16_t p) {
  const bool had = io != nullptr;
  const std::string old = where();
  host = std::move(h);
  port = p;
  if (!had) return true;
  const std::string text = "Server changed from " + old + " to " + where();
  retire_io();
  status = LK_status::disconnected;
  error = text;
  // Transactions not yet written go to the new server; the old one may hold the others.
  fail_in_flight(LK_event::trans_error, text, false);
  post(LK_event::disconnected, 0, text);
  connect();
  return true;
}

void LK_conn::Impl::retire_io() {
  connect_timer.stop();
  idle_timer.stop();
  if (!io) return;
  if (io->write_pending() > 0) {
    // Requests still unsent belong to transactions just ended with 17: they must not reach
    // the server after all, so the connection is cut instead of flushed.
    io.reset();
    return;
  }
  io->set_handler([this](base::Io& i, base::IoEvent e) {
    if (e == base::IoEvent::read) {
      i.consume(i.read_data().size());  // answers that come now have nobody to go to
      return;
    }
    if (e == base::IoEvent::disconnected || e == base::IoEvent::error || e == base::IoEvent::connect_error) {
      // Destroying an io inside its own handler is allowed.
      std::erase_if(retired, [&](const std::unique_ptr<base::Io>& r) { return r.get() == &i; });
    }
  });
  io->disconnect();
  retired.push_back(std::move(io));
  retire_timer.start(kRetireGraceMs);
}

// --- Events --------------------------------------------------------------------------------

void LK_conn::Impl::post(LK_event event, std::uint64_t trans, std::string text) {
  events.push_back({event, trans, std::move(text)});
  if (deliver_task == 0) deliver_task = loop.queue_task([this] { deliver(); });
}

void LK_conn::Impl::deliver() {
  deliver_task = 0;
  const std::weak_ptr<char> guard = alive;
  // Held here, so that a callback that destroys the connection does not free itself.
  const std::shared_ptr<LK_conn_callback> cb = callback;
  while (!events.empty()) {
    Event ev = std::move(events.front());
    events.pop_front();
    LK_trans* t = nullptr;
    if (ev.trans != 0) {
      auto it = live.find(ev.trans);
      if (it == live.end()) continue;  // deleted: no callback mentions it any more
      t = it->second->owner;
    }
    if (!ev.error.empty()) error = std::move(ev.error);
    if (*cb) (*cb)(*owner, ev.event, t);
    if (guard.expired()) return;
  }
}

void LK_conn::Impl::on_io(base::Io& i, base::IoEvent event) {
  if (&i != io.get()) return;
  switch (event) {
    case base::IoEvent::connected:
      on_connected();
      break;
    case base::IoEvent::connect_error:
      end_connection(LK_event::trans_error, static_cast<int>(LK_event::conn_error),
                     "Cannot connect to " + where() + ": " + i.error() + refusal_hint());
      break;
    case base::IoEvent::read:
      on_read(i);
      break;
    case base::IoEvent::disconnected:
      end_connection(LK_event::trans_error, static_cast<int>(LK_event::disconnected),
                     "Connection to " + where() + " closed by the server" + refusal_hint());
      break;
    case base::IoEvent::error:
      end_connection(LK_event::trans_error, static_cast<int>(LK_event::disconnected),
                     "Connection to " + where() + " lost: " + i.error() + refusal_hint());
      break;
    default:
      break;
  }
}

void LK_conn::Impl::on_connected() {
  status = LK_status::connected;
  connect_timer.stop();
  post(LK_event::connected, 0, {});
  while (!outbox.empty()) {
    const std::uint64_t number = outbox.front();
    outbox.pop_front();
    auto it = live.find(number);
    if (it == live.end()) continue;
    if (!write_frame(*it->second)) return;
  }
  touch();
}

std::string LK_conn::Impl::refusal_hint() const {
  // A server that requires a certificate closes the connection right after the handshake,
  // in TLS 1.3 often without an alert that would say why.
  if (cert_requested && !heard_from_server) return "; it asked for a client certificate and none is set";
  return {};
}

void LK_conn::Impl::on_read(base::Io& i) {
  const auto data = i.read_data();
  if (!data.empty()) heard_from_server = true;
  std::string problem;  // the first piece of bad data of this read
  std::size_t problems = 0;
  auto bad = [&](std::string text) {
    if (problems++ == 0) problem = std::move(text);
  };
  replies.feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), [&](const Item& item) {
    switch (item.kind) {
      case Item::Kind::answer: {
        auto it = live.find(item.id);
        if (it == live.end()) break;  // cannot happen: a deleted transaction waits no more
        LK_trans::Impl& t = *it->second;
        t.response = trevala::decode_response(item.body);
        t.state = LK_trans::Impl::State::done;
        t.deadline->stop();
        post(LK_event::response, item.id, {});
        break;
      }
      case Item::Kind::too_large:
        if (auto it = live.find(item.id); it != live.end()) {
          fail(*it->second, LK_event::trans_failed,
             "Response from " + where() + " too large (over " + std::to_string(trevala::kMaxResponseFrame) +
                   " bytes)");
        }
        break;
      case Item::Kind::late:
        // Its transaction was given up on. Deleted: dropped. Ended at its deadline and still
        // held: the answer is its after all, and the caller hears of it.
        if (auto it = live.find(item.id);
            item.error.empty() && it != live.end() && it->second->state == LK_trans::Impl::State::failed) {
          LK_trans::Impl& t = *it->second;
          t.response = trevala::decode_response(item.body);
          t.state = LK_trans::Impl::State::done;
          post(LK_event::late_response, item.id, {});
        }
        break;
      case Item::Kind::unknown:
        bad("response for unknown transaction \"" + shown_id(item.wire_id) + "\"");
        break;
      case Item::Kind::bad_frame:
        bad(std::string(item.error) + " (" + std::to_string(item.dropped) + " bytes dropped)");
        break;
    }
  });
  i.consume(data.size());
  if (problems > 0) {
    std::string text = "Bad data from " + where() + ": " + problem;
    if (problems > 1) text += " (and " + std::to_string(problems - 1) + " more)";
    post(LK_event::conn_error, 0, std::move(text));
  }
  touch();
}

void LK_conn::Impl::end_connection(LK_event trans_event, int conn_event, const std::string& text) {
  connect_timer.stop();
  idle_timer.stop();
  io.reset();  // possibly inside its own handler, which the io allows
  status = LK_status::disconnected;
  error = text;
  fail_in_flight(trans_event, text, true);
  if (conn_event != 0) post(static_cast<LK_event>(conn_event), 0, text);
}

void LK_conn::Impl::fail_in_flight(LK_event event, const std::string& text, bool include_queued) {
  std::vector<std::uint64_t> ended = replies.reset();
  if (include_queued) {
    ended.insert(ended.end(), outbox.begin(), outbox.end());
    outbox.clear();
  }
  std::sort(ended.begin(), ended.end());  // events in send order
  for (const std::uint64_t number : ended) {
    if (auto it = live.find(number); it != live.end()) fail(*it->second, event, text);
  }
}

void LK_conn::Impl::fail(LK_trans::Impl& t, LK_event event, const std::string& text) {
  t.state = LK_trans::Impl::State::failed;
  t.deadline->stop();
  base::secure_wipe(t.frame);
  post(event, t.number, text);
}

bool LK_conn::Impl::write_frame(LK_trans::Impl& t) {
  // Waiting before the write, so that a failed write ends it with the others.
  t.state = LK_trans::Impl::State::written;
  // Set before the write: bytes of a write that fails may still have left.
  t.written = true;
  replies.expect(t.number);
  const base::IoResult r = io->write(t.frame);
  base::secure_wipe(t.frame);
  if (r == base::IoResult::ok || r == base::IoResult::would_block) return true;
  end_connection(LK_event::trans_error, static_cast<int>(LK_event::disconnected),
                 "Connection to " + where() + " lost: " + (io->error().empty() ? "write failed" : io->error()));
  return false;
}

void LK_conn::Impl::on_deadline(std::uint64_t number) {
  auto it = live.find(number);
  if (it == live.end()) return;
  LK_trans::Impl& t = *it->second;
  if (t.state == LK_trans::Impl::State::queued) {
    std::erase(outbox, number);
  } else if (t.state == LK_trans::Impl::State::written) {
    replies.abandon(number);  // an answer that still comes is dropped quietly
    t.abandoned_ms = loop.now_ms();
  } else {
    return;
  }
  fail(t, LK_event::trans_failed, "No response from " + where() + " within " + std::to_string(t.deadline_s) + " s");
}

// Traffic only notes its time: moving the timer on every exchange costs more than the exchange's
// own bookkeeping. A timer that fires before the connection has been idle long enough starts
// again for what is left.
void LK_conn::Impl::touch() {
  if (idle_seconds == 0 || status != LK_status::connected) return;
  last_traffic_ms = loop.now_ms();
  if (!idle_timer.running()) idle_timer.start(static_cast<std::uint64_t>(idle_seconds) * 1000);
}

void LK_conn::Impl::on_idle() {
  if (status != LK_status::connected) return;
  const std::uint64_t idle_ms = static_cast<std::uint64_t>(idle_seconds) * 1000;
  if (const std::uint64_t quiet_ms = loop.now_ms() - last_traffic_ms; quiet_ms < idle_ms) {
    idle_timer.start(idle_ms - quiet_ms);
    return;
  }
  if (replies.size() != 0 || !outbox.empty() || late_answer_possible()) {
    touch();  // a slow answer is not idleness; the deadlines bound the wait
    return;
  }
  const std::string text = "Connection to " + where() + " closed after " + std::to_string(idle_seconds) + " s idle";
  retire_io();
  status = LK_status::disconnected;
  error = text;
  post(LK_event::disconnected, 0, text);
}

bool LK_conn::Impl::late_answer_possible() const {
  // A transaction its caller still holds after its deadline hears of an answer that comes now
  // (19); closing the connection would make sure it never does. Not for ever: past the window,
  // an idle connection is no longer kept for it.
  const std::uint64_t window_ms = std::chrono::milliseconds(trevala::kLateAnswerWindow).count();
  const std::uint64_t now = loop.now_ms();
  return std::any_of(live.begin(), live.end(), [&](const auto& entry) {
    const LK_trans::Impl& t = *entry.second;
    return t.state == LK_trans::Impl::State::failed && replies.abandoned(entry.first) &&
           now - t.abandoned_ms < window_ms;
  });
}

// --- Interface -----------------------------------------------------------------------------

LK_conn::LK_conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
LK_conn::~LK_conn() = default;

std::unique_ptr<LK_conn> LK_conn_init(base::EventLoop& loop, LK_conn_callback callback, std::string_view host,
                                      int port, std::string* error) {
  if (host.empty() || !valid_port(port)) {
    if (error) *error = host.empty() ? "No payment server host" : "Invalid payment server port " + std::to_string(port);
    return nullptr;
  }
  return std::make_unique<LK_conn>(
      std::make_unique<LK_conn::Impl>(loop, std::move(callback), std::string(host), static_cast<std::uint16_t>(port)));
}

void LK_conn_set_iocreate_callback(LK_conn& conn, LK_iocreate_callback callback) {
  conn.impl().iocreate = std::move(callback);
}

bool LK_conn_set_tls_cert_files(LK_conn& conn, std::string_view key_file, std::string_view cert_file) {
  if (key_file.empty() || cert_file.empty()) return false;
  auto& c = conn.impl();
  c.key_file.assign(key_file);
  c.cert_file.assign(cert_file);
  c.tls_ctx.reset();
  return true;
}

void LK_conn_set_tls_clientctx(LK_conn& conn, const base::TlsClientOptions& options) {
  auto& c = conn.impl();
  c.tls_options = options;
  c.tls_ctx.reset();
}

void LK_conn_set_idle_timeout(LK_conn& conn, std::uint32_t seconds) {
  auto& c = conn.impl();
  c.idle_seconds = seconds;
  c.idle_timer.stop();  // a running one may be set for the old time
  c.touch();
}

bool LK_conn_connect(LK_conn& conn) { return conn.impl().connect(); }

void LK_conn_disconnect(LK_conn& conn) { conn.impl().disconnect(); }

bool LK_conn_change_server(LK_conn& conn, std::string_view host, int port) {
  if (host.empty() || !valid_port(port)) return false;
  return conn.impl().change_server(std::string(host), static_cast<std::uint16_t>(port));
}

void LK_conn_destroy(std::unique_ptr<LK_conn> conn) { conn.reset(); }

LK_status LK_conn_status(const LK_conn& conn) { return conn.impl().status; }

const std::string& LK_conn_error(const LK_conn& conn) { return conn.impl().error; }
