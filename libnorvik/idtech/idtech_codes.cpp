/*
 * Maps ID TECH reader status codes to texts and library results. A NAK reply carries a two-byte
 * big-endian code after its 0x15 byte. KD_nga_nak_err_code pulls that code out, the text lookup
 * picks a per-reader string from kNakTexts, and KD_nga_err_code_to_result turns the code into a
 * KD_result_t through kNakResults. EMV transaction replies carry a separate two-byte response
 * code, read in place or found after the DF EE 25 02 tag. In that code's first byte the top six
 * bits belong to the code and the low two bits are flags. Every table is scanned linearly, so a
 * duplicated code resolves to its first row.
 */
#include "libnorvik/idtech/idtech_codes.h"

#include "libnorvik/core/kd_table.h"

#include <algorithm>
#include <array>

namespace {

// One NAK code; `augusta` is empty where both readers share the text.
struct NakRow {
  std::uint16_t code;
  std::string_view text;     // Spectrum Pro (and both, when `augusta` is empty)
  std::string_view augusta;
};

// Scanned linearly, first match wins. Example: 0x9042 gives "[State Err] Invalid LCL-KEK" on the
// Augusta and "[State Err] Invalid master DUKPT key" on the Spectrum Pro; 0x0100 gives the same
// text on both.
constexpr NakRow kNakTexts[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", {}},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", {}},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", {}},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", {}},
    {0x0500, "[General] Key same / duplicate key detected", {}},
    {0x0501, "[General] Key is all zeros", {}},
    {0x0502, "[General] TR-31 format error", {}},
    {0x0700, "[General] Missing BDK for pairing MSR key", {}},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", {}},
    {0x0702, "[General] PAN is error", {}},
    {0x0703, "[General] Pairing failed", {}},
    {0x0704, "[General] MSR pairing key other error", {}},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", {}},
    {0x0F00, "[General] Encryption or decryption failed", {}},
    {0x1800, "[Data Err] Cancelled (programmatic)", {}},
    {0x1900, "[Data Err] Cancelled (button press)", {}},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", {}},
    {0x2C06, "[ICC Err] No card seated", {}},
    {0x3005, "[Data Err] Pinpad removal detection not active", {}},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", {}},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", {}},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", {}},
    {0x5032, "[Bootloader] Data error, resend current package data", {}},
    {0x5034, "[Bootloader] Application version error", {}},
    {0x5035, "[Bootloader] Erase or write flash failed", {}},
    {0x5036, "[Bootloader] Firmware checksum mismatch", {}},
    {0x5037, "[Bootloader] Device name error", {}},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", {}},
    {0x5039, "[Bootloader] Firmware address error", {}},
    {0x5500, "[General] No RKI-KEK", {}},
    {0x5501, "[General] RKI-KEK STOP", {}},
    {0x5504, "[General] Validate authentication code error", {}},
    {0x5505, "[General] Encrypt or decrypt data failed", {}},
    {0x5506, "[General] New key type is not supported", {}},
    {0x5507, "[General] New key index is invalid", {}},
    {0x5508, "[General] Step error", {}},
    {0x5509, "[General] Remote key injection timeout (latest command)", {}},
    {0x550A, "[General] MAC error", {}},
    {0x550B, "[General] Key usage error", {}},
    {0x550C, "[General] Mode of use error", {}},
    {0x550F, "[General] Other error", {}},
    {0x6000, "[General] Save or config failed / or read config error, flash error", {}},
    {0x6200, "[General] No serial number", {}},
    {0x6201, "[General] No white list", {}},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", {}},
    {0x6A00, "[General] Command unsupported by this device", {}},
    {0x6A01, "[General] Command unsupported when device is in its current state", {}},
    {0x6B00, "[General] Unknown/invalid parameter in command", {}},
    {0x6B10, "[General] ASN.1 data error", {}},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", {}},
    {0x6D01, "[General] LED control error", {}},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", {}},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", {}},
    {0x7400, "[General] Device is busy", {}},
    {0x7500, "[General] Device is in diagnose mode", {}},
    {0x7600, "[General] Device is in transparent transmission mode", {}},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", {}},
    {0x8100, "[Data Err] Timeout", {}},
    {0x8200, "[Data Err] Wrong operate step", {}},
    {0x8300, "[Data Err] Decode MSR error", {}},
    {0x8500, "[Data Err] No swipe MSR card", {}},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", {}},
    {0x9031, "[General] Unknown command", {}},
    {0x9032, "[General] Wrong parameter", {}},
    {0x903A, "[General] Number of retries over limit", {}},
    {0x9040, "[State Err] Invalid manufacturing system data", {}},
    {0x9041, "[State Err] Not authenticated", {}},
    {0x9042, "[State Err] Invalid master DUKPT key",
     "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", {}},
    {0x9044, "[State Err] Unknown (code reserved for future use)", {}},
    {0x9045, "[State Err] Unknown (code reserved for future use)", {}},
    {0x9046, "[State Err] Invalid data DUKPT key", {}},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key",
     "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", {}},
    {0x9049, "[State Err] No nonce generated", {}},
    {0x904A, "[State Err] Not ready", {}},
    {0x904B, "[State Err] MSR data failed (no card data)", {}},
    {0x9050, "[Data Err] Invalid certificate", {}},
    {0x9051, "[Data Err] Duplicate detected", {}},
    {0x9052, "[Data Err] AT checks failed",
     "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", {}},
    {0x9054, "[Data Err] TR31 checks failed", {}},
    {0x9055, "[Data Err] MAC checks failed", {}},
    {0x9056, "[Data Err] Firmware download failed", {}},
    {0x9057, "[Data Err] LCL-KEK exists", {}},
    {0x9060, "[Data Err] Log is full", {}},
    {0x9061, "[Data Err] Removal sensor unengaged", {}},
    {0x9062, "[Data Err] General hardware problem", {}},
    {0x9070, "[ICC Err] ICC communication timeout", {}},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", {}},
    {0x9072, "[ICC Err] Smart card not powered up", {}},
    {0xE313, "[ICC Err] IO line low - card error after session start", {}},
    {0xF002, "[ICC Err] ICC communication timeout", {}},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", {}},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", {}},
    {0xF200, "[EMV-L2 Err] No AID or no application data", {}},
    {0xF201, "[EMV-L2 Err] No terminal data", {}},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", {}},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", {}},
    {0xF204, "[EMV-L2 Err] No CA keys", {}},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", {}},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", {}},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", {}},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", {}},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", {}},
    {0xF20A, "[EMV-L2 Err] Unexpected command", {}},
    {0xF20B, "[EMV-L2 Err] No CRL", {}},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", {}},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", {}},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", {}},
    {0xF20F, "[EMV-L2 Err] No financial card", {}},
    {0xF210, "[EMV-L2 Err] Invalid CRL length",
     "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", {}},
    {0xF212, "[EMV-L2 Err] Transaction type error",
     "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", {}},
};
// Breaks the build when a row is added or removed without this count being changed.
static_assert(std::size(kNakTexts) == 115);

struct NakResultRow {
  std::uint16_t code;
  KD_result_t result;
};

// Codes without a row give GENERICFAIL even when they have a text; 0x1800 (programmatic cancel),
// for one, is absent here, while 0x1900 gives CANCEL.
constexpr NakResultRow kNakResults[] = {
    {0x1900, KD_RESULT_CANCEL},
    {0x2C02, KD_RESULT_FAILURE_ICC},        {0x8031, KD_RESULT_FAILURE_ICC},
    {0x8B10, KD_RESULT_FAILURE_ICC},        {0x9070, KD_RESULT_FAILURE_ICC},
    {0x9071, KD_RESULT_FAILURE_ICC},        {0x9072, KD_RESULT_FAILURE_ICC},
    {0xE313, KD_RESULT_FAILURE_ICC},        {0xF002, KD_RESULT_FAILURE_ICC},
    {0xF003, KD_RESULT_FAILURE_ICC},        {0xF005, KD_RESULT_FAILURE_ICC},
    {0x7300, KD_RESULT_DEVICE_ERROR},       {0xF203, KD_RESULT_DEVICE_ERROR},
    {0xF207, KD_RESULT_DEVICE_ERROR},
    {0x8100, KD_RESULT_TIMEOUT},
    {0x8200, KD_RESULT_CANNOTRUN},          {0xF211, KD_RESULT_CANNOTRUN},
    {0x8300, KD_RESULT_BADREAD},            {0x8500, KD_RESULT_BADREAD},
    {0x904B, KD_RESULT_BADREAD},
    {0xF200, KD_RESULT_DEVICENOTLOADED},    {0xF201, KD_RESULT_DEVICENOTLOADED},
    {0xF204, KD_RESULT_DEVICENOTLOADED},
};

// Every key has the low two bits of its high byte clear, matching the masking in
// KD_nga_read_response_code; looked up by norvik::name_or.
constexpr norvik::NameRow kResponseTexts[] = {
    {0x0000, "APPROVED (offline)"},
    {0x0001, "DECLINED (offline)"},
    {0x0002, "APPROVED"},
    {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"},
    {0x0005, "CALL YOUR BANK"},
    {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"},
    {0x0008, "TIMEOUT"},
    {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"},
    {0x0012, "CARD IN"},
    {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"},
    {0x1003, "FILE OPERATION FAILED"},
    {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"},
    {0x3002, "SMARTCARD FAIL"},
    {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"},
    {0x3005, "SMARTCARD ABSENT"},
    {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"},
    {0x5001, "EMV PARSING TAGS FAILED"},
    {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"},
    {0x5004, "EMV NO TERM APP"},
    {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"},
    {0x5007, "EMV APP SELECTION RETRY"},
    {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"},
    {0x5010, "EMV AIP NOT RECEIVED"},
    {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"},
    {0x5013, "EMV SFI OUT OF RANGE"},
    {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"},
    {0x5016, "EMV EFF DATE INCORRECT"},
    {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"},
    {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"},
    {0x5021, "EMV SERVICE NOT ALLOWED"},
    {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"},
    {0x5024, "EMV LEN INCORRECT"},
    {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"},
    {0x5027, "EMV HASH INCORRECT"},
    {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"},
    {0x5030, "EMV NO ONLINE COMM"},
    {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"},
    {0x5033, "EMV APP NOT SELECT"},
    {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"},
    {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"},
    {0x6003, "CVM TAG 8E MISSING"},
    {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"},
    {0x6006, "CVM COND CODE IS NOT SUPPORTED"},
    {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"},
    {0x7001, "PK BUFFER SIZE TOO BIG"},
    {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"},
    {0x8001, "NO CARDHOLDER CONFIRMATION"},
    {0x8002, "GET ONLINE PIN"},
};

constexpr std::uint8_t kNak = 0x15;
// The four tag bytes searched for; the two response-code bytes follow them directly.
constexpr std::array<std::uint8_t, 4> kResponseTag = {0xDF, 0xEE, 0x25, 0x02};

}  // namespace

// Works on a copy so the caller's cursor does not move. Example: 15 90 41 gives 0x9041. A first
// byte other than 0x15, or fewer than two bytes after it, gives 0, which a NAK carrying 00 00 also
// gives.
std::uint16_t KD_nga_nak_err_code(const base::Cursor& reply) {
  base::Cursor in = reply;
  if (in.read_byte() != kNak) return 0;
  return static_cast<std::uint16_t>(in.read_uint(2, base::UintKind::big_endian).value_or(0));
}

std::string_view KD_nga_err_code_to_string(std::uint16_t code, KD_dev_type_t type) {
  // Other device types are answered before the table is searched.
  if (type != KD_DEV_TYPE_IDTECH_SPECTRUM_PRO && type != KD_DEV_TYPE_IDTECH_AUGUSTA) {
    return "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta";
  }
  for (const NakRow& row : kNakTexts) {
    if (row.code != code) continue;
    // The Augusta text is used only where its row has one; otherwise both readers share the
    // Spectrum Pro text.
    return type == KD_DEV_TYPE_IDTECH_AUGUSTA && !row.augusta.empty() ? row.augusta : row.text;
  }
  return "unrecognized NAK error code";
}

std::string_view KD_nga_nak_to_string(const base::Cursor& reply, KD_dev_type_t type) {
  return KD_nga_err_code_to_string(KD_nga_nak_err_code(reply), type);
}

// Linear scan of kNakResults; 0 and any unlisted code fall through to GENERICFAIL.
KD_result_t KD_nga_err_code_to_result(std::uint16_t code) {
  for (const NakResultRow& row : kNakResults) {
    if (row.code == code) return row.result;
  }
  return KD_RESULT_GENERICFAIL;
}

// On false, code and both flags are left untouched, since every failure returns before they are
// assigned.
bool KD_nga_read_response_code(base::Cursor& reply, bool search, std::uint16_t& code, bool& flag_a, bool& flag_b) {
  std::uint8_t b0 = 0;
  std::uint8_t b1 = 0;
  if (search) {
    // The search works on the unread bytes without advancing the cursor; std::search finds the
    // earliest tag, so a later copy is ignored.
    const auto rest = reply.rest();
    const auto it = std::search(rest.begin(), rest.end(), kResponseTag.begin(), kResponseTag.end());
    // at indexes the first value byte; it is used only after the tag is known to be found and two
    // bytes are known to follow. Example: DF EE 25 02 00 02 gives at = 4, 4 + 2 <= 6, so b0 = 00
    // and b1 = 02.
    const auto at = static_cast<std::size_t>(it - rest.begin()) + kResponseTag.size();
    if (it == rest.end() || at + 2 > rest.size()) return false;
    b0 = rest[at];
    b1 = rest[at + 1];
  } else {
    // In this mode the two bytes are consumed.
    const auto bytes = reply.read_bytes(2);
    if (!bytes) return false;
    b0 = (*bytes)[0];
    b1 = (*bytes)[1];
  }
  // The mask strips b0's two low bits, which become the flags. Example: b0 = 0x51, b1 = 0x05 gives
  // 0x5000 + 5 = 0x5005 (EMV NO MATCHING APP), with flag A set and flag B clear.
  code = static_cast<std::uint16_t>(b1 + ((b0 << 8) & 0xFC00));
  flag_a = (b0 & 0x01) != 0;
  flag_b = (b0 & 0x02) != 0;
  return true;
}

std::string_view KD_nga_response_code_to_string(std::uint16_t code) {
  return norvik::name_or(kResponseTexts, code, "<UNKNOWN>");
}
