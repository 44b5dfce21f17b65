// The life of a record's device object at the end of a request: closed and kept in the device
// registry for the next request on the same device uid, or destroyed when it is in doubt.
//
// "Close device - c" (DEVICECLOSE), "Closing device - c" in every state: KD_close; SUCCESS
// stops the device's logging and the machine ends well, anything else (or a close that did not
// start) fails it. The device stays in the registry.
//
// "Closing device - d" (DEVICECLOSE), "Closing device - d" in every state: the registry gives the
// device up and KD_destroy closes and frees it; its result is taken and ignored. The record
// holds no device afterwards.
//
// "Done with device" (DEVICECLOSE), which the transaction runner runs after every flow on a
// record with a device:
//   1 "Checking close vs destroy"   no device: done
//   2 "Finishing"                   the transaction-done machine (txndone.h); when that failed
//                                   or the record is marked device_destroy: to 4
//   3 "Closing device - c"          close; closed: to 5, else on to destroy
//   4 "Closing device - d"          destroy
//   5 "Finished with device"        the record lets go of the device
// The runner marks device_destroy for a result of DEVICE_ERROR, DEVICE_NOT_LOADED or FAILURE,
// so a terminal in doubt is never reused.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_device_close();
v_sm_def_t v_create_state_machine_device_destroy();
v_sm_def_t v_create_state_machine_device_done();
