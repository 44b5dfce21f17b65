// A dispatcher for the connection-layer and listener tests and benchmarks, which exercise the
// framing and the sockets rather than the dispatch rules: it answers ping as the service does
// (SUCCESS, "PONG") and every other request INVALID_USE "Cannot process action". With it, the
// listener settings they start with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/dict.h"
#include "base/text.h"
#include "service/core/comm_conn.h"
#include "service/core/comm_listener.h"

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

// A free port, the certificate found in (or made in) `cert_dir` for `fqdn`.
inline comm_listen_settings_t listen_settings(const std::string& cert_dir, const std::string& fqdn) {
  comm_listen_settings_t s;
  s.port = 0;
  s.cert.search_dirs = {cert_dir};
  s.cert.generate_dir = cert_dir;
  s.cert.fqdn = fqdn;
  return s;
}

}  // namespace comm_test
