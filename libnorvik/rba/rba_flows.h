// The flows the RBA entry points install, one id each, and where their builders are found.
//
// A flow's builder is listed in rba_flows.cpp. An entry point offers its operation only when
// every flow it may install has a builder; until then its slot stays empty and the operation
// answers FUNCNOTSUPPORTED.
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstddef>

enum class KD_rba_flow_t : std::size_t {
  set_lang,
  open,
  open_ipclient,
  open_reboot,
  heartbeat,
  close,
  reboot,
  remove_card,
  payment_begin,
  payment_start,
  emv_start_cancel,
  payment_continue,
  quick_removal,  // payment_continue of a zero-amount transaction
  payment_complete,
  keyed,
  pin,
  signature,
  input,
  cardclass,
  select_amount,
  confirm,
  e2e_load,
  display_string,
  clear_screen,  // display_string of an empty text
  upload_file,
  print,
  set_datetime,
  get_loadid,
  load,
  count
};

// Returns the flow's definition (an immutable definition may be shared between runs).
using KD_rba_flow_builder_t = KD_flow_builder_t;

// The builder of a flow; nullptr while the flow is not built.
KD_rba_flow_builder_t KD_rba_flow_builder(KD_rba_flow_t flow);

// Tests only: `builder` serves `flow` in place of the built-in one (nullptr: none); devices
// created afterwards offer their slots accordingly. KD_rba_flows_reset_for_test undoes every
// replacement.
void KD_rba_set_flow_for_test(KD_rba_flow_t flow, KD_rba_flow_builder_t builder);
void KD_rba_flows_reset_for_test();
