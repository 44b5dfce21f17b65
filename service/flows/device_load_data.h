// "Process device loading data": the last step of device verification gives an EMV terminal the
// merchant's EMV parameters, fetched from the payment server with four "termload" requests and
// turned into load data (libnorvik/core/kd_load.h) that the device keeps for its next load. Load
// data are built once per load id and cached (v_devices_save_ld), so every terminal with the
// same load id reuses them without asking the server again. Status category DEVICELOAD.
//
//   1 "Verifying loading data"           only for an EMV terminal at an EMV merchant
//   2 "Verifying loading data"           cached load data of the terminal's load id: merged
//                                        into the device's, done
//   3 "Please wait"                      wait message
//   4-6 "Requesting CAPKs", "Processing CAPKs"                  "capks", CSV
//   7-9 "Requesting CAPKs", "Processing CAPKs"                  "aidlist", CSV
//  10-12 "Requesting card parameters", "Processing card parameters"     "cardparams", CSV
//  13-15 "Requesting terminal parameters", "Processing terminal parameters"  "termparams"
//  16 "Processing industry"              terminal field 28: the merchant's industry code
//  17 "Processing industry"              terminal field 31: the terminal's load id
//  18 "Caching loading data"             cached under the load id and merged into the device's
//
// A terminal without a load id (its LOAs and load id were not fetched, or the server gave none)
// gets load data fetched for it alone: nothing is read from or written to the cache under an
// empty load id, so no other terminal can receive them.
//
// Every failure is TREVALA_ERROR: "failed to get <what>: <server verbiage>" when the server
// refused, else "Did not get <what> CSV data" ("failed to get termparams" for the terminal
// parameters); a CAPK row the load data refuse: "Failed to set capks". A half-built load data
// stays with the record and goes with it.
#pragma once

#include <string_view>

#include "base/csv.h"
#include "base/dict.h"
#include "libnorvik/core/kd_load.h"
#include "service/flows/sm_convention.h"

v_sm_def_t v_create_state_machine_device_set_ld();

// ---- The answers, each into the load data (what the processing states call) ----

// CAPK rows ("rid", "key_index", "modulus", "exponent", "checksum"); false at the first row
// the load data refuse. A header alone adds nothing.
bool v_ld_add_capks(KD_load_t& ld, const base::Csv& rows);
// AID rows: "aid" with its contact fields. Rows here and below without their RID or AID are
// skipped.
void v_ld_add_aids(KD_load_t& ld, const base::Csv& rows);
// Card parameter rows: "rid_or_aid", the interface from "is_contactless", and the fields of that
// interface only.
void v_ld_add_cardparams(KD_load_t& ld, const base::Csv& rows);
// Terminal parameters from the answer's keys, at terminal level.
void v_ld_add_termparams(KD_load_t& ld, const base::Dict& answer);
