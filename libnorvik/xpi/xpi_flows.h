// The flows of the XPI driver: the ones the entry points install (by id, with the table of
// their builders) and the sub-machines and clean-ups other flows are made of.
//
// An entry point offers its operation only when every flow it may install has a builder; until
// then its slot stays empty and the operation answers FUNCNOTSUPPORTED.
#pragma once

#include "base/cursor.h"
#include "libnorvik/core/kd_dev.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/xpi/xpi_message.h"
#include "libnorvik/xpi/xpi_replies.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

enum class KD_xpi_flow_t : std::size_t {
  open,
  open_reboot,
  reset,  // close, payment start cancel, an empty display string
  reboot,
  display_string,
  remove_card,
  payment_begin,
  payment_start,
  payment_continue,
  payment_complete,
  keyed,
  pin,
  request_input,
  select_from_list,
  select_amount,
  confirm,
  e2e_load,
  load,
  count
};

using KD_xpi_flow_builder_t = KD_flow_builder_t;

// The builder of a flow; nullptr while the flow is not built.
KD_xpi_flow_builder_t KD_xpi_flow_builder(KD_xpi_flow_t flow);

// ---- Flows (one file each) ----

KD_flow_def_t KD_dev_xpi_flow_open();            // "Device open"
KD_flow_def_t KD_dev_xpi_flow_open_reboot();     // "Device open - reboot"
KD_flow_def_t KD_dev_xpi_flow_reset();           // "Reset"
KD_flow_def_t KD_dev_xpi_flow_reboot();          // "Reboot"
KD_flow_def_t KD_dev_xpi_flow_display_string();  // "Display string": the first text of key 24
KD_flow_def_t KD_dev_xpi_flow_clear_screen();    // "Clear screen"
KD_flow_def_t KD_dev_xpi_flow_remove_card();     // "Remove card"
KD_flow_def_t KD_dev_xpi_flow_payment_begin();     // "Begin payment"
KD_flow_def_t KD_dev_xpi_flow_payment_start();     // "Starting payment": chip or swipe
KD_flow_def_t KD_dev_xpi_flow_payment_continue();  // "Continue payment"
KD_flow_def_t KD_dev_xpi_flow_payment_complete();  // "Complete payment"
KD_flow_def_t KD_dev_xpi_flow_swipe();             // "Starting payment" on the stripe
KD_flow_def_t KD_dev_xpi_flow_keyed();             // "Keyed payment"
KD_flow_def_t KD_dev_xpi_flow_emv_start();         // "EMV start": D30, C30/C31
KD_flow_def_t KD_dev_xpi_flow_emv_continue();      // "EMV continue": C32/C33, C36
KD_flow_def_t KD_dev_xpi_flow_emv_complete();      // "EMV complete": C25, C34
KD_flow_def_t KD_dev_xpi_flow_enc_card_data();     // "Encrypted card data": E06
KD_flow_def_t KD_dev_xpi_flow_pin();               // "PIN"
KD_flow_def_t KD_dev_xpi_flow_pin_enc();           // "PIN - encrypted": Z62
KD_flow_def_t KD_dev_xpi_flow_request_input();     // "Input request": Z50 under key 20
KD_flow_def_t KD_dev_xpi_flow_confirm();           // "Confirm": S11
KD_flow_def_t KD_dev_xpi_flow_select_from_list();  // "Select list": S13
KD_flow_def_t KD_dev_xpi_flow_select_amount();     // "Select amount"
KD_flow_def_t KD_dev_xpi_flow_load();              // "Loading": the EMV configuration upload
KD_flow_def_t KD_dev_xpi_flow_upload_emv();        // "Upload EMV contact configuration"
KD_flow_def_t KD_dev_xpi_flow_update_paypass();    // "Update PayPass": D21, D23
KD_flow_def_t KD_dev_xpi_flow_wait_for_load();     // "Waiting for device load": S95 polls
KD_flow_def_t KD_dev_xpi_flow_e2e_load();          // "Load E2E keys begin": the package in download mode
KD_flow_def_t KD_dev_xpi_flow_e2e_load_file();     // "Load E2E File": one file of the package
// (KD_dev_xpi_flow_deviceinfo is in xpi_info.h.)

// ---- Clean-ups other flows attach to their states ----

// "Cancel": after a failure (reason 4 only), cancels what the terminal does and shows the idle
// screen. Attached to the first send state of the swipe, keyed and E2E flows; the prompt flows
// have none (a close or a payment start cancel resets the terminal).
KD_flow_def_t KD_dev_xpi_cleanup_cancel();
// "EMV state cleanup": forgets the card (keys 1, 2 and 3) and clears the screen. Attached to
// the first state of each EMV flow.
KD_flow_def_t KD_dev_xpi_cleanup_emv_state();

// ---- Steps the flows share ----

// Queues a fixed command and starts the operation timeout.
void KD_xpi_send_command(KD_dev_t* dev, std::string_view command, std::uint64_t timeout_ms);
// A pre step that enters its sub-machine only when the terminal encrypts card data (TRA).
bool KD_xpi_pre_tra(KD_dev_t* dev, int* status, NextId* next);
// A field up to FS, or to the end when there is no FS; the FS is consumed.
std::string_view KD_xpi_read_field(base::Cursor& cursor);
// The first byte of a tag's raw value, 0 when the tag is absent or its value is not hex.
std::uint8_t KD_xpi_tlv_byte(const base::Dict& tlv, std::string_view tag);
// Switches the device to the card's language and reports it as "language" when it changes.
void KD_dev_xpi_set_card_language(KD_dev_t* dev, std::optional<KD_lang_t> language);

// The next message for a state that awaits a reply, with the operation timeout stopped;
// nothing while none came.
std::optional<KD_xpi_msg_t> KD_dev_xpi_take_reply(KD_dev_t* dev);
// The reply state of the swipe and keyed flows: the reply's code, then `read` on its body into
// the result.
int KD_dev_xpi_msr_keyed_reply(KD_dev_t* dev, KD_xpi_outcome_t (*read)(std::string_view, base::Dict&));

// The download record of the E2E flows (key 26); nullptr when there is none.
struct KD_xpi_download_t;
KD_xpi_download_t* KD_dev_xpi_download(KD_dev_t* dev);
// Back from download mode to the driver's own messaging: 115200 baud, the core's frame and the
// XPI unwrapper.
void KD_dev_xpi_normal_messaging(KD_dev_t* dev);

// A state that waits for the ACK of the last command (KD_dev_xpi_take_ack): on the ACK the
// timeout stops and the flow goes on.
int KD_xpi_st_wait_ack(KD_dev_t* dev, NextId* next);
