// The per-operation store keys of the RBA driver: every RBA flow reads and writes its
// arguments and state under these numbers (KD_dev_t::store). Key 11 is not used.
#pragma once

#include <cstdint>

enum KD_rba_key_t : std::uint64_t {
  KD_RBA_KEY_RESET_ACK = 1,             // bool: ACK seen for the reset sent during open
  KD_RBA_KEY_SETTINGS_COUNT = 2,        // u64: number of settings requested
  KD_RBA_KEY_TIMESTAMP = 3,             // i64: seconds since the epoch (set date/time)
  KD_RBA_KEY_LANGUAGE_PENDING = 4,      // bool: the card holder chose another language
  KD_RBA_KEY_TRANTYPE = 5,              // u64: KD_trantype_t
  KD_RBA_KEY_POLE_SHOWN = 6,            // bool: a transaction pole text has been shown
  KD_RBA_KEY_AMOUNT = 7,                // u64: amount in cents
  KD_RBA_KEY_INTERFACES = 8,            // u64: KD_interface_t bits
  KD_RBA_KEY_CARD_WAIT_MS = 9,          // u64: card-wait timeout
  KD_RBA_KEY_DEBIT = 10,                // bool
  KD_RBA_KEY_ZERO_AMOUNT = 12,          // bool: the amount is zero
  KD_RBA_KEY_ICC_RESPONSE = 13,         // text: ICC response TLV
  KD_RBA_KEY_OFFLINE = 14,              // bool: could not go online
  KD_RBA_KEY_POLE_RESTARTS_TIMER = 15,  // bool: pole updates restart the operation timer
  KD_RBA_KEY_EMV_STATE = 16,            // bool: EMV transaction state
  KD_RBA_KEY_CARD_TXN_OPEN = 17,        // bool: a card transaction is open
  KD_RBA_KEY_EMV_TLV = 18,              // text: TLV merged into the result's "icc"
  KD_RBA_KEY_POLE_VAR = 19,             // u64: pole-display variable id
  KD_RBA_KEY_POLE_TEXT = 20,            // text: pole text waiting to be sent
  KD_RBA_KEY_KEYED_VERIFY = 21,         // u64: KD_keyedverify_t bits
  KD_RBA_KEY_PIN_ACCOUNT = 22,          // text: account for PIN entry
  KD_RBA_KEY_PIN_TYPE = 23,             // u64: KD_pin_type_t
  KD_RBA_KEY_INPUT_TYPE = 24,           // u64: KD_input_type_t
  KD_RBA_KEY_CARD_CLASSES = 25,         // u64: KD_cardclass_t bits
  KD_RBA_KEY_PRESETS = 26,              // std::vector<std::uint64_t>: preset amounts
  KD_RBA_KEY_SELECT_KIND = 27,          // u64: 1 tip, other cashback
  KD_RBA_KEY_OTHER_AMOUNT = 28,         // bool: another amount may be keyed
  KD_RBA_KEY_CLESS_CONFIG = 29,         // bool: contactless configuration flag
  KD_RBA_KEY_FORM_INDEX = 30,           // u64: forms upload position
  KD_RBA_KEY_FORM_LIST = 31,            // forms still to upload
  KD_RBA_KEY_CHUNK_COUNTER = 32,        // u64: chunk counter (0: not started)
  KD_RBA_KEY_SEND_DATA = 33,            // base::Buffer: data still to send
  KD_RBA_KEY_SIG_BLOCKS = 34,           // i64: signature data blocks the terminal reports
  KD_RBA_KEY_SIG_NEXT_BLOCK = 35,       // u64: index of the next signature block
  KD_RBA_KEY_SIG_DATA = 36,             // buffer: signature block data collected
  KD_RBA_KEY_E2E_KEYS = 37,             // base::Dict: E2E key package
  KD_RBA_KEY_FORCE = 38,                // bool: full load, key reload, write without reading
  KD_RBA_KEY_TEXT = 39,                 // text: prompt, display text or pole text to show
  KD_RBA_KEY_UPLOAD_NAME = 40,          // text: device file name, until the first chunk went
  KD_RBA_KEY_UPLOAD_OGZ = 41,           // bool: the upload is an ".ogz" file
  KD_RBA_KEY_RESET_SENT = 42,           // bool: a reset was sent during this open
};
