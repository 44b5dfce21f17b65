// The records of the EMV configuration upload: each writes one D-command's payload (what
// follows the command, before any length prefix) from the load data.
//
// Fixed-width fields: texts are left-aligned and NUL-filled, numbers right-aligned and
// "0"-filled, unless a field names its own fill. Amounts are decimal money texts sent as their
// value in hundredths; a missing or unreadable amount counts as 0.
#pragma once

#include "base/buffer.h"
#include "libnorvik/core/kd_load.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// D16: table id (2 digits) and record count (3 digits).
base::Buffer KD_xpi_record_d16(unsigned table, std::size_t count);
// D15: one RID's key file entry.
base::Buffer KD_xpi_record_d15(const KD_load_t* ld, std::string_view rid, std::size_t rid_index);
// D11: one CAPK of a RID.
base::Buffer KD_xpi_record_d11(const KD_load_t* ld, std::string_view rid, std::string_view index);
// D13: one contact AID of a RID.
base::Buffer KD_xpi_record_d13(const KD_load_t* ld, std::string_view aid, std::size_t rid_index,
                               std::size_t aid_index);
// D14: the MVT record of a RID; `serial` is the terminal's serial number.
base::Buffer KD_xpi_record_d14(const KD_load_t* ld, std::string_view rid, std::size_t rid_index,
                               std::string_view serial);
// D17: the EEST record of an AID; nothing (empty) for an AID of a scheme the terminal does
// not know.
base::Buffer KD_xpi_record_d17(const KD_load_t* ld, std::string_view aid, std::size_t record);
// D19: the EMVT record of a RID.
base::Buffer KD_xpi_record_d19(const KD_load_t* ld, std::string_view rid, std::size_t rid_index);
// D21 and D23: the contactless records of the Mastercard RID at `rid_index`.
base::Buffer KD_xpi_record_d21(const KD_load_t* ld, std::size_t rid_index);
base::Buffer KD_xpi_record_d23(const KD_load_t* ld, std::size_t rid_index);

// The no-CVM terminal capabilities made from terminal capabilities (6 hex characters): the
// upper four bits of the second byte cleared. A text that does not read so is kept (at most 8
// characters).
std::string gen_no_cvm_caps(std::string_view caps);

// The scheme number of an AID (its first 10 characters) in the EEST; 0 for an unknown scheme.
unsigned KD_xpi_eest_scheme(std::string_view aid);

// The RID of the Mastercard contactless records.
inline constexpr std::string_view kXpiPayPassRid = "A000000004";
