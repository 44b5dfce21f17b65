// "Verify - GUI": the sub-machine of the request verification that decides whether the desktop
// dialog takes part in the request and reserves it.
//
//   1 "Starting"     a deviceonly request, or a device action or prompt: needs a device (INVALID_USE
//                    "Device must be specified for requested action") and no dialog. Otherwise a
//                    dialog that offers any entry goes on; without one a guionly request is
//                    refused (INVALID_USE "GUI only requested but GUI not supported") and any
//                    other runs without the dialog
//   2 "Verifying"    the dialog is reserved for the record's v_id (DEVICE_INUSE "GUI is
//                    currently in use by another caller"). With a device and without guionly it
//                    only shows status, and a reqinput (the phone page) needs no card entry;
//                    otherwise it must offer the entry the request needs
//                    (INVALID_PARAM "GUI does not support KEY entry", "... encrypted KEY entry",
//                    "... SWIPE entry", "... PIN entry")
//   4 "Showing GUI"  the reserved dialog is reset and shown on its status page
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_verify_gui();
