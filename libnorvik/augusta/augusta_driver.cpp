// The Augusta record: creation, the operation slots, state clearing and the poll timer.

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/idtech/idtech_layers.h"

namespace {

constexpr std::uint32_t kCaps = 0x28000;
constexpr std::string_view kLoas = "id,termtype,termcaps,addltermcaps\n5C,21,6028C8,F000F0A001\n4C,25,6008C8,6000F05001\n";

// The poll timer fired: the flow of the running operation goes on. Without a flow the timer
// belonged to an operation that has ended, and completing anything now could end a later one.
void on_poll_timer(KD_dev_t* dev) {
  if (dev->flow) KD_run_sm(dev);
}

bool emv_open(KD_dev_t* dev) { return dev->store.get_bool(aug_key::emv_started).value_or(false); }

KD_result_t install(KD_dev_t* dev, KD_flow_def_t def) {
  KD_dev_set_flow(dev, std::move(def));
  return KD_RESULT_SUCCESS;
}

// ---- Slots ----

std::uint32_t aug_caps(KD_dev_t*) { return kCaps; }

KD_result_t aug_open(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  return install(dev, KD_augusta_flow_open());
}

KD_result_t aug_open_reboot(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_augusta_clear_state(dev, true);
  return install(dev, KD_augusta_flow_open_reboot());
}

KD_result_t aug_close(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_augusta_clear_state(dev, false);
  return install(dev, KD_augusta_flow_emv_cancel());
}

KD_result_t aug_reboot(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_augusta_clear_state(dev, true);
  return install(dev, KD_augusta_flow_reboot());
}

void store_payment(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces) {
  KD_augusta_clear_state(dev, true);
  dev->store.set_uint(aug_key::trantype, type);
  dev->store.set_uint(aug_key::amount, amount);
  dev->store.set_uint(aug_key::interfaces, interfaces);
}

// A mask with the stripe and without the chip takes the swipe; any other runs the EMV flows.
bool swipe_only(std::uint32_t interfaces) {
  return (interfaces & KD_INTERFACE_MSR) != 0 && (interfaces & KD_INTERFACE_CONTACT) == 0;
}

KD_result_t aug_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  store_payment(dev, type, amount, interfaces);
  return install(dev, swipe_only(interfaces) ? KD_augusta_flow_swipe() : KD_augusta_flow_emv_begin());
}

KD_result_t aug_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t interfaces,
                              std::int64_t card_wait_ms) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  store_payment(dev, type, amount, interfaces);
  if (card_wait_ms >= 0) dev->store.set_int(aug_key::card_wait, card_wait_ms);
  return install(dev, swipe_only(interfaces) ? KD_augusta_flow_swipe() : KD_augusta_flow_emv_start());
}

KD_result_t aug_payment_start_cancel(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (!emv_open(dev)) return KD_RESULT_CANNOTRUN;
  KD_augusta_clear_state(dev, false);
  return install(dev, KD_augusta_flow_emv_cancel());
}

KD_result_t aug_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (!emv_open(dev)) return KD_RESULT_CANNOTRUN;
  KD_augusta_clear_state(dev, false);
  if (!debit && KD_idtech_continue_cancels(dev->store.get_uint(aug_key::trantype).value_or(0))) {
    return install(dev, KD_augusta_flow_emv_cancel());
  }
  dev->store.set_uint(aug_key::amount, amount);
  return install(dev, KD_augusta_flow_emv_continue());
}

KD_result_t aug_payment_complete(KD_dev_t* dev, std::string_view icc, bool could_not_go_online) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (!emv_open(dev)) return KD_RESULT_CANNOTRUN;
  KD_augusta_clear_state(dev, false);
  dev->store.set_text(aug_key::host_data, icc);
  dev->store.set_bool(aug_key::offline, could_not_go_online);
  return install(dev, KD_augusta_flow_emv_complete());
}

KD_result_t aug_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view name) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  if (emv_open(dev)) return KD_RESULT_CANNOTRUN;
  KD_augusta_clear_state(dev, true);
  aug->fw_name.assign(name);
  aug->fw_data.assign(data.begin(), data.end());
  return install(dev, KD_augusta_flow_firmware_start());
}

KD_result_t aug_info(KD_dev_t* dev) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(aug->info);
  return KD_RESULT_SUCCESS;
}

KD_result_t aug_loas(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_results(dev).set("loa", kLoas);
  return KD_RESULT_SUCCESS;
}

KD_result_t aug_set_datetime(KD_dev_t* dev, std::int64_t seconds) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  if (emv_open(dev)) return KD_RESULT_CANNOTRUN;
  KD_augusta_clear_state(dev, true);
  if (aug->no_datetime) return KD_RESULT_FUNCNOTSUPPORTED;
  dev->store.set_int(aug_key::datetime, seconds);
  return install(dev, KD_augusta_flow_set_datetime());
}

KD_result_t aug_get_loadid(KD_dev_t* dev) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_results(dev).set("loadid", aug->info.get_or("loadid", ""));
  return KD_RESULT_SUCCESS;
}

KD_result_t aug_load(KD_dev_t* dev, bool) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_augusta_clear_state(dev, true);
  return install(dev, KD_augusta_flow_load());
}

KD_result_t aug_remove_card(KD_dev_t* dev) {
  if (KD_augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  KD_augusta_clear_state(dev, false);
  return install(dev, KD_augusta_flow_remove_card());
}

KD_result_t aug_setup_io(KD_dev_t* dev, base::Io& io) {
  if (dev->conn_type != KD_CONN_HID) return KD_RESULT_SUCCESS;
  return KD_idtech_add_hid_composer(io) ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
}

// Every end of an operation: nothing of it may act on the next one, so the poll timer and the
// resends stop with it. A reboot that failed, was cancelled or timed out while the bootloader was
// addressed gives the reader its own connection text back.
void aug_op_done(KD_dev_t* dev, int reason) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return;
  if (reason != KD_OP_DONE_NORMAL && aug->bootloader_pending) {
    dev->conn_text = aug->saved_conn;
    aug->bootloader_pending = false;
  }
  aug->poll_timer.stop();
  KD_messaging_idtech_stop_resending(aug->messenger.get());
  KD_augusta_clear_state(dev, false);
}

void aug_destroy(KD_dev_t* dev) { KD_augusta_data_destroy(dev); }

void fill_slots(KD_dev_ops_t& o) {
  o = KD_dev_ops_t{};
  o.caps = aug_caps;
  o.open = aug_open;
  o.open_reboot = aug_open_reboot;
  o.close = aug_close;
  o.destroy = aug_destroy;
  o.reboot = aug_reboot;
  o.payment_begin = aug_payment_begin;
  o.payment_start = aug_payment_start;
  o.payment_start_cancel = aug_payment_start_cancel;
  o.payment_continue = aug_payment_continue;
  o.payment_complete = aug_payment_complete;
  o.upload_file = aug_upload_file;
  o.info = aug_info;
  o.loas = aug_loas;
  o.set_datetime = aug_set_datetime;
  o.get_loadid = aug_get_loadid;
  o.load = aug_load;
  o.remove_card = aug_remove_card;
  o.setup_io = aug_setup_io;
  o.op_done = aug_op_done;
}

}  // namespace

KD_augusta_t::KD_augusta_t(KD_dev_t& dev)
    : messenger(KD_messaging_idtech_create(&dev)), poll_timer(*dev.loop, [d = &dev] {
        // The timer is one-shot: it has stopped by now.
        on_poll_timer(d);
      }) {}

KD_augusta_t* KD_augusta(KD_dev_t* dev) {
  return dev != nullptr ? dynamic_cast<KD_augusta_t*>(dev->driver_data.get()) : nullptr;
}

std::unique_ptr<KD_augusta_t> KD_augusta_data_create(KD_dev_t* dev) {
  return dev != nullptr ? std::make_unique<KD_augusta_t>(*dev) : nullptr;
}

void KD_augusta_data_destroy(KD_dev_t* dev) {
  if (dev != nullptr) dev->driver_data.reset();
}

bool KD_dev_create_augusta(KD_dev_t* dev) {
  dev->driver_data = KD_augusta_data_create(dev);
  fill_slots(dev->ops);
  // Reconnect every 1000 ms up to 60 times, retrying after a failed open: the type-5 row of the
  // driver table, applied by KD_create before this.
  return true;
}

void KD_augusta_clear_state(KD_dev_t* dev, bool all) {
  if (dev == nullptr) return;
  for (std::uint64_t key = all ? aug_key::first : aug_key::first_operation; key <= aug_key::last; ++key) {
    dev->store.remove(key);
  }
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr || aug->bootloader_pending) return;
  aug->saved_conn.clear();
  aug->fw_name.clear();
  aug->fw_data.clear();
  aug->fw_data.shrink_to_fit();
}
