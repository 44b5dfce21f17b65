// Card-entry machines the sale calls whose modules are not in this tree yet. Each keeps the name
// its module will give it and refuses the sale (INTERNAL_ERROR "Cannot process action") until
// that module replaces it.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_cardentry();
v_sm_def_t v_create_state_machine_cardtype();
v_sm_def_t v_create_state_machine_cardclass();
v_sm_def_t v_create_state_machine_device_reqzip();
v_sm_def_t v_create_state_machine_pin();
v_sm_def_t v_create_state_machine_seccode();
v_sm_def_t v_create_state_machine_payment_device_continue();
v_sm_def_t v_create_state_machine_emvstartcancel();
v_sm_def_t v_create_state_machine_fallbackmessage();
