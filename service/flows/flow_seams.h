// Stand-ins for the machines that the request path calls but that are not written yet: the
// device and dialog verification, the flow machines the verification chooses, the
// canceled-transaction machine and the device-done machine.
//
// Each keeps the name and the signature the real one will have, so that the dispatcher and the
// verification machine call them as they will call the real ones. Until then every request that
// needs one of them is answered with a clear error and never with SUCCESS:
//   - the flow machines (sale, card request, device actions, prompts, pass-through with MAC):
//     INTERNAL_ERROR "Cannot process action";
//   - device verification, for a request that names a terminal or needs one: DEVICE_ERROR
//     "Could not open device: terminal support is not available"; a request that neither
//     names nor needs one goes on without a terminal, as with the real machine;
//   - dialog verification: the headless dialog offers no entry, so only a guionly request is
//     refused (INVALID_USE "GUI only requested but GUI not supported").
// The canceled-transaction and device-done machines end at once (there is no reversal to send
// and no terminal to release yet).
//
// When a module that provides one of these is written, its function moves out of
// flow_seams.cpp into that module; the names stay.
#pragma once

#include <cstdint>
#include <string>

#include "service/flows/sm_convention.h"

// ---- Verification sub-machines ------------------------------------------------------------------

v_sm_def_t v_create_state_machine_verify_device();
v_sm_def_t v_create_state_machine_verify_gui();

// ---- Flow machines chosen by the verification ---------------------------------------------------

v_sm_def_t v_create_state_machine_txn();
v_sm_def_t v_create_state_machine_txn_gui();
v_sm_def_t v_create_state_machine_cardrequest();
v_sm_def_t v_create_state_machine_passthroughmac();
v_sm_def_t v_create_state_machine_device_load();
v_sm_def_t v_create_state_machine_device_info();
v_sm_def_t v_create_state_machine_device_upload();
v_sm_def_t v_create_state_machine_device_print();
v_sm_def_t v_create_state_machine_device_reboot();
v_sm_def_t v_create_state_machine_reqsignature();
v_sm_def_t v_create_state_machine_reqconfirm();
v_sm_def_t v_create_state_machine_reqinput();

// ---- Machines the transaction runner installs ---------------------------------------------------

// Runs when a sale-type record was canceled or timed out.
v_sm_def_t v_create_state_machine_canceled();
// Runs after a flow ended on a record that holds a terminal.
v_sm_def_t v_create_state_machine_device_done();
