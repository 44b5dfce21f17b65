// Stand-ins for the machines that the request path calls but that are not written yet: the
// flow machines of the sale and the card request, pass-through with a MAC, and the
// canceled-transaction machine.
//
// Each keeps the name and the signature the real one will have, so that the dispatcher and the
// verification machine call them as they will call the real ones. Until then every request that
// needs one of them is answered INTERNAL_ERROR "Cannot process action", never SUCCESS; the
// canceled-transaction machine ends at once (there is no reversal to send yet).
//
// When a module that provides one of these is written, its function moves out of
// flow_seams.cpp into that module; the names stay. The machines that have moved are declared by
// their modules, included here for the request path.
#pragma once

#include <cstdint>
#include <string>

#include "service/flows/device_actions.h"
#include "service/flows/device_done.h"
#include "service/flows/device_load.h"
#include "service/flows/sm_convention.h"
#include "service/flows/stand_alone.h"
#include "service/flows/verify_device.h"
#include "service/flows/verify_gui.h"

// ---- Flow machines chosen by the verification ---------------------------------------------------

v_sm_def_t v_create_state_machine_txn();
v_sm_def_t v_create_state_machine_txn_gui();
v_sm_def_t v_create_state_machine_cardrequest();
v_sm_def_t v_create_state_machine_passthroughmac();

// ---- Machines the transaction runner installs ---------------------------------------------------

// Runs when a sale-type record was canceled or timed out.
v_sm_def_t v_create_state_machine_canceled();
