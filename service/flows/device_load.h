// Loading a terminal with the merchant's EMV configuration, MAC keys (Interac) and end-to-end
// encryption keys, and deciding what it needs. What a terminal carries is remembered per serial
// number in its load state (service/core/devices_load.h): its EMV configuration counts as
// current when the load id it holds (asked of a terminal that keeps its own, else the INI's
// "termload/<serial>") equals the one the payment server gives for its approved configurations
// (LOAs).
//
// "Check device loaded state" (device_load_check.cpp), in device verification: leaves the
// record's load_needed bits (V_DEVICE_LOAD_FULL, _EMV, _MAC, _E2E).
//   1 "Checking device load"                       load_needed = 0
//   2 "Checking if device should be force loaded"  deviceload with v_forceload "full" (FULL) or
//                                                  another true value: the load state is
//                                                  forgotten and EMV, MAC and E2E are needed; an
//                                                  EMV terminal then fetches its LOAs and load id
//                                                  (3) and the check ends
//   3 "Getting LOAs and load id"                   the LOAs machine below
//   4 "Checking if device needs reboot"            a terminal that asks for a reboot needs EMV,
//                                                  MAC and E2E again; when that load puts EMV
//                                                  configuration on it and its LOAs and load id
//                                                  are not known for the user, they are fetched
//                                                  first (3) and the check ends
//   5 "Checking device loading capabilities"       nothing to load unless the terminal has EMV,
//                                                  MAC or E2E capability and the merchant takes
//                                                  EMV, Interac or uses E2E keys
//   6 "Checking if user changed since last use"    another payment-server user than the last
//                                                  load's: the load state is forgotten
//   7 "Checking MAC keys"                          MAC terminal at an Interac merchant: keys
//                                                  older than a day, or a deviceload: MAC
//   8 "Checking E2E keys"                          E2E terminal, merchant with E2E keys: the same
//   9 "Checking EMV needs load"                    EMV terminal at an EMV merchant goes on
//  10 "Please wait"                                wait message
//  11 "Getting LOAs and load id"                   the LOAs machine below
//  12-16 "Checking EMV configuration ..."          the load id the terminal holds (asked of a
//                                                  terminal that keeps its own, else the INI's)
//                                                  against the server's: equal refreshes the INI
//                                                  record, else EMV is needed
//
// "Check device LOAs and load id" (device_load_check.cpp): the terminal's LOAs (KD_dev_loas,
// kept in the load state) and the payment server's load id for them ("termload" "loadid").
// Skipped for a terminal without EMV capability, and for a day after the last fetch by the
// same user, unless it is a deviceload. A deviceload's reply gets the server's answer.
//
// "Device load" (device_load.cpp), the deviceload flow and the sale's first step:
//   1 "Waiting for card removal"        card removal
//   2 "Loading Device"                  nothing needed (or guionly, or no device): done;
//                                       the dialog's Cancel is disabled while loading
//   3-5 "Loading EMV configuration"     KD_dev_load (full for FULL), for FULL or a needed EMV
//                                       load on an EMV terminal at an EMV merchant
//   6-10 "Determining MACing capability", "Requesting MAC keys", "Loading MAC keys"
//                                       "termload" "interackeys" and KD_dev_load_ms_keys, for an
//                                       Interac merchant's MAC terminal needing FULL or MAC
//   11-15 "Determining E2E settings", "Requesting E2E keys", "Loading E2E keys"
//                                       "termload" "e2ekeys" and KD_dev_load_e2e_keys, for an
//                                       E2E merchant's E2E terminal needing FULL or E2E
//   16-18 "Rebooting device"            when the terminal asks for it
//   19 "Finishing device load"          Cancel enabled again; what was loaded is remembered
//                                       (v_devices_loaded_mark)
// A failed step forgets the load state and fails the machine: TIMEOUT, CANCELED "Canceled",
// or DEVICE_NOT_LOADED with the library's text; the texts of the start failures are in the .cpp.
//
// "Load MAC keys - mini" (device_load.cpp): loads the MAC keys of the payment server's last
// answer (srv_tpk, srv_tak) into an Interac merchant's MAC terminal, after a canceled or
// reversed transaction.
//
// Result: only a deviceload answers SUCCESS (v_device_load_set_result_success); inside a sale
// these machines leave the result alone when they go well.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_device_loadtype_needed();
v_sm_def_t v_create_state_machine_device_loas_loadid();
v_sm_def_t v_create_state_machine_device_load();
v_sm_def_t v_create_state_machine_loadkeys_mini();

// Only for the deviceload action: SUCCESS, with "code" "AUTH", "verbiage" "Device loaded
// successfully" and "id" = the terminal's load id when one is known.
void v_device_load_set_result_success(v_txn_t& txn);
