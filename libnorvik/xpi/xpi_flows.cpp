#include "libnorvik/xpi/xpi_flows.h"

#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_messaging.h"
#include "libnorvik/xpi/xpi_message.h"

#include <array>

namespace {

struct BuilderRow {
  KD_xpi_flow_t flow;
  KD_xpi_flow_builder_t builder;
};

// The flows built so far; the others follow with the operations that run them.
constexpr BuilderRow kBuilders[] = {
    {KD_xpi_flow_t::open, KD_dev_xpi_flow_open},
    {KD_xpi_flow_t::open_reboot, KD_dev_xpi_flow_open_reboot},
    {KD_xpi_flow_t::reset, KD_dev_xpi_flow_reset},
    {KD_xpi_flow_t::reboot, KD_dev_xpi_flow_reboot},
    {KD_xpi_flow_t::display_string, KD_dev_xpi_flow_display_string},
    {KD_xpi_flow_t::remove_card, KD_dev_xpi_flow_remove_card},
};

}  // namespace

KD_xpi_flow_builder_t KD_xpi_flow_builder(KD_xpi_flow_t flow) {
  for (const BuilderRow& row : kBuilders) {
    if (row.flow == flow) return row.builder;
  }
  return nullptr;
}

void KD_xpi_send_command(KD_dev_t* dev, std::string_view command, std::uint64_t timeout_ms) {
  KD_dev_xpi_send(dev, command);
  KD_op_timeout_start(dev, timeout_ms);
}

int KD_xpi_st_wait_ack(KD_dev_t* dev, base::NextId*) {
  if (!KD_dev_xpi_take_ack(dev)) return base::sm::kWait;
  KD_op_timeout_stop(dev);
  return base::sm::kNext;
}
