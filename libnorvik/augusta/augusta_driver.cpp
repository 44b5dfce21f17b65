// The Augusta record: creation, the operation slots, state clearing and the poll timer.

#include "base/text.h"
#include "libnorvik/augusta/augusta.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/idtech/idtech_entry.h"
#include "libnorvik/idtech/idtech_layers.h"

namespace {

constexpr std::uint32_t kCaps = 0x28000;
constexpr std::string_view kLoas = "id,termtype,termcaps,addltermcaps\n5C,21,6028C8,F000F0A001\n4C,25,6008C8,6000F05001\n";

// The poll timer fired: the flow of the running operation goes on. Without a flow the timer
// belonged to an operation that has ended, and completing anything now could end a later one.
void on_poll_timer(KD_dev_t* dev) {
  if (dev->flow) KD_run_sm(dev);
}

bool emv_open(KD_dev_t* dev) { return dev->store.get_bool(KD_AUGUSTA_KEY_EMV_STARTED).value_or(false); }

// ---- Entry points: the steps of kd_entry.h ----

enum class Slot {
  open,
  open_reboot,
  close,
  reboot,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  upload_file,
  set_datetime,
  load,
  remove_card,
};

// The card-transaction check is whether an EMV transaction has started.
struct Rules : KD_entry_rules_t<Slot> {
  // The payments' flows are the EMV ones; their store steps pick the swipe for a stripe-only mask.
  static constexpr Row rows[] = {
      {Slot::open, Check::none, Clear::none, KD_augusta_flow_open},
      {Slot::open_reboot, Check::none, Clear::full, KD_augusta_flow_open_reboot},
      {Slot::close, Check::none, Clear::partial, KD_augusta_flow_emv_cancel},
      {Slot::reboot, Check::none, Clear::full, KD_augusta_flow_reboot},
      {Slot::payment_begin, Check::none, Clear::full, KD_augusta_flow_emv_begin},
      {Slot::payment_start, Check::none, Clear::full, KD_augusta_flow_emv_start},
      {Slot::payment_start_cancel, Check::open, Clear::partial, KD_augusta_flow_emv_cancel},
      {Slot::payment_continue, Check::open, Clear::partial, KD_augusta_flow_emv_continue},
      {Slot::payment_complete, Check::open, Clear::partial, KD_augusta_flow_emv_complete},
      {Slot::upload_file, Check::idle, Clear::full, KD_augusta_flow_firmware_start},
      {Slot::set_datetime, Check::idle, Clear::full, KD_augusta_flow_set_datetime},
      {Slot::load, Check::none, Clear::full, KD_augusta_flow_load},
      {Slot::remove_card, Check::none, Clear::partial, KD_augusta_flow_remove_card},
  };

  static bool has_device(KD_dev_t* dev) { return KD_augusta(dev) != nullptr; }

  static KD_result_t check(KD_dev_t* dev, Check check) { return KD_entry_check_card(check, emv_open(dev)); }

  static void clear(KD_dev_t* dev, Clear clear) {
    if (clear != Clear::none) KD_augusta_clear_state(dev, clear == Clear::full);
  }
};

using Entries = KD_entry_table_t<Rules>;
static_assert(Entries::rows_in_slot_order(), "one row per entry point, in the order of Slot");

using Stored = Entries::Stored;

// ---- Slots ----

std::uint32_t aug_caps(KD_dev_t*) { return kCaps; }

KD_result_t aug_open(KD_dev_t* dev) { return Entries::enter(dev, Slot::open); }
KD_result_t aug_open_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_reboot); }
KD_result_t aug_close(KD_dev_t* dev) { return Entries::enter(dev, Slot::close); }
KD_result_t aug_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::reboot); }

// The payments' keys and the flows their store steps may install.
struct Payments {
  using Entries = ::Entries;
  static constexpr Slot begin = Slot::payment_begin, start = Slot::payment_start, go_on = Slot::payment_continue,
                        complete = Slot::payment_complete;
  static constexpr std::uint64_t trantype = KD_AUGUSTA_KEY_TRANTYPE, amount = KD_AUGUSTA_KEY_AMOUNT,
                                 interfaces = KD_AUGUSTA_KEY_INTERFACES, card_wait = KD_AUGUSTA_KEY_CARD_WAIT,
                                 host_data = KD_AUGUSTA_KEY_HOST_DATA, offline = KD_AUGUSTA_KEY_OFFLINE;
  static constexpr KD_flow_builder_t swipe = KD_augusta_flow_swipe, cancel = KD_augusta_flow_emv_cancel;
};

KD_result_t aug_payment_start_cancel(KD_dev_t* dev) { return Entries::enter(dev, Slot::payment_start_cancel); }

KD_result_t aug_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view name) {
  return Entries::enter(dev, Slot::upload_file, [&](base::Store&) {
    KD_augusta_t* aug = KD_augusta(dev);
    aug->fw_name.assign(name);
    aug->fw_data.assign(data.begin(), data.end());
  });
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
  return Entries::enter(dev, Slot::set_datetime, [&](base::Store& s) {
    if (KD_augusta(dev)->no_datetime) return Stored::refuse(KD_RESULT_FUNCNOTSUPPORTED);
    s.set_int(KD_AUGUSTA_KEY_DATETIME, seconds);
    return Stored::row_flow();
  });
}

KD_result_t aug_get_loadid(KD_dev_t* dev) {
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_results(dev).set("loadid", aug->info.get_or("loadid", ""));
  return KD_RESULT_SUCCESS;
}

KD_result_t aug_load(KD_dev_t* dev, bool) { return Entries::enter(dev, Slot::load); }
KD_result_t aug_remove_card(KD_dev_t* dev) { return Entries::enter(dev, Slot::remove_card); }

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
  o.payment_begin = KD_idtech_payment_begin<Payments>;
  o.payment_start = KD_idtech_payment_start<Payments>;
  o.payment_start_cancel = aug_payment_start_cancel;
  o.payment_continue = KD_idtech_payment_continue<Payments>;
  o.payment_complete = KD_idtech_payment_complete<Payments>;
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

KD_augusta_t* KD_augusta(KD_dev_t* dev) { return KD_driver_data<KD_augusta_t>(dev); }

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
  const std::uint64_t first = all ? KD_AUGUSTA_FIRST_KEY : KD_AUGUSTA_FIRST_OPERATION_KEY;
  for (std::uint64_t key = first; key <= KD_AUGUSTA_LAST_KEY; ++key) dev->store.remove(key);
  KD_augusta_t* aug = KD_augusta(dev);
  if (aug == nullptr || aug->bootloader_pending) return;
  aug->saved_conn.clear();
  aug->fw_name.clear();
  aug->fw_data.clear();
  aug->fw_data.shrink_to_fit();
}
