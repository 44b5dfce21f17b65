// RBA terminal models and RBA application versions: the model bit of a model name, the version
// integer of a version text, and every question the driver asks of them (supported, may run
// transactions, capabilities, pole display, buttons, contactless EMV).
#pragma once

#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <string_view>

// Model bits. Sets of models are masks of them.
enum KD_rba_model_t : std::uint32_t {
  KD_RBA_MODEL_NONE = 0,  // unknown or unsupported
  KD_RBA_MODEL_IPP320 = 1,
  KD_RBA_MODEL_IPP350 = 2,
  KD_RBA_MODEL_ISC250 = 4,
  KD_RBA_MODEL_ISC350 = 8,
  KD_RBA_MODEL_ISC480A = 16,
  KD_RBA_MODEL_ISC480 = 32,
  KD_RBA_MODEL_IMP350 = 64,
  KD_RBA_MODEL_IMP352 = 128,  // also every "iSMP" name other than "iSMP4"
  KD_RBA_MODEL_IMP657 = 256,  // also "iSMP4"
  KD_RBA_MODEL_ICM122 = 512,
  KD_RBA_MODEL_IUP250 = 1024,
  KD_RBA_MODEL_IWL250 = 2048,
  KD_RBA_MODEL_IUC285 = 4096,
};

// Versions from this one on may use contactless EMV.
extern const std::uint32_t rba_min_cless_version;

// The model bit of a model name from the unit data (caseless); 0 for a name not served.
std::uint32_t KD_rba_model_from_str(std::string_view name);

// The version integer of a version text "AABC...": A two decimal digits, B one hexadecimal
// digit, C the rest as a hexadecimal number, written "%02u%02u%02u" ("1804" -> 180004,
// "21B2" -> 211102). 0 for a text of 3 characters or fewer. C above 99 is taken as 99 (with a
// WARN line on `log` when given), so the integer keeps its six digits.
std::uint32_t KD_rba_version_from_str(std::string_view text, const KD_log_dev_t* log = nullptr);

bool KD_dev_rba_version_is_supported(std::uint32_t version);
// False for unsupported versions and blacklisted ones (every version 100000-139999 and exactly
// 150102, 170002, 190002).
bool KD_dev_rba_version_can_run_trans(std::uint32_t version);

// By model and version.
std::uint32_t KD_rba_caps(std::uint32_t model, std::uint32_t version);  // KD_caps_t bits
bool KD_rba_can_pole(std::uint32_t model);
std::uint32_t KD_rba_num_buttons(std::uint32_t model);

// The same for a device, from its private record; the caps slot of the driver.
std::uint32_t KD_dev_rba_caps(KD_dev_t* dev);
bool KD_dev_rba_can_pole(const KD_dev_t* dev);
std::uint32_t KD_dev_rba_num_buttons(const KD_dev_t* dev);
// The device's load data hold contactless data and its version is at least
// rba_min_cless_version.
bool KD_dev_rba_can_emv_cless(const KD_dev_t* dev);
