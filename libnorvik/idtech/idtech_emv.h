// ID TECH EMV message bodies, shared by both readers' drivers: the load-data bodies (terminal,
// AID, CAPK) built from the device's load data, the transaction bodies (start, continue,
// complete), and the parsers of the transaction replies into the operation's result.
//
// Bodies are hex text appended to the caller's string; the driver puts its command prefix in
// front and sends the whole through the messenger. The driver chooses the keys of the device's
// per-operation store that the functions read and write (amounts, loop positions, ICC data...).
// Failures are reported with KD_idtech_log_error (result code and "error").
//
// Reply layouts differ by reader (the cursor is at the body, after the ACK byte):
//   Spectrum Pro  TLVs; the response code is the value of DFEE25 wherever it is;
//   Augusta       response code (2 bytes), then one byte: for an EMV start the mode byte (bit
//                 0x02: AES) followed by the TLVs, for a swipe 06 and one more byte followed by the
//                 card record; continue and complete replies have one byte before their TLVs.
#pragma once

#include "base/cursor.h"
#include "base/dict.h"
#include "libnorvik/core/kd_flow.h"
#include "libnorvik/core/kd_types.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct KD_dev_t;

// ---- Load data ----

// Results of the AID and CAPK builders.
enum KD_idtech_load_t : int {
  KD_IDTECH_LOAD_WRITTEN = 0,
  KD_IDTECH_LOAD_ERROR = 1,
  KD_IDTECH_LOAD_END_OF_RID = 2,  // no entry at this index under the current RID
  KD_IDTECH_LOAD_END = 3,         // no RID at this index
};

// The contact terminal configuration (tag DFEE1E) as its 40 flags.
using KD_idtech_term_flags_t = std::array<bool, 40>;

// "31" to "35" for LOA ids 1 to 5 (load EMV field 30); nothing otherwise.
std::optional<std::string> KD_idtech_get_loa_id_hex(KD_dev_t* dev);
// Whether the terminal capabilities' CVM byte suits the LOA id (PIN and signature bits).
bool KD_idtech_validate_cvm_config(KD_dev_t* dev);
// The LOA id's contact configuration as flags.
bool KD_idtech_get_term_config_contact(KD_dev_t* dev, KD_idtech_term_flags_t& flags);
// Flags back to 16 hex digits.
std::string KD_idtech_term_config_to_hex(const KD_idtech_term_flags_t& flags);

// The terminal body; stores the load id (or "") under "loadid" in `info`.
bool KD_idtech_write_terminal(std::string& out, KD_dev_t* dev, const KD_idtech_term_flags_t& flags, base::Dict& info);
// The AID / CAPK at the store's loop positions (missing counters start at 0).
int KD_idtech_write_aid(std::string& out, KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t aid_key);
int KD_idtech_write_capk(std::string* out, KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t capk_key);
// Next entry under the same RID, else entry 0 of the next RID: true; false when nothing is left.
bool KD_idtech_increment_aid(KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t aid_key);
bool KD_idtech_increment_capk(KD_dev_t* dev, std::uint64_t rid_key, std::uint64_t capk_key);

// The load id (tag 9F4E) among the TLVs of a terminal-configuration reply: true with `loadid`
// set, or left empty when there is none; false on a TLV that cannot be read.
bool KD_idtech_get_loadid_from_terminal_tags(KD_dev_t* dev, base::Cursor& in, std::optional<std::string>* loadid);

// ---- Transactions ----

bool KD_idtech_write_start_payment(KD_dev_t* dev, std::string& out, bool flag, std::uint64_t interface_key,
                                   std::uint64_t amount_key, std::uint64_t trantype_key);
bool KD_idtech_write_continue_payment(KD_dev_t* dev, std::string& out, std::uint64_t amount_key);
bool KD_idtech_write_complete_payment(KD_dev_t* dev, std::string& out, std::uint64_t host_key,
                                      std::uint64_t offline_key);

namespace idtech {
// DF10, the language order with `lang` first; nothing for an unknown language.
void write_lang_tlv_buf(std::string& out, KD_lang_t lang);
// The card's or user's language choice ("en", "fr", "es" in any case).
void update_language(KD_dev_t* dev, std::string_view language);
}  // namespace idtech

// Transaction types that a card which is not a debit card does not go on with after the start:
// the payment's continue cancels the transaction on the reader instead (refund, activation,
// reload, cash-out, administrative).
bool KD_idtech_continue_cancels(std::uint64_t trantype);
// Pre callback of the continue step of a one-step payment: runs it only when the start's result
// asked for it ("needcontinue", removed here); otherwise the payment ends after the start.
bool KD_idtech_pre_continue(KD_dev_t* dev, int* status, NextId* next);

// Results of the start parser.
enum KD_idtech_start_t : int {
  KD_IDTECH_START_FAILED = 0,
  KD_IDTECH_START_SWIPE = 1,    // a swipe was read (fallback or non-EMV card)
  KD_IDTECH_START_STARTED = 2,  // EMV started: continue next
};

// `driver` holds the opened device's "serialnum"; `e2e_key` (text) and `fallback_key` (bool)
// receive the scheme and fallback flag of a swipe, `icc_key` (text) the ICC data of a start.
int KD_idtech_process_start_payment_result(KD_dev_t* dev, base::Cursor& reply, const base::Dict* driver,
                                           std::uint64_t e2e_key, std::uint64_t fallback_key, std::uint64_t icc_key,
                                           std::uint32_t interfaces);
bool KD_idtech_process_continue_payment_result(KD_dev_t* dev, base::Cursor& reply, std::uint64_t icc_key,
                                               std::uint64_t started_key);
bool KD_idtech_process_complete_payment_result(KD_dev_t* dev, base::Cursor& reply, std::uint64_t started_key);
