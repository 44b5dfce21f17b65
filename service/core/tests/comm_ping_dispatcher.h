// A dispatcher for the connection-layer and listener tests and benchmarks, which exercise the
// framing and the sockets rather than the dispatch rules: it answers ping as the service does
// (SUCCESS, "PONG") and every other request INVALID_USE "Cannot process action".
#pragma once

#include <memory>
#include <string_view>

#include "base/dict.h"
#include "base/text.h"
#include "service/core/comm_conn.h"

namespace comm_test {

inline constexpr std::string_view ping_dispatcher_refusal = "Cannot process action";

class PingDispatcher final : public comm_dispatcher_t {
public:
  void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) override {
    if (!base::iequals(request.get_or("v_action"), "ping")) {
      comm_write_io_errcode(*sink, v_errcode_t::INVALID_USE, ping_dispatcher_refusal);
      return;
    }
    base::Dict reply(true);
    reply.set("verbiage", "PONG");
    reply.set("v_errorcode", "SUCCESS");
    reply.set("code", "AUTH");
    sink->send_reply(reply, nullptr);
  }
};

}  // namespace comm_test
