// The Ingenico RBA driver (device type 1): its private record, its create function and the
// entry points that the operation slots call.
//
// An entry point checks what is particular to the RBA terminal, stores the operation's
// arguments under the keys of rba_keys.h and installs the operation's flow; the engine then
// runs it. The rules every entry point follows are one table (rba_entry.cpp). Flows are listed
// in rba_flows.h and built by the builders of rba_builders.h; an operation whose flows are not
// there yet keeps an empty slot, so it answers FUNCNOTSUPPORTED instead of half-working.
//
// The message layer is in rba_message.h, the readers of reply bodies in rba_replies.h, the
// steps flows are made of in rba_steps.h, the USB HID layer in rba_hid.h and the model and
// version rules in rba_models.h.
#pragma once

#include "base/dict.h"
#include "base/event_loop.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/rba/rba_flows.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The private record, zero-filled at creation. The device information flow fills model,
// version, info, encryption and may_run_trans during open.
struct KD_dev_rba_t : KD_driver_data_t {
  explicit KD_dev_rba_t(base::EventLoop& loop) : pole_tasks(loop) {}

  std::uint32_t model = 0;    // model bit (rba_models.h); 0 until known or when unsupported
  std::uint32_t version = 0;  // RBA version integer; 0 until known
  // "device_manuf", "device_app", "device_model", "serialnum", "device_appver",
  // "device_kernver", "device_encryption"
  base::Dict info{false};
  bool opened_once = false;   // a later open takes the short path and checks for a swap
  // 0 unknown or unsupported, 1 none, 2 Vexora, 3 TransArmor, 4 On-Guard, 5 IngenicoDUKPT
  std::uint32_t encryption = 0;
  bool may_run_trans = false;

  // A state recorded the result (KD_dev_rba_set_result) since the flow was installed; read by
  // the guard on flow ends.
  bool result_recorded = false;
  // Messages the running operation's EMV steps had no use for (each restarts the step's timer);
  // counted from the flow's install, bounded by KD_RBA_MAX_UNEXPECTED.
  std::uint32_t unexpected = 0;
  // The pole task of KD_dev_rba_update_pole; cancelled by close and with the record.
  base::TaskOwner pole_tasks;
};

// The private record of an RBA device; nullptr for no device or another driver's.
KD_dev_rba_t* KD_dev_rba(KD_dev_t* dev);
const KD_dev_rba_t* KD_dev_rba(const KD_dev_t* dev);

// The driver's create function (the RBA row of kd_driver.cpp): the private record, the slots
// whose flows exist, the fan defaults. Always true.
bool KD_dev_create_rba(KD_dev_t* dev);

// Removes the per-operation keys of one operation. Full also removes the transaction type and
// the EMV transaction keys (5, 16, 17, 18), which a partial clear keeps so that
// payment_continue and payment_complete follow payment_start within one card transaction.
// Keys 3, 6, 9, 11, 12, 20 and 29 are never removed here.
void KD_dev_rba_clear_state(KD_dev_t* dev, bool full);

// Installs `flow` (rba_flows.h) behind the guard on flow ends: a flow that ends failed while
// the result is still the SUCCESS set at the start, and no state recorded a result, completes
// with 16 DEVICE_ERROR "Device error" (an "error" text already set stays). A recorded SUCCESS
// and the engine's own results (timeout, cancel, disconnect) stay. False when the flow has no
// builder.
bool KD_dev_rba_install(KD_dev_t* dev, KD_rba_flow_t flow);

// STX, ETX, FS and GS: bytes a caller's text may not carry into a message (they would end the
// frame or start another field).
bool KD_rba_is_framing_byte(std::uint8_t byte);

// A caller's text made fit for a message field: the framing bytes are removed, then the text is
// cut to at most `max_chars` characters (0: no limit) without splitting a UTF-8 sequence.
std::string KD_rba_message_text(std::string_view text, std::size_t max_chars = 0);

// The idle-screen form's file name on the terminal.
std::string_view KD_rba_dev_filename_idlescreen();

// Display and pole texts show at most this many characters.
inline constexpr std::size_t kRbaDisplayChars = 24;

// The E2E key package "key:value|key:value|...": pieces that split at ':' into exactly two
// parts, in order, into a caseless dictionary; pieces of another shape are skipped. Nothing
// when the package has no pieces at all.
std::optional<base::Dict> KD_rba_split_e2e_package(std::string_view package);

// The CSV answer of the loas operation for a kernel version and model; nothing for a kernel
// that is not supported.
std::optional<std::string> KD_rba_loas_csv(std::uint64_t kernel, std::uint32_t model);

// ---- Entry points (operation slots) ----

KD_result_t KD_dev_rba_set_lang(KD_dev_t* dev);
KD_result_t KD_dev_rba_open(KD_dev_t* dev);
KD_result_t KD_dev_rba_open_ipclient(KD_dev_t* dev);
KD_result_t KD_dev_rba_open_reboot(KD_dev_t* dev);
KD_result_t KD_dev_rba_heartbeat(KD_dev_t* dev);
KD_result_t KD_dev_rba_close(KD_dev_t* dev);
KD_result_t KD_dev_rba_reboot(KD_dev_t* dev);
KD_result_t KD_dev_rba_remove_card(KD_dev_t* dev);
KD_result_t KD_dev_rba_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces);
// A negative card-wait timeout waits KD_CARD_WAIT_DEFAULT_MS.
KD_result_t KD_dev_rba_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms);
KD_result_t KD_dev_rba_payment_start_cancel(KD_dev_t* dev);
KD_result_t KD_dev_rba_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit);
KD_result_t KD_dev_rba_payment_complete(KD_dev_t* dev, std::string_view icc, bool could_not_go_online);
KD_result_t KD_dev_rba_nonfinancial_swipe(KD_dev_t* dev);
KD_result_t KD_dev_rba_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify);
KD_result_t KD_dev_rba_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type);
KD_result_t KD_dev_rba_signature(KD_dev_t* dev);
KD_result_t KD_dev_rba_input(KD_dev_t* dev, KD_input_type_t type);
KD_result_t KD_dev_rba_cardclass(KD_dev_t* dev, std::uint32_t classes);
KD_result_t KD_dev_rba_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                     std::span<const std::uint64_t> presets, bool other_allowed);
KD_result_t KD_dev_rba_confirm(KD_dev_t* dev, std::string_view prompt);
KD_result_t KD_dev_rba_e2e_load(KD_dev_t* dev, std::string_view package, bool reload);
KD_result_t KD_dev_rba_display_string(KD_dev_t* dev, std::string_view text);
KD_result_t KD_dev_rba_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name);
KD_result_t KD_dev_rba_print(KD_dev_t* dev, std::span<const std::uint8_t> data);
KD_result_t KD_dev_rba_set_datetime(KD_dev_t* dev, std::int64_t seconds);
KD_result_t KD_dev_rba_get_loadid(KD_dev_t* dev);
KD_result_t KD_dev_rba_load(KD_dev_t* dev, bool full);
// Fills the slots above whose flows are built, from the entry table (rba_entry.cpp).
void KD_rba_fill_entry_slots(KD_dev_ops_t& ops);

// Slots answered without a flow.
KD_result_t KD_dev_rba_info(KD_dev_t* dev);
KD_result_t KD_dev_rba_loas(KD_dev_t* dev);
KD_result_t KD_dev_rba_update_pole(KD_dev_t* dev, std::string_view text);
void KD_dev_rba_op_done(KD_dev_t* dev, int reason);
void KD_dev_rba_destroy(KD_dev_t* dev);
