/*
 * Matches each frame read from one connection to the transaction number it answers. expect() adds
 * a number to the waiting set; forget() drops it, and abandon() moves it to a bounded set of
 * given-up numbers. feed() runs the frame parser and sorts each parsed event into answer,
 * too_large, late, unknown or bad_frame for the sink. reset() hands back the still-waiting numbers
 * and clears all state for a new connection.
 */
#include "libtrevala/reply_router.h"

#include <algorithm>

namespace trevala {

ReplyRouter::ReplyRouter(std::size_t max_frame)
    : parser_(FrameParser::Options{.max_frame = max_frame, .skip_garbage_runs = true}) {}

void ReplyRouter::expect(std::uint64_t id) {
  abandoned_.erase(id);
  waiting_.insert(id);
}

bool ReplyRouter::forget(std::uint64_t id) { return waiting_.erase(id) != 0; }

void ReplyRouter::abandon(std::uint64_t id) {
  if (waiting_.erase(id) == 0) return;
  abandoned_.insert(id);
  // The set is ordered, so begin() holds the smallest number, which is the earliest sent.
  if (abandoned_.size() > kMaxAbandoned) abandoned_.erase(abandoned_.begin());
}

std::optional<std::uint64_t> ReplyRouter::parse_id(std::string_view wire_id) {
  // 20 digits hold every 64-bit number; the overflow check below catches the rest.
  if (wire_id.empty() || wire_id.size() > 20 || (wire_id.size() > 1 && wire_id.front() == '0')) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : wire_id) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects any value above UINT64_MAX: "18446744073709551616" fails at its last digit.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

void ReplyRouter::feed(std::string_view bytes, const Sink& sink) {
  parser_.feed(bytes);
  for (;;) {
    const ParseEvent ev = parser_.next();
    if (ev.status == ParseStatus::incomplete) return;
    Item item;
    item.wire_id = ev.id;
    // An oversized frame that still carries an identifier is routed by that identifier like an
    // answer.
    if (ev.status == ParseStatus::error && (ev.error != kErrTooLarge || ev.id.empty())) {
      item.kind = Item::Kind::bad_frame;
      item.error = ev.error;
      item.dropped = ev.dropped;
      sink(item);
      continue;
    }
    const std::optional<std::uint64_t> id = parse_id(ev.id);
    // Erasing consumes the entry, so a second answer under the same number reads as unknown.
    if (id && waiting_.erase(*id) != 0) {
      item.kind = ev.status == ParseStatus::frame ? Item::Kind::answer : Item::Kind::too_large;
      item.id = *id;
      item.body = ev.body;
    } else if (id && abandoned_.erase(*id) != 0) {
      item.kind = Item::Kind::late;
      item.id = *id;
      if (ev.status == ParseStatus::frame) {
        item.body = ev.body;
      } else {
        item.error = ev.error;  // too large: no body
      }
    } else if (ev.status == ParseStatus::frame) {
      item.kind = Item::Kind::unknown;
    } else {
      // An oversized frame for no transaction of ours is bad data like any other.
      item.kind = Item::Kind::bad_frame;
      item.error = ev.error;
      item.dropped = ev.dropped;
    }
    sink(item);
  }
}

std::vector<std::uint64_t> ReplyRouter::reset() {
  std::vector<std::uint64_t> ids(waiting_.begin(), waiting_.end());
  // The unordered set has no order; sorting by number restores send order.
  std::sort(ids.begin(), ids.end());
  waiting_.clear();
  abandoned_.clear();
  parser_.reset();
  return ids;
}

}  // namespace trevala
