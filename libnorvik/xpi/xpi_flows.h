// The flows of the XPI driver: the ones the entry points install (by id, with the table of
// their builders) and the sub-machines and clean-ups other flows are made of.
//
// An entry point offers its operation only when every flow it may install has a builder; until
// then its slot stays empty and the operation answers FUNCNOTSUPPORTED.
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstddef>
#include <cstdint>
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

using KD_xpi_flow_builder_t = KD_flow_def_t (*)();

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
// (KD_dev_xpi_flow_deviceinfo is in xpi_info.h.)

// ---- Clean-ups other flows attach to their states ----

// "Cancel": after a failure (reason 4 only), cancels what the terminal does and shows the idle
// screen. Attached to the first send state of the swipe, keyed, E2E and prompt flows.
KD_flow_def_t KD_dev_xpi_cleanup_cancel();
// "EMV state cleanup": forgets the card (keys 1, 2 and 3) and clears the screen. Attached to
// the first state of each EMV flow.
KD_flow_def_t KD_dev_xpi_cleanup_emv_state();

// ---- Steps the flows share ----

// Queues a fixed command and starts the operation timeout.
void KD_xpi_send_command(KD_dev_t* dev, std::string_view command, std::uint64_t timeout_ms);
// A state that waits for the ACK of the last command (KD_dev_xpi_take_ack): on the ACK the
// timeout stops and the flow goes on.
int KD_xpi_st_wait_ack(KD_dev_t* dev, base::NextId* next);
