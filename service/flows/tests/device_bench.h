// The parts a device flow needs beyond records on the clock, made together and in the order they
// depend on each other: the payment-server link (in use with `server`), the request path, then
// the terminals of the scripted driver. A fixture whose tests need them only sometimes holds one
// in an optional and makes it at the first step that does.
#pragma once

#include <optional>

#include "service/core/tests/txn_fixture.h"
#include "service/flows/tests/request_path.h"
#include "service/flows/tests/server_link.h"
#include "service/flows/tests/terminals.h"
#include "tools/fake_trevala/fake_trevala_process.h"

namespace device_flow_test {

struct DeviceBench {
  DeviceBench(txn_test::Records& records, fake_trevala::FakeTrevala& server, const bool& tick_clock)
      : link(records.loop, records.registry) {
    link.use(server);
    path.emplace(records);
    terminals.emplace(records, link.dir, true, tick_clock);
  }

  // Undone in the reverse order: terminals, request path, link.
  flow_test::ServerLink link;
  std::optional<request_test::RequestPath> path;
  std::optional<Terminals> terminals;
};

}  // namespace device_flow_test
