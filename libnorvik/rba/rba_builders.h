// The builders of the RBA flows: each returns the flow's immutable definition, built once and
// shared by every run. Entry points install some of them (rba_flows.cpp); flows insert others
// as sub-machines or attach them as clean-ups. One file per flow (rba_flow_*.cpp).
#pragma once

#include "libnorvik/core/kd_dev.h"

// ---- Resets, opens and housekeeping ----

KD_flow_def_t KD_dev_rba_flow_reset();        // "00.0000" and its reply
KD_flow_def_t KD_dev_rba_flow_reset_force();  // the same after dropping what is queued
KD_flow_def_t KD_dev_rba_flow_reset_open();   // the reset that opens a connection
KD_flow_def_t KD_dev_rba_flow_open();
KD_flow_def_t KD_dev_rba_flow_open_ipclient();
KD_flow_def_t KD_dev_rba_flow_open_reboot();
KD_flow_def_t KD_dev_rba_flow_heartbeat();
KD_flow_def_t KD_dev_rba_flow_close();
KD_flow_def_t KD_dev_rba_flow_remove_card();        // asks, and waits when a card is in
KD_flow_def_t KD_dev_rba_flow_remove_card_check();  // waits until no card is in (150 s at most)
KD_flow_def_t KD_dev_rba_flow_reboot();
KD_flow_def_t KD_dev_rba_flow_clear_pole();
KD_flow_def_t KD_dev_rba_flow_clear_screen();
KD_flow_def_t KD_dev_rba_flow_check_swapped();
KD_flow_def_t KD_dev_rba_flow_get_loadid();

// Clean-up machines, attached to states of other flows.
KD_flow_def_t KD_dev_rba_cleanup_emv_state();     // forgets the EMV transaction keys
KD_flow_def_t KD_dev_rba_cleanup_reset();         // resets after a failure, cancel or timeout
KD_flow_def_t KD_dev_rba_cleanup_reset_always();  // resets however the machine ended

// ---- Device information and small settings ----

KD_flow_def_t KD_dev_rba_flow_deviceinfo();
KD_flow_def_t KD_dev_rba_flow_set_lang();
KD_flow_def_t KD_dev_rba_flow_set_datetime();
KD_flow_def_t KD_dev_rba_flow_set_loadid();
KD_flow_def_t KD_dev_rba_flow_set_pole_line();
KD_flow_def_t KD_dev_rba_flow_set_trantype();
KD_flow_def_t KD_dev_rba_flow_configure_settings();

// ---- Payment ----

KD_flow_def_t KD_dev_rba_flow_payment_begin();        // start, then continue for a chip card
KD_flow_def_t KD_dev_rba_flow_payment_start();        // settings, then the card
KD_flow_def_t KD_dev_rba_flow_payment_continue();
KD_flow_def_t KD_dev_rba_flow_payment_quickremove();  // continue and complete of a zero amount
KD_flow_def_t KD_dev_rba_flow_payment_complete();
KD_flow_def_t KD_dev_rba_flow_emv_start();
KD_flow_def_t KD_dev_rba_flow_emv_continue();
KD_flow_def_t KD_dev_rba_flow_emv_complete();
KD_flow_def_t KD_dev_rba_flow_emv_start_cancel();
KD_flow_def_t KD_dev_rba_flow_set_amount();
KD_flow_def_t KD_dev_rba_flow_set_emv_cless_config();

// ---- Prompts ----

KD_flow_def_t KD_dev_rba_flow_display_string();
KD_flow_def_t KD_dev_rba_flow_payment_keyed();  // prompt set-up, account, CVV and ZIP
KD_flow_def_t KD_dev_rba_flow_keyed_account();
KD_flow_def_t KD_dev_rba_flow_keyed_cvv();
KD_flow_def_t KD_dev_rba_flow_keyed_zip();
KD_flow_def_t KD_dev_rba_flow_input();
KD_flow_def_t KD_dev_rba_flow_cardclass();
KD_flow_def_t KD_dev_rba_flow_confirm();
KD_flow_def_t KD_dev_rba_flow_select_amount();
KD_flow_def_t KD_dev_rba_flow_pin();        // encrypted or clear, by the PIN type
KD_flow_def_t KD_dev_rba_flow_pin_enc();    // "31."
KD_flow_def_t KD_dev_rba_flow_pin_unenc();  // a security code in clear
KD_flow_def_t KD_dev_rba_flow_signature();  // "20." and the pen data, as a TIFF image

// ---- Files, printing, configuration and keys ----

KD_flow_def_t KD_dev_rba_flow_upload();        // sends the prepared upload (keys 33, 40, 41) and takes the verdict
KD_flow_def_t KD_dev_rba_flow_upload_file();
KD_flow_def_t KD_dev_rba_flow_upload_forms();  // the driver's forms, logo and hardware configuration
KD_flow_def_t KD_dev_rba_flow_print();
KD_flow_def_t KD_dev_rba_flow_upload_emv_contact();
KD_flow_def_t KD_dev_rba_flow_upload_emv_cless();
KD_flow_def_t KD_dev_rba_flow_upload_msd_config();
KD_flow_def_t KD_dev_rba_flow_load();
KD_flow_def_t KD_dev_rba_flow_e2e_load();
KD_flow_def_t KD_dev_rba_flow_e2e_load_ingenico_rsa();
