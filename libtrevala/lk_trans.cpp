#include "libtrevala/lk_trans.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "libtrevala/lk_internal.h"

namespace {

// The deadline of a transaction: its "timeout" (whole seconds, capped) or the default, plus
// the margin.
std::uint64_t deadline_seconds(const base::Dict& request) {
  using namespace trevala;
  std::uint64_t timeout = 0;
  const std::string_view text = request.get_or("timeout");
  const bool digits =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) {
    const auto cap = static_cast<std::uint64_t>(kMaxTimeout.count());
    for (char c : text) {
      timeout = timeout * 10 + static_cast<std::uint64_t>(c - '0');
      if (timeout >= cap) {
        timeout = cap;  // also keeps the sum below from overflowing
        break;
      }
    }
  }
  if (timeout == 0) timeout = static_cast<std::uint64_t>(kDefaultTimeout.count());
  return timeout + static_cast<std::uint64_t>(kDeadlineMargin.count());
}

}  // namespace

// --- Impl ----------------------------------------------------------------------------------

LK_trans::Impl::~Impl() {
  if (conn) conn->forget(*this);
  wipe_request();
}

void LK_trans::Impl::wipe_request() {
  request.clear();  // the dictionary wipes what it frees
  base::secure_wipe(frame);
}

std::unique_ptr<LK_trans> LK_conn::Impl::new_trans() {
  auto impl = std::make_unique<LK_trans::Impl>();
  const std::uint64_t number = next_number++;
  impl->conn = this;
  impl->number = number;
  impl->deadline = std::make_unique<base::Timer>(loop, [this, number] { on_deadline(number); });
  auto trans = std::make_unique<LK_trans>(std::move(impl));
  live.emplace(number, &trans->impl());
  return trans;
}

bool LK_conn::Impl::send(LK_trans::Impl& t) {
  if (t.state != LK_trans::Impl::State::building) return false;
  // Built in place: a moved short string would leave its bytes behind in the source.
  // Every pair was checked as it was set.
  if (auto err = trevala::append_checked_kv_frame(t.frame, trevala::wire_id(t.number), t.request); !err.empty()) {
    error = std::move(err);
    return false;
  }
  t.deadline_s = deadline_seconds(t.request);
  t.request.clear();
  t.deadline->start(t.deadline_s * 1000);
  if (status == LK_status::connected) {
    if (write_frame(t)) touch();
    return true;  // a failed write has ended it with 17, as promised
  }
  t.state = LK_trans::Impl::State::queued;
  outbox.push_back(t.number);
  if (status == LK_status::disconnected) connect();  // a failure ends it with 17
  return true;
}

void LK_conn::Impl::forget(LK_trans::Impl& t) {
  live.erase(t.number);
  if (t.state == LK_trans::Impl::State::queued) {
    std::erase(outbox, t.number);
  } else if (t.state == LK_trans::Impl::State::written) {
    replies.abandon(t.number);  // its late answer is dropped quietly
  }
  t.conn = nullptr;
}

// --- Interface -----------------------------------------------------------------------------

LK_trans::LK_trans(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
LK_trans::~LK_trans() = default;

std::unique_ptr<LK_trans> LK_trans_new(LK_conn& conn) { return conn.impl().new_trans(); }

void LK_trans_set_userdata(LK_trans& trans, std::any data) { trans.impl().userdata = std::move(data); }

const std::any& LK_trans_get_userdata(const LK_trans& trans) { return trans.impl().userdata; }

bool LK_trans_set_param(LK_trans& trans, std::string_view key, std::string_view value) {
  auto& t = trans.impl();
  if (t.state != LK_trans::Impl::State::building) return false;
  // Checked here, so that a pair that cannot travel is refused where it is given.
  if (!trevala::kv_pair_travels(key, value)) return false;
  t.request.set(key, value);
  return true;
}

bool LK_trans_set_params(LK_trans& trans, base::Dict params) {
  auto& t = trans.impl();
  if (t.state != LK_trans::Impl::State::building) return false;
  bool complete = true;
  for (const auto& e : params) complete = trevala::kv_pair_travels(e.key, e.value) && complete;
  // The usual case: every pair travels and nothing was set before. A dictionary that compares
  // keys with case is copied pair by pair, so that the request still keeps one of each key.
  if (complete && t.request.empty() && params.caseless()) {
    t.request = std::move(params);
    return true;
  }
  for (const auto& e : params) {
    if (trevala::kv_pair_travels(e.key, e.value)) t.request.set(e.key, e.value);
  }
  return complete;
}

bool LK_trans_send(LK_trans& trans) {
  auto& t = trans.impl();
  return t.conn != nullptr && t.conn->send(t);
}

bool LK_trans_written(const LK_trans& trans) { return trans.impl().written; }

LK_response_type LK_trans_response_type(const LK_trans& trans) {
  const auto& t = trans.impl();
  if (t.state != LK_trans::Impl::State::done) return LK_response_type::none;
  return t.response.kind == trevala::BodyKind::raw ? LK_response_type::raw : LK_response_type::kv;
}

std::string_view LK_trans_response_raw(const LK_trans& trans) {
  return LK_trans_response_type(trans) == LK_response_type::raw ? std::string_view(trans.impl().response.raw)
                                                                 : std::string_view();
}

const base::Dict& LK_trans_response_dict(const LK_trans& trans) {
  // Empty unless a key/value answer was decoded into it.
  return trans.impl().response.values;
}

base::Dict LK_trans_take_response_dict(LK_trans& trans) {
  base::Dict taken(true);
  std::swap(taken, trans.impl().response.values);
  return taken;
}

std::optional<std::string_view> LK_trans_response_param(const LK_trans& trans, std::string_view key) {
  const std::string* v = trans.impl().response.values.get(key);
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

void LK_trans_delete(std::unique_ptr<LK_trans> trans) { trans.reset(); }
