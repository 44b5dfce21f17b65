// The TCPX driver's frame: driver data, the synchronous slots, the two driver timers, clearing
// the argument store, and the small queries the flows share.
#include "libnorvik/tcpx/tcpx.h"

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"

#include <cstdarg>
#include <memory>
#include <string>

namespace {

// Letter-of-approval table: id, EMV terminal type, terminal capabilities, additional terminal
// capabilities, PIN bypass.
constexpr std::string_view kLoas =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "8C,22,E028C8,F000F0A001,no\n"
    "14C,25,60D8C8,6000F05001,no\n"
    "13C,25,6008C8,6000F05001,no\n";

constexpr std::string_view kUnattendedModel = "iUP250";
constexpr std::string_view kInteracRid = "A000000277";

// Both driver timers end here: the flow runs once more, and the core completes the operation
// when it ends. A timer that fires with no flow installed belongs to an operation that has
// already completed, so it does nothing (completing here could complete an operation twice).
void on_driver_timer(KD_dev_t* dev, base::Timer& timer) {
  timer.stop();
  if (dev->flow) KD_run_sm(dev);
}

// ---- Synchronous slots ----

std::uint32_t slot_caps(KD_dev_t*) { return KD_TCPX_CAPS; }

KD_result_t slot_info(KD_dev_t* dev) {
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(KD_tcpx_data(dev)->info);
  return KD_RESULT_SUCCESS;
}

KD_result_t slot_loas(KD_dev_t* dev) {
  KD_dev_results(dev).set("loa", kLoas);
  return KD_RESULT_SUCCESS;
}

KD_result_t slot_get_loadid(KD_dev_t* dev) {
  KD_dev_results(dev).set("loadid", KD_tcpx_data(dev)->info.get_or("loadid", ""));
  return KD_RESULT_SUCCESS;
}

void slot_destroy(KD_dev_t* dev) { dev->driver_data.reset(); }

void slot_op_done(KD_dev_t* dev, int) { KD_tcpx_clear_state(dev, false); }

}  // namespace

KD_tcpx_data_t::KD_tcpx_data_t(KD_dev_t& dev)
    : force_delay_timer(*dev.loop, [d = &dev] { on_driver_timer(d, KD_tcpx_data(d)->force_delay_timer); }),
      async_resend_timer(*dev.loop, [d = &dev] { on_driver_timer(d, KD_tcpx_data(d)->async_resend_timer); }) {}

KD_tcpx_data_t* KD_tcpx_data(KD_dev_t* dev) { return KD_driver_data<KD_tcpx_data_t>(dev); }
const KD_tcpx_data_t* KD_tcpx_data(const KD_dev_t* dev) { return KD_driver_data<KD_tcpx_data_t>(dev); }

bool KD_dev_create_tcpx(KD_dev_t* dev) {
  dev->driver_data = std::make_unique<KD_tcpx_data_t>(*dev);
  KD_dev_ops_t& ops = dev->ops;
  ops = KD_dev_ops_t{};
  ops.caps = slot_caps;
  ops.destroy = slot_destroy;
  ops.info = slot_info;
  ops.loas = slot_loas;
  ops.get_loadid = slot_get_loadid;
  ops.op_done = slot_op_done;
  KD_tcpx_fill_entry_slots(ops);
  return true;
}

void KD_tcpx_clear_state(KD_dev_t* dev, bool full) {
  if (dev == nullptr) return;
  for (std::uint64_t key = full ? KD_TCPX_FIRST_KEY : KD_TCPX_FIRST_OPERATION_KEY; key <= KD_TCPX_LAST_KEY; ++key) {
    dev->store.remove(key);
  }
  KD_op_timeout_stop(dev);
  if (KD_tcpx_data_t* data = KD_tcpx_data(dev)) {
    data->force_delay_timer.stop();
    data->async_resend_timer.stop();
  }
}

bool KD_tcpx_count(KD_dev_t* dev, KD_tcpx_key_t key, std::uint32_t max) {
  const std::uint64_t count = dev->store.get_uint(key).value_or(0) + 1;
  dev->store.set_uint(key, count);
  return count <= max;
}

void KD_tcpx_log_error(KD_dev_t* dev, KD_result_t result, const char* format, ...) {
  va_list args;
  va_start(args, format);
  KD_dev_set_result_v(dev, result, "TCPX", format, args);
  va_end(args);
}

bool KD_tcpx_is_unattended(const KD_dev_t* dev) {
  const KD_tcpx_data_t* data = KD_tcpx_data(dev);
  return data != nullptr && base::iequals(data->info.get_or("device_model", ""), kUnattendedModel);
}

bool KD_vega_is_interac(const KD_dev_t* dev) {
  if (dev == nullptr) return false;
  const std::string_view aid = dev->store.get_text(KD_TCPX_KEY_AID).value_or("");
  return aid.size() >= kInteracRid.size() && base::iequals(aid.substr(0, kInteracRid.size()), kInteracRid);
}
