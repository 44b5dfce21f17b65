#include "service/core/comm_conn.h"

#include <utility>

#include "base/text.h"
#include "base/tls.h"
#include "libtrevala/kv_codec.h"
#include "service/core/comm_kv.h"
#include "service/core/logging.h"
#include "service/core/xml_framing.h"

namespace {

// A request must be longer than this before its framing is chosen: enough to tell "POST " from
// the start of a frame.
constexpr std::size_t choose_after = 5;

bool is_blank(std::uint8_t c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool begins_with_method(std::string_view data) {
  return base::iequals(data.substr(0, 3), "GET") || base::iequals(data.substr(0, 4), "POST");
}

// The HTTP parser's text for a message over the cap.
bool is_too_large(std::string_view http_error) { return http_error.starts_with("message too large"); }

}  // namespace

// ---- One connection --------------------------------------------------------------------------

class comm_conn_t {
public:
  comm_conn_t(comm_layer_t& layer, std::uint64_t id, std::unique_ptr<base::Io> io)
      : layer_(layer),
        id_(id),
        io_(std::move(io)),
        std_(trevala::FrameParser::Options{layer.options().max_request, false}),
        http_(layer.options().max_request) {}

  ~comm_conn_t() { release_sinks(); }
  comm_conn_t(const comm_conn_t&) = delete;
  comm_conn_t& operator=(const comm_conn_t&) = delete;

  bool attach() {
    return io_->attach(layer_.loop(), [this](base::Io&, base::IoEvent ev) { on_event(ev); }) == base::IoResult::ok;
  }

  // Appends one reply in `framing` and writes it, or keeps it to write with the other replies
  // of the read pass under way.
  void write(int framing, std::string_view identifier, const base::Dict& reply, const std::string* csv) {
    if (framing == comm_framing_std) {
      csv ? comm_write_io_std_csv(out_, identifier, *csv) : comm_write_io_std_kvs(out_, identifier, reply);
    } else if (framing == comm_framing_xml) {
      csv ? comm_write_io_xml_csv(out_, identifier, *csv) : comm_write_io_xml_kvs(out_, identifier, reply);
    } else {
      return;
    }
    if (!in_read_) flush();
  }

  void forget(const comm_reply_sink_t* sink) { sinks_.erase(sink); }

  // Destroys this connection: nothing of it may be touched afterwards.
  void destroy() { layer_.remove(id_); }

private:
  void on_event(base::IoEvent ev);
  friend void comm_read(comm_conn_t& conn);
  friend void comm_write(comm_conn_t& conn);
  friend void comm_disconnected(comm_conn_t& conn, bool clean);

  void flush() {
    if (out_.empty()) return;
    io_->write(out_.bytes());
    out_.clear();
  }

  // An error or a request without keys: answered at once, nothing is dispatched.
  void answer_invalid(int framing, std::string_view identifier, std::string_view text) {
    write(framing, identifier, comm_errcode_reply(v_errcode_t::INVALID_USE, text), nullptr);
    v_logging_log(V_LOG_ERROR, this, 0, V_LOGID_CONN, "Failed to parse TRANSACTION request data");
  }

  void parsed(int framing, std::string identifier, base::Dict request) {
    if (request.empty()) {
      answer_invalid(framing, identifier, {});
      return;
    }
    v_logging_log(V_LOG_INFO, this, 0, V_LOGID_CONN, "[CONN 0x%0llX] TRANSACTION parsed",
                  static_cast<unsigned long long>(id_));
    auto sink = std::make_shared<comm_reply_sink_t>(*this, id_, framing, std::move(identifier));
    sinks_.emplace(sink.get(), sink);
    layer_.dispatcher().process(std::move(request), sink);
  }

  // Answers, then closes once the answer has gone: what follows belongs to a request that
  // cannot be read.
  void close_after(int framing, std::string_view identifier, std::string_view text) {
    answer_invalid(framing, identifier, text);
    closing_ = true;
    flush();
    io_->consume(io_->read_data().size());
    io_->disconnect();
  }

  void release_sinks() {
    for (auto& [ptr, sink] : sinks_) sink->conn_ = nullptr;
    sinks_.clear();
  }

  comm_layer_t& layer_;
  std::uint64_t id_;
  std::unique_ptr<base::Io> io_;
  int framing_ = comm_framing_none;  // of the request being received; none between requests
  trevala::FrameParser std_;
  comm_http_parser http_;
  base::Buffer out_;
  bool in_read_ = false;
  bool closing_ = false;
  std::unordered_map<const comm_reply_sink_t*, std::shared_ptr<comm_reply_sink_t>> sinks_;
};

void comm_read(comm_conn_t& c) {
  base::Io& io = *c.io_;
  c.in_read_ = true;
  while (!c.closing_) {
    const std::string_view data = as_text(io.read_data());

    if (c.framing_ == comm_framing_none) {
      std::size_t blank = 0;
      while (blank < data.size() && is_blank(static_cast<std::uint8_t>(data[blank]))) ++blank;
      if (blank > 0) {
        io.consume(blank);
        continue;
      }
      if (data.size() <= choose_after) break;
      if (begins_with_method(data)) {
        c.framing_ = comm_framing_xml;
      } else if (data.front() != trevala::kStx) {
        const std::size_t stx = data.find(trevala::kStx);
        io.consume(stx == std::string_view::npos ? data.size() : stx);
        c.answer_invalid(comm_framing_std, {}, trevala::kErrMissingStx);
        continue;
      } else {
        c.framing_ = comm_framing_std;
      }
    }

    if (c.framing_ == comm_framing_xml) {
      comm_xml_request r = comm_parse_xml(c.http_, data);
      if (r.status == comm_xml_status::incomplete) break;
      io.consume(r.consumed);
      c.framing_ = comm_framing_none;
      if (r.status == comm_xml_status::error) {
        if (is_too_large(r.error)) {
          c.close_after(comm_framing_xml, {}, r.error);
        } else {
          c.answer_invalid(comm_framing_xml, {}, r.error);
        }
        continue;
      }
      c.parsed(comm_framing_xml, std::move(r.identifier), std::move(r.request));
      continue;
    }

    comm_std_request r = comm_parse_std(c.std_);
    if (r.status == comm_std_status::incomplete) {
      if (data.empty()) break;
      // The frame parser gets the bytes up to the end of the frame under way; what follows may
      // be a request in the other framing.
      const std::size_t etx = data.find(trevala::kEtx);
      const std::size_t n = etx == std::string_view::npos ? data.size() : etx + 1;
      c.std_.feed(data.substr(0, n));
      io.consume(n);
      continue;
    }
    if (c.std_.buffered() == 0) c.framing_ = comm_framing_none;
    if (r.status == comm_std_status::error) {
      if (r.fatal) {
        c.close_after(comm_framing_std, r.identifier, r.error);
      } else {
        c.answer_invalid(comm_framing_std, {}, r.error);
      }
      continue;
    }
    c.parsed(comm_framing_std, std::move(r.identifier), std::move(r.request));
  }
  c.in_read_ = false;
  c.flush();
}

// The io writes what is queued as the connection takes it; replies kept back are sent here.
void comm_write(comm_conn_t& c) { c.flush(); }

void comm_disconnected(comm_conn_t& c, bool clean) {
  v_logging_log(V_LOG_INFO, &c, 0, V_LOGID_CONN, "Client disconnect %s: %s", clean ? "(clean)" : "(unclean)",
                c.io_->error().c_str());
  c.layer_.dispatcher().connection_gone(c.id_);
  c.release_sinks();
  c.destroy();
}

void comm_conn_t::on_event(base::IoEvent ev) {
  switch (ev) {
    case base::IoEvent::connected: {
      const base::TlsInfo tls = io_->tls_info();
      const bool v6 = io_->peer_is_ipv6();
      v_logging_log(V_LOG_INFO, this, 0, V_LOGID_CONN, "Client connected: %s%s%s:%d (%s: %s - session%sreused)",
                    v6 ? "[" : "", io_->peer_address().c_str(), v6 ? "]" : "", io_->peer_port(),
                    tls.protocol.c_str(), tls.cipher.c_str(), tls.session_reused ? " " : " not ");
      break;
    }
    case base::IoEvent::read:
      if (closing_) {
        io_->consume(io_->read_data().size());
      } else {
        comm_read(*this);
      }
      break;
    case base::IoEvent::write_ready:
      comm_write(*this);
      break;
    case base::IoEvent::error:
    case base::IoEvent::connect_error:
      comm_disconnected(*this, false);
      break;
    case base::IoEvent::disconnected:
    default:
      comm_disconnected(*this, true);
      break;
  }
}

// ---- Reply sinks -------------------------------------------------------------------------------

comm_reply_sink_t::comm_reply_sink_t(comm_conn_t& conn, std::uint64_t conn_id, int framing, std::string identifier)
    : conn_(&conn), conn_id_(conn_id), framing_(framing), identifier_(std::move(identifier)) {}

comm_reply_sink_t::~comm_reply_sink_t() = default;

void comm_reply_sink_t::send_reply(const base::Dict& reply, const std::string* csv) {
  if (conn_ == nullptr) return;
  // The connection drops its reference once the reply is out.
  const std::shared_ptr<comm_reply_sink_t> keep = weak_from_this().lock();
  comm_conn_t* conn = std::exchange(conn_, nullptr);
  conn->write(framing_, identifier_, reply, csv);
  conn->forget(this);
}

base::Dict comm_errcode_reply(v_errcode_t code, std::string_view text) {
  base::Dict reply(true);
  reply.set("v_errorcode", v_errcode_from_enum(code).value_or("FAILURE"));
  reply.set("code", "DENY");
  if (!text.empty()) reply.set("verbiage", text);
  return reply;
}

void comm_write_io_errcode(v_reply_sink_t& sink, v_errcode_t code, std::string_view text) {
  sink.send_reply(comm_errcode_reply(code, text), nullptr);
}

// ---- The layer ---------------------------------------------------------------------------------

comm_layer_t::comm_layer_t(base::EventLoop& loop, comm_dispatcher_t& dispatcher, comm_conn_options_t options)
    : loop_(&loop), dispatcher_(&dispatcher), options_(options) {}

comm_layer_t::~comm_layer_t() {
  // Connections first: each releases its sinks while the layer is still whole.
  while (!conns_.empty()) conns_.erase(conns_.begin());
}

void comm_layer_t::adopt(std::unique_ptr<base::Io> io) {
  if (!io) return;
  const std::uint64_t id = next_id_++;
  auto conn = std::make_unique<comm_conn_t>(*this, id, std::move(io));
  comm_conn_t& c = *conn;
  conns_.emplace(id, std::move(conn));
  if (!c.attach()) conns_.erase(id);
}

void comm_layer_t::remove(std::uint64_t id) { conns_.erase(id); }
