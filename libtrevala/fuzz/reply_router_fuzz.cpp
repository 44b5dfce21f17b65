// Feeds arbitrary bytes, in arbitrary pieces, to the reply router of a connection that waits
// for transactions 1-8 (some given up on), and checks what it reports against what it was
// told: an answer or an oversized one only for a waiting transaction and only once, a late
// answer only for one given up on, and nothing waiting after a reset.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "libtrevala/reply_router.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] % 31 + 1;
  const std::uint8_t abandoned_bits = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  using Kind = trevala::ReplyRouter::Item::Kind;
  trevala::ReplyRouter router(256);
  std::set<std::uint64_t> waiting, abandoned;
  for (std::uint64_t id = 1; id <= 8; ++id) {
    router.expect(id);
    if (abandoned_bits & (1u << (id - 1))) {
      router.abandon(id);
      abandoned.insert(id);
    } else {
      waiting.insert(id);
    }
  }
  auto sink = [&](const trevala::ReplyRouter::Item& item) {
    switch (item.kind) {
      case Kind::answer:
      case Kind::too_large:
        check(waiting.erase(item.id) == 1);
        check(!router.waiting(item.id));
        break;
      case Kind::late:
        check(abandoned.erase(item.id) == 1);
        break;
      case Kind::unknown:
        check(!item.wire_id.empty());
        break;
      case Kind::bad_frame:
        check(!item.error.empty() && item.dropped > 0);
        break;
    }
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) router.feed(input.substr(at, chunk), sink);
  check(router.size() == waiting.size());
  const auto left = router.reset();
  check(std::set<std::uint64_t>(left.begin(), left.end()) == waiting);
  check(router.size() == 0);
  return 0;
}
