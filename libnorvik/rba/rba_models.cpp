#include "libnorvik/rba/rba_models.h"

#include "base/text.h"
#include "libnorvik/core/kd_load.h"
#include "libnorvik/rba/rba.h"

#include <algorithm>
#include <cstdio>
#include <string>

const std::uint32_t rba_min_cless_version = 170000;

namespace {

constexpr std::uint32_t kPoleVersion = 190000;  // masks from this version on offer the pole display

struct ModelRow {
  std::string_view name;      // compared without regard to case
  std::uint32_t bit;
  std::uint32_t buttons;      // function buttons of the prompt and amount forms
  bool pole;                  // has a pole display
  std::uint32_t caps;         // KD_caps_t bits below kPoleVersion
  std::uint32_t caps_pole;    // from kPoleVersion on
};

// Names are tested in this order; "ismp4" is an exact name and so wins over the "ismp" prefix
// rule, which is tried only when no name matches.
constexpr ModelRow kModels[] = {
    {"ipp320", KD_RBA_MODEL_IPP320, 4, false, 0x6FEEB, 0x6FEEB},
    {"ipp350", KD_RBA_MODEL_IPP350, 4, true, 0x6FEEB, 0xEFEEB},
    {"isc250", KD_RBA_MODEL_ISC250, 5, true, 0x6FEFB, 0xEFEFB},
    {"isc350", KD_RBA_MODEL_ISC350, 5, true, 0x6FEFB, 0xEFEFB},
    {"isc480a", KD_RBA_MODEL_ISC480A, 5, true, 0x6FEFB, 0xEFEFB},
    {"isc480", KD_RBA_MODEL_ISC480, 5, true, 0x6FEFB, 0xEFEFB},
    {"imp350", KD_RBA_MODEL_IMP350, 4, false, 0x6FEEB, 0x6FEEB},
    {"imp352", KD_RBA_MODEL_IMP352, 4, false, 0x6FEEB, 0x6FEEB},
    {"imp657", KD_RBA_MODEL_IMP657, 4, true, 0x6FEEB, 0x6FEEB},
    {"ismp4", KD_RBA_MODEL_IMP657, 4, true, 0x6FEEB, 0x6FEEB},
    {"icm122", KD_RBA_MODEL_ICM122, 4, false, 0x6FEEB, 0x6FEEB},
    {"iup250", KD_RBA_MODEL_IUP250, 2, false, 0x6F2EB, 0x6F2EB},
    {"iwl250", KD_RBA_MODEL_IWL250, 4, true, 0x7FEEB, 0x7FEEB},
    {"iuc285", KD_RBA_MODEL_IUC285, 2, false, 0x6D00B, 0x6D00B},
};
constexpr std::string_view kIsmpPrefix = "ismp";  // any other iSMP name: KD_RBA_MODEL_IMP352

// Versions that may not run transactions: a version whose decimal text begins with an entry.
constexpr std::uint32_t rba_blacklist_versions[] = {10, 11, 12, 13, 150102, 170002, 190002};

const ModelRow* row_of(std::uint32_t model) {
  if (model == 0) return nullptr;
  for (const ModelRow& r : kModels) {
    if (r.bit == model) return &r;
  }
  return nullptr;
}

// Leading digits of `text` in `base`, as strtoul reads them; nothing read is 0. Values above
// `cap` read as `cap`, so no text overflows.
std::uint64_t leading_number(std::string_view text, unsigned base, std::uint64_t cap) {
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
    if (value > cap) return cap + 1;
  }
  return value;
}

}  // namespace

std::uint32_t KD_rba_model_from_str(std::string_view name) {
  for (const ModelRow& r : kModels) {
    if (base::iequals(r.name, name)) return r.bit;
  }
  if (name.size() >= kIsmpPrefix.size() && base::iequals(name.substr(0, kIsmpPrefix.size()), kIsmpPrefix)) {
    return KD_RBA_MODEL_IMP352;
  }
  return KD_RBA_MODEL_NONE;
}

std::uint32_t KD_rba_version_from_str(std::string_view text, const KD_log_dev_t* log) {
  if (text.size() <= 3) return 0;
  const auto a = static_cast<unsigned>(leading_number(text.substr(0, 2), 10, 99));
  const auto b = static_cast<unsigned>(leading_number(text.substr(2, 1), 16, 15));
  // A longer text would give seven or more digits (or overflow): the last part is held to two.
  std::uint64_t c = leading_number(text.substr(3), 16, 99);
  if (c > 99) {
    KD_dev_log(log, KD_LOG_WARN, "RBA version %.*s: last part above 99, taken as 99", static_cast<int>(text.size()),
               text.data());
    c = 99;
  }
  return a * 10000 + b * 100 + static_cast<unsigned>(c);
}

bool KD_dev_rba_version_is_supported(std::uint32_t version) { return version > 99999; }

bool KD_dev_rba_version_can_run_trans(std::uint32_t version) {
  if (!KD_dev_rba_version_is_supported(version)) return false;
  const std::string text = std::to_string(version);
  return std::none_of(std::begin(rba_blacklist_versions), std::end(rba_blacklist_versions), [&](std::uint32_t entry) {
    return text.starts_with(std::to_string(entry));
  });
}

std::uint32_t KD_rba_caps(std::uint32_t model, std::uint32_t version) {
  const ModelRow* r = row_of(model);
  if (r == nullptr) return 0;
  return version >= kPoleVersion ? r->caps_pole : r->caps;
}

bool KD_rba_can_pole(std::uint32_t model) {
  const ModelRow* r = row_of(model);
  return r != nullptr && r->pole;
}

std::uint32_t KD_rba_num_buttons(std::uint32_t model) {
  const ModelRow* r = row_of(model);
  return r != nullptr ? r->buttons : 0;
}

std::uint32_t KD_dev_rba_caps(KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  return rba != nullptr ? KD_rba_caps(rba->model, rba->version) : 0;
}

bool KD_dev_rba_can_pole(const KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  return rba != nullptr && KD_rba_can_pole(rba->model);
}

std::uint32_t KD_dev_rba_num_buttons(const KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  return rba != nullptr ? KD_rba_num_buttons(rba->model) : 0;
}

bool KD_dev_rba_can_emv_cless(const KD_dev_t* dev) {
  const KD_dev_rba_t* rba = KD_dev_rba(dev);
  return rba != nullptr && KD_load_has_cless(dev->load.get(), "") && rba->version > rba_min_cless_version - 1;
}
