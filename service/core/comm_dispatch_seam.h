// The request dispatcher's stand-in, until transaction records carry the requests: it answers
// ping as the dispatcher does (SUCCESS, "PONG") and every other request INVALID_USE.
#pragma once

#include <memory>

#include "base/dict.h"
#include "service/core/comm_conn.h"

// The verbiage of the requests the stand-in does not carry out.
inline constexpr std::string_view comm_dispatch_seam_refusal = "Cannot process action";

class comm_dispatch_seam_t final : public comm_dispatcher_t {
public:
  void process(base::Dict request, const std::shared_ptr<comm_reply_sink_t>& sink) override;
};
