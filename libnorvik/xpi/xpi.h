// The Verifone XPI driver (device type 3): its private record, its create function and the
// entry points that the operation slots call.
//
// An entry point clears the per-operation store (xpi_keys.h), stores the operation's arguments
// and installs the operation's flow, which the engine then runs. Flows are listed in
// xpi_flows.h; an operation whose flow is not built yet keeps an empty slot, so it answers
// FUNCNOTSUPPORTED instead of half-working.
//
// The message layer is in xpi_message.h, the reply codes in xpi_codes.h, the models and the
// version rule in xpi_models.h and the device information replies in xpi_info.h.
#pragma once

#include "base/dict.h"
#include "libnorvik/core/kd_dev.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Encryption of card data the terminal reports (E00).
enum KD_xpi_encryption_t : std::uint32_t {
  KD_XPI_ENCRYPTION_UNSET = 0,
  KD_XPI_ENCRYPTION_NONE = 1,  // "NOE"
  KD_XPI_ENCRYPTION_TRA = 2,   // "TRA"
};

// The private record. The device information flow fills model, version, info and encryption
// on every open; they survive between operations.
struct KD_xpi_data_t : KD_driver_data_t {
  std::uint32_t model = 0;     // KD_xpi_model_t; 0 until the terminal was identified
  std::int32_t version = 0;    // XPI application version times 100 (8.23 is 823)
  // "device_manuf", "device_app", "device_model", "device_appver", "device_kernver",
  // "serialnum", "device_encryption", "device_encryption_keyid": the info operation's answer.
  base::Dict info{false};
  std::uint32_t encryption = KD_XPI_ENCRYPTION_UNSET;
};

// The private record of an XPI device; nullptr for no device or another driver's.
KD_xpi_data_t* KD_dev_xpi(KD_dev_t* dev);

// The driver's create function (the XPI row of kd_driver.cpp): the private record, the slots
// whose flows exist, the reconnect, serial and fan settings. Always true.
bool KD_dev_create_xpi(KD_dev_t* dev);

// Removes the per-operation keys. Full removes the card keys, the transaction type, the host's
// answer (ICC response and unable-to-go-online flag), the card-wait time and the download
// record as well; a partial clear keeps them for the next step of the same card transaction.
void KD_dev_xpi_clear_state(KD_dev_t* dev, bool full);

// ---- Entry points (operation slots) ----

KD_result_t KD_dev_xpi_open(KD_dev_t* dev);
KD_result_t KD_dev_xpi_open_reboot(KD_dev_t* dev);
KD_result_t KD_dev_xpi_close(KD_dev_t* dev);
KD_result_t KD_dev_xpi_reboot(KD_dev_t* dev);
KD_result_t KD_dev_xpi_payment_begin(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces);
// A negative card-wait timeout waits KD_CARD_WAIT_DEFAULT_MS.
KD_result_t KD_dev_xpi_payment_start(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount,
                                     std::uint32_t interfaces, std::int64_t card_wait_ms);
KD_result_t KD_dev_xpi_payment_start_cancel(KD_dev_t* dev);
KD_result_t KD_dev_xpi_payment_continue(KD_dev_t* dev, std::uint64_t amount, bool debit);
KD_result_t KD_dev_xpi_payment_complete(KD_dev_t* dev, std::string_view icc, bool unable_to_go_online);
KD_result_t KD_dev_xpi_nonfinancial_swipe(KD_dev_t* dev);
KD_result_t KD_dev_xpi_keyed(KD_dev_t* dev, KD_trantype_t type, std::uint64_t amount, std::uint32_t verify);
KD_result_t KD_dev_xpi_pin(KD_dev_t* dev, std::string_view account, KD_pin_type_t type);
KD_result_t KD_dev_xpi_input(KD_dev_t* dev, KD_input_type_t type);
KD_result_t KD_dev_xpi_cardclass(KD_dev_t* dev, std::uint32_t classes);
KD_result_t KD_dev_xpi_select_amount(KD_dev_t* dev, std::uint32_t kind, KD_trantype_t type, std::uint64_t amount,
                                     std::span<const std::uint64_t> presets, bool other_allowed);
KD_result_t KD_dev_xpi_confirm(KD_dev_t* dev, std::string_view prompt);
KD_result_t KD_dev_xpi_e2e_load(KD_dev_t* dev, std::string_view package, bool reload);
// An empty text runs the reset flow instead of a display.
KD_result_t KD_dev_xpi_display_string(KD_dev_t* dev, std::string_view text);
KD_result_t KD_dev_xpi_load(KD_dev_t* dev, bool full);
KD_result_t KD_dev_xpi_remove_card(KD_dev_t* dev);
// Fills the slots above whose flows are built, from the entry table (xpi_entry.cpp).
void KD_xpi_fill_entry_slots(KD_dev_ops_t& ops);

// The steps of the reboot that ends an E2E key load (KD_mark_auto_reboot): the reopen, and the
// resume that checks the new key. 5 for no device.
KD_result_t KD_dev_xpi_e2e_open_reboot(KD_dev_t* dev);
KD_result_t KD_dev_xpi_e2e_reboot_resume(KD_dev_t* dev);

// Slots answered without a flow.
std::uint32_t KD_dev_xpi_caps(KD_dev_t* dev);
KD_result_t KD_dev_xpi_signature(KD_dev_t* dev);  // 2: the terminal has no signature capture here
KD_result_t KD_dev_xpi_upload_file(KD_dev_t* dev, std::span<const std::uint8_t> data, std::string_view device_name);
KD_result_t KD_dev_xpi_info(KD_dev_t* dev);
KD_result_t KD_dev_xpi_loas(KD_dev_t* dev);
KD_result_t KD_dev_xpi_setup_io(KD_dev_t* dev, base::Io& io);
void KD_dev_xpi_op_done(KD_dev_t* dev, int reason);
void KD_dev_xpi_destroy(KD_dev_t* dev);

// The E2E key package "name:value|name:value|...": items that split at ':' into exactly two
// parts, in order, into a caseless dictionary; other items are skipped. Nothing when no item
// is left.
std::optional<base::Dict> KD_xpi_split_e2e_package(std::string_view package);
