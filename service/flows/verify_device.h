// "Verify - device": the sub-machine of the request verification that turns the request's
// v_device and v_devicetype into an open terminal that belongs to this request. Status category
// DEVICEOPEN in every state.
//
//  0 "Verifying device"                   only for txnrequest, txnstart, cardrequest,
//                                         passthroughmac, deviceload, deviceinfo, deviceupload,
//                                         deviceprint, devicereboot, reqsignature, reqconfirm,
//                                         reqinput; others are done
//  1 "Setting up device"                  set-up (below); no device named: done
//  2 "Opening device"                     KD_open
//  3 "Opening device"                     wait
//  4 "Opening device"                     SUCCESS: to 10; DEVICE_SWAPPED: both serial numbers'
//                                         load state forgotten, the device released, to 5;
//                                         else "Could not open device: <error>", to 20
//  5 "Retrying to open device"            destroy the device object (device_done.h)
//  6 "Setting up device"                  set-up again
//  7 "Opening device"  8 wait  9 result   a second failure: "Could not open device: <error>",
//                                         to 20
// 10 "Getting terminal information"       KD_dev_info
// 11 wait, 12 "Processing terminal information"   devinfo, with its "serialnum" trimmed
// 13 "Verify terminal data"               capability checks: PIN entry for a PIN card class,
//                                         KEY entry for the key flag, the merchant's
//                                         permissions, MAC for passthroughmac; each refusal
//                                         goes to 20
// 15 "Setting device date and time"       device_actions.h
// 16 "Checking if device needs loading"   device_load.h
// 17 "Setting device loading data"        device_load_data.h
// 18 "Finishing device verification"      done
// 19 "Finishing device verification"      error
// 20 "Closing device"                     close the device (skipped when it is to be destroyed);
//                                         error either way
//
// Set-up: v_device and v_devicetype are given together or not at all; the actions that need a
// terminal (txnstart, passthroughmac, the device actions and reqsignature, reqconfirm) refuse
// none and refuse the guionly flag. The v_device prefix gives the connection (below); the
// device uid (v_get_device_uid) is marked in use for the record's v_id (DEVICE_INUSE "Device is
// currently in use by another caller", with the holder's "v_id"). The registry's kept device is
// reused, except by a deviceload, which destroys it and starts from a fresh one. A new device
// gets load data with the merchant's EMV presets (contactless floor limit "9999.99", offline
// floor limit "0.00") and the INI's serial quirks. Then the device's configuration fields are
// set afresh: the idle message (the request's v_deviceidlemessage, kept in the INI per device
// uid, else that INI value, else vantrel/idle_message), tip percents, and, without the
// nocashback flag, cashback amounts, cashback maximum and no-CVM floor from the INI.
//
// Failures before the device is open end the machine at once; later ones go through 19 or 20,
// and the device-done machine that follows releases the terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/flows/sm_convention.h"

// Where a v_device text points: the connection bit and the address given to KD_create.
struct v_device_address_t {
  std::uint32_t conn = 0;
  std::string address;
  bool operator==(const v_device_address_t&) const = default;
};

// The prefixes, without regard to case: "HID:" serial number; any other text beginning "HID" or
// "USB" any terminal of the type (empty address); "SER:" serial port; "BT:" "mac,[uuid]"; "IP:"
// "ipaddr:port"; "IPCLIENT:" serial number. The address is the trimmed rest. None for any
// other text.
std::optional<v_device_address_t> v_parse_device_address(std::string_view v_device);

v_sm_def_t v_create_state_machine_verify_device();
