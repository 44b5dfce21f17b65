// Small terminal steps that the sale and the device load put in between: a wait message, a
// cleared screen, a fixed delay. Each is a device step of three states (start, wait, take the
// result). A terminal that cannot show text, or an operation that does not start, skips the
// step (done): these steps never fail a flow and never set a result.
//
// "Wait message":  1-3 "Displaying wait message"  message 42 "PLEASE WAIT" in the record's
//                                                 display language, with the free-text display
//                                                 capability
// "Clear screen":  1-3 "Clearing device screen"   an empty display text, with that capability
// "Delay":         1-3 "Waiting"                  KD_dev_delay for 2000 ms
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_waitmessage();
v_sm_def_t v_create_state_machine_clearscreen();
v_sm_def_t v_create_state_machine_delay();
