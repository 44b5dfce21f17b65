/*
 * Maps a terminal's model word to its model number by a case-insensitive walk of a fixed table,
 * gives each model a capability mask chosen by its number range, and formats and screens
 * application versions held as hundredths. A version is screened first against the oldest
 * supported one, then by its formatted text against the refused list.
 */
#include "libnorvik/xpi/xpi_models.h"

#include "base/text.h"
#include "libnorvik/core/kd_types.h"

#include <algorithm>
#include <cstdio>

namespace {

struct ModelRow {
  KD_xpi_model_t model;
  std::string_view word;
};

// Searched in order, first match wins; each word appears once, so order does not matter.
constexpr ModelRow kModels[] = {
    {KD_XPI_MODEL_E210, "e210"},     {KD_XPI_MODEL_E255, "e255"},   {KD_XPI_MODEL_E315, "e315"},
    {KD_XPI_MODEL_E335, "e335"},     {KD_XPI_MODEL_MX860, "mx860"}, {KD_XPI_MODEL_MX870, "mx870"},
    {KD_XPI_MODEL_MX880, "mx880"},   {KD_XPI_MODEL_MX915, "mx915"}, {KD_XPI_MODEL_MX925, "mx925"},
    {KD_XPI_MODEL_SC5000, "sc5000"}, {KD_XPI_MODEL_VX805, "vx805"}, {KD_XPI_MODEL_VSP200, "vsp200"},
    {KD_XPI_MODEL_VX700, "vx700"},   {KD_XPI_MODEL_VX810, "vx810"}, {KD_XPI_MODEL_VX520, "vx520"},
    {KD_XPI_MODEL_VX680, "vx680"},   {KD_XPI_MODEL_VX820, "vx820"},
};

// Every capability the driver offers; terminals without signature capture lack that bit. MAC,
// upload and print are never offered.
constexpr std::uint32_t kCapsWithSignature = 0x27FFB;
constexpr std::uint32_t kCapsWithoutSignature = kCapsWithSignature & ~std::uint32_t{KD_CAPS_SIGNATURE};
static_assert(kCapsWithoutSignature == 0x27FEB);

// Versions refused although they are recent enough, by the beginning of their text. 0 matches
// no version of 8.23 or more: the list is empty in effect.
constexpr int kRefusedVersions[] = {0};

constexpr std::int32_t kOldestSupported = 823;

}  // namespace

KD_xpi_model_t KD_xpi_model_from_str(std::string_view word) {
  for (const ModelRow& row : kModels) {
    if (base::iequals(row.word, word)) return row.model;
  }
  return KD_XPI_MODEL_UNSUPPORTED;
}

std::uint32_t KD_xpi_model_caps(std::uint32_t model) {
  // Numbers above the last model get no capabilities, as does the unsupported model.
  if (model == KD_XPI_MODEL_UNSUPPORTED || model > KD_XPI_MODEL_VX820) return 0;
  // Relies on the MX models being numbered consecutively, 5 through 9.
  const bool signature = model >= KD_XPI_MODEL_MX860 && model <= KD_XPI_MODEL_MX925;
  return signature ? kCapsWithSignature : kCapsWithoutSignature;
}

std::string KD_xpi_version_text(std::int32_t version) {
  char text[32];
  const char* sign = version < 0 ? "-" : "";
  // Negated as long long so the lowest int32 value cannot overflow; -5 gives "-0.05", 824 gives
  // "8.24".
  const long long magnitude = version < 0 ? -static_cast<long long>(version) : version;
  std::snprintf(text, sizeof text, "%s%lld.%02lld", sign, magnitude / 100, magnitude % 100);
  return text;
}

bool KD_dev_xpi_version_is_supported(std::int32_t version) {
  if (version < kOldestSupported) return false;
  // Only the first seven characters are matched; a refused entry of 8 would match "8.24" and so
  // refuse every 8.xx version.
  const std::string text = KD_xpi_version_text(version).substr(0, 7);
  return std::none_of(std::begin(kRefusedVersions), std::end(kRefusedVersions), [&](int refused) {
    return text.starts_with(std::to_string(refused));
  });
}
