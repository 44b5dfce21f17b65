// Stand-ins for the machines that the request path calls but that are not written yet: the
// flow machines of the sale.
//
// Each keeps the name and the signature the real one will have, so that the dispatcher and the
// verification machine call them as they will call the real ones. Until then every request that
// needs one of them is answered INTERNAL_ERROR "Cannot process action", never SUCCESS.
//
// When a module that provides one of these is written, its function moves out of
// flow_seams.cpp into that module; the names stay. The machines that have moved are declared by
// their modules, included here for the request path.
#pragma once

#include <cstdint>
#include <string>

#include "service/flows/canceled.h"
#include "service/flows/card_request.h"
#include "service/flows/device_actions.h"
#include "service/flows/device_done.h"
#include "service/flows/device_load.h"
#include "service/flows/passthrough_mac.h"
#include "service/flows/sm_convention.h"
#include "service/flows/stand_alone.h"
#include "service/flows/verify_device.h"
#include "service/flows/verify_gui.h"

// ---- Flow machines chosen by the verification ---------------------------------------------------

v_sm_def_t v_create_state_machine_txn();
v_sm_def_t v_create_state_machine_txn_gui();
