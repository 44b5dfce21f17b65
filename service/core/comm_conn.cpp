#include "service/core/comm_conn.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/timer.h"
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

// Requests taken from one connection in one pass; the rest go on from the loop behind the other
// connections' events, so that a flood on some connections does not hold up a POS's request.
constexpr std::size_t requests_per_turn = 8;

// The kernel's send queue of a connection is measured again (a system call) each time this many
// reply bytes have gone into it, and at each look at its waiting replies.
constexpr std::uint64_t kernel_measure_every = 16 * 1024;

// Looks at the connections whose replies wait, per unsent_stall_ms: the first look after the last
// byte went sees it, and unsent_stall_ms after that look the connection is closed (30 to 35 s
// after the last byte by default).
constexpr std::uint64_t looks_per_stall = 6;

}  // namespace

std::size_t comm_connection_cap(std::uint64_t open_file_limit) {
  const std::uint64_t half = open_file_limit / 2;
  if (half < 1) return 1;
  return half < comm_max_connections ? static_cast<std::size_t>(half) : comm_max_connections;
}

// ---- One connection --------------------------------------------------------------------------

class comm_conn_t {
public:
  comm_conn_t(comm_layer_t& layer, std::uint64_t id, std::unique_ptr<base::Io> io)
      : layer_(layer),
        id_(id),
        io_(std::move(io)),
        std_(trevala::FrameParser::Options{layer.options().max_request, false}),
        timer_(layer.loop(), [this] { on_timer(); }),
        tasks_(layer.loop()),
        last_active_ms_(layer.loop().now_ms()) {}

  ~comm_conn_t() { release_sinks(); }
  comm_conn_t(const comm_conn_t&) = delete;
  comm_conn_t& operator=(const comm_conn_t&) = delete;

  bool attach() {
    if (io_->attach(layer_.loop(), [this](base::Io&, base::IoEvent ev) { on_event(ev); }) != base::IoResult::ok) {
      return false;
    }
    start_limit(limit_kind::handshake, layer_.options().handshake_ms);
    return true;
  }

  std::size_t held() const { return held_; }
  std::size_t counted_unsent() const { return counted_unsent_; }
  std::string peer() const { return io_->peer_text(); }

  // At the cap (comm_layer_t::make_room): a newcomer has not sent a request yet (it may still
  // be in its TLS handshake), and among newcomers one that sent nothing at all goes first; a
  // connection with a request in flight is never closed.
  bool newcomer() const { return !sent_request_; }
  bool sent_nothing() const { return !io_->peer_sent(); }
  bool evictable() const { return sinks_.empty(); }
  // Idle since longer than `other` (the older connection when both were last active at once).
  bool idle_before(const comm_conn_t& other) const {
    return last_active_ms_ != other.last_active_ms_ ? last_active_ms_ < other.last_active_ms_ : id_ < other.id_;
  }

  // The reply to a request handed on (comm_reply_sink_t): it makes the connection active, as the
  // request's bytes did. The answers of the read pass make it active there, junk's excepted.
  void answer(int framing, std::string_view identifier, const base::Dict& reply, const std::string* csv) {
    write(framing, identifier, reply, csv);
    last_active_ms_ = layer_.loop().now_ms();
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

  void forget(const comm_reply_sink_t* sink) {
    std::erase_if(sinks_, [sink](const auto& held) { return held.get() == sink; });
    if (sinks_.empty()) sinks_ = {};  // an idle connection holds no table
    resume_when_drained();
  }

  // Destroys this connection: nothing of it may be touched afterwards.
  void destroy() { layer_.remove(id_); }

  bool idle() const { return sinks_.empty() && unsent() == 0; }
  void close_now() { io_->close_now(); }

  // Closes the connection for a limit it passed, logged once; its requests in flight are
  // canceled as when the POS goes away. The socket is reset, so that its descriptor is free at
  // once rather than after a lingering close: nothing more is owed to this peer. Nothing of it
  // may be touched afterwards.
  void drop(const std::string& why) {
    v_logging_log(V_LOG_WARNING, this, 0, V_LOGID_CONN, "Client %s closed: %s", peer().c_str(), why.c_str());
    close_quietly();
  }
  // drop() without a line: the layer tells about closes at the cap.
  void close_quietly() {
    io_->close_with_reset();
    layer_.dispatcher().connection_gone(id_);
    release_sinks();
    destroy();
  }

private:
  void on_event(base::IoEvent ev);
  friend void comm_read(comm_conn_t& conn);
  friend void comm_write(comm_conn_t& conn);
  friend void comm_disconnected(comm_conn_t& conn, bool clean);

  // ---- Reading (the steps of comm_read) ----

  // What a step of a read pass leaves to do.
  enum class read_step {
    next,   // go on to the next step with the same bytes
    again,  // bytes were consumed: start over with what waits now
    took,   // a request was taken (answered or handed on): start over
    wait,   // the bytes waiting are not enough: the pass ends
  };
  void drop_to_stx(std::string_view data);
  read_step skip_junk(std::string_view data);
  read_step choose_framing(std::string_view data);
  read_step read_xml(std::string_view data);
  read_step read_std(std::string_view data);

  // Hands the replies kept back to the io, and counts what waits for the peer.
  void flush() {
    if (!out_.empty()) {
      handed_ += out_.size();
      io_->write(out_.bytes());
      out_ = base::Buffer();  // wiped, and no block kept while the connection is idle
    }
    // What the kernel holds is measured again once enough has gone into it since, or while it is
    // full, so that the limits see a peer that reads nothing before its replies pile up; a POS's
    // small replies are measured seldom.
    if (taken() - taken_at_measure_ >= kernel_measure_every || io_->write_pending() != 0) {
      measure_kernel();
    } else {
      count_unsent();
    }
    if (!watched_ && handed_ != idle_at_) {
      watched_ = true;
      layer_.watch(id_);
    }
  }

  // ---- Limits ----

  enum class limit_kind { none, handshake, request };

  // Reply bytes in our buffers.
  std::size_t unsent() const { return out_.size() + io_->write_pending(); }
  // Reply bytes that went out to the kernel since the connection came.
  std::uint64_t taken() const { return handed_ - io_->write_pending(); }
  // Reply bytes the peer has not taken: ours, and the kernel's as last measured. (The kernel counts
  // TLS records: while one waits half written, its bytes count twice.)
  std::size_t waiting() const { return unsent() + kernel_; }
  // Replies waiting over all connections if this one's are `mine`.
  std::size_t unsent_total_with(std::size_t mine) const {
    return layer_.unsent_total_ - counted_unsent_ + mine;
  }
  // No further request is taken while this holds. The layer's cap on waiting replies holds back
  // only connections that have replies of their own waiting.
  bool at_limit() const {
    const comm_conn_options_t& o = layer_.options();
    const std::size_t mine = waiting();
    return sinks_.size() >= o.max_in_flight || mine > o.max_unsent ||
           (mine > 0 && unsent_total_with(mine) > o.max_unsent_total);
  }
  // at_limit(), with the kernel's share measured again when it counts: it may have gone out since.
  bool held_back() {
    if (!at_limit()) return false;
    if (kernel_ == 0) return true;
    measure_kernel();
    return at_limit();
  }
  // Reading resumes once half of what stopped it has drained, so that a busy connection is
  // not paused and resumed for every single reply.
  bool drained_with(std::size_t kernel) const {
    const comm_conn_options_t& o = layer_.options();
    const std::size_t mine = unsent() + kernel;
    return sinks_.size() <= o.max_in_flight / 2 && mine <= o.max_unsent / 2 &&
           (mine == 0 || unsent_total_with(mine) <= o.max_unsent_total / 2);
  }

  // The layer's count of this connection's waiting replies is brought up to date.
  void count_unsent() {
    const std::size_t mine = waiting();
    layer_.unsent_total_ = unsent_total_with(mine);
    counted_unsent_ = mine;
  }
  void measure_kernel() {
    kernel_ = io_->kernel_unsent();
    taken_at_measure_ = taken();
    // Never more than what went into it: the kernel's count holds the TLS records' own bytes too.
    if (kernel_ > taken_at_measure_) kernel_ = static_cast<std::size_t>(taken_at_measure_);
    count_unsent();
  }

public:
  // The layer's look at a connection whose replies may wait (comm_layer_t::watch): it is closed
  // once none of its replies has gone out, from our buffers to the kernel or from the kernel to
  // the peer, for unsent_stall_ms. A look sees bytes go out only at its time, and the looks come
  // every unsent_stall_ms / looks_per_stall: the close comes unsent_stall_ms after the first look
  // after the last byte went, so at most one such step later than unsent_stall_ms after it.
  enum class look_t { waiting, idle, closed };
  look_t look_at_unsent() {
    measure_kernel();
    if (waiting() == 0) {
      watched_ = false;
      marked_ = false;
      idle_at_ = handed_;
      resume_when_drained();
      return look_t::idle;
    }
    const std::uint64_t now = layer_.loop().now_ms();
    const std::uint64_t went = taken();
    if (!marked_ || went != mark_taken_ || kernel_ != mark_kernel_) {
      // Bytes went out since the last look (the kernel's count only falls without them).
      marked_ = true;
      mark_taken_ = went;
      mark_kernel_ = kernel_;
      progress_ms_ = now;
    } else if (now - progress_ms_ >= layer_.options().unsent_stall_ms) {
      drop("its replies were not read for " + std::to_string(layer_.options().unsent_stall_ms / 1000) + " s");
      return look_t::closed;
    }
    resume_when_drained();
    return look_t::waiting;
  }

  // The layer's recheck of a connection that the kernel's share alone held back.
  void recheck_kernel() {
    recheck_queued_ = false;
    resume_when_drained();
  }

private:
  void start_limit(limit_kind kind, std::uint64_t ms) {
    limit_ = kind;
    timer_.start(ms);
  }
  void stop_limit() {
    limit_ = limit_kind::none;
    timer_.stop();
  }
  void on_timer() { limit_passed(); }

  void block() {
    if (blocked_) return;
    blocked_ = true;
    apply_pause();
  }
  // Reading waits while the connection is at a limit or between turns.
  void apply_pause() { io_->pause_reading(blocked_ || turn_paused_); }

  // A pass took its share of requests: the connection is not read until what waits has been
  // taken, on later turns.
  void yield_turn() {
    if (!turn_paused_) {
      turn_paused_ = true;
      apply_pause();
    }
    if (turn_queued_) return;
    turn_queued_ = true;
    tasks_.queue([this] {
      turn_queued_ = false;
      comm_read(*this);
    });
  }
  // A pass took what waits: the connection is read again.
  void end_turn() {
    if (!turn_paused_) return;
    turn_paused_ = false;
    apply_pause();
  }

  // From the loop, never from inside the reply that drained it: reading may dispatch requests.
  // The kernel's share is measured again only when it alone holds the connection back.
  void resume_when_drained() {
    if (!blocked_ || resume_queued_ || closing_) return;
    if (!drained_with(kernel_)) {
      if (kernel_ == 0 || !drained_with(0)) return;
      measure_kernel();
      if (!drained_with(kernel_)) {
        // Only the kernel's share holds it back, and nothing tells when the peer takes it.
        if (!recheck_queued_) {
          recheck_queued_ = true;
          layer_.recheck_soon(id_);
        }
        return;
      }
    }
    resume_queued_ = true;
    tasks_.queue([this] {
      resume_queued_ = false;
      blocked_ = false;
      apply_pause();
      comm_read(*this);
    });
  }

  // Closes the connection (nothing of it may be touched afterwards).
  void limit_passed() {
    switch (std::exchange(limit_, limit_kind::none)) {
      case limit_kind::handshake:
        drop("no TLS handshake in time");
        return;
      case limit_kind::request:
        drop("request not complete in time");
        return;
      case limit_kind::none:
        return;
    }
  }

  // After a read pass: the bytes still waiting to become requests count against the layer's
  // cap, and a request under way runs against its time limit, which starts again for each
  // request. Bytes held while reading is paused wait for us, not for the POS. False when the
  // connection was closed (nothing of it may be touched then).
  bool account(bool took_request) {
    const std::size_t before = held_;
    held_ = closing_ ? 0 : io_->read_data().size() + std_.buffered();
    const bool under_way = held_ > 0 && !blocked_ && !closing_;
    if (!under_way) {
      if (limit_ == limit_kind::request) stop_limit();
    } else if (took_request || limit_ != limit_kind::request) {
      start_limit(limit_kind::request, layer_.options().request_ms);
    }
    return held_ == before || layer_.held_changed(id_, before, held_);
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
    if (!sent_request_) {
      sent_request_ = true;
      layer_.not_newcomer(id_);
    }
    auto sink = std::make_shared<comm_reply_sink_t>(*this, id_, framing, std::move(identifier));
    sinks_.push_back(sink);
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
    for (auto& sink : sinks_) sink->conn_ = nullptr;
    sinks_ = {};
  }

  comm_layer_t& layer_;
  std::uint64_t id_;
  std::unique_ptr<base::Io> io_;
  int framing_ = comm_framing_none;  // of the request being received; none between requests
  trevala::FrameParser std_;
  // Made by the first request in XML over HTTP: most connections never send one.
  std::unique_ptr<comm_http_parser> http_;
  base::Buffer out_;
  bool in_read_ = false;
  bool closing_ = false;
  bool blocked_ = false;        // at a pipelining limit: the connection is not read
  bool resume_queued_ = false;
  bool recheck_queued_ = false;  // in the layer's rechecks_
  bool turn_paused_ = false;    // reading waits until the requests taken in turns are done
  bool turn_queued_ = false;
  std::size_t held_ = 0;        // as counted in the layer's total
  limit_kind limit_ = limit_kind::none;  // the time limit running on timer_
  base::Timer timer_;
  base::TaskOwner tasks_;
  std::size_t counted_unsent_ = 0;  // as counted in the layer's total
  std::uint64_t handed_ = 0;        // reply bytes handed to the io
  std::size_t kernel_ = 0;          // reply bytes the kernel held for the peer, as last measured
  std::uint64_t taken_at_measure_ = 0;  // taken() then
  bool watched_ = false;            // in the layer's list of connections whose replies may wait
  std::uint64_t idle_at_ = 0;       // handed_ when a look last found nothing waiting
  bool marked_ = false;             // the looks' mark is set:
  std::uint64_t mark_taken_ = 0;    //   taken() then,
  std::size_t mark_kernel_ = 0;     //   kernel_ then,
  std::uint64_t progress_ms_ = 0;   //   and when a look first saw them so
  // Accepted, bytes of a request came, or a reply went; blank bytes between requests, which are
  // no request, do not count.
  std::uint64_t last_active_ms_;
  bool sent_request_ = false;       // a request was taken
  // A run of bytes before STX was answered and its end has not arrived yet: the rest is dropped
  // silently, so that the run gets one answer however it is split into reads.
  bool in_junk_ = false;
  // Requests in flight, at most max_in_flight of them.
  std::vector<std::shared_ptr<comm_reply_sink_t>> sinks_;
};

// Drops the bytes before the next STX; without one, the run goes on into the next read.
void comm_conn_t::drop_to_stx(std::string_view data) {
  const std::size_t stx = data.find(trevala::kStx);
  io_->consume(stx == std::string_view::npos ? data.size() : stx);
  in_junk_ = stx == std::string_view::npos;
}

// Between requests: blank bytes are skipped silently, and so is the rest of a run of bytes
// before STX that was answered already.
comm_conn_t::read_step comm_conn_t::skip_junk(std::string_view data) {
  std::size_t blank = 0;
  while (blank < data.size() && is_blank(static_cast<std::uint8_t>(data[blank]))) ++blank;
  if (blank > 0) {
    io_->consume(blank);
    return read_step::again;
  }
  if (in_junk_) {
    drop_to_stx(data);
    return in_junk_ ? read_step::wait : read_step::again;
  }
  return read_step::next;
}

// The framing of the request that begins here; bytes that begin neither are answered once with
// Missing STX and skipped up to the next STX.
comm_conn_t::read_step comm_conn_t::choose_framing(std::string_view data) {
  if (data.size() <= choose_after) return read_step::wait;
  if (begins_with_method(data)) {
    framing_ = comm_framing_xml;
  } else if (data.front() != trevala::kStx) {
    // Junk is no request: its answer leaves the connection as idle as it was (comm_read).
    drop_to_stx(data);
    answer_invalid(comm_framing_std, {}, trevala::kErrMissingStx);
    return read_step::again;
  } else {
    framing_ = comm_framing_std;
  }
  return read_step::next;
}

// An XML-over-HTTP request once it is whole: handed on, or answered with the parser's error (one
// over the size cap also closes the connection).
comm_conn_t::read_step comm_conn_t::read_xml(std::string_view data) {
  if (!http_) http_ = std::make_unique<comm_http_parser>(layer_.options().max_request);
  comm_xml_request r = comm_parse_xml(*http_, data);
  if (r.status == comm_xml_status::incomplete) return read_step::wait;
  io_->consume(r.consumed);
  framing_ = comm_framing_none;
  if (r.status == comm_xml_status::error) {
    if (is_too_large(r.error)) {
      close_after(comm_framing_xml, {}, r.error);
    } else {
      answer_invalid(comm_framing_xml, {}, r.error);
    }
    return read_step::took;
  }
  parsed(comm_framing_xml, std::move(r.identifier), std::move(r.request));
  return read_step::took;
}

// An STX/FS/ETX frame, fed to its parser a frame at most at a time: handed on once whole, or
// answered with the parser's error (a fatal one also closes the connection).
comm_conn_t::read_step comm_conn_t::read_std(std::string_view data) {
  comm_std_request r = comm_parse_std(std_);
  if (r.status == comm_std_status::incomplete) {
    if (data.empty()) return read_step::wait;
    // The frame parser gets the bytes up to the end of the frame under way; what follows may
    // be a request in the other framing.
    const std::size_t etx = data.find(trevala::kEtx);
    const std::size_t n = etx == std::string_view::npos ? data.size() : etx + 1;
    std_.feed(data.substr(0, n));
    io_->consume(n);
    return read_step::again;
  }
  if (std_.buffered() == 0) framing_ = comm_framing_none;
  if (r.status == comm_std_status::error) {
    if (r.fatal) {
      close_after(comm_framing_std, r.identifier, r.error);
    } else {
      answer_invalid(comm_framing_std, {}, r.error);
    }
    return read_step::took;
  }
  parsed(comm_framing_std, std::move(r.identifier), std::move(r.request));
  return read_step::took;
}

// One read pass: requests are cut out of the bytes waiting until they run short, the connection
// reaches a pipelining limit or it is closing.
void comm_read(comm_conn_t& c) {
  using read_step = comm_conn_t::read_step;
  if (c.blocked_) {
    // Bytes wait until the replies have drained (a TLS write may still have read some).
    c.account(false);
    return;
  }
  c.in_read_ = true;
  bool took_request = false;
  std::size_t taken = 0;
  read_step step = read_step::next;
  while (!c.closing_) {
    if (c.held_back()) {
      c.block();
      break;
    }
    if (taken == requests_per_turn) {
      c.yield_turn();
      break;
    }
    const std::string_view data = as_text(c.io_->read_data());
    step = read_step::next;
    if (c.framing_ == comm_framing_none) {
      step = c.skip_junk(data);
      if (step == read_step::next) step = c.choose_framing(data);
    }
    if (step == read_step::next) step = c.framing_ == comm_framing_xml ? c.read_xml(data) : c.read_std(data);
    if (step == read_step::wait) break;
    if (step == read_step::took) {
      took_request = true;
      ++taken;
    }
  }
  c.in_read_ = false;
  if (step == read_step::wait) c.end_turn();
  // Bytes of a request came (taken, or under way); junk skipped alone, answered or not, leaves
  // the connection as idle as it was.
  if (took_request || c.framing_ != comm_framing_none || !c.io_->read_data().empty()) {
    c.last_active_ms_ = c.layer_.loop().now_ms();
  }
  c.flush();
  if (!c.account(took_request)) return;
  c.resume_when_drained();
}

// The io writes what is queued as the connection takes it; replies kept back are sent here.
void comm_write(comm_conn_t& c) {
  c.flush();
  c.resume_when_drained();
}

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
      if (limit_ == limit_kind::handshake) stop_limit();
      const base::TlsInfo tls = io_->tls_info();
      v_logging_log(V_LOG_INFO, this, 0, V_LOGID_CONN, "Client connected: %s (%s: %s - session%sreused)",
                    peer().c_str(), tls.protocol.c_str(), tls.cipher.c_str(), tls.session_reused ? " " : " not ");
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
  conn->answer(framing_, identifier_, reply, csv);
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
    : loop_(&loop),
      dispatcher_(&dispatcher),
      options_(options),
      looks_(loop, [this] { look_at_waiting(); }),
      rechecks_timer_(loop, [this] { recheck_held(); }) {}

comm_layer_t::~comm_layer_t() {
  // Connections first: each releases its sinks while the layer is still whole.
  while (!conns_.empty()) conns_.erase(conns_.begin());
}

void comm_layer_t::adopt(std::unique_ptr<base::Io> io) {
  if (!io) return;
  while (conns_.size() >= options_.max_connections) {
    if (!make_room()) {
      // Not attached: destroying it closes the socket at once.
      log_at_cap("POS connections at their cap of " + std::to_string(options_.max_connections) +
                 ", each with a request running: refused client " + io->peer_text());
      return;
    }
  }
  const std::uint64_t id = next_id_++;
  auto conn = std::make_unique<comm_conn_t>(*this, id, std::move(io));
  comm_conn_t& c = *conn;
  conns_.emplace(id, std::move(conn));
  // Ids grow with each accept: the newest goes last.
  newcomers_.emplace_hint(newcomers_.end(), id, &c);
  unheard_.emplace_hint(unheard_.end(), id, &c);
  if (!c.attach()) remove(id);
}

void comm_layer_t::not_newcomer(std::uint64_t id) {
  newcomers_.erase(id);
  unheard_.erase(id);
}

void comm_layer_t::watch(std::uint64_t id) {
  waiting_.push_back(id);
  if (!looks_.running()) {
    looks_.start_periodic(std::max<std::uint64_t>(options_.unsent_stall_ms / looks_per_stall, 1));
  }
}

void comm_layer_t::look_at_waiting() {
  // A connection closed by its look may make others write (its requests are canceled): they add
  // themselves to the fresh list.
  std::vector<std::uint64_t> looked;
  looked.swap(waiting_);
  for (const std::uint64_t id : looked) {
    const auto it = conns_.find(id);
    if (it != conns_.end() && it->second->look_at_unsent() == comm_conn_t::look_t::waiting) waiting_.push_back(id);
  }
  if (waiting_.empty()) looks_.stop();
}

void comm_layer_t::recheck_soon(std::uint64_t id) {
  rechecks_.push_back(id);
  if (!rechecks_timer_.running()) rechecks_timer_.start_periodic(comm_kernel_recheck_ms);
}

void comm_layer_t::recheck_held() {
  // A connection read again may make others write: those held back add themselves anew.
  std::vector<std::uint64_t> held;
  held.swap(rechecks_);
  for (const std::uint64_t id : held) {
    const auto it = conns_.find(id);
    if (it != conns_.end()) it->second->recheck_kernel();
  }
  if (rechecks_.empty()) rechecks_timer_.stop();
}

void comm_layer_t::close_idle() {
  // close_now() reports from the loop: the map is not changed while it is walked.
  for (auto& [id, conn] : conns_) {
    if (conn->idle()) conn->close_now();
  }
}

void comm_layer_t::remove(std::uint64_t id) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  held_total_ -= it->second->held();
  unsent_total_ -= it->second->counted_unsent();
  not_newcomer(id);
  conns_.erase(it);
}

std::size_t comm_newcomer_share(std::size_t max_connections) {
  return max_connections / 4 > 1 ? max_connections / 4 : 1;
}

comm_conn_t* comm_layer_t::first_unheard() {
  // A connection leaves the list once it is seen to have sent a byte, so each is passed over
  // at most once: a make_room costs a look or two however many newcomers are under way.
  while (!unheard_.empty()) {
    comm_conn_t* c = unheard_.begin()->second;
    if (c->sent_nothing()) return c;
    unheard_.erase(unheard_.begin());
  }
  return nullptr;
}

comm_conn_t* comm_layer_t::longest_idle() const {
  comm_conn_t* longest = nullptr;
  for (const auto& [id, conn] : conns_) {
    if (!conn->newcomer() && conn->evictable() && (!longest || conn->idle_before(*longest))) longest = conn.get();
  }
  return longest;
}

bool comm_layer_t::make_room() {
  // Newcomers give way to each other only past their share (the one being accepted counts among
  // them), so that each has the time of many accepts to send its first request, while a flood
  // of connections that never speak cannot push out more than that share of those that did.
  // Among newcomers, one that sent nothing at all goes first, so that a flood of bare connects
  // makes room with its own sockets, not with a POS in its TLS handshake; then by when they
  // came, whatever they have sent since: bytes that make no request do not keep one.
  const bool past_share = newcomers_.size() + 1 > comm_newcomer_share(options_.max_connections);
  comm_conn_t* victim = past_share ? nullptr : longest_idle();
  const char* which = ", the longest idle";
  if (!victim) {
    victim = first_unheard();
    which = ", the first come of those that sent nothing";
  }
  if (!victim && !newcomers_.empty()) {
    victim = newcomers_.begin()->second;
    which = ", the first come of those that sent no request";
  }
  if (!victim) return false;
  log_at_cap("POS connections at their cap of " + std::to_string(options_.max_connections) + ": closed client " +
             victim->peer() + which);
  victim->close_quietly();
  return true;
}

void comm_layer_t::log_at_cap(const std::string& line) {
  const std::optional<std::size_t> held_back = cap_lines_.due(loop_->now_ms());
  if (!held_back) return;
  // An operator line: at the cap a till may lose its connection, and someone should look at
  // who reaches the POS port.
  if (*held_back == 0) {
    v_logging_operator(V_LOG_WARNING, "%s", line.c_str());
  } else {
    v_logging_operator(V_LOG_WARNING, "%s (and %zu more closed or refused at the cap since the last such line)",
                       line.c_str(), *held_back);
  }
}

bool comm_layer_t::held_changed(std::uint64_t id, std::size_t before, std::size_t now) {
  held_total_ = held_total_ - before + now;
  bool caller_alive = true;
  while (held_total_ > options_.max_held_total) {
    comm_conn_t* largest = nullptr;
    std::uint64_t largest_id = 0;
    for (const auto& [conn_id, conn] : conns_) {
      if (!largest || conn->held() > largest->held()) {
        largest = conn.get();
        largest_id = conn_id;
      }
    }
    if (!largest || largest->held() == 0) break;
    if (largest_id == id) caller_alive = false;
    largest->drop("unfinished requests hold too much memory");
  }
  return caller_alive;
}
