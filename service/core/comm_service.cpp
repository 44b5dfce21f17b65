// The service's POS side as start-up brings it up (comm_init, seams.h): the dispatcher, the
// connection layer, the registry's reap timer and the listener, on the service loop.
#include <sys/resource.h>

#include <memory>
#include <string>

#include "base/timer.h"
#include "service/core/comm_dispatch.h"
#include "service/core/comm_listener.h"
#include "service/core/seams.h"
#include "service/core/startup.h"
#include "service/core/txn_service.h"

namespace {

// How often records waiting for their txnfinish are looked at (5 minutes).
constexpr std::uint64_t reap_interval_ms = 300000;

struct comm_service_t {
  comm_dispatch_t dispatcher{v_txn_registry};
  std::unique_ptr<comm_layer_t> layer;
  std::unique_ptr<base::PeriodicTimer> reap_timer;
  std::unique_ptr<comm_listener_t> listener;
};

std::unique_ptr<comm_service_t> comm_service;

// The POS connections fit in the descriptors the process may open (its soft limit, which the
// program raised to the hard one at start).
comm_conn_options_t comm_conn_options() {
  comm_conn_options_t options;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    options.max_connections = comm_connection_cap(limit.rlim_cur);
  }
  return options;
}

}  // namespace

bool comm_init(std::string& error) {
  comm_deinit();
  base::EventLoop* loop = v_el();
  if (loop == nullptr) {
    error = "Internal misuse";
    return false;
  }
  comm_service = std::make_unique<comm_service_t>();
  comm_service->layer = std::make_unique<comm_layer_t>(*loop, comm_service->dispatcher, comm_conn_options());
  comm_service->reap_timer = std::make_unique<base::PeriodicTimer>(*loop, reap_interval_ms, [] { v_txn_reap(false); });
  comm_service->listener = comm_listener_t::start(*loop, *comm_service->layer, comm_listen_settings(), error);
  if (!comm_service->listener) {
    comm_deinit();
    return false;
  }
  return true;
}

comm_dispatch_t* comm_dispatch() { return comm_service ? &comm_service->dispatcher : nullptr; }

void comm_close_idle() {
  if (comm_service) comm_service->layer->close_idle();
}

void comm_deinit() {
  if (!comm_service) return;
  comm_service->listener.reset();
  comm_service->reap_timer.reset();
  comm_service->layer.reset();
  comm_service.reset();
}
