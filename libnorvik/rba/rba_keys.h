// The per-operation store keys of the RBA driver: every RBA flow reads and writes its
// arguments and state under these numbers (KD_dev_t::store). Key 11 is not used.
#pragma once

#include <cstdint>

namespace rba_key {

inline constexpr std::uint64_t reset_ack = 1;            // bool: ACK seen for the reset sent during open
inline constexpr std::uint64_t settings_count = 2;       // u64: number of settings requested
inline constexpr std::uint64_t timestamp = 3;            // i64: seconds since the epoch (set date/time)
inline constexpr std::uint64_t language_pending = 4;     // bool: the card holder chose another language
inline constexpr std::uint64_t trantype = 5;             // u64: KD_trantype_t
inline constexpr std::uint64_t pole_shown = 6;           // bool: a transaction pole text has been shown
inline constexpr std::uint64_t amount = 7;               // u64: amount in cents
inline constexpr std::uint64_t interfaces = 8;           // u64: KD_interface_t bits
inline constexpr std::uint64_t card_wait_ms = 9;         // u64: card-wait timeout
inline constexpr std::uint64_t debit = 10;               // bool
inline constexpr std::uint64_t zero_amount = 12;         // bool: the amount is zero
inline constexpr std::uint64_t icc_response = 13;        // text: ICC response TLV
inline constexpr std::uint64_t offline = 14;             // bool: could not go online
inline constexpr std::uint64_t pole_restarts_timer = 15; // bool: pole updates restart the operation timer
inline constexpr std::uint64_t emv_state = 16;           // bool: EMV transaction state
inline constexpr std::uint64_t card_txn_open = 17;       // bool: a card transaction is open
inline constexpr std::uint64_t emv_tlv = 18;             // text: TLV merged into the result's "icc"
inline constexpr std::uint64_t pole_var = 19;            // u64: pole-display variable id
inline constexpr std::uint64_t pole_text = 20;           // text: pole text waiting to be sent
inline constexpr std::uint64_t keyed_verify = 21;        // u64: KD_keyedverify_t bits
inline constexpr std::uint64_t pin_account = 22;         // text: account for PIN entry
inline constexpr std::uint64_t pin_type = 23;            // u64: KD_pin_type_t
inline constexpr std::uint64_t input_type = 24;          // u64: KD_input_type_t
inline constexpr std::uint64_t card_classes = 25;        // u64: KD_cardclass_t bits
inline constexpr std::uint64_t presets = 26;             // std::vector<std::uint64_t>: preset amounts
inline constexpr std::uint64_t select_kind = 27;         // u64: 1 tip, other cashback
inline constexpr std::uint64_t other_amount = 28;        // bool: another amount may be keyed
inline constexpr std::uint64_t cless_config = 29;        // bool: contactless configuration flag
inline constexpr std::uint64_t form_index = 30;          // u64: forms upload position
inline constexpr std::uint64_t form_list = 31;           // forms still to upload
inline constexpr std::uint64_t chunk_counter = 32;       // u64: chunk counter (0: not started)
inline constexpr std::uint64_t send_data = 33;           // base::Buffer: data still to send
inline constexpr std::uint64_t sig_blocks = 34;          // i64: signature data blocks the terminal reports
inline constexpr std::uint64_t sig_next_block = 35;      // u64: index of the next signature block
inline constexpr std::uint64_t sig_data = 36;            // buffer: signature block data collected
inline constexpr std::uint64_t e2e_keys = 37;            // base::Dict: E2E key package
inline constexpr std::uint64_t force = 38;               // bool: full load, key reload, write without reading
inline constexpr std::uint64_t text = 39;                // text: prompt, display text or pole text to show
inline constexpr std::uint64_t upload_name = 40;         // text: device file name, until the first chunk went
inline constexpr std::uint64_t upload_ogz = 41;          // bool: the upload is an ".ogz" file
inline constexpr std::uint64_t reset_sent = 42;          // bool: a reset was sent during this open

}  // namespace rba_key
