// The Spectrum Pro record: creation, the operation slots, state clearing and the driver timers.

#include "base/text.h"
#include "libnorvik/core/kd_engine.h"
#include "libnorvik/core/kd_entry.h"
#include "libnorvik/idtech/idtech_emv.h"
#include "libnorvik/idtech/idtech_entry.h"
#include "libnorvik/idtech/idtech_layers.h"
#include "libnorvik/spectrum_pro/spectrum_pro.h"

#include <vector>

namespace {

// CSV text served as the LOA list while a PIN pad is connected: a header line and two rows, 3C and
// 4C. The table used without a PIN pad keeps the same header and only the 4C row.
constexpr std::string_view kLoasWithPinpad =
    "id,termtype,termcaps,addltermcaps\n3C,25,60D8C8,6000F05001\n4C,25,6008C8,6000F05001\n";
constexpr std::string_view kLoasWithoutPinpad = "id,termtype,termcaps,addltermcaps\n4C,25,6008C8,6000F05001\n";

// Capability masks chosen by KD_spectrum_pro_caps. The first applies with a paired PIN pad, the
// second with a PIN pad connected but not paired, and the third with the reader alone.
constexpr std::uint32_t kCapsPaired = 0x2F640;
constexpr std::uint32_t kCapsConnected = 0x2F600;
constexpr std::uint32_t kCapsReader = 0x28000;

// A driver timer fired: the flow of the running operation goes on. Without a flow the timer
// belonged to an operation that has ended, and completing anything now could end a later one.
void on_driver_timer(KD_dev_t* dev) {
  if (dev->flow) KD_run_sm(dev);
}

// A transaction counts as started only while KD_SP_KEY_EMV_STARTED is stored as true; a missing
// key reads as false. Rules::check passes this result to the card check.
bool busy(KD_dev_t* dev) { return dev->store.get_bool(KD_SP_KEY_EMV_STARTED).value_or(false); }

// ---- Entry points: the steps of kd_entry.h ----

enum class Slot {
  // Declaration order matters: the static_assert after Rules requires one row per slot, in this
  // same order. A new slot therefore needs its row at the matching position in Rules::rows.
  open,
  open_reboot,
  close,
  reboot,
  payment_begin,
  payment_start,
  payment_start_cancel,
  payment_continue,
  payment_complete,
  display_string,
  remove_card,
  pin,
  input,
  cardclass,
  select_amount,
  confirm,
  upload_file,
  load,
};

// The remove_card slot runs the full form of the removal flow.
KD_flow_def_t remove_card_flow() { return KD_spectrum_pro_flow_remove_card(true); }

// The card-transaction check is whether an EMV transaction has started.
struct Rules : KD_entry_rules_t<Slot> {
  // The payments' flows are the EMV ones; their store steps pick the swipe for a stripe-only mask.
  static constexpr Row rows[] = {
      {Slot::open, Check::none, Clear::full, KD_spectrum_pro_flow_open},
      {Slot::open_reboot, Check::none, Clear::full, KD_spectrum_pro_flow_open_reboot},
      {Slot::close, Check::none, Clear::partial, KD_spectrum_pro_flow_close},
      {Slot::reboot, Check::none, Clear::full, KD_spectrum_pro_flow_reboot},
      {Slot::payment_begin, Check::none, Clear::full, KD_spectrum_pro_flow_emv_begin},
      {Slot::payment_start, Check::none, Clear::full, KD_spectrum_pro_flow_emv_start},
      {Slot::payment_start_cancel, Check::open, Clear::partial, KD_spectrum_pro_flow_emv_cancel},
      {Slot::payment_continue, Check::open, Clear::partial, KD_spectrum_pro_flow_emv_continue},
      {Slot::payment_complete, Check::open, Clear::partial, KD_spectrum_pro_flow_emv_complete},
      {Slot::display_string, Check::idle, Clear::partial, KD_spectrum_pro_flow_message_display},
      {Slot::remove_card, Check::idle, Clear::partial, remove_card_flow},
      {Slot::pin, Check::idle, Clear::full, KD_spectrum_pro_flow_pin},
      {Slot::input, Check::idle, Clear::full, KD_spectrum_pro_flow_input},
      {Slot::cardclass, Check::idle, Clear::full, KD_spectrum_pro_flow_cardclass},
      {Slot::select_amount, Check::idle, Clear::full, KD_spectrum_pro_flow_select_amount},
      // The confirm checks its prompt and the PIN pad before the card state (its own check).
      {Slot::confirm, Check::none, Clear::full, KD_spectrum_pro_flow_confirm},
      {Slot::upload_file, Check::idle, Clear::full, KD_spectrum_pro_flow_update_fw},
      {Slot::load, Check::idle, Clear::full, KD_spectrum_pro_flow_load},
  };

  // True only when the device's driver data resolves to a Spectrum Pro record.
  static bool has_device(KD_dev_t* dev) { return KD_spectrum_pro(dev) != nullptr; }

  // The row's check kind and the started-transaction flag are both handed to KD_entry_check_card,
  // which decides the result.
  static KD_result_t check(KD_dev_t* dev, Check check) { return KD_entry_check_card(check, busy(dev)); }

  // Clear::full removes every driver key from KD_SP_FIRST_KEY on, while Clear::partial removes
  // only those from KD_SP_FIRST_PARTIAL_KEY on. Clear::none leaves the store as it is.
  static void clear(KD_dev_t* dev, Clear clear) {
    if (clear != Clear::none) KD_spectrum_pro_clear_state(dev, clear == Clear::full);
  }
};

using Entries = KD_entry_table_t<Rules>;
static_assert(Entries::rows_in_slot_order(), "one row per entry point, in the order of Slot");

using Stored = Entries::Stored;

// ---- Slots ----

KD_result_t sp_open(KD_dev_t* dev) { return Entries::enter(dev, Slot::open); }
KD_result_t sp_open_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::open_reboot); }
KD_result_t sp_close(KD_dev_t* dev) { return Entries::enter(dev, Slot::close); }
KD_result_t sp_reboot(KD_dev_t* dev) { return Entries::enter(dev, Slot::reboot); }

// The payments' keys and the flows their store steps may install.
struct Payments {
  using Entries = ::Entries;
  // The slots that the shared IDTech payment templates enter for each payment step; go_on names
  // the continue slot.
  static constexpr Slot begin = Slot::payment_begin, start = Slot::payment_start, go_on = Slot::payment_continue,
                        complete = Slot::payment_complete;
  // The store keys into which the templates write a payment's parameters, and from which they read
  // the host data and the offline flag.
  static constexpr std::uint64_t trantype = KD_SP_KEY_TRANTYPE, amount = KD_SP_KEY_AMOUNT,
                                 interfaces = KD_SP_KEY_INTERFACES, card_wait = KD_SP_KEY_CARD_WAIT,
                                 host_data = KD_SP_KEY_ICC_RESPONSE, offline = KD_SP_KEY_OFFLINE;
  // The flows a payment's store step may install instead of its row's flow: the swipe for a
  // stripe-only mask, and the EMV cancel.
  static constexpr KD_flow_builder_t swipe = KD_spectrum_pro_flow_swipe, cancel = KD_spectrum_pro_flow_emv_cancel;
};

KD_result_t sp_payment_start_cancel(KD_dev_t* dev) { return Entries::enter(dev, Slot::payment_start_cancel); }

// The display lines are set while the store step runs. A return of 0 from
// KD_spectrum_pro_set_display_lines makes the message-clear flow run instead of the row's
// message-display flow; any other value keeps the row's flow.
KD_result_t sp_display_string(KD_dev_t* dev, std::string_view text) {
  return Entries::enter(dev, Slot::display_string, [&](base::Store&) {
    if (KD_spectrum_pro_set_display_lines(dev, text, true) == 0) {
      return Stored::install(KD_spectrum_pro_flow_message_clear);
    }
    return Stored::row_flow();
  });
}

KD_result_t sp_remove_card(KD_dev_t* dev) { return Entries::enter(dev, Slot::remove_card); }

// The PIN text argument is ignored. Only a DUKPT request with a PIN pad that is both connected and
// paired passes; anything else gets FUNCNOTSUPPORTED, and the store step writes nothing.
KD_result_t sp_pin(KD_dev_t* dev, std::string_view, KD_pin_type_t type) {
  return Entries::enter_checked(
      dev, Slot::pin,
      [&](KD_dev_t* d) {
        if (type != KD_PIN_TYPE_DUKPT || !KD_spectrum_pro_supports_enc_pin(d)) return KD_RESULT_FUNCNOTSUPPORTED;
        return KD_RESULT_SUCCESS;
      },
      [](base::Store&) {});
}

KD_result_t sp_input(KD_dev_t* dev, KD_input_type_t type) {
  return Entries::enter(dev, Slot::input, [&](base::Store& s) { s.set_uint(KD_SP_KEY_INPUT_TYPE, type); });
}

KD_result_t sp_cardclass(KD_dev_t* dev, std::uint32_t classes) {
  return Entries::enter(dev, Slot::cardclass, [&](base::Store& s) { s.set_uint(KD_SP_KEY_CARD_CLASSES, classes); });
}

// The last argument is ignored. The presets are copied into a vector owned by the store, so the
// caller's span need not outlive this call.
KD_result_t sp_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                             std::span<const std::uint64_t> presets, bool) {
  return Entries::enter(dev, Slot::select_amount, [&](base::Store& s) {
    s.set_uint(KD_SP_KEY_TRANTYPE, type);
    s.set_uint(KD_SP_KEY_AMOUNT, amount);
    s.set_uint(KD_SP_KEY_SELECT_KIND, kind);
    s.emplace_object<std::vector<std::uint64_t>>(KD_SP_KEY_PRESETS, presets.begin(), presets.end());
  });
}

// The checks run in a fixed order. An empty prompt gives INVALIDUSE, a missing PIN pad then gives
// FUNCNOTSUPPORTED, and only after both comes the idle check of the card state.
KD_result_t sp_confirm(KD_dev_t* dev, std::string_view prompt) {
  return Entries::enter_checked(
      dev, Slot::confirm,
      [&](KD_dev_t* d) {
        if (prompt.empty()) return KD_RESULT_INVALIDUSE;
        if (!KD_spectrum_pro(d)->pinpad_connected) return KD_RESULT_FUNCNOTSUPPORTED;
        return Rules::check(d, Rules::Check::idle);
      },
      [&](base::Store& s) { s.set_text(KD_SP_KEY_CONFIRM_PROMPT, prompt); });
}

// The name is stored upper-cased, so "fw.bin" becomes "FW.BIN". The image bytes are stored as
// given.
KD_result_t sp_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view name) {
  return Entries::enter(dev, Slot::upload_file, [&](base::Store& s) {
    s.set_text(KD_SP_KEY_FW_NAME, base::to_upper(name));
    s.set_bytes(KD_SP_KEY_FW_IMAGE, data);
  });
}

// Clearing pinpad_paired here makes KD_spectrum_pro_caps and KD_spectrum_pro_supports_enc_pin
// report an unpaired PIN pad until the flag is set again.
KD_result_t sp_load(KD_dev_t* dev, bool full) {
  return Entries::enter(dev, Slot::load, [&](base::Store&) {
    // A full load pairs the PIN pad again.
    if (full) KD_spectrum_pro(dev)->pinpad_paired = false;
  });
}

// Replaces any earlier results with a dictionary built from the record's info. Without a record
// the call gives INVALIDUSE and leaves dev->result unchanged.
KD_result_t sp_info(KD_dev_t* dev) {
  KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  if (sp == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  dev->results = std::make_unique<base::Dict>(sp->info);
  return KD_RESULT_SUCCESS;
}

// Which LOA table is returned depends on whether a PIN pad is connected at the time of the call.
KD_result_t sp_loas(KD_dev_t* dev) {
  if (KD_spectrum_pro(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  KD_dev_results(dev).set("loa", KD_spectrum_pro_get_loas(dev));
  return KD_RESULT_SUCCESS;
}

KD_result_t sp_get_loadid(KD_dev_t* dev) {
  KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  if (sp == nullptr) return KD_RESULT_INVALIDUSE;
  dev->result = KD_RESULT_SUCCESS;
  // When info has no "loadid" entry, the reply carries the default passed to get_or.
  KD_dev_results(dev).set("loadid", sp->info.get_or("loadid", ""));
  return KD_RESULT_SUCCESS;
}

// Setting the reader's clock is refused whatever time is given.
KD_result_t sp_set_datetime(KD_dev_t*, std::int64_t) { return KD_RESULT_FUNCNOTSUPPORTED; }

// Only serial and HID connections get an IDTech composer. Any other connection type, or a composer
// that could not be added, gives GENERICFAIL.
KD_result_t sp_setup_io(KD_dev_t* dev, base::Io& io) {
  bool added = false;
  if (dev->conn_type == KD_CONN_SERIAL) {
    added = KD_idtech_add_serial_composer(io);
  } else if (dev->conn_type == KD_CONN_HID) {
    added = KD_idtech_add_hid_composer(io);
  }
  return added ? KD_RESULT_SUCCESS : KD_RESULT_GENERICFAIL;
}

// Every end of an operation: nothing of it may act on the next one, so its timers and resends
// stop with it.
void sp_op_done(KD_dev_t* dev, int) {
  // Stopping the timers and resends needs the record, but the partial clear below runs even
  // without one. The int argument is ignored.
  if (KD_spectrum_pro_t* sp = KD_spectrum_pro(dev)) {
    sp->poll_timer.stop();
    sp->overall_timer.stop();
    sp->force_delay_timer.stop();
    KD_messaging_idtech_stop_resending(sp->messenger.get());
  }
  KD_spectrum_pro_clear_state(dev, false);
}

void sp_destroy(KD_dev_t* dev) { KD_spectrum_pro_data_destroy(dev); }

std::uint32_t sp_caps(KD_dev_t* dev) { return KD_spectrum_pro_caps(dev); }

// The slots this reader has; the others stay empty (FUNCNOTSUPPORTED).
void fill_slots(KD_dev_ops_t& o) {
  // Starting from a value-initialised table leaves every slot not assigned below empty.
  o = KD_dev_ops_t{};
  o.caps = sp_caps;
  o.open = sp_open;
  o.open_reboot = sp_open_reboot;
  o.close = sp_close;
  o.destroy = sp_destroy;
  o.reboot = sp_reboot;
  // The payment steps other than start-cancel are IDTech templates parameterised by Payments.
  // These templates enter the slots named there and may install its swipe or cancel flow.
  o.payment_begin = KD_idtech_payment_begin<Payments>;
  o.payment_start = KD_idtech_payment_start<Payments>;
  o.payment_start_cancel = sp_payment_start_cancel;
  o.payment_continue = KD_idtech_payment_continue<Payments>;
  o.payment_complete = KD_idtech_payment_complete<Payments>;
  o.pin = sp_pin;
  o.input = sp_input;
  o.cardclass = sp_cardclass;
  o.select_amount = sp_select_amount;
  o.confirm = sp_confirm;
  o.upload_file = sp_upload_file;
  o.load = sp_load;
  o.display_string = sp_display_string;
  o.info = sp_info;
  o.loas = sp_loas;
  o.set_datetime = sp_set_datetime;
  o.get_loadid = sp_get_loadid;
  o.remove_card = sp_remove_card;
  o.setup_io = sp_setup_io;
  o.op_done = sp_op_done;
}

}  // namespace

// All three timers route their expiry to on_driver_timer with the same device pointer. So a timer
// only moves an operation on while a flow is running.
KD_spectrum_pro_t::KD_spectrum_pro_t(KD_dev_t& dev)
    : messenger(KD_messaging_idtech_create(&dev)),
      poll_timer(*dev.loop, [d = &dev] { on_driver_timer(d); }),
      overall_timer(*dev.loop, [d = &dev] { on_driver_timer(d); }),
      force_delay_timer(*dev.loop, [d = &dev] { on_driver_timer(d); }) {}

KD_spectrum_pro_t* KD_spectrum_pro(KD_dev_t* dev) { return KD_driver_data<KD_spectrum_pro_t>(dev); }

std::unique_ptr<KD_spectrum_pro_t> KD_spectrum_pro_data_create(KD_dev_t* dev) {
  // A null device yields no record instead of one built from a null reference.
  return dev != nullptr ? std::make_unique<KD_spectrum_pro_t>(*dev) : nullptr;
}

void KD_spectrum_pro_data_destroy(KD_dev_t* dev) {
  if (dev != nullptr) dev->driver_data.reset();
}

// The record is created before the slots are filled, so any slot called later finds its driver
// data. Creation always reports success.
bool KD_dev_create_spectrum_pro(KD_dev_t* dev) {
  dev->driver_data = KD_spectrum_pro_data_create(dev);
  fill_slots(dev->ops);
  // Reconnect every 1000 ms up to 60 times, retrying after a failed open, 115200 baud without
  // flow control: the type-4 row of the driver table, applied by KD_create before this.
  return true;
}

void KD_spectrum_pro_clear_state(KD_dev_t* dev, bool full) {
  if (dev == nullptr) return;
  // Keys are removed one by one across an inclusive range. Keys below KD_SP_FIRST_PARTIAL_KEY
  // therefore survive a partial clear, and only a full clear removes them.
  for (std::uint64_t key = full ? KD_SP_FIRST_KEY : KD_SP_FIRST_PARTIAL_KEY; key <= KD_SP_LAST_KEY; ++key) {
    dev->store.remove(key);
  }
}

// An encrypted PIN needs a PIN pad that is both connected and paired. A missing record gives
// false.
bool KD_spectrum_pro_supports_enc_pin(KD_dev_t* dev) {
  const KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  return sp != nullptr && sp->pinpad_connected && sp->pinpad_paired;
}

std::string_view KD_spectrum_pro_get_loas(KD_dev_t* dev) {
  const KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  return sp != nullptr && sp->pinpad_connected ? kLoasWithPinpad : kLoasWithoutPinpad;
}

// The mask depends on the PIN pad. With no record or no PIN pad the reader mask applies; a
// connected but unpaired PIN pad gives the connected mask, and a paired one gives the paired mask.
std::uint32_t KD_spectrum_pro_caps(KD_dev_t* dev) {
  const KD_spectrum_pro_t* sp = KD_spectrum_pro(dev);
  if (sp == nullptr || !sp->pinpad_connected) return kCapsReader;
  return sp->pinpad_paired ? kCapsPaired : kCapsConnected;
}
