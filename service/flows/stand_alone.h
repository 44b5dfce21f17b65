// The stand-alone POS requests that put a prompt on the terminal: reqconfirm, reqinput and
// reqsignature. Each answers SUCCESS with what the cardholder gave, CANCELED "Canceled" when
// the prompt was canceled, or FAILURE with the terminal's text.
//
// "Request confirmation" (CONFIRM): the request's "v_message" as a yes/no prompt; the reply's
//   "v_confirmed" is "yes" or "no", SUCCESS "Response received". A terminal without the
//   confirm capability: DEVICE_ERROR "Device is not confirm capable".
//
// "Request input" (INPUT), by the request's "v_inputtype" ("phonenum", "invoicenum", "zip"):
//   1 "Requesting input"          a terminal without guionly takes any known type (2); a
//                                 phone number without one goes to the dialog (3); another
//                                 type without one: DEVICE_ERROR "Input type not supported by
//                                 GUI"; an unknown type: INVALID_PARAM "Unsupported or unknown
//                                 input type"
//   3 "Requesting phone number"   "Request phone number - GUI"
//   2 "Requesting input"          "Request input - device"
// "Request input - device": the reply's "v_input" is what was typed, SUCCESS "Response
//   received"; a terminal without the input capability: DEVICE_ERROR "Device cannot request
//   input".
// "Request phone number - GUI": the dialog's phone page; "v_input" the digits, SUCCESS
//   "Response received" (an empty entry: "Phone number missing"). Only a record that holds the
//   dialog waits for it: any other answers DEVICE_ERROR "Input type not supported by GUI" at
//   once, since no dialog will ever call back.
//
// "Request signature" (SIGNATURE): the reply's "v_signature" is the terminal's image, SUCCESS
//   "Signature returned"; a terminal without the signature capability: DEVICE_ERROR "Device is
//   not signature capable".
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_reqconfirm();
v_sm_def_t v_create_state_machine_reqinput();
v_sm_def_t v_create_state_machine_reqinput_device();
v_sm_def_t v_create_state_machine_reqphonenum_gui();
v_sm_def_t v_create_state_machine_reqsignature();
