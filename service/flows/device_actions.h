// The device actions a POS request names (deviceinfo, deviceprint, devicereboot, deviceupload),
// and the terminal clock that device verification sets. Each drives one device-library
// operation (start, wait, result) on the record's open terminal; texts taken from the library's
// "error" are used as they are.
//
// "Device information" (DEVICEOPEN), 1 "Getting device information": no operation; the reply is
//   the terminal information read during verification, with "v_version", "code" "AUTH" and
//   "verbiage" "Device info"; SUCCESS.
// "Device print" (DEVICEPRINT), "Printing": the request's "v_text"; without the print
//   capability DEVICE_ERROR "Device does not support printing"; SUCCESS "Receipt printed".
// "Reboot device" (DEVICEREBOOT), "Rebooting device": without the reboot capability
//   DEVICE_ERROR "Device does not support rebooting"; SUCCESS "Reboot complete" once the
//   terminal is back.
// "Device upload" (WORKING), "Uploading data": the request's "v_b64data" (Base64; empty for a
//   file of no bytes) under its "v_filename"; without the upload capability DEVICE_ERROR
//   "Device does not support upload"; SUCCESS "Data uploaded", with "v_needreboot" "yes" when
//   the terminal must reboot to use it.
// A capability refusal never touches the terminal. Failures are DEVICE_ERROR with the texts of
// the .cpp.
//
// "Verify - device" (DEVICEOPEN), "Setting device date and time": the terminal's clock is set
// from the service's at most once a day per serial number (every time by a deviceload), and
// never from a clock earlier than a day before the build time. A failed setting fails the
// verification with DEVICE_ERROR and the library's text.
#pragma once

#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_device_info();
v_sm_def_t v_create_state_machine_device_print();
v_sm_def_t v_create_state_machine_device_reboot();
v_sm_def_t v_create_state_machine_device_upload();
v_sm_def_t v_create_state_machine_device_set_datetime();
