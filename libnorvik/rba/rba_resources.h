// The files the RBA driver puts on terminals, compiled into the library from resources/: the
// screen forms of each model family, the idle-screen logos, the hardware configuration and the
// contactless MSD parameter file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The hardware configuration HWCNF.PAR (lines KEY=value, LF-ended).
extern const unsigned char rba_res_hwcnf[];
extern const std::size_t rba_res_hwcnf_len;

// The contactless MSD parameter file, uploaded as EMVCLESS.XML to terminals that may not run
// contactless EMV, and its CRC-32, which terminals report for the file they hold. A test keeps
// the two in step (the file's filler comment is solved by resources/set_msd_crc.py).
extern const unsigned char rba_res_vnmsdcless[];
extern const std::size_t rba_res_vnmsdcless_len;
inline constexpr std::uint32_t rba_res_vnmsdcless_crc32 = 0x698BA27C;

std::span<const std::uint8_t> KD_rba_res_vnmsdcless();

// The forms flow's files, by form id.
enum KD_rba_form_t : std::uint64_t {
  KD_RBA_FORM_CARD_SELECT = 1,    // VNCSEL.K3Z
  KD_RBA_FORM_AMOUNT_SELECT = 2,  // VNASEL.K3Z
  KD_RBA_FORM_CARD_CODE = 3,      // VNCCOD.K3Z
  KD_RBA_FORM_IDLE = 4,           // VNAD.K3Z
  KD_RBA_FORM_LOGO = 5,           // VNAD.PNG
  KD_RBA_FORM_HWCNF = 6,          // HWCNF.PAR
};

// A form file's content for a terminal model (a model bit); nothing when that model does not
// take the file.
std::optional<std::span<const std::uint8_t>> KD_rba_get_form_data(std::uint64_t form_id, std::uint32_t model);
