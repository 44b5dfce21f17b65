#include "service/core/comm_dispatch_seam.h"

#include "base/text.h"

void comm_dispatch_seam_t::process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) {
  if (!base::iequals(request.get_or("v_action"), "ping")) {
    comm_write_io_errcode(*sink, v_errcode_t::INVALID_USE, comm_dispatch_seam_refusal);
    return;
  }
  // The reply a ping record writes: the result's verbiage, its name, and the code of SUCCESS.
  base::Dict reply(true);
  reply.set("verbiage", "PONG");
  reply.set("v_errorcode", "SUCCESS");
  reply.set("code", "AUTH");
  sink->send_reply(reply, nullptr);
}
