// The transactions of one connection that wait for their answers, and the reader that hands
// each incoming frame to the transaction it answers.
//
// A transaction travels under its number written in decimal (wire_id()), so the identifier
// of an answer maps straight back to the number. Both clients of the payment server (the
// service's event-driven one and the tester's polling one) keep their transactions by
// number and let this class do the matching.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "libtrevala/kv_codec.h"

namespace trevala {

class ReplyRouter {
public:
  // What one step of the reader found.
  struct Item {
    enum class Kind {
      answer,     // the answer of a waiting transaction: `id`, `body`
      too_large,  // a waiting transaction's answer was over the frame limit and dropped: `id`
      late,       // an answer for a transaction given up on (abandon()): `id`, and `body`, or
                  // `error` when it was over the frame limit and dropped
      unknown,    // an answer whose identifier no transaction of ours waits under: `wire_id`
      bad_frame,  // bytes that are no frame: `error` (codec text), `dropped` bytes
    };
    Kind kind = Kind::answer;
    std::uint64_t id = 0;
    std::string_view wire_id;
    std::string_view body;
    std::string_view error;
    std::size_t dropped = 0;
  };
  using Sink = std::function<void(const Item&)>;

  explicit ReplyRouter(std::size_t max_frame);

  // The transaction's request is on its way; its answer is now expected.
  void expect(std::uint64_t id);
  // It stops waiting (ended some other way). True when it was waiting.
  bool forget(std::uint64_t id);
  // It stops waiting, and an answer that still comes for it is reported as late, not unknown.
  void abandon(std::uint64_t id);
  bool waiting(std::uint64_t id) const { return waiting_.count(id) != 0; }
  // Given up on, and an answer that still comes for it is reported as late.
  bool abandoned(std::uint64_t id) const { return abandoned_.count(id) != 0; }
  std::size_t size() const { return waiting_.size(); }

  // Feeds received bytes; `sink` sees every complete item, in arrival order. An answered or
  // too_large transaction no longer waits when the sink sees it.
  void feed(std::string_view bytes, const Sink& sink);

  // The connection is gone: every waiting transaction in number order (the order they were
  // sent in); nothing waits any more and the reader starts afresh.
  std::vector<std::uint64_t> reset();

  // The number a wire identifier stands for: plain decimal, no sign, no leading zero.
  static std::optional<std::uint64_t> parse_id(std::string_view wire_id);

private:
  // At most this many abandoned transactions are remembered; the oldest go first, and an
  // answer for one of those reads as unknown.
  static constexpr std::size_t kMaxAbandoned = 4096;

  FrameParser parser_;
  std::unordered_set<std::uint64_t> waiting_;
  std::set<std::uint64_t> abandoned_;
};

}  // namespace trevala
