// XPI terminal models, their capability masks, the application versions the driver supports,
// and the EMV terminal configurations it is approved for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The model word a terminal reports, compared without regard to case.
enum KD_xpi_model_t : std::uint32_t {
  KD_XPI_MODEL_UNSUPPORTED = 0,
  KD_XPI_MODEL_E210 = 1,
  KD_XPI_MODEL_E255 = 2,
  KD_XPI_MODEL_E315 = 3,
  KD_XPI_MODEL_E335 = 4,
  KD_XPI_MODEL_MX860 = 5,
  KD_XPI_MODEL_MX870 = 6,
  KD_XPI_MODEL_MX880 = 7,
  KD_XPI_MODEL_MX915 = 8,
  KD_XPI_MODEL_MX925 = 9,
  KD_XPI_MODEL_SC5000 = 10,
  KD_XPI_MODEL_VX805 = 11,
  KD_XPI_MODEL_VSP200 = 12,
  KD_XPI_MODEL_VX700 = 13,
  KD_XPI_MODEL_VX810 = 14,
  KD_XPI_MODEL_VX520 = 15,
  KD_XPI_MODEL_VX680 = 16,
  KD_XPI_MODEL_VX820 = 17,
};

// The model of a model word; KD_XPI_MODEL_UNSUPPORTED for any other word.
KD_xpi_model_t KD_xpi_model_from_str(std::string_view word);

// The capability mask (KD_caps_t bits) of a model: the MX8xx and MX9xx terminals capture
// signatures, the others do not; 0 for an unidentified model.
std::uint32_t KD_xpi_model_caps(std::uint32_t model);

// Application versions are decimal numbers with two places, handled as hundredths (8.24 is
// 824). Versions below 8.23, and those that begin with a refused version's number, are
// unsupported.
bool KD_dev_xpi_version_is_supported(std::int32_t version);
// "8.24" for 824.
std::string KD_xpi_version_text(std::int32_t version);

// The answer of the loas operation: the approved EMV terminal configurations as CSV.
inline constexpr std::string_view kXpiLoas =
    "id,termtype,termcaps,addltermcaps\n"
    "1C,22,E0F8C8,F000F0A001\n"
    "2C,22,E0B8C8,F000F0A001\n"
    "5C,25,60D8C8,6000F05001\n"
    "7C,25,6098C8,6000F05001\n"
    "9C,22,E008C8,F000F0A001\n"
    "10C,22,E068C8,F000F0A001\n";
