// The request path part of the flow tests: what the dispatcher and the real runners need (the
// version, merchant information, the modify-config and shutdown states, the registry's running
// count, awaited take-backs), set up when it is made and reset when it goes, and POS requests sent
// down the path (comm_start_txn) with their replies in a recording sink. Needs the payment-server
// link (server_link.h) to be in use first.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "service/core/comm_dispatch.h"
#include "service/core/startup.h"
#include "service/core/tests/txn_fixture.h"
#include "service/core/txn_match.h"
#include "service/core/txn_service.h"
#include "service/core/version.h"
#include "service/flows/merchinfo.h"
#include "service/flows/modifyconfig.h"
#include "service/flows/shutdown.h"

namespace request_test {

using namespace std::chrono_literals;
using Items = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// The clerk the fake payment server (which takes any password) lets in.
inline constexpr std::string_view clerk_user = "u1:clerk";
inline constexpr std::string_view clerk_pw = "pw";

// One request sent down the record path.
struct Sent {
  std::shared_ptr<txn_test::RecordingSink> sink;
  v_txn_ref_t ref;
};

class RequestPath {
public:
  explicit RequestPath(txn_test::Records& records) : records_(records) {
    setup_version();
    records_.registry.hooks().running_dec = v_txn_running_dec;
    v_merchinfo_init();
    v_modify_config_reset();
    v_shutdown_state_reset();
    v_takebacks_set_awaited(true);
  }
  ~RequestPath() {
    v_modify_config_reset();
    v_shutdown_state_reset();
    v_merchinfo_deinit();
  }
  RequestPath(const RequestPath&) = delete;
  RequestPath& operator=(const RequestPath&) = delete;

  // Hands `request` over as the connection layer does.
  Sent submit(base::Dict request) {
    auto sink = std::make_shared<txn_test::RecordingSink>();
    v_txn_t& txn = comm_start_txn(records_.registry, std::move(request), sink);
    return {sink, txn.ref()};
  }
  // A request of the items; the clerk's credentials first unless `with_user` is false.
  Sent submit(Items items, bool with_user = true) {
    base::Dict request(true);
    if (with_user) {
      request.set("username", clerk_user);
      request.set("password", clerk_pw);
    }
    for (const auto& [k, v] : items) request.set(k, v);
    return submit(std::move(request));
  }

  static bool answered(const Sent& s) { return !s.sink->replies.empty(); }
  bool wait_answer(const Sent& s, std::chrono::milliseconds limit = 20s) {
    return records_.loop.run_until([&] { return answered(s); }, limit);
  }
  // The reply's result and verbiage: "CODE: text".
  static std::string outcome(const Sent& s) {
    if (s.sink->replies.empty()) return "(none)";
    const base::Dict& r = s.sink->replies.front();
    return std::string(r.get_or("v_errorcode")) + ": " + std::string(r.get_or("verbiage"));
  }
  bool alive(const Sent& s) const { return records_.registry.find(s.ref) != nullptr; }
  // Runs what is ready without waiting.
  void settle() {
    for (int i = 0; i < 20 && records_.loop.poll() > 0;) ++i;
  }

private:
  txn_test::Records& records_;
};

}  // namespace request_test
